// Drawing images and packed DIBs onto the Qt canvas: blended drawing through a read-back block,
// opaque drawing in strips with nearest-pixel stretching, filter and gamma, and DIB blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/canvas_qt.h"
#include "imaging/dib.h"
#include "imaging/iebitmap.h"
#include "platform/platformbitmap.h"

namespace {

void RandomBytes(TIEBitmap& b, uint32_t Seed) {
  std::mt19937 rng(Seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(rng());
  }
  b.ReleaseRows();
  for (int32_t i = 0; i < b.PaletteLength(); ++i) b.SetPalette(i, TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
}

// A 24-bit platform bitmap with a seeded background, and the canvas over it.
struct Surface {
  Surface(int32_t w, int32_t h, bool flip, uint32_t seed) : Flip(flip) {
    Bitmap.SetPixelFormat(pf24bit);
    Bitmap.SetSize(w, h);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t i = 0; i < w * 3; ++i) Bitmap.ScanLine(y)[i] = uint8_t(rng());
    Canvas = std::make_unique<TQtCanvas>(Bitmap, flip);
  }
  // Canvas pixel x, y (y down from the canvas's top row) once painting has ended.
  TRGB At(int32_t x, int32_t y) {
    Canvas.reset();
    const uint8_t* p = Bitmap.ScanLine(Flip ? Bitmap.Height() - 1 - y : y) + x * 3;
    return TRGB{p[0], p[1], p[2]};
  }
  // A 24-bit image holding the canvas's pixels (before any drawing).
  std::unique_ptr<TIEBitmap> Copy() {
    auto b = std::make_unique<TIEBitmap>(Bitmap.Width(), Bitmap.Height(), ie24RGB);
    for (int32_t y = 0; y < Bitmap.Height(); ++y)
      for (int32_t x = 0; x < Bitmap.Width(); ++x) b->SetPixels_ie24RGB(x, y, At(x, y));
    Canvas = std::make_unique<TQtCanvas>(Bitmap, Flip);
    return b;
  }
  PlatformBitmap Bitmap;
  bool Flip;
  std::unique_ptr<TQtCanvas> Canvas;
};

// The colour a 24-bit conversion gives each source pixel.
std::unique_ptr<TIEBitmap> AsRgb(TIEBitmap& src) {
  auto rgb = std::make_unique<TIEBitmap>();
  rgb->Assign(&src);
  EXPECT_TRUE(rgb->SetPixelFormat(ie24RGB));
  return rgb;
}

}  // namespace

// Blended drawing onto the canvas gives, pixel for pixel, what the same drawing onto a 24-bit copy
// of the canvas gives: placement, clipping at every edge, scaling, alpha, transparency and
// combination, with the canvas's rows in either order.
TEST(CanvasDraw, RenderToCanvasWithAlphaMatchesDrawingOnAnImage) {
  struct Case {
    const char* Name;
    TIEPixelFormat Format;
    bool Alpha;
    int32_t xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, Transparency;
    TResampleFilter Filter;
    TIERenderOperation Op;
  } cases[] = {
      {"inside, alpha", ie24RGB, true, 3, 2, 9, 7, 0, 0, 9, 7, 255, rfNone, ielNormal},
      {"left and top outside", ie24RGB, true, -4, -3, 12, 10, 1, 1, 8, 6, 200, rfNone, ielNormal},
      {"right and bottom outside", ie8p, false, 14, 10, 12, 9, 0, 0, 9, 7, 255, rfNone, ielNormal},
      {"enlarged, transparency", ie8p, false, 1, 1, 17, 13, 2, 1, 5, 4, 100, rfNone, ielNormal},
      {"reduced 1-bit", ie1g, false, 0, 0, 4, 3, 0, 0, 9, 7, 255, rfNone, ielNormal},
      {"combined", ie24RGB, true, 2, 3, 9, 7, 0, 0, 9, 7, 255, rfNone, ielAdd},
      {"filtered", ie24RGB, true, -2, 2, 15, 11, 0, 0, 9, 7, 255, rfBicubic, ielNormal},
      {"wholly outside", ie24RGB, true, 30, 2, 9, 7, 0, 0, 9, 7, 255, rfNone, ielNormal},
  };
  for (bool flip : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << (flip ? ", flipped" : ""));
      TIEBitmap src(9, 7, c.Format);
      RandomBytes(src, 11);
      if (c.Alpha) RandomBytes(*src.AlphaChannel(), 12);
      Surface s(20, 16, flip, 13);
      auto want = s.Copy();
      src.RenderToTIEBitmapEx(*want, c.xDst, c.yDst, c.dxDst, c.dyDst, c.xSrc, c.ySrc, c.dxSrc, c.dySrc,
                              c.Transparency, c.Filter, c.Op);
      auto before = s.Copy();
      src.RenderToCanvasWithAlpha(*s.Canvas, c.xDst, c.yDst, c.dxDst, c.dyDst, c.xSrc, c.ySrc, c.dxSrc, c.dySrc,
                                  c.Transparency, c.Filter, c.Op);
      int32_t changed = 0;
      for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 20; ++x) {
          ASSERT_EQ(s.At(x, y), want->Pixels_ie24RGB(x, y)) << x << "," << y;
          changed += !(s.At(x, y) == before->Pixels_ie24RGB(x, y));
        }
      if (c.xDst < 20) {
        EXPECT_GT(changed, 0);
      }
    }
}

// Opaque drawing at the image's own size shows each pixel as its 24-bit conversion, for every
// pixel format, and leaves the rest of the canvas alone.
TEST(CanvasDraw, DrawToCanvasShowsEveryFormat) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap src(7, 5, pf);
    RandomBytes(src, 21 + pf);
    auto rgb = AsRgb(src);
    Surface s(12, 9, pf % 2 == 0, 22);
    auto before = s.Copy();
    src.DrawToCanvas(*s.Canvas, 3, 2);
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 12; ++x) {
        const bool inside = x >= 3 && x < 10 && y >= 2 && y < 7;
        const TRGB want = inside ? rgb->Pixels_ie24RGB(x - 3, y - 2) : before->Pixels_ie24RGB(x, y);
        ASSERT_EQ(s.At(x, y), want) << x << "," << y;
      }
  }
}

// Without a filter the canvas stretches by nearest pixel (the source pixel under each destination
// pixel's centre), and a picture sent in strips of a few rows comes out as the same picture.
TEST(CanvasDraw, RenderToCanvasStretchesByNearestPixelInStrips) {
  struct Case {
    int32_t w, h, dx, dy;
    int64_t MinFileSize;  // strips of a quarter of this
  } cases[] = {{6, 4, 12, 12, int64_t(1) << 40}, {9, 9, 3, 3, int64_t(1) << 40}, {9, 9, 20, 30, 4 * 32 * 2},
               {7, 9, 7, 30, 4 * 24 * 1},        {7, 9, 21, 30, 4 * 24 * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.dx << "x" << c.dy);
    TIEBitmap src(c.w, c.h, ie24RGB);
    RandomBytes(src, 31);
    src.SetMinFileSize(c.MinFileSize);
    Surface s(c.dx + 4, c.dy + 4, false, 32);
    auto before = s.Copy();
    src.RenderToCanvas(*s.Canvas, 2, 1, c.dx, c.dy, rfNone, 0);
    for (int32_t y = 0; y < c.dy + 4; ++y)
      for (int32_t x = 0; x < c.dx + 4; ++x) {
        const int32_t i = x - 2, j = y - 1;
        const bool inside = i >= 0 && i < c.dx && j >= 0 && j < c.dy;
        const TRGB want = inside ? src.Pixels_ie24RGB(int32_t((2 * i + 1) * c.w / (2 * c.dx)),
                                                      int32_t((2 * j + 1) * c.h / (2 * c.dy)))
                                 : before->Pixels_ie24RGB(x, y);
        ASSERT_EQ(s.At(x, y), want) << x << "," << y;
      }
  }
}

// With a filter the picture is resampled to the rectangle first; a gamma maps each channel through
// Round(255 x (c / 255) ^ (1 / gamma)), and 0 or 1 leave it alone.
TEST(CanvasDraw, RenderToCanvasFiltersAndAppliesGamma) {
  TIEBitmap src(8, 6, ie8p);
  RandomBytes(src, 41);
  TIEBitmap resampled;
  ASSERT_TRUE(IEResampleTo(src, resampled, 13, 10, rfTriangle));
  auto rgb = AsRgb(src);
  struct Case {
    TResampleFilter Filter;
    double Gamma;
  } cases[] = {{rfTriangle, 0}, {rfTriangle, 2.2}, {rfNone, 1}, {rfNone, 0.5}, {rfNone, 2.2}, {rfNone, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Filter) << " gamma " << c.Gamma);
    const bool scaled = c.Filter != rfNone;
    const int32_t w = scaled ? 13 : 8, h = scaled ? 10 : 6;
    TIEBitmap& want = scaled ? resampled : *rgb;
    Surface s(16, 12, true, 42);
    src.RenderToCanvas(*s.Canvas, 1, 1, w, h, c.Filter, c.Gamma);
    const bool gamma = c.Gamma > 0 && c.Gamma != 1;
    auto map = [&](uint8_t v) {
      return gamma ? uint8_t(std::nearbyint(255 * std::pow(v / 255.0, 1 / c.Gamma))) : v;
    };
    int32_t moved = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const TRGB p = want.Pixels_ie24RGB(x, y);
        const TRGB got = s.At(x + 1, y + 1);
        ASSERT_EQ(got, (TRGB{map(p.b), map(p.g), map(p.r)})) << x << "," << y;
        moved += !(got == p);
      }
    EXPECT_EQ(moved > 0, gamma);
  }
}

// A packed DIB of each depth, stretched from an area of it onto a rectangle; blocks that do not
// hold what their header says, and areas outside the block, draw nothing.
TEST(CanvasDraw, DIBDrawToDrawsAnAreaOfEachDepth) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie24RGB}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap src(10, 8, pf);
    RandomBytes(src, 51);
    auto rgb = AsRgb(src);
    const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(src, 0, 0, 0, 0, 96, 96);
    ASSERT_FALSE(dib.empty());
    Surface s(20, 20, false, 52);
    auto before = s.Copy();
    // Area 2, 1, 4 x 3 onto 5, 6, 8 x 9: each source pixel twice across, three times down.
    _DIBDrawTo(*s.Canvas, dib.data(), int64_t(dib.size()), 2, 1, 4, 3, 5, 6, 8, 9);
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 20; ++x) {
        const bool inside = x >= 5 && x < 13 && y >= 6 && y < 15;
        const TRGB want = inside ? rgb->Pixels_ie24RGB(2 + (x - 5) / 2, 1 + (y - 6) / 3) : before->Pixels_ie24RGB(x, y);
        ASSERT_EQ(s.At(x, y), want) << x << "," << y;
      }
  }

  // A top-down 32-bit block and an 8-bit block whose colour table holds only the colours it uses.
  std::vector<uint8_t> top(40 + 2 * 2 * 4, 0);
  top[0] = 40, top[4] = 2, top[8] = 0xFE, top[9] = top[10] = top[11] = 0xFF, top[12] = 1, top[14] = 32;
  const uint8_t px[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  std::memcpy(top.data() + 40, px, sizeof px);
  std::vector<uint8_t> few(40 + 2 * 4 + 4, 0);
  few[0] = 40, few[4] = 2, few[8] = 1, few[12] = 1, few[14] = 8, few[32] = 2;
  const uint8_t table[] = {10, 20, 30, 0, 40, 50, 60, 0};
  std::memcpy(few.data() + 40, table, sizeof table);
  few[48] = 1, few[49] = 0;
  Surface s(4, 4, false, 53);
  _DIBDrawTo(*s.Canvas, top.data(), int64_t(top.size()), 0, 0, 2, 2, 0, 0, 2, 2);
  EXPECT_EQ(s.At(0, 0), (TRGB{1, 2, 3}));  // the first row in memory is the top row
  EXPECT_EQ(s.At(1, 1), (TRGB{10, 11, 12}));
  s.Canvas = std::make_unique<TQtCanvas>(s.Bitmap, false);
  _DIBDrawTo(*s.Canvas, few.data(), int64_t(few.size()), 0, 0, 2, 1, 2, 3, 2, 1);
  EXPECT_EQ(s.At(2, 3), (TRGB{40, 50, 60}));
  EXPECT_EQ(s.At(3, 3), (TRGB{10, 20, 30}));
  // A 24-bit block that carries a colour table of one entry: its rows start after the table.
  std::vector<uint8_t> tabled(40 + 4 + 4, 0);
  tabled[0] = 40, tabled[4] = 1, tabled[8] = 1, tabled[12] = 1, tabled[14] = 24, tabled[32] = 1;
  const uint8_t entryAndPixel[] = {90, 91, 92, 0, 7, 8, 9, 0};
  std::memcpy(tabled.data() + 40, entryAndPixel, sizeof entryAndPixel);
  s.Canvas = std::make_unique<TQtCanvas>(s.Bitmap, false);
  _DIBDrawTo(*s.Canvas, tabled.data(), int64_t(tabled.size()), 0, 0, 1, 1, 0, 3, 1, 1);
  EXPECT_EQ(s.At(0, 3), (TRGB{7, 8, 9}));

  // Nothing for damaged blocks or areas beyond the block.
  TIEBitmap src(6, 5, ie24RGB);
  RandomBytes(src, 54);
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(src, 0, 0, 0, 0, 96, 96);
  auto cut = dib;
  cut.resize(dib.size() - 60);
  auto depth = dib;
  depth[14] = 16;
  auto packed = dib;
  packed[16] = 1;  // run-length
  auto tall = dib;
  tall[9] = 1;  // 261 rows
  struct Bad {
    const char* Name;
    const std::vector<uint8_t>* Block;
    int32_t x, y, w, h;
  } bad[] = {{"cut short", &cut, 0, 0, 6, 5},  {"16 bits", &depth, 0, 0, 6, 5},   {"compressed", &packed, 0, 0, 6, 5},
             {"rows missing", &tall, 0, 0, 6, 5}, {"area outside", &dib, 4, 0, 3, 5}, {"empty area", &dib, 0, 0, 0, 5}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Name);
    Surface t(8, 8, false, 55);
    auto before = t.Copy();
    _DIBDrawTo(*t.Canvas, b.Block->data(), int64_t(b.Block->size()), b.x, b.y, b.w, b.h, 0, 0, 8, 8);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(t.At(x, y), before->Pixels_ie24RGB(x, y)) << x << "," << y;
  }
}
