// Entry point of every test executable: the image library is started once for the whole run,
// as the program's main does, and shut down at the end.
#include <gtest/gtest.h>

#include "imageio/librarystartup.h"
#include "imaging/startup.h"

namespace {
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LibraryStartup(); }
  void TearDown() override { LibraryShutdown(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
  return RUN_ALL_TESTS();
}
