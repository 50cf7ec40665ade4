// Runs a piece of work in a child process and streams its output back: for library code that may
// crash or hang on damaged input, so that only the child is lost.
//
// The child is made by fork() and runs only the work given to it, writing its output into a pipe,
// and leaves with _exit (no exit handlers, no leak checks, no destructors). It inherits the
// process's memory as it was at the fork, so the work must take no lock another thread may have
// held then (the C library's malloc is safe; Qt and colour management are not) and must not throw.
// Its standard output and error go to /dev/null through streams set to take no lock, so a library
// that prints or asserts there may do so; other streams must not be used. The parent reads the
// output where it wants it, as it arrives; a child that dies, is killed, ends early or sends nothing
// for StallSeconds is seen as output that stops, and it is always reaped before RunIsolated returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

// The child's end of the pipe.
class TIsolatedWriter {
 public:
  explicit TIsolatedWriter(int Fd) : fFd(Fd) {}
  // Writes all Size bytes; false when the parent is gone.
  bool Write(const void* Data, size_t Size);

 private:
  int fFd;
};

// The parent's end of the pipe.
class TIsolatedReader {
 public:
  TIsolatedReader(int Fd, int StallSeconds, const std::atomic<bool>* Cancel)
      : fFd(Fd), fStallSeconds(StallSeconds), fCancel(Cancel) {}
  // Reads exactly Size bytes into Buffer. False when the child's output stopped first (it ended,
  // died or sent nothing for the stall time) or Cancel was set; the bytes read so far stay in Buffer.
  bool Read(void* Buffer, size_t Size);

 private:
  int fFd;
  int fStallSeconds;
  const std::atomic<bool>* fCancel;
};

enum class TIsolatedResult {
  Done,          // the parent's part returned true (it had all the output it wanted) and the child
                 // then exited with status 0
  Stopped,       // the parent's part returned false (the child's output stopped, or it gave up), or
                 // the child failed, died or did not end after it
  NotStarted,    // no pipe or no child could be had (descriptors, processes or memory exhausted)
};

// Runs Child in a child process with the writing end of a pipe, and Parent here with the reading
// end. Child's result is the child's exit status (0: done). Once Parent returns true, the child is
// given up to StallSeconds after its last byte to end by itself (output past what the parent read is
// dropped); then, or once Parent returns false, it is killed if it still runs, and reaped. Cancel
// (may be null) stops the parent's reads, and that wait, when set.
TIsolatedResult RunIsolated(const std::function<int(TIsolatedWriter&)>& Child,
                            const std::function<bool(TIsolatedReader&)>& Parent, int StallSeconds,
                            const std::atomic<bool>* Cancel = nullptr);
