#include "platform/isolated.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/programfolder.h"
#include "testutil.h"

// The helper of these tests (tests/platform/helper/) lies beside the test executable, the program's
// folder of a test. The test sends it one letter that says what to do.

namespace {

constexpr char kHelper[] = "isolated_helper";

// True when this process has no child left, not even one waiting to be reaped.
bool NoChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Whether the process Pid runs (a zombie no longer does).
bool Running(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string pid, name, state;
  return stat >> pid >> name >> state && state != "Z" && state != "X";
}

// The parent asks for the five bytes "hello"; each helper ends its own way. Whatever the helper does,
// the parent's read stops with what it sent, and the helper is reaped. Only a helper that sent it all
// and then exited with 0 has done its work. The stall time is long wherever the helper should finish
// (a busy machine may take seconds to start and run it), short only where it hangs.
TEST(RunIsolated, StreamsOutputAndReapsTheHelperHoweverItEnds) {
  struct Case {
    const char* Name;
    char What;
    TIsolatedResult Result;
    const char* Received;
    int StallSeconds = 60;
  };
  const Case cases[] = {
      {"completes", 'c', TIsolatedResult::Done, "hello"},
      {"sends more than is read (more than a socket holds)", 'm', TIsolatedResult::Done, "hello"},
      {"fails after its output", 'f', TIsolatedResult::Stopped, "hello"},
      {"ends early", 'e', TIsolatedResult::Stopped, "he"},
      {"killed", 'k', TIsolatedResult::Stopped, "hel"},
      {"hangs without a byte", 'h', TIsolatedResult::Stopped, "h", /*StallSeconds=*/1},
      {"hangs after its output", 'a', TIsolatedResult::Stopped, "hello", /*StallSeconds=*/1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    char buffer[6] = {};
    const TIsolatedResult r = RunIsolated(
        kHelper, [&](TIsolatedChannel& C) { return C.Write(&c.What, 1) && C.Read(buffer, 5); }, c.StallSeconds);
    EXPECT_EQ(r, c.Result);
    EXPECT_STREQ(buffer, c.Received);
    EXPECT_TRUE(NoChildLeft());
  }
}

// The helper peak the parent reads is the helper's own, even when the parent grew large before it
// started the helper (the kernel's figures for a child take over the parent's at exec), and the
// largest of several helpers is kept until it is taken.
TEST(RunIsolated, HelperPeakIsTheHelpersOwnAndTheLargestIsKept) {
  constexpr size_t kParentBytes = size_t(200) << 20;
  void* grown = ::mmap(nullptr, kParentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(grown, MAP_FAILED);
  std::memset(grown, 1, kParentBytes);  // resident, so this process's high-water mark passes it
  ::munmap(grown, kParentBytes);
  auto peakOf = [](uint32_t TouchMiB) {
    return RunIsolated(kHelper, [&](TIsolatedChannel& C) {
      return C.Write("w", 1) && C.Write(&TouchMiB, sizeof TouchMiB) && ReadIsolatedPeak(C);
    }, 60);
  };
  TakeIsolatedHelperPeak();  // what earlier tests left
  ASSERT_EQ(peakOf(0), TIsolatedResult::Done);
  const uint64_t small = TakeIsolatedHelperPeak();
  EXPECT_GT(small, 0u);
  EXPECT_LT(small, kParentBytes / 2);
  EXPECT_EQ(TakeIsolatedHelperPeak(), 0u);  // taken
  ASSERT_EQ(peakOf(64), TIsolatedResult::Done);
  ASSERT_EQ(peakOf(0), TIsolatedResult::Done);
  const uint64_t largest = TakeIsolatedHelperPeak();
  EXPECT_GE(largest, small + (uint64_t(64) << 20) / 2);
}

// The parent's input reaches the helper whole, more than a socket holds, and ends where the parent
// ends it.
TEST(RunIsolated, InputReachesTheHelperAndEnds) {
  std::vector<uint8_t> input(3 << 20);
  uint64_t sum = 0;
  for (size_t i = 0; i < input.size(); ++i) sum += input[i] = uint8_t(i * 7 + i / 4096);
  uint64_t reply[2] = {};
  const TIsolatedResult r = RunIsolated(
      kHelper,
      [&](TIsolatedChannel& C) {
        const uint64_t count = input.size();
        if (!C.Write("r", 1) || !C.Write(&count, sizeof count) || !C.Write(input.data(), input.size())) return false;
        C.EndWriting();
        return C.Read(reply, sizeof reply);
      },
      60);
  EXPECT_EQ(r, TIsolatedResult::Done);
  EXPECT_EQ(reply[0], sum);
  EXPECT_EQ(reply[1], 1u);  // it saw its input end
  EXPECT_TRUE(NoChildLeft());
}

// A cancel stops a read that waits on a helper that sends nothing; a parent's part that throws still
// has its helper killed and reaped; a helper that is not there is not started, and nothing is left.
TEST(RunIsolated, CancelExceptionsAndAMissingHelper) {
  std::atomic<bool> cancel{true};
  char byte = 0;
  EXPECT_EQ(RunIsolated(kHelper, [&](TIsolatedChannel& C) { return C.Write("h", 1) && C.Read(&byte, 1) && C.Read(&byte, 1); },
                        3600, &cancel),
            TIsolatedResult::Stopped);
  EXPECT_TRUE(NoChildLeft());
  EXPECT_THROW(RunIsolated(kHelper, [](TIsolatedChannel&) -> bool { throw std::runtime_error("handler"); }, 3600),
               std::runtime_error);
  EXPECT_TRUE(NoChildLeft());
  bool ran = false;
  EXPECT_EQ(RunIsolated("no_such_helper", [&](TIsolatedChannel&) { return ran = true; }, 60),
            TIsolatedResult::NotStarted);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(NoChildLeft());
}

// The helper holds no descriptor of this process but its end of the socket, not even one this
// process left open across programs; its standard input and output are /dev/null, its standard error
// this process's in builds with the sanitizers (their reports must be seen) and /dev/null otherwise.
TEST(RunIsolated, HelperHoldsOnlyItsSocketAndTheStandardStreams) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(inherited, 0);
  char report[3] = {};
  uint64_t err[2] = {};
  const TIsolatedResult r = RunIsolated(
      kHelper, [&](TIsolatedChannel& C) { return C.Write("d", 1) && C.Read(report, 2) && C.Read(err, sizeof err); },
      60);
  ::close(inherited);
  EXPECT_EQ(r, TIsolatedResult::Done);
  EXPECT_STREQ(report, "qc");
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kShown = true;
#else
  constexpr bool kShown = false;
#endif
  struct stat want {};
  ASSERT_EQ(kShown ? ::fstat(2, &want) : ::stat("/dev/null", &want), 0);
  EXPECT_EQ(err[0], uint64_t(want.st_dev));
  EXPECT_EQ(err[1], uint64_t(want.st_ino));
}

// The helper dies with the process that started it, even one killed without a word (a helper that
// starts one of its own here); and a helper whose parent is not the process that says it started it
// (which ended before the helper came to check) ends at once.
TEST(RunIsolated, HelperDiesWithItsParent) {
  int32_t grandchild = 0;
  EXPECT_EQ(RunIsolated(kHelper, [&](TIsolatedChannel& C) { return C.Write("s", 1) && C.Read(&grandchild, sizeof grandchild); },
                        60),
            TIsolatedResult::Stopped);  // killed after it told
  EXPECT_TRUE(NoChildLeft());
  ASSERT_GT(grandchild, 0);
  // The death signal comes at once; a busy machine may take a while to deliver it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Running(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(grandchild));
  if (Running(grandchild)) ::kill(grandchild, SIGKILL);  // left behind: not for the rest of the run

  // Told that this process's parent started it, which is not its parent: it ends with its own status.
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  const auto run = testutil::RunCommand(testutil::ShellQuote(folder + kHelper) + " " +
                                        std::to_string(::getppid()) + " 3</dev/null");
  EXPECT_EQ(run.ExitCode, 7);
}

}  // namespace
