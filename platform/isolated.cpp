#include "platform/isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

bool TIsolatedWriter::Write(const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t n = ::write(fFd, p, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}

bool TIsolatedReader::Read(void* Buffer, size_t Size) {
  using Clock = std::chrono::steady_clock;
  auto* p = static_cast<uint8_t*>(Buffer);
  auto lastByte = Clock::now();
  while (Size > 0) {
    if (fCancel && fCancel->load()) return false;
    // Short waits, so that a cancel is seen soon; the stall is counted from the last byte.
    pollfd pfd{fFd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 200);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (Clock::now() - lastByte >= std::chrono::seconds(fStallSeconds)) return false;
      continue;
    }
    const ssize_t n = ::read(fFd, p, Size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // the child ended (or died) before all of it came
    p += n;
    Size -= size_t(n);
    lastByte = Clock::now();
  }
  return true;
}

namespace {

// Closes every descriptor from 3 up but Keep, one by one: for kernels without close_range (or a
// policy that refuses it). Only raw system calls, as the child may call nothing else.
void CloseAllBut(int Keep) {
  rlimit limit{};
  // The soft limit bounds the descriptors a process can hold; the kernel's default ceiling for it
  // (2^20) bounds the loop should the limit be infinite.
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : rlim_t(1) << 20;
  top = std::min<rlim_t>(top, rlim_t(1) << 20);
  for (int fd = 3; rlim_t(fd) < top; ++fd)
    if (fd != Keep) ::close(fd);
}

// The child's start: the signals of a fault end it at once, without the handlers the parent may
// have installed (a sanitizer's or a fuzzer's report belongs to the parent's faults, not to the
// work's); it holds no descriptor but the standard ones and its own pipe end, so that other
// children's pipes see their end when those children end; and its standard output and error go
// nowhere, through streams that take no lock (another thread of the parent may have held one at
// the fork, and it would never be released here), so that a library that prints or asserts in the
// child neither blocks nor writes the parent's buffered output a second time.
void ChildStart(int Fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  ::__fsetlocking(stdout, FSETLOCKING_BYCALLER);
  ::__fsetlocking(stderr, FSETLOCKING_BYCALLER);
  const bool below = Fd <= 3 || ::close_range(3, unsigned(Fd) - 1, 0) == 0;
  const bool above = ::close_range(unsigned(Fd) + 1, UINT_MAX, 0) == 0;
  if (!below || !above) CloseAllBut(Fd);
}

void Reap(pid_t Pid) {
  ::kill(Pid, SIGKILL);  // a child that already ended is a zombie until reaped: the pid is still its
  int status = 0;
  while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for a child whose output the parent has all of to end by itself, for at most StallSeconds
// after its last byte (bytes it still sends are read and dropped, so that a full pipe does not hold
// it) or until Cancel is set. True, with the child reaped, when it exited with status 0.
bool ChildSucceeded(pid_t Pid, int Fd, int StallSeconds, const std::atomic<bool>* Cancel, bool& Reaped) {
  using Clock = std::chrono::steady_clock;
  auto lastByte = Clock::now();
  bool open = true;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(Pid, &status, WNOHANG);
    if (r == Pid) {
      Reaped = true;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (r < 0 && errno != EINTR) return false;
    if ((Cancel && Cancel->load()) || Clock::now() - lastByte >= std::chrono::seconds(StallSeconds)) return false;
    if (open) {
      pollfd pfd{Fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        char sink[4096];
        const ssize_t n = ::read(Fd, sink, sizeof sink);
        if (n > 0) lastByte = Clock::now();
        else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;  // its end is closed
      }
    } else {
      const timespec pause{0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

TIsolatedResult RunIsolated(const std::function<int(TIsolatedWriter&)>& Child,
                            const std::function<bool(TIsolatedReader&)>& Parent, int StallSeconds,
                            const std::atomic<bool>* Cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return TIsolatedResult::NotStarted;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return TIsolatedResult::NotStarted;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ChildStart(fds[1]);
    int code = 1;
    try {
      TIsolatedWriter writer(fds[1]);
      code = Child(writer);
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  // The child is reaped however the parent's part ends, an exception included.
  struct TChildGuard {
    int Fd;
    pid_t Pid;
    bool Reaped = false;
    ~TChildGuard() {
      ::close(Fd);
      if (!Reaped) Reap(Pid);
    }
  } guard{fds[0], pid};
  TIsolatedReader reader(fds[0], StallSeconds, Cancel);
  if (!Parent(reader)) return TIsolatedResult::Stopped;
  // All the output the parent wanted came; the work is done only when the child says so too.
  return ChildSucceeded(pid, fds[0], StallSeconds, Cancel, guard.Reaped) ? TIsolatedResult::Done
                                                                        : TIsolatedResult::Stopped;
}
