// What the load tests of the load/save component compare: the colours and alpha of a loaded image,
// and a component that counts its finished loads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "testutil.h"

namespace loadtest {

inline std::string RawData(const std::string& Name) { return testutil::DataFile("rawpixels/" + Name); }

class TCountingIO : public TImageIO {
 public:
  int32_t Finished = 0;
  TCountingIO() {
    OnFinishWork = [this](void*) { ++Finished; };
  }
};

// The colours and alpha of an image, a pixel after the other.
struct TPixels {
  int32_t W = -1, H = -1;
  TIEPixelFormat Format = ienull;
  std::vector<uint8_t> Rgba;
  bool operator==(const TPixels&) const = default;
};

inline TPixels PixelsOf(TIEBitmap& b) {
  TPixels p;
  p.W = b.Width();
  p.H = b.Height();
  p.Format = b.PixelFormat();
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < p.H; ++y)
    for (int32_t x = 0; x < p.W; ++x) {
      const TRGB c = b.Pixels(x, y);
      p.Rgba.insert(p.Rgba.end(), {c.r, c.g, c.b, alpha ? alpha->Pixels_ie8(x, y) : uint8_t(255)});
    }
  return p;
}

}  // namespace loadtest
