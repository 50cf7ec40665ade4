// Camera RAW development of a large DNG (4000 x 3000, 12-bit RGGB) through the RAW plug-in, beside
// LibRaw's own dcraw_emu developing the same file with the same options (bilinear, gamma 0.6 as
// a plain power curve) into a PPM on /dev/null. The file is written once into the temporary
// folder by tests/data/make_raw_fixtures.py.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imageio/imageio.h"
#include "imageio/pluginhost.h"

namespace {

std::string BigDng() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/picpdf-bench-raw.dng";
}

bool Prepare() {
  static const bool ready = [] {
    if (!std::filesystem::exists(BigDng())) {
      const std::string cmd = "/usr/bin/python3 " PICPDF_SOURCE_DIR "/tests/data/make_raw_fixtures.py --big " +
                              BigDng() + " 4000 3000";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    UnregisterFormatInfo(ioRAW);
    return LoadIOPluginLibrary(PICPDF_RAWPLUGIN) != 0;
  }();
  return ready;
}

void BM_ReadRawPlugin(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no file or no plug-in");
    return;
  }
  for (auto _ : state) {
    TImageIO io;
    io.LoadFromFile(BigDng());
    if (io.Aborting()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(io.IEBitmap()->Width());
  }
}
BENCHMARK(BM_ReadRawPlugin)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DcrawEmu(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no file");
    return;
  }
  const std::string cmd = "dcraw_emu -q 0 -g 1.6666666666666667 0 -Z - " + BigDng() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("dcraw_emu failed");
  }
}
BENCHMARK(BM_DcrawEmu)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
