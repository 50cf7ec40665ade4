// Decoding a large BMP, PCX and PPM file with the library's readers, beside Pillow decoding the
// same files. The files (4000 x 3000, 24 bits) are written by Pillow into a temporary folder the
// first time a benchmark needs them. Pillow's figure is the time of Image.open(...).load() alone,
// measured inside the interpreter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "codecs/bmp.h"
#include "codecs/pcx.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

// Both benchmarks take an index from 0 to 2 into this table, and the extension found there picks
// the input file and the label. Files() makes the inputs on first use and hands back a path
// prefix, to which the callers add the extension. The library's readers run in this process under
// the benchmark's own clock, while the Pillow side starts an interpreter through RunOutput() and
// reports the seconds it prints.
const char* const kExtensions[] = {"bmp", "pcx", "ppm"};

// Gathers the command's standard output alone; the exit status is not passed on. The result is
// empty when the pipe cannot be opened.
std::string RunOutput(const std::string& Command) {
  std::string out;
  FILE* p = popen(Command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The folder holding big.bmp, big.pcx and big.ppm.
const std::string& Files() {
  static const std::string dir = [] {
    const std::filesystem::path d = std::filesystem::temp_directory_path() / "rasterformats_bench";
    std::filesystem::create_directories(d);
    // The script saves big.ppm last, so its presence means that the BMP and PCX saves came before
    // it. The folder name is fixed, so later runs reuse the files.
    if (!std::filesystem::exists(d / "big.ppm")) {
      const std::string script =
          "from PIL import Image\n"
          "w, h = 4000, 3000\n"
          "r = Image.linear_gradient('L').resize((w, h))\n"
          "g = Image.effect_noise((w, h), 40).point(lambda v: v // 2 + 60)\n"
          "b = r.transpose(Image.Transpose.FLIP_LEFT_RIGHT)\n"
          "im = Image.merge('RGB', (r, g, b))\n"
          "for e in ('bmp', 'pcx', 'ppm'):\n"
          "  im.save(r'" + (d / "big.").string() + "' + e)\n";
      RunOutput("/usr/bin/python3 -c \"" + script + "\"");
    }
    // A prefix ending in a dot: Files() + "pcx" gives the path of big.pcx.
    return (d / "big.").string();
  }();
  return dir;
}

void BM_ReadLibrary(benchmark::State& state) {
  const std::string ext = kExtensions[state.range(0)];
  // Opened outside the timed loop just to learn the size, which the PCX reader takes as an
  // argument.
  TIEWideFileStream probe(Files() + ext, fmOpenRead);
  const int64_t size = probe.Size();
  for (auto _ : state) {
    TIEWideFileStream file(Files() + ext, fmOpenRead);
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    // The progress record holds a pointer to the flag, so the flag must outlive the read; it is
    // tested afterwards.
    progress.Aborting = &aborting;
    if (ext == "bmp") {
      std::unique_ptr<TIEBitmap> mask;
      ReadBMPStream(file, bitmap, 0, params, progress, false, false, mask, true);
    } else if (ext == "pcx") {
      ReadPCXStream(file, bitmap, params, size, progress, false);
    } else {
      ReadPXMStream(file, bitmap, params, progress, false);
    }
    if (aborting || bitmap.Width() != 4000) state.SkipWithError("read failed");
  }
  state.SetLabel(ext);
}
BENCHMARK(BM_ReadLibrary)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ReadPillow(benchmark::State& state) {
  const std::string ext = kExtensions[state.range(0)];
  const std::string script = "import time\nfrom PIL import Image\nt = time.perf_counter()\nim = Image.open(r'" +
                             Files() + ext + "')\nim.load()\nprint(time.perf_counter() - t)\n";
  for (auto _ : state) {
    const double seconds = std::atof(RunOutput("/usr/bin/python3 -c \"" + script + "\"").c_str());
    state.SetIterationTime(seconds);
  }
  state.SetLabel(ext);
}
// Manual time makes the printed seconds count instead of the interpreter's start-up. The range
// covers the table's indices, both ends included.
BENCHMARK(BM_ReadPillow)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
