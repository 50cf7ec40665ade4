// Reads image files as the program does (format found by content) and prints, per file, the size
// read, the seconds the read took and the process's peak memory (and that of the largest helper
// process the reader of that file decoded in, when it did): the readers' measuring tool.
//   read_file [--plugin MODULE] [--raw WIDTH,HEIGHT,BITS,SAMPLES] FILE...
// With --plugin, the reader plug-in MODULE replaces the built-in camera RAW format first, as at the
// program's start-up. With --raw, the files are read as raw pixel data of that layout (binary,
// interleaved, RGB order, rows padded to bytes). Built as read_file_drawn (PICPDF_READ_DRAWN), it also installs the Qt drawing
// services on an offscreen application, as the program does, so that metafiles and vector objects
// are drawn.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/pluginhost.h"
#include "imaging/iebitmap.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"
#include "platform/isolated.h"

#ifdef PICPDF_READ_DRAWN
#include <QGuiApplication>
#include <cstdlib>

#include "engine/canvas_qt.h"
#endif

int main(int argc, char** argv) {
#ifdef PICPDF_READ_DRAWN
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
#endif
  LibraryStartup();
#ifdef PICPDF_READ_DRAWN
  InstallQtDrawing();
#endif
  int failures = 0;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--plugin") == 0) {
    UnregisterFormatInfo(ioRAW);
    if (LoadIOPluginLibrary(argv[2]) == 0) std::fprintf(stderr, "%s: not loaded\n", argv[2]);
    first = 3;
  }
  int raw[4] = {};
  const bool rawLayout = argc > first + 1 && std::strcmp(argv[first], "--raw") == 0 &&
                         std::sscanf(argv[first + 1], "%d,%d,%d,%d", &raw[0], &raw[1], &raw[2], &raw[3]) == 4;
  if (rawLayout) first += 2;
  for (int i = first; i < argc; ++i) {
    TImageIO io;
    const auto start = std::chrono::steady_clock::now();
    try {
      if (rawLayout) {
        io.Params().Width = raw[0];
        io.Params().Height = raw[1];
        io.Params().BitsPerSample = raw[2];
        io.Params().SamplesPerPixel = raw[3];
        io.LoadFromFileFormat(argv[i], ioBMPRAW);
      } else {
        io.LoadFromFileAuto(argv[i]);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const uint64_t helperPeak = TakeIsolatedHelperPeak();
    std::printf("%s: %dx%d format=%d aborted=%d seconds=%.3f peak_rss_mib=%.1f", argv[i], io.IEBitmap()->Width(),
                io.IEBitmap()->Height(), int(io.IEBitmap()->PixelFormat()), int(io.Aborting()), seconds,
                double(usage.ru_maxrss) / 1024.0);
    // Readers that decode in a helper process (HD Photo): the largest such helper's own peak.
    if (helperPeak > 0) std::printf(" child_peak_rss_mib=%.1f", double(helperPeak) / (1024.0 * 1024.0));
    std::printf("\n");
    failures += io.Aborting() ? 1 : 0;
  }
#ifdef PICPDF_READ_DRAWN
  RemoveQtDrawing();
#endif
  LibraryShutdown();
  return failures ? 1 : 0;
}
