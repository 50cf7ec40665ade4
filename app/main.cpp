// The program: starts the image library, the application and the main window, runs the message
// loop, and shuts the library down after the window has saved its settings.
#include "app/appdialogs.h"
#include "app/application.h"
#include "app/mainform.h"
#include "engine/canvas_qt.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "platform/messagebox_qt.h"

int main(int argc, char** argv) {
  LibraryStartup();
  int result = 0;
  {
    // Errors that leave an event or a slot are reported; the program keeps running.
    TApplication app(argc, argv);
    app.setApplicationName(kProgramName);
    InstallQtDrawing();
    app.setApplicationDisplayName(QString());
    // The caption of the message boxes until the main window has read the program data.
    SetApplicationTitle(kProgramName);
    TmainForm mainForm;
    CreateStartupDialogs(&mainForm);
    mainForm.show();
    result = app.exec();
  }
  RemoveQtDrawing();
  LibraryShutdown();
  return result;
}
