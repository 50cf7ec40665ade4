// Benchmarks of the library's hot paths: pixel-format conversion, the page encoders and JPEG.
#include <benchmark/benchmark.h>

#include <random>

#include "codecs/ccitt.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "imaging/ioparams.h"
#include "imageio/pdfwriter.h"
#include "imaging/iebitmap.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"

namespace {

// A photo-like picture: smooth gradients with some noise.
void FillPhoto(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat pf) {
  // The fixed seed gives the same picture on every run.
  b.Allocate(w, h, pf);
  std::mt19937 rng(1);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    const int32_t n = b.RowLen();
    // Dividing by 3 gives the three channels of a 24-bit pixel the same base value. Byte 300 of
    // row 40 gets (100 + 40) / 4 = 35 plus noise of 0 to 7; larger sums wrap at 256.
    for (int32_t i = 0; i < n; ++i) row[i] = uint8_t((i / 3 + y) / 4 + (rng() & 7));
  }
}

void BM_ConvertGreyToRgb(benchmark::State& state) {
  TIEBitmap src, dst(2000, 1500, ie24RGB);
  FillPhoto(src, 2000, 1500, ie8g);
  for (auto _ : state) benchmark::DoNotOptimize(dst.CopyAndConvertFormat(src));
  // Counts the grey source, one byte a pixel, not the three times larger output.
  state.SetBytesProcessed(int64_t(state.iterations()) * 2000 * 1500);
}
BENCHMARK(BM_ConvertGreyToRgb)->Unit(benchmark::kMillisecond);

void BM_PackBits(benchmark::State& state) {
  std::vector<uint8_t> in(1 << 20), out(size_t(PackBitsBound(1 << 20)));
  // Alternates runs and literals: bytes 0 to 36 are zero, 37 to 110 count upwards, 111 to 147 are
  // zero again.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i / 37 % 3 == 0 ? 0 : i);
  for (auto _ : state) benchmark::DoNotOptimize(PackBitsEncode(in.data(), int64_t(in.size()), out.data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_PackBits);

void BM_CCITTG4Page(benchmark::State& state) {
  // A letter page at 200 dpi with text-like black runs.
  const int32_t w = 1728, h = 2200;
  // A row takes (1728 + 7) / 8 = 216 bytes. About one byte in nine is then replaced by random
  // bits.
  std::vector<uint8_t> page(size_t((w + 7) / 8) * h, 0xFF);
  std::mt19937 rng(2);
  for (auto& b : page)
    if (rng() % 9 == 0) b = uint8_t(rng());
  for (auto _ : state) {
    TMemoryStream out;
    // G4 codes each row against the one above it, so the pending bits and the reference row carry
    // over between rows and must start afresh for each page.
    uint8_t pendingByte = 0;
    int32_t pendingBits = 0;
    std::vector<uint8_t> refRow;
    std::atomic<bool> aborting{false};
    for (int32_t y = 0; y < h; ++y)
      CCITTEncodeG4Row(page.data() + size_t(y) * ((w + 7) / 8), w, out, pendingByte, pendingBits, refRow, &aborting, 1);
    // The closing call takes no row but the same carried state, so it has to follow the last row
    // and come before the size is read.
    CCITTEncodeG4Row(nullptr, 0, out, pendingByte, pendingBits, refRow, &aborting, 1);
    benchmark::DoNotOptimize(out.Size());
  }
}
BENCHMARK(BM_CCITTG4Page)->Unit(benchmark::kMillisecond);

void BM_LZWRgbRows(benchmark::State& state) {
  TIEBitmap b;
  FillPhoto(b, 2000, 500, ie24RGB);
  for (auto _ : state) {
    TMemoryStream out;
    // The encoder keeps its state behind id across the rows; resetting it to null starts a
    // separate stream in each iteration.
    void* id = nullptr;
    for (int32_t y = 0; y < b.Height(); ++y) TIFFLZWCompress(static_cast<uint8_t*>(b.ScanLine(y)), b.RowLen(), out, id);
    TIFFLZWCompress(nullptr, 0, out, id);
    benchmark::DoNotOptimize(out.Size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2000 * 500 * 3);
}
BENCHMARK(BM_LZWRgbRows)->Unit(benchmark::kMillisecond);

void BM_JpegEncodeDecode(benchmark::State& state) {
  TIEBitmap b;
  FillPhoto(b, 3000, 2000, ie24RGB);
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TMemoryStream encoded;
  // Encoded once outside the timed loop as input for the decoding case. Argument 0 times encoding,
  // 1 decoding.
  WriteJpegStream(encoded, b, params, progress);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      TMemoryStream out;
      WriteJpegStream(out, b, params, progress);
      benchmark::DoNotOptimize(out.Size());
    } else {
      // A new stream over the same bytes makes each decode start at the beginning.
      TIEMemStream in(encoded.Memory(), encoded.Size());
      TIEBitmap decoded;
      ReadJpegStream(in, nullptr, decoded, params, progress, false, false, false, false, false, false, -1, false);
      benchmark::DoNotOptimize(decoded.Width());
    }
  }
}
BENCHMARK(BM_JpegEncodeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The BENCHMARK macros register their functions before main runs, so this only has to start the
// library ahead of them and shut it down after the last one.
int main(int argc, char** argv) {
  LibraryStartup();
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistyped option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LibraryShutdown();
  return 0;
}
