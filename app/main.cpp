// The program: starts the image library, the application and the main window, runs the message
// loop, and shuts the library down after the window has saved its settings.
#include "app/application.h"
#include "app/mainform.h"
#include "engine/canvas_qt.h"
#include "codecs/iev.h"
#include "codecs/metafile.h"
#include "imaging/canvas.h"
#include "imaging/startup.h"
#include "platform/messagebox_qt.h"
#include "platform/ievrender_qt.h"
#include "platform/metafile_qt.h"

int main(int argc, char** argv) {
  LibraryStartup();
  int result = 0;
  {
    // Errors that leave an event or a slot are reported; the program keeps running.
    TApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("picpdf"));
    InstallQtCanvasProvider();
    InstallQtMetafilePlayer();
    InstallQtVObjectRenderer();
    const QString title = QStringLiteral("Telvar JPG to PDF Converter");
    app.setApplicationDisplayName(QString());
    SetApplicationTitle(title);
    TmainForm mainForm;
    mainForm.show();
    result = app.exec();
  }
  SetIECanvasProvider(nullptr);
  SetIEMetafilePlayer(nullptr);
  SetIEVObjectRenderer(nullptr);
  LibraryShutdown();
  return result;
}
