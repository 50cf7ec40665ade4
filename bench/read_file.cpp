// Reads image files as the program does (format found by content) and prints, per file, the size
// read, the seconds the read took and the process's peak memory: the readers' measuring tool.
//   read_file FILE...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/startup.h"

int main(int argc, char** argv) {
  LibraryStartup();
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    TImageIO io;
    const auto start = std::chrono::steady_clock::now();
    try {
      io.LoadFromFileAuto(argv[i]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s: %dx%d format=%d aborted=%d seconds=%.3f peak_rss_mib=%.1f\n", argv[i], io.IEBitmap()->Width(),
                io.IEBitmap()->Height(), int(io.IEBitmap()->PixelFormat()), int(io.Aborting()), seconds,
                double(usage.ru_maxrss) / 1024.0);
    failures += io.Aborting() ? 1 : 0;
  }
  LibraryShutdown();
  return failures ? 1 : 0;
}
