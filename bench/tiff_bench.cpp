// TIFF reading: a large LZW-compressed RGB photograph decoded by the reader and, beside it, by
// Pillow (over libtiff) on the same file. Pillow runs in one Python process that times its own
// decodes; the figure reported is its mean time per decode.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codecs/tiff.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// Writes the photograph once per process (smooth colour areas with grain, LZW, 8 rows a strip as
// libtiff writes by default) and returns its path.
const std::string& LargeLzwTiff() {
  static const std::string path = [] {
    const std::string p =
        (std::filesystem::temp_directory_path() / ("tiff_bench_" + std::to_string(getpid()) + ".tif")).string();
    const std::string script =
        "import random,sys\nfrom PIL import Image, ImageFilter\n"
        "rnd = random.Random(5)\n"
        "small = Image.frombytes('RGB', (24, 16), rnd.randbytes(24 * 16 * 3))\n"
        "base = small.resize((" +
        std::to_string(kWidth) + ", " + std::to_string(kHeight) +
        "), Image.BICUBIC)\n"
        "grain = Image.frombytes('RGB', base.size, rnd.randbytes(base.size[0] * base.size[1] * 3))\n"
        "grain = grain.filter(ImageFilter.GaussianBlur(1.2))\n"
        "Image.blend(base, grain, 0.3).save(sys.argv[1], compression='tiff_lzw')\n";
    const std::string py = p + ".py";
    if (FILE* f = std::fopen(py.c_str(), "w")) {
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    if (std::system(("/usr/bin/python3 '" + py + "' '" + p + "'").c_str()) != 0)
      std::fprintf(stderr, "fixture failed\n");
    std::filesystem::remove(py);
    std::atexit([] { std::filesystem::remove(LargeLzwTiff()); });
    return p;
  }();
  return path;
}

void BM_TiffLzwRgb_Reader(benchmark::State& state) {
  const std::string& path = LargeLzwTiff();
  for (auto _ : state) {
    TIEWideFileStream file(path, fmOpenRead | fmShareDenyWrite);
    TIEBitmap image;
    TIOParamsVals params;
    std::unique_ptr<TIEBitmap> mask;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    int32_t pages = 0;
    ReadTIFFStream(&image, file, pages, &params, progress, false, mask, false, false, false);
    if (aborting || image.Width() != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.ScanLine(kHeight - 1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
  // Peak resident memory of this process (the image is 36 MB; run this benchmark alone).
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  state.counters["peak_rss_MB"] = double(use.ru_maxrss) / 1024;
}
BENCHMARK(BM_TiffLzwRgb_Reader)->Unit(benchmark::kMillisecond);

void BM_TiffLzwRgb_Pillow(benchmark::State& state) {
  const std::string& path = LargeLzwTiff();
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\nfrom PIL import Image\nn=5\nt=time.perf_counter()\n"
      "for i in range(n):\n  im=Image.open(sys.argv[1]); im.load()\n"
      "print((time.perf_counter()-t)/n)\" '" +
      path + "'";
  for (auto _ : state) {
    double seconds = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
      pclose(p);
    }
    if (seconds <= 0) state.SkipWithError("Pillow failed");
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_TiffLzwRgb_Pillow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
