// Measures the thumbnail list: the time until the thumbnails of N photos (1600 x 1200 JPEGs) are
// all there, and the longest stretch the GUI thread spent away from its event loop meanwhile.
//   thumbnails [count]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "engine/canvas_qt.h"
#include "engine/thumbview.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"

// One generated JPEG is copied under count names, and each name is appended to the view with
// events processed in between. A 1 ms timer records the longest wait between its ticks while the
// loops run events until no thumbnail is pending. The Qt objects live in an inner block so that
// they are destroyed before the drawing services and the library are shut down.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  LibraryStartup();
  int result = 0;
  {
    QApplication app(argc, argv);
    InstallQtDrawing();
    // No argument gives 1000; zero, a negative number or text without leading digits gives 1.
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    QImage photo(1600, 1200, QImage::Format_RGB888);
    for (int y = 0; y < photo.height(); ++y)
      for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(x & 255, y & 255, (x * y) & 255));
    const QString first = dir.filePath(QStringLiteral("p0.jpg"));
    photo.save(first, "JPG", 85);
    QStringList files{first};
    for (int i = 1; i < count; ++i) {
      files << dir.filePath(QStringLiteral("p%1.jpg").arg(i));
      QFile::copy(first, files.back());
    }

    TImageMView view;
    view.resize(437, 423);
    view.show();
    QElapsedTimer clock, gap;
    qint64 longestGap = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      // restart() returns the milliseconds since the last tick and begins anew: ticks at 1 and 41
      // ms record a gap of 40.
      longestGap = std::max(longestGap, gap.restart());
    });
    clock.start();
    gap.start();
    tick.start();
    for (const QString& f : files) {
      view.SetImageFileName(view.AppendImage(), f);
      QCoreApplication::processEvents();
    }
    // The clock keeps running, so the total printed later includes this time.
    const qint64 added = clock.elapsed();
    while (view.PendingThumbnails() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("%d photos: added in %lld ms, all thumbnails in %lld ms, longest event-loop gap %lld ms\n", count,
                static_cast<long long>(added), static_cast<long long>(clock.elapsed()),
                static_cast<long long>(longestGap));
    result = 0;
  }
  RemoveQtDrawing();
  LibraryShutdown();
  return result;
}
