// Layer-file flattening of a large file beside Pillow doing the same work: decoding the layers' PNG
// images and composing them with alpha_composite. The file (a 4000 x 3000 photo-like background
// and two translucent 2000 x 1500 layers, PNG images) is written once into the temporary folder by
// the fixture script's writer. Pillow's figure is the best of three runs in one interpreter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imageio/formats.h"
#include "imageio/imageio.h"

namespace {

std::string BenchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/picpdf-bench-lyr";
}

const std::string kScriptDir = PICPDF_TEST_DATA_DIR;

// The Python lines that build the layers (as `layers`) of the benchmark file.
const char* const kLayers =
    "import random, sys\n"
    "from PIL import Image\n"
    "random.seed(1)\n"
    "def noisy(w, h, mode):\n"
    "    n = len(mode)\n"
    "    small = Image.frombytes(mode, (w // 8, h // 8), random.randbytes(w // 8 * h // 8 * n))\n"
    "    return small.resize((w, h), Image.BILINEAR)\n";

bool MakeFile() {
  const std::string dir = BenchFolder();
  std::filesystem::create_directories(dir);
  if (std::filesystem::exists(dir + "/big.lyr")) return true;
  const std::string script = std::string(kLayers) +
                             "sys.path.insert(0, '" + kScriptDir + "')\n"
                             "import make_lyr_fixtures as m\n"
                             "m.OUT = '" + dir + "'\n"
                             "m.expected = lambda layers: Image.new('RGB', (1, 1))\n"
                             "bg = noisy(4000, 3000, 'RGB')\n"
                             "a = noisy(2000, 1500, 'RGBA'); b = noisy(2000, 1500, 'RGBA')\n"
                             "for i, im in enumerate((bg, a, b)): im.save('" + dir + "/layer%d.png' % i)\n"
                             "m.write_lyr('big', 6, [m.Layer(bg), m.Layer(a, 300, 200), m.Layer(b, 1800, 1200, 200)])\n";
  const std::string py = dir + "/make.py";
  if (FILE* f = std::fopen(py.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  return std::system(("/usr/bin/python3 " + py).c_str()) == 0;
}

void BM_ReadLyr(benchmark::State& state) {
  if (!MakeFile()) {
    state.SkipWithError("cannot make the file");
    return;
  }
  for (auto _ : state) {
    TImageIO io;
    io.LoadFromFile(BenchFolder() + "/big.lyr");
    if (io.Aborting()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(io.IEBitmap()->Width());
  }
}
BENCHMARK(BM_ReadLyr)->Unit(benchmark::kMillisecond);

void BM_PillowLyr(benchmark::State& state) {
  if (!MakeFile()) {
    state.SkipWithError("cannot make the file");
    return;
  }
  const std::string dir = BenchFolder(), out = dir + "/pillow-time.txt";
  const std::string script =
      "import time\nfrom PIL import Image\nbest = 1e9\nd = '" + dir + "'\n"
      "for i in range(3):\n"
      "    t = time.perf_counter()\n"
      "    layers = [Image.open(d + '/layer%d.png' % k) for k in range(3)]\n"
      "    canvas = layers[0].convert('RGBA')\n"
      "    for im, (x, y, tr) in zip(layers[1:], ((300, 200, 255), (1800, 1200, 200))):\n"
      "        im = im.convert('RGBA')\n"
      "        im.putalpha(im.getchannel('A').point(lambda v: min(v, tr)))\n"
      "        canvas.alpha_composite(im, (x, y))\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "open('" + out + "', 'w').write(str(best))\n";
  const std::string py = dir + "/pillow.py";
  if (FILE* f = std::fopen(py.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    double seconds = 0;
    if (std::system(("/usr/bin/python3 " + py).c_str()) == 0)
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        if (std::fscanf(f, "%lf", &seconds) != 1) seconds = 0;
        std::fclose(f);
      }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PillowLyr)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
