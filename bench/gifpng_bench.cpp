// Benchmarks of the PNG and GIF readers on large files, beside libpng's own simplified reader of
// the same PNG files. bench/make-gifpng writes the files (and times Pillow on them) into
// $GIFPNG_BENCH_DIR, by default /tmp/gifpng-bench.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/gif.h"
#include "codecs/png.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

std::string BenchFile(const char* Name) {
  const char* dir = std::getenv("GIFPNG_BENCH_DIR");
  return std::string(dir ? dir : "/tmp/gifpng-bench") + "/" + Name;
}

// The whole file in memory, so that the file system is not timed.
std::unique_ptr<TMemoryStream> LoadFile(const std::string& Path) {
  auto m = std::make_unique<TMemoryStream>();
  try {
    TIEWideFileStream f(Path, fmOpenRead | fmShareDenyWrite);
    m->CopyFrom(f, 0);
  } catch (...) {
    m.reset();
  }
  return m;
}

// The file's bytes, or nullptr (and the benchmark skipped) when the file is missing.
std::unique_ptr<TMemoryStream> BenchData(benchmark::State& state, const char* Name) {
  auto data = LoadFile(BenchFile(Name));
  if (!data) state.SkipWithError("run bench/make-gifpng first");
  return data;
}

// One read of a reader: the parameter record and the failure flag.
struct TBenchRead {
  TIOParamsVals Params;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress;
  TBenchRead() { Progress.Aborting = &Aborting; }
};

const char* const kPngFiles[] = {"large_rgb.png", "large_rgba.png", "large_rgb_i.png"};

void BM_ReadPNG(benchmark::State& state) {
  auto data = BenchData(state, kPngFiles[state.range(0)]);
  if (!data) return;
  for (auto _ : state) {
    TIEMemStream in(data->Memory(), data->Size());
    TIEBitmap b;
    TBenchRead r;
    ReadPNGStream(in, b, r.Params, r.Progress, false);
    if (r.Aborting) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b.Width());
  }
  state.SetLabel(kPngFiles[state.range(0)]);
}
BENCHMARK(BM_ReadPNG)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// libpng's simplified reader into one BGR(A) buffer: the same decoding without this library.
void BM_LibpngSimplified(benchmark::State& state) {
  auto data = BenchData(state, kPngFiles[state.range(0)]);
  if (!data) return;
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data->Memory(), size_t(data->Size()))) {
      state.SkipWithError("libpng failed");
      return;
    }
    image.format = (image.format & PNG_FORMAT_FLAG_ALPHA) ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[PNG_IMAGE_SIZE(image)]);
    png_image_finish_read(&image, nullptr, pixels.get(), 0, nullptr);
    benchmark::DoNotOptimize(pixels[0]);
  }
  state.SetLabel(kPngFiles[state.range(0)]);
}
BENCHMARK(BM_LibpngSimplified)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Arg 0: colour (ie24RGB); 1: native (ie8p, indexes only).
void BM_ReadGIF(benchmark::State& state) {
  auto data = BenchData(state, "large.gif");
  if (!data) return;
  for (auto _ : state) {
    TIEMemStream in(data->Memory(), data->Size());
    TIEBitmap b;
    TBenchRead r;
    r.Params.IsNativePixelFormat = state.range(0) == 1;
    int32_t frames = 0;
    std::unique_ptr<TIEBitmap> mask;
    ReadGIFStream(in, b, frames, r.Params, r.Progress, false, mask, false);
    if (r.Aborting) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b.Width());
  }
}
BENCHMARK(BM_ReadGIF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
