#include "platform/isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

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

// The child's start: the signals of a fault end it at once, without the handlers the parent may
// have installed (a sanitizer's or a fuzzer's report belongs to the parent's faults, not to the
// work's); and it holds no descriptor but the standard ones and its own pipe end, so that other
// children's pipes see their end when those children end.
void ChildStart(int Fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  if (Fd > 3) ::close_range(3, unsigned(Fd) - 1, 0);
  ::close_range(unsigned(Fd) + 1, UINT_MAX, 0);
}

void Reap(pid_t Pid) {
  ::kill(Pid, SIGKILL);  // a child that already ended is a zombie until reaped: the pid is still its
  int status = 0;
  while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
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
    ~TChildGuard() {
      ::close(Fd);
      Reap(Pid);
    }
  } guard{fds[0], pid};
  TIsolatedReader reader(fds[0], StallSeconds, Cancel);
  return Parent(reader) ? TIsolatedResult::Done : TIsolatedResult::Stopped;
}
