// Child processes of the benchmarks, and the peak memory of each one alone.
//
// A child's figure is what wait4 reports for that child (with the processes it waited for itself):
// never getrusage(RUSAGE_CHILDREN), which is the largest of every child this process ever waited
// for, and whose child started by std::system or posix_spawn takes over this process's own
// high-water mark when it executes its program. A forked child starts with the pages it shares with
// this process at the fork, so its figure is at least this process's resident memory at that
// moment (a few MiB between benchmarks, which free their images).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

struct TChildResult {
  int Code = -1;      // the child's exit code (-1: it did not end normally)
  double PeakMB = 0;  // its peak resident memory
};

inline TChildResult WaitChild(pid_t Child) {
  TChildResult r;
  int status = 0;
  rusage u{};
  if (Child > 0 && wait4(Child, &status, 0, &u) == Child) {
    r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.PeakMB = double(u.ru_maxrss) / 1024.0;
  }
  return r;
}

// Runs Work in a forked child process; exit code 0 when it returns true.
inline TChildResult InChild(const std::function<bool()>& Work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(Work() ? 0 : 1);
  return WaitChild(child);
}

// Runs the shell command Line in a forked child process.
inline TChildResult Command(const std::string& Line) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", Line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return WaitChild(child);
}
