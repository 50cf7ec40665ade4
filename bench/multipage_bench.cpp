// Converting every frame of an animated GIF, frame after frame as the conversion does: the time per
// frame must not grow with the number of frames (the composed canvas is kept between the loads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/gif.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/multipage.h"
#include "imaging/helpers.h"
#include "imaging/streams.h"

namespace {

constexpr int32_t kW = 480, kH = 360, kSquare = 64;

// A component whose GIF reader makes the frames itself: frame i is a palette square moving over
// the screen, every other one with a transparent hole, each decoded as a real reader would write
// its rows.
class TSyntheticGifIO : public TImageIO {
 public:
  int32_t Frames = 0;

 protected:
  void ReadBuiltinFormat(TIEReaderCall& c) override {
    const int32_t i = c.Params.GIF_ImageIndex();
    c.PageCount = Frames;
    const bool first = i == 0;
    const int32_t w = first ? kW : kSquare, h = first ? kH : kSquare;
    c.Params.GIF_XPos = first ? 0 : (i * 7) % (kW - kSquare);
    c.Params.GIF_YPos = first ? 0 : (i * 5) % (kH - kSquare);
    c.Params.GIF_Action = i % 3 == 0 ? ioGIF_DrawBackground : ioGIF_None;
    c.Params.GIF_WinWidth = kW;
    c.Params.GIF_WinHeight = kH;
    c.Params.Width = w;
    c.Params.Height = h;
    if (c.Preview) return;
    c.Bitmap->Allocate(w, h, ie8p);
    for (int32_t k = 0; k < 256; ++k) c.Bitmap->SetPalette(k, TRGB{uint8_t(k), uint8_t(k * 7), uint8_t(i)});
    for (int32_t y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
      for (int32_t x = 0; x < w; ++x) row[x] = uint8_t(x + y + i);
    }
    if (i % 2 == 1) {
      c.Mask = std::make_unique<TIEBitmap>(w, h, ie8g);
      c.Mask->Fill(255);
      c.Mask->FillRect(w / 4, h / 4, w / 2, h / 2, 0);
    }
  }
  bool GifFrameWalk(TStream&, TGIFFramesExtent& Extent) override {
    Extent = TGIFFramesExtent{};
    Extent.FrameCount = Frames;
    Extent.Width = kW;
    Extent.Height = kH;
    Extent.Covered = int64_t(kW) * kH * Frames;
    return true;
  }
};

void BM_GifFramesInTurn(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  // The file only has to exist: the synthetic reader makes the frames.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("frames-bench-" + std::to_string(getpid()) + ".gif")).string();
  {
    TIEWideFileStream f(path, fmCreate);
    f.WriteBuffer("GIF89a", 6);
  }
  for (auto _ : state) {
    TSyntheticGifIO io;
    io.Frames = n;
    for (int32_t i = 0; i < n; ++i) {
      io.Params().SetGIF_ImageIndex(i);
      benchmark::DoNotOptimize(io.LoadFromFileGIF(path));
    }
  }
  std::filesystem::remove(path);
  state.SetComplexityN(n);
  state.counters["frames/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GifFramesInTurn)->Arg(75)->Arg(150)->Arg(300)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same with the library's own GIF reader on a 300-frame file that Pillow writes; skipped while
// the library has no GIF reader.
void BM_GifFileFramesInTurn(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / ("frames300-" + std::to_string(getpid()) + ".gif")).string();
  const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image, ImageDraw\n"
                          "fr=[]\nfor i in range(300):\n"
                          " im=Image.new('P',(480,360),0); im.putpalette([(k*37)%256 for k in range(768)])\n"
                          " ImageDraw.Draw(im).rectangle([(i*7)%416,(i*5)%296,(i*7)%416+63,(i*5)%296+63],fill=1+i%200)\n"
                          " fr.append(im)\n"
                          "fr[0].save('" + path + "',save_all=True,append_images=fr[1:],disposal=1)\"";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("Pillow could not write the file");
    return;
  }
  if (CountGifFrames(path) != 300) {
    std::filesystem::remove(path);
    state.SkipWithError("the library has no GIF reader");
    return;
  }
  for (auto _ : state) {
    TImageIO io;
    for (int32_t i = 0; i < 300; ++i) {
      io.Params().SetGIF_ImageIndex(i);
      benchmark::DoNotOptimize(io.LoadFromFileGIF(path));
    }
  }
  std::filesystem::remove(path);
  state.counters["frames/s"] = benchmark::Counter(300.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GifFileFramesInTurn)->Unit(benchmark::kMillisecond);

}  // namespace
