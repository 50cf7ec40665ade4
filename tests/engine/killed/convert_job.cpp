// A conversion job as the program runs it, for the test that kills jobs part way
// (killed_conversion_test.sh). Every question is answered as a user who overwrites would answer it.
//
//   convert_job one|separate DEST SOURCE...
//
// One document goes to DEST/photos.pdf, separate files to DEST/<base name>.pdf. Images from 64 KiB
// up are held in temporary files, so that a job has some in flight. With KILL_AT_PROGRESS=N the job
// kills itself (SIGKILL) at the N-th progress event of its loads and saves; at the end it prints
// "converted=C total=T progress=P" (P: the progress events it saw).
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "engine/canvas_qt.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/workview.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "platform/messagebox_qt.h"

namespace {

class Overwrite : public TQuestionAnswerer {
 public:
  TAnswer Answer(const TQuestion& q) override {
    if (q.dialog == QLatin1String("TSameNameMsgDlg")) return {mrOk, false};
    for (int r : {mrYes, mrOk})
      if (std::find(q.results.begin(), q.results.end(), r) != q.results.end()) return {r, false};
    return {q.closeResult, false};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "one" && std::string(argv[1]) != "separate")) {
    std::fprintf(stderr, "usage: %s one|separate DEST SOURCE...\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const long killAt = std::getenv("KILL_AT_PROGRESS") ? std::atol(std::getenv("KILL_AT_PROGRESS")) : 0;
  QApplication app(argc, argv);
  LibraryStartup();
  InstallQtDrawing();
  MinFileSizeOverride = 65536;
  Overwrite answers;
  SetQuestionAnswerer(&answers);

  const QString dest = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
  TPdfFormatInfo pdf;
  pdf.Compression = 5;  // LZW
  TConvertInfo info;
  info.DesFolder = dest;
  info.EdtName = QStringLiteral("photos");
  info.Format = ifPdf;
  for (int i = 3; i < argc; ++i) info.SrcFiles << QFileInfo(QString::fromLocal8Bit(argv[i])).absoluteFilePath();
  info.ImageCount = int32_t(info.SrcFiles.size());
  info.PFormatInfo = &pdf;
  info.InOneDoc = std::string(argv[1]) == "one";
  if (!info.InOneDoc) {
    info.DesFiles = QStringList();
    for (const QString& s : info.SrcFiles) *info.DesFiles << dest + QStringLiteral("/") + ExtractBaseName(s) + ".pdf";
  }

  int rc = 0;
  {
    TZarnImageManager manager;
    manager.Workers = 1;  // the loads and saves whose progress events are counted run on this thread
    long events = 0;
    manager.WorkView().IO().OnProgress = [&manager, &events, killAt](void* Sender, int32_t Per) {
      manager.IOProgress(Sender, Per);
      if (++events == killAt) ::raise(SIGKILL);
    };
    try {
      const TConvertReturnInfo r = manager.ConvertImages(info);
      std::printf("converted=%d total=%d progress=%ld\n", r.Converted, r.Total, events);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "conversion failed: %s\n", e.what());
      rc = 1;
    }
  }
  SetQuestionAnswerer(nullptr);
  RemoveQtDrawing();
  LibraryShutdown();
  return rc;
}
