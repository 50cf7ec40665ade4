// Runs a helper executable of the program as a process of its own and talks to it through a socket:
// for library code that may crash or hang on damaged input, so that only the helper is lost.
//
// The helper lies in the program's folder (platform/programfolder.h) and is started with
// posix_spawn, never as a fork of this process: this process has threads, and a forked copy of it may
// take no lock another thread held at the fork (the allocator's among them). The helper runs its own
// main, with memory and locks of its own. It holds one end of the socket as descriptor
// kIsolatedChannelFd and no other descriptor of this process; its standard input and output are
// /dev/null, and its standard error is this process's in builds with the sanitizers (the helper is
// built with them too, and their reports must be seen) and /dev/null otherwise (a library that prints
// on damaged data stays quiet). Its main calls IsolatedHelperStart first, which makes it die with the
// thread that started it, and so with this process (that thread waits in RunIsolated until the
// helper has ended).
//
// This process writes the helper's input and reads its output where it wants them, as they move; a
// helper that dies, is killed, ends early or moves nothing for StallSeconds is seen as a read or
// write that fails, and it is always reaped before RunIsolated returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// The helper's descriptor of its end of the socket.
inline constexpr int kIsolatedChannelFd = 3;

// One end of the socket between this process and a helper.
class TIsolatedChannel {
 public:
  // StallSeconds 0: a read or write waits as long as the other end lives (the helper's side, which
  // dies with the program). Cancel (may be null) fails reads and writes once set.
  explicit TIsolatedChannel(int Fd, int StallSeconds = 0, const std::atomic<bool>* Cancel = nullptr)
      : fFd(Fd), fStallSeconds(StallSeconds), fCancel(Cancel) {}
  // Reads exactly Size bytes into Buffer. False when the other end's output stopped first (it ended,
  // died or sent nothing for the stall time) or Cancel was set; the bytes read so far stay in Buffer.
  bool Read(void* Buffer, size_t Size);
  // Writes all Size bytes. False when the other end is gone, took nothing for the stall time, or
  // Cancel was set.
  bool Write(const void* Data, size_t Size);
  // Ends this end's output: the other end's reads see the end once they have read what was written.
  void EndWriting();

 private:
  int fFd;
  int fStallSeconds;
  const std::atomic<bool>* fCancel;
};

enum class TIsolatedResult {
  Done,          // the parent's part returned true (it had all the output it wanted) and the helper
                 // then exited with status 0
  Stopped,       // the parent's part returned false (the helper's output stopped, or it gave up),
                 // or the helper failed, died or did not end after it
  NotStarted,    // no helper could be started (it is missing, or descriptors, processes or memory
                 // are exhausted)
};

// Starts the helper executable Helper (a file name in the program's folder) and runs Parent here
// with this process's end of the socket, waiting StallSeconds at most for each step of its reads and
// writes. Once Parent returns true, the helper is given up to StallSeconds after its last byte to end
// by itself (output past what the parent read is dropped); then, or once Parent returns false, it is
// killed if it still runs, and reaped. Cancel (may be null) stops the parent's reads and writes, and
// that wait, when set.
TIsolatedResult RunIsolated(const char* Helper, const std::function<bool(TIsolatedChannel&)>& Parent,
                            int StallSeconds, const std::atomic<bool>* Cancel = nullptr);

// The helper's first call, with its main's arguments: makes the helper die when the program that
// started it ends (even one that ended before this call). Returns the descriptor of its end of the
// socket, or -1 when the helper was not started by RunIsolated or the program is gone.
int IsolatedHelperStart(int Argc, char** Argv);

// A helper's own peak memory (its resident high-water mark), the last message of its protocol:
// SendIsolatedPeak, on the helper's side once its output is sent, sends it; ReadIsolatedPeak, on
// the parent's, reads it and keeps the largest so far in a process-wide figure. The kernel's
// figures for a child process (getrusage, wait4) do not tell it: at exec they take over the
// high-water mark of the process that started it.
bool SendIsolatedPeak(TIsolatedChannel& Channel);
bool ReadIsolatedPeak(TIsolatedChannel& Channel);
// The largest helper peak read since the previous call, in bytes (0 when none was read); the
// figure starts again from 0. For measuring tools.
uint64_t TakeIsolatedHelperPeak();
