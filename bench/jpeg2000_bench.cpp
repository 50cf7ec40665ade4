// JPEG 2000 decoding of a large JP2 photograph (3000 x 2000, lossy 9/7 wavelet at 1:20, as
// cameras and scanners write them), by the reader and by opj_decompress (libopenjp2-tools) beside
// it. The file is made once per run in the temporary folder with Pillow and opj_compress.
//
// Run each alone for its peak memory (the counter is the process's or the child's peak RSS):
//   imagelib_bench --benchmark_filter=BM_Jpeg2000Read
//   imagelib_bench --benchmark_filter=BM_Jpeg2000OpjDecompress
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codecs/jpeg2000.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

const std::string& LargeJp2() {
  static const std::string path = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "jpeg2000_bench").string();
    const std::string jp2 = dir + "/photo.jp2";
    if (!std::filesystem::exists(jp2)) {
      std::filesystem::create_directories(dir);
      const std::string ppm = dir + "/photo.ppm";
      const std::string make =
          "/usr/bin/python3 -c \"import random; from PIL import Image, ImageFilter; r = random.Random(7); "
          "s = Image.frombytes('RGB', (24, 16), r.randbytes(24 * 16 * 3)).resize((3000, 2000), Image.BICUBIC); "
          "g = Image.frombytes('RGB', (3000, 2000), r.randbytes(3000 * 2000 * 3)).filter(ImageFilter.GaussianBlur(1.2)); "
          "Image.blend(s, g, 0.3).save('" + ppm + "')\" && opj_compress -I -r 20 -i " + ppm + " -o " + jp2 +
          " > /dev/null";
      if (std::system(make.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", jp2.c_str());
      std::filesystem::remove(ppm);
    }
    return jp2;
  }();
  return path;
}

double PeakMegabytes(int Who) {
  rusage u{};
  getrusage(Who, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void BM_Jpeg2000Read(benchmark::State& state) {
  const std::string& file = LargeJp2();
  for (auto _ : state) {
    TIEWideFileStream in(file, fmOpenRead);
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    ReadJ2000Stream(in, bitmap, params, progress, false);
    if (aborting) state.SkipWithError("the reader failed");
    benchmark::DoNotOptimize(bitmap.Width());
  }
  state.counters["peak_MB"] = PeakMegabytes(RUSAGE_SELF);
}
BENCHMARK(BM_Jpeg2000Read)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole run of opj_decompress writing a PPM to the temporary folder (its own decode time is
// the "opj_ms" counter).
void BM_Jpeg2000OpjDecompress(benchmark::State& state) {
  const std::string& file = LargeJp2();
  const std::string out = (std::filesystem::temp_directory_path() / "jpeg2000_bench" / "out.ppm").string();
  double opjMs = 0;
  for (auto _ : state) {
    const std::string cmd = "opj_decompress -i " + file + " -o " + out + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("opj_decompress did not start");
      break;
    }
    char line[256];
    while (std::fgets(line, sizeof line, p)) std::sscanf(line, "decode time: %lf ms", &opjMs);
    if (pclose(p) != 0) state.SkipWithError("opj_decompress failed");
  }
  state.counters["opj_ms"] = opjMs;
  state.counters["peak_MB"] = PeakMegabytes(RUSAGE_CHILDREN);
}
BENCHMARK(BM_Jpeg2000OpjDecompress)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
