// Times the folder scan of Add Folder down a chain of nested folders, each holding one image file:
// the walk should grow with the number of folders, not with its square.
//   folder_scan [depth [runs]]
// prints: depth=N files=N seconds=S peak_rss_mib=M (the best of the runs, and the peak of them all)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/imagemanager.h"
#include "engine/pathutils.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int depth = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  QTemporaryDir dir;
  // One-letter names keep the deepest path (2 characters a level) within the system's path limit.
  QString folder = dir.path();
  for (int i = 0; i < depth; ++i) {
    folder += QStringLiteral("/d");
    if (!QDir().mkdir(folder)) {
      std::fprintf(stderr, "cannot create level %d\n", i + 1);
      return 1;
    }
    QFile file(folder + QStringLiteral("/f.jpg"));
    if (!file.open(QIODevice::WriteOnly)) {
      std::fprintf(stderr, "cannot create the file of level %d\n", i + 1);
      return 1;
    }
  }
  const QStringList extensions = ImageExtensionsOfFilter(BuiltInImageFilter());
  double best = 1e300;
  qsizetype files = 0;
  for (int r = 0; r < runs; ++r) {
    QElapsedTimer clock;
    clock.start();
    const QStringList found = ScanImageFolder(dir.path(), true, extensions, [] {
      QCoreApplication::processEvents();  // as the add command keeps the window alive
      return false;
    });
    best = std::min(best, clock.nsecsElapsed() / 1e9);
    files = found.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("depth=%d files=%lld seconds=%.3f peak_rss_mib=%.1f\n", depth, static_cast<long long>(files), best,
              usage.ru_maxrss / 1024.0);
  return files == depth ? 0 : 1;
}
