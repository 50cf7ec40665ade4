#include "platform/isolated.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// True when this process has no child left, not even one waiting to be reaped.
bool NoChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The parent asks for the five bytes "hello"; each child ends its own way. Whatever the child does,
// the parent's read stops with what it sent, and the child is reaped.
TEST(RunIsolated, StreamsOutputAndReapsTheChildHoweverItEnds) {
  struct Case {
    const char* Name;
    int (*Child)(TIsolatedWriter&);
    TIsolatedResult Result;
    const char* Received;
  };
  const Case cases[] = {
      {"completes", [](TIsolatedWriter& W) { return W.Write("hello", 5) ? 0 : 1; }, TIsolatedResult::Done, "hello"},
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
       TIsolatedResult::Stopped, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    char buffer[6] = {};
    const TIsolatedResult r =
        RunIsolated(c.Child, [&](TIsolatedReader& R) { return R.Read(buffer, 5); }, /*StallSeconds=*/1);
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

}  // namespace
