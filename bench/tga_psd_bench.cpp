// Targa and layered-document decoding of large files beside Pillow's decoding of the same files.
// The files (4000 x 3000, a photo-like picture with flat areas) are written once into the temporary
// folder by Pillow (Targa, raw and run-length) and ImageMagick (PackBits, its single layer
// ZIP-compressed or PackBits). Pillow's figure is the best of three decodes in one interpreter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imageio/imageio.h"
#include "imaging/helpers.h"

namespace {

// An index into this table selects the input, and both benchmarks call MakeFiles() before they use
// it. That function writes a Python script, runs it for the Targa files and a PNG, and has
// ImageMagick turn the PNG into the two PSD files. The library decodes in this process through
// TImageIO, while Pillow runs in a child interpreter that passes its time back through a small
// text file.
const char* const kFiles[] = {"big.tga", "big_rle.tga", "big.psd", "big_rle_layer.psd"};

std::string BenchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/picpdf-bench-tgapsd";
}

std::string BenchFile(int64_t Index) { return BenchFolder() + "/" + kFiles[Index]; }

bool MakeFiles() {
  const std::string dir = BenchFolder();
  std::filesystem::create_directories(dir);
  // Entry 3, big_rle_layer.psd, is the last file the command chain writes, so it stands for the
  // whole set. Reordering or extending the table means changing this index too.
  if (std::filesystem::exists(BenchFile(3))) return true;
  // The fixed seed repeats the same noise. It is made at 500 x 375 and enlarged eightfold for
  // smooth gradients; the pasted 1333 x 750 rectangle of one colour gives the run-length coders
  // long runs.
  const std::string script =
      "import random\n"
      "from PIL import Image, ImageFilter\n"
      "random.seed(1)\n"
      "w, h = 4000, 3000\n"
      "noise = Image.frombytes('RGB', (w // 8, h // 8), random.randbytes(w // 8 * h // 8 * 3))\n"
      "im = noise.resize((w, h), Image.BILINEAR)\n"
      "im.paste((200, 40, 90), (0, 0, w // 3, h // 4))\n"
      "im.save('" + dir + "/big.tga')\n"
      "im.save('" + dir + "/big_rle.tga', compression='tga_rle')\n"
      "im.save('" + dir + "/big.png')\n";
  const std::string py = dir + "/make.py";
  if (FILE* f = std::fopen(py.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // Each && stops the chain at the first failing step, so a zero status means that the script and
  // both conversions succeeded.
  const std::string cmd = "/usr/bin/python3 " + py + " && convert " + dir + "/big.png -depth 8 " + dir +
                          "/big.psd && convert " + dir + "/big.png -depth 8 -compress RLE " + dir +
                          "/big_rle_layer.psd";
  return std::system(cmd.c_str()) == 0;
}

void BM_ReadTgaPsd(benchmark::State& state) {
  if (!MakeFiles()) {
    state.SkipWithError("cannot make the files");
    return;
  }
  const std::string file = BenchFile(state.range(0));
  for (auto _ : state) {
    TImageIO io;
    io.LoadFromFile(file);
    if (io.Aborting()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(io.IEBitmap()->Width());
  }
  state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_ReadTgaPsd)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_PillowTgaPsd(benchmark::State& state) {
  if (!MakeFiles()) {
    state.SkipWithError("cannot make the files");
    return;
  }
  const std::string file = BenchFile(state.range(0)), out = BenchFolder() + "/pillow-time.txt";
  // Image.open() reads pixels lazily, so load() is inside the timed part, and every round opens
  // the file afresh to decode it again.
  const std::string cmd = "/usr/bin/python3 -c \"import time\nfrom PIL import Image\nbest = 1e9\nfor i in range(3):\n"
                          "    t = time.perf_counter(); im = Image.open('" + file + "'); im.load(); "
                          "best = min(best, time.perf_counter() - t)\nopen('" + out + "', 'w').write(str(best))\"";
  for (auto _ : state) {
    double seconds = 0;
    if (std::system(cmd.c_str()) == 0)
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        if (std::fscanf(f, "%lf", &seconds) != 1) seconds = 0;
        std::fclose(f);
      }
    state.SetIterationTime(seconds);
  }
  state.SetLabel(kFiles[state.range(0)]);
}
// With two iterations of three decodes, each file is decoded six times and the reported time is
// the mean of two minima.
BENCHMARK(BM_PillowTgaPsd)->DenseRange(0, 3)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
