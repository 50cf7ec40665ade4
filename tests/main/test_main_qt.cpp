// Entry point of the test executables of the Qt side (engine, app): a QApplication on the offscreen
// platform exists for the whole run, and the image library is started once, as the program's main
// does. No window waits for a person: a question that no test scripted fails the test that asked it.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "engine/canvas_qt.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "scripted_answers.h"

namespace {
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LibraryStartup();
    InstallQtDrawing();
  }
  void TearDown() override {
    RemoveQtDrawing();
    LibraryShutdown();
  }
};
}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
  ScriptedAnswers noQuestions;
  return RUN_ALL_TESTS();
}
