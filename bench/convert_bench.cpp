// Headless conversion benchmark: drives the image manager's ConvertImages as the main window does,
// with every question answered by a fixed policy (overwrite existing outputs, skip missing
// sources), and reports the pages written, the wall time and the peak memory.
//
//   convert_bench --mode one|separate --compression none|rle|g4|g3|jpeg|lzw [--page WxH] [--workers N]
//                 --out DIR FILE...
//
// One document goes to DIR/bench.pdf, separate files to DIR/<base name>.pdf. The page size is in
// points (default 595x842); --workers is the image manager's number of page-preparing threads (0, the
// default: one per core; 1: every page on the main thread). The last line printed is "pages=N seconds=S peak_rss_mib=M".
#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "engine/canvas_qt.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "platform/messagebox_qt.h"

namespace {

// Overwrite on the same-name dialog; Yes or OK to every message (skip missing sources, go on
// after a file that cannot be opened or created).
class FixedPolicy : public TQuestionAnswerer {
 public:
  TAnswer Answer(const TQuestion& q) override {
    auto offered = [&q](int r) { return std::find(q.results.begin(), q.results.end(), r) != q.results.end(); };
    if (q.dialog == QLatin1String("TSameNameMsgDlg")) return {mrOk, true};
    for (int r : {mrYes, mrOk}) {
      if (offered(r)) return {r, false};
    }
    return {q.closeResult, false};
  }
};

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --mode one|separate --compression none|rle|g4|g3|jpeg|lzw [--page WxH] [--workers N] --out DIR "
               "FILE...\n",
               argv0);
  return 2;
}

// Pages of the PDF files written: the page objects in each file.
int64_t CountPages(const QStringList& files) {
  int64_t pages = 0;
  for (const QString& f : files) {
    QFile file(f);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray all = file.readAll();
    for (qsizetype at = all.indexOf("/Type /Page"); at >= 0; at = all.indexOf("/Type /Page", at + 1)) {
      if (at + 11 >= all.size() || all[at + 11] != 's') ++pages;
    }
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::string mode, compression, outDir;
  int pageW = 595, pageH = 842;
  int workers = 0;
  QStringList sources;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string page;
    if (a == "--mode") {
      if (!value(mode)) return Usage(argv[0]);
    } else if (a == "--compression") {
      if (!value(compression)) return Usage(argv[0]);
    } else if (a == "--out") {
      if (!value(outDir)) return Usage(argv[0]);
    } else if (a == "--workers") {
      std::string n;
      if (!value(n) || std::sscanf(n.c_str(), "%d", &workers) != 1 || workers < 0) return Usage(argv[0]);
    } else if (a == "--page") {
      if (!value(page) || std::sscanf(page.c_str(), "%dx%d", &pageW, &pageH) != 2 || pageW <= 0 || pageH <= 0) {
        return Usage(argv[0]);
      }
    } else if (a.rfind("--", 0) == 0) {
      return Usage(argv[0]);
    } else {
      sources << QFileInfo(QString::fromStdString(a)).absoluteFilePath();
    }
  }
  static const std::map<std::string, int32_t> kCompressions{{"none", 0}, {"rle", 1}, {"g4", 2},
                                                            {"g3", 3},   {"jpeg", 4}, {"lzw", 5}};
  const auto comp = kCompressions.find(compression);
  if ((mode != "one" && mode != "separate") || comp == kCompressions.end() || outDir.empty() || sources.isEmpty()) {
    return Usage(argv[0]);
  }

  QApplication app(argc, argv);
  LibraryStartup();
  InstallQtDrawing();
  SetApplicationTitle(QStringLiteral("convert_bench"));
  FixedPolicy policy;
  SetQuestionAnswerer(&policy);

  const QString dir = QDir(QString::fromStdString(outDir)).absolutePath();
  QDir().mkpath(dir);
  TPdfFormatInfo pdf;
  pdf.Compression = comp->second;
  pdf.PageW = pageW;
  pdf.pageH = pageH;
  TConvertInfo info;
  info.DesFolder = dir;
  info.EdtName = QStringLiteral("bench");
  info.ImageCount = int32_t(sources.size());
  info.Format = ifPdf;
  info.SrcFiles = sources;
  info.PFormatInfo = &pdf;
  info.InOneDoc = mode == "one";
  QStringList outputs;
  if (info.InOneDoc) {
    outputs << dir + QStringLiteral("/bench.pdf");
  } else {
    info.DesFiles = QStringList();
    for (const QString& s : sources) {
      const QString out = dir + QStringLiteral("/") + OutputBaseName(s) + QStringLiteral(".pdf");
      *info.DesFiles << out;
      outputs << out;
    }
  }

  int rc = 0;
  double seconds = 0;
  {
    TZarnImageManager manager;
    manager.Workers = workers;
    const auto start = std::chrono::steady_clock::now();
    try {
      const TConvertReturnInfo r = manager.ConvertImages(info);
      std::printf("converted=%d total=%d\n", r.Converted, r.Total);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "conversion failed: %s\n", e.what());
      rc = 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  outputs.removeDuplicates();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("pages=%lld seconds=%.3f peak_rss_mib=%.1f\n", static_cast<long long>(CountPages(outputs)), seconds,
              double(ru.ru_maxrss) / 1024.0);
  SetQuestionAnswerer(nullptr);
  RemoveQtDrawing();
  LibraryShutdown();
  return rc;
}
