// Peak memory of loading one image file: loads it as the conversion does (TImageIO::LoadFromFile)
// and prints the outcome, the time and the process's peak resident size.
//   jpeg_memory FILE
// The last line printed is "size=WxH aborted=0|1 seconds=S peak_rss_mib=M".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "imageio/imageio.h"
#include "imaging/startup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  LibraryStartup();
  int w = 0, h = 0;
  bool aborted = true;
  const auto start = std::chrono::steady_clock::now();
  {
    TImageIO io;
    try {
      io.LoadFromFile(argv[1]);
      aborted = io.Aborting();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    w = io.IEBitmap()->Width();
    h = io.IEBitmap()->Height();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LibraryShutdown();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("size=%dx%d aborted=%d seconds=%.2f peak_rss_mib=%.1f\n", w, h, aborted ? 1 : 0, seconds,
              double(ru.ru_maxrss) / 1024.0);
  return 0;
}
