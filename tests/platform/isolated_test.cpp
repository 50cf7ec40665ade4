#include "platform/isolated.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// True when this process has no child left, not even one waiting to be reaped.
bool NoChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The parent asks for the five bytes "hello"; each child ends its own way. Whatever the child does,
// the parent's read stops with what it sent, and the child is reaped. Only a child that sent it all
// and then exited with 0 has done its work. The stall time is long wherever the child should finish
// (a busy machine may take seconds to make and run it), short only where it hangs.
TEST(RunIsolated, StreamsOutputAndReapsTheChildHoweverItEnds) {
  struct Case {
    const char* Name;
    int (*Child)(TIsolatedWriter&);
    TIsolatedResult Result;
    const char* Received;
    int StallSeconds = 60;
  };
  const Case cases[] = {
      {"completes", [](TIsolatedWriter& W) { return W.Write("hello", 5) ? 0 : 1; }, TIsolatedResult::Done, "hello"},
      {"sends more than is read (more than a pipe holds)",
       [](TIsolatedWriter& W) {
         const std::string more(1 << 20, 'x');
         return W.Write("hello", 5) && W.Write(more.data(), more.size()) ? 0 : 1;
       },
       TIsolatedResult::Done, "hello"},
      {"fails after its output", [](TIsolatedWriter& W) { return W.Write("hello", 5) ? 1 : 0; }, TIsolatedResult::Stopped, "hello"},
      {"ends early", [](TIsolatedWriter& W) { return W.Write("he", 2) ? 0 : 1; }, TIsolatedResult::Stopped, "he"},
      {"killed by a fault",
       [](TIsolatedWriter& W) {
         W.Write("hel", 3);
         ::raise(SIGSEGV);
         return 0;
       },
       TIsolatedResult::Stopped, "hel"},
      {"throws", [](TIsolatedWriter&) -> int { throw std::runtime_error("no"); }, TIsolatedResult::Stopped, ""},
      {"hangs without a byte",
       [](TIsolatedWriter& W) {
         W.Write("h", 1);
         for (;;) ::pause();
         return 0;
       },
       TIsolatedResult::Stopped, "h", /*StallSeconds=*/1},
      {"hangs after its output",
       [](TIsolatedWriter& W) {
         W.Write("hello", 5);
         for (;;) ::pause();
         return 0;
       },
       TIsolatedResult::Stopped, "hello", /*StallSeconds=*/1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    char buffer[6] = {};
    const TIsolatedResult r =
        RunIsolated(c.Child, [&](TIsolatedReader& R) { return R.Read(buffer, 5); }, c.StallSeconds);
    EXPECT_EQ(r, c.Result);
    EXPECT_STREQ(buffer, c.Received);
    EXPECT_TRUE(NoChildLeft());
  }
}

// A cancel stops a read that waits on a child that sends nothing; a parent's part that throws still
// has its child killed and reaped.
TEST(RunIsolated, CancelAndExceptionsStillReapTheChild) {
  auto hang = [](TIsolatedWriter&) {
    for (;;) ::pause();
    return 0;
  };
  std::atomic<bool> cancel{true};
  char byte = 0;
  EXPECT_EQ(RunIsolated(hang, [&](TIsolatedReader& R) { return R.Read(&byte, 1); }, 3600, &cancel),
            TIsolatedResult::Stopped);
  EXPECT_TRUE(NoChildLeft());
  EXPECT_THROW(RunIsolated(hang, [](TIsolatedReader&) -> bool { throw std::runtime_error("handler"); }, 3600),
               std::runtime_error);
  EXPECT_TRUE(NoChildLeft());
}

// The child's standard output and error go to /dev/null, and it holds no descriptor of the parent's
// but its pipe. It prints and flushes freely even while another thread of the parent holds the
// locks of both streams at the fork (a C library that carried those locks into the child as they
// were would have it wait for ever).
TEST(RunIsolated, ChildPrintsToNowhereAndHoldsNoOtherDescriptor) {
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 3);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    ::flockfile(stdout);
    ::flockfile(stderr);
    held = true;
    while (!release) std::this_thread::yield();
    ::funlockfile(stderr);
    ::funlockfile(stdout);
  });
  while (!held) std::this_thread::yield();
  char report[4] = {};
  const TIsolatedResult r = RunIsolated(
      [extra](TIsolatedWriter& W) {
        std::printf("from the child\n");
        std::fflush(stdout);
        std::fputs("from the child\n", stderr);
        struct stat null {}, out {}, err {};
        const bool quiet = ::stat("/dev/null", &null) == 0 && ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
                           out.st_rdev == null.st_rdev && err.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);
        const bool closed = ::fcntl(extra, F_GETFD) < 0 && errno == EBADF;
        const char bytes[3] = {'p', quiet ? 'q' : '-', closed ? 'c' : '-'};
        return W.Write(bytes, 3) ? 0 : 1;
      },
      [&](TIsolatedReader& R) { return R.Read(report, 3); }, 60);
  release = true;
  holder.join();
  ::close(extra);
  EXPECT_EQ(r, TIsolatedResult::Done);
  EXPECT_STREQ(report, "pqc");
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
