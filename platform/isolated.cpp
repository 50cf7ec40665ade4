#include "platform/isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/programfolder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Builds with the sanitizers let the helper's standard error through (set by the build).
#ifdef PICPDF_HELPER_STDERR
constexpr bool kHelperStderr = true;
#else
constexpr bool kHelperStderr = false;
#endif

// Waits until Fd is ready for Events, or its other end is closed (the read or write then tells).
// False once Cancel is set, when StallSeconds (0: no limit) have passed since Since, or when the
// wait fails. Short waits where there is a cancel or a stall time to watch.
bool Ready(int Fd, short Events, int StallSeconds, const std::atomic<bool>* Cancel, Clock::time_point Since) {
  for (;;) {
    if (Cancel && Cancel->load()) return false;
    pollfd pfd{Fd, Events, 0};
    const int ready = ::poll(&pfd, 1, StallSeconds > 0 || Cancel ? 200 : -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (StallSeconds > 0 && Clock::now() - Since >= std::chrono::seconds(StallSeconds)) return false;
  }
}

}  // namespace

bool TIsolatedChannel::Read(void* Buffer, size_t Size) {
  auto* p = static_cast<uint8_t*>(Buffer);
  auto lastByte = Clock::now();
  while (Size > 0) {
    if (!Ready(fFd, POLLIN, fStallSeconds, fCancel, lastByte)) return false;
    const ssize_t n = ::recv(fFd, p, Size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // the other end ended (or died) before all of it came
    p += n;
    Size -= size_t(n);
    lastByte = Clock::now();
  }
  return true;
}

bool TIsolatedChannel::Write(const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  auto lastByte = Clock::now();
  while (Size > 0) {
    if (!Ready(fFd, POLLOUT, fStallSeconds, fCancel, lastByte)) return false;
    // No SIGPIPE when the other end is gone: the write fails instead.
    const ssize_t n = ::send(fFd, p, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
    lastByte = Clock::now();
  }
  return true;
}

void TIsolatedChannel::EndWriting() { ::shutdown(fFd, SHUT_WR); }

namespace {

// Starts the helper at Path with Fd as its end of the socket; its pid, or -1.
pid_t Spawn(const std::string& Path, const char* Name, int Fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Signals as a fresh program has them: none blocked, none ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  bool ok = ::posix_spawnattr_setsigmask(&attr, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  // The socket becomes its descriptor kIsolatedChannelFd; every other descriptor above the standard
  // ones is closed, so that no other helper's socket stays open in it.
  ok = ok && ::posix_spawn_file_actions_adddup2(&actions, Fd, kIsolatedChannelFd) == 0 &&
       ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
       ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
       (kHelperStderr || ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0) &&
       ::posix_spawn_file_actions_addclosefrom_np(&actions, kIsolatedChannelFd + 1) == 0;
  const std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(Name), const_cast<char*>(parent.c_str()), nullptr};
  pid_t pid = -1;
  if (ok && ::posix_spawn(&pid, Path.c_str(), &actions, &attr, argv, environ) != 0) pid = -1;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Reap(pid_t Pid) {
  ::kill(Pid, SIGKILL);  // a helper that already ended is a zombie until reaped: the pid is still its
  int status = 0;
  while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for a helper whose output the parent has all of to end by itself, for at most StallSeconds
// after its last byte (bytes it still sends are read and dropped, so that a full socket does not hold
// it) or until Cancel is set. True, with the helper reaped, when it exited with status 0.
bool HelperSucceeded(pid_t Pid, int Fd, int StallSeconds, const std::atomic<bool>* Cancel, bool& Reaped) {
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
        const ssize_t n = ::recv(Fd, sink, sizeof sink, MSG_DONTWAIT);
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

TIsolatedResult RunIsolated(const char* Helper, const std::function<bool(TIsolatedChannel&)>& Parent,
                            int StallSeconds, const std::atomic<bool>* Cancel) {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return TIsolatedResult::NotStarted;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return TIsolatedResult::NotStarted;
  // The helper's end must not already be the number it gets there: a dup2 onto itself would keep
  // its close-on-exec flag.
  if (fds[1] == kIsolatedChannelFd) {
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kIsolatedChannelFd + 1);
    ::close(fds[1]);
    fds[1] = moved;
  }
  const pid_t pid = fds[1] < 0 ? -1 : Spawn(folder + Helper, Helper, fds[1]);
  if (fds[1] >= 0) ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return TIsolatedResult::NotStarted;
  }
  // The helper is reaped however the parent's part ends, an exception included.
  struct THelperGuard {
    int Fd;
    pid_t Pid;
    bool Reaped = false;
    ~THelperGuard() {
      ::close(Fd);
      if (!Reaped) Reap(Pid);
    }
  } guard{fds[0], pid};
  TIsolatedChannel channel(fds[0], StallSeconds, Cancel);
  if (!Parent(channel)) return TIsolatedResult::Stopped;
  // All the output the parent wanted came; the work is done only when the helper says so too.
  return HelperSucceeded(pid, fds[0], StallSeconds, Cancel, guard.Reaped) ? TIsolatedResult::Done
                                                                         : TIsolatedResult::Stopped;
}

int IsolatedHelperStart(int Argc, char** Argv) {
  if (Argc < 2) return -1;
  char* end = nullptr;
  const long parent = std::strtol(Argv[1], &end, 10);
  if (end == Argv[1] || *end != '\0' || parent <= 1) return -1;
  // Killed when the program ends; a program that ended before this call left the helper to
  // another parent already, which the check after it sees.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pid_t(parent)) return -1;
  if (::fcntl(kIsolatedChannelFd, F_GETFD) < 0) return -1;
  return kIsolatedChannelFd;
}

namespace {

std::atomic<uint64_t> HelperPeak{0};

// This process's resident high-water mark in bytes, 0 when the system does not tell it.
uint64_t OwnPeak() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  unsigned long long kib = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return uint64_t(kib) * 1024;
}

}  // namespace

bool SendIsolatedPeak(TIsolatedChannel& Channel) {
  const uint64_t peak = OwnPeak();
  return Channel.Write(&peak, sizeof peak);
}

bool ReadIsolatedPeak(TIsolatedChannel& Channel) {
  uint64_t peak = 0;
  if (!Channel.Read(&peak, sizeof peak)) return false;
  uint64_t known = HelperPeak.load();
  while (peak > known && !HelperPeak.compare_exchange_weak(known, peak)) {
  }
  return true;
}

uint64_t TakeIsolatedHelperPeak() { return HelperPeak.exchange(0); }
