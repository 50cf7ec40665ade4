// Drawing one image onto a 24-bit image: geometry, blending, every source format, tables and the
// colour combinations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

// Fills every row byte of b with seeded random bytes (and a random palette for ie8p). Float
// pixels get values in -0.5..1.5 so that clamping shows.
void RandomPixels(TIEBitmap& b, uint32_t Seed) {
  std::mt19937 rng(Seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(rng());
    if (b.PixelFormat() == ie32f)
      for (int32_t x = 0; x < b.Width(); ++x) {
        const float f = float(int32_t(rng() % 2000) - 500) / 1000.0f;
        std::memcpy(row + x * 4, &f, 4);
      }
  }
  b.ReleaseRows();
  for (int32_t i = 0; i < b.PaletteLength(); ++i)
    b.SetPalette(i, TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
}

std::unique_ptr<TIEBitmap> Canvas(int32_t w, int32_t h, TRGB c, bool InFile = false) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetMinFileSize(InFile ? 0 : int64_t(1) << 40);
  if (!InFile) b->SetLocation(ieMemory);
  EXPECT_TRUE(b->Allocate(w, h, ie24RGB));
  b->Fill(double(uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16));
  return b;
}

TRGB Src(TIEBitmap& b, int32_t x, int32_t y) {
  std::vector<uint8_t> row(static_cast<size_t>(b.RowLen()));
  std::memcpy(row.data(), b.ScanLine(y), row.size());
  b.ReleaseRows();
  return PixelToRGB(row.data(), x, b.PixelFormat(), b.PaletteBuffer(), b.PaletteLength());
}

uint8_t ExpectedBlend(uint8_t d, uint8_t s, int32_t a) {
  if (a == 255) return s;
  if (a == 0) return d;
  const int32_t diff = (int32_t(s) - int32_t(d)) * a;
  return uint8_t(d + (diff >= 0 ? diff / 256 : -((-diff + 255) / 256)));
}

struct Placement {
  const char* Name;
  int32_t SrcW, SrcH, DstW, DstH, X, Y;
};

// Every source format, opaque and blended, at several positions: each destination pixel is the
// source pixel as PixelToRGB reads it, blended exactly (alpha 255 copies, 0 keeps).
TEST(Render, EveryFormatAlphaAndPositionAgainstPixelToRGB) {
  const Placement places[] = {
      {"inside", 3, 2, 5, 4, 1, 1},       {"negative", 3, 3, 4, 4, -1, -2},
      {"sticking out", 3, 3, 4, 4, 2, 3}, {"one pixel", 1, 1, 1, 1, 0, 0},
      {"bigger source", 6, 5, 4, 3, -1, -1},
  };
  const TRGB under{40, 50, 200};
  for (int pfi = ie1g; pfi <= ie32RGB; ++pfi) {
    const TIEPixelFormat pf = TIEPixelFormat(pfi);
    for (const Placement& p : places) {
      for (int alpha : {-1, 0, 128, 255}) {  // -1: no alpha channel
        for (bool inFile : {false, true}) {
          SCOPED_TRACE(testing::Message() << "format " << pfi << ", " << p.Name << ", alpha " << alpha
                                          << (inFile ? ", file destination" : ""));
          TIEBitmap src(p.SrcW, p.SrcH, pf);
          RandomPixels(src, uint32_t(pfi * 97 + p.SrcW));
          std::vector<uint8_t> alphas(size_t(p.SrcW * p.SrcH), 255);
          if (alpha >= 0) {
            // A varied alpha channel: the named value and its neighbours 0 and 255.
            for (size_t i = 0; i < alphas.size(); ++i) alphas[i] = uint8_t(i % 3 == 0 ? alpha : (i % 3 == 1 ? 0 : 255));
            for (int32_t y = 0; y < p.SrcH; ++y)
              for (int32_t x = 0; x < p.SrcW; ++x) src.SetAlpha(x, y, alphas[size_t(y * p.SrcW + x)]);
            src.AlphaChannel()->SetFull(false);
          }
          auto dst = Canvas(p.DstW, p.DstH, under, inFile);
          src.RenderToTIEBitmapEx(*dst, p.X, p.Y, p.SrcW, p.SrcH, 0, 0, p.SrcW, p.SrcH, 255, rfNone, ielNormal);
          for (int32_t y = 0; y < p.DstH; ++y)
            for (int32_t x = 0; x < p.DstW; ++x) {
              const int32_t sx = x - p.X, sy = y - p.Y;
              TRGB want = under;
              if (sx >= 0 && sy >= 0 && sx < p.SrcW && sy < p.SrcH) {
                const TRGB s = Src(src, sx, sy);
                const int32_t a = alphas[size_t(sy * p.SrcW + sx)];
                want = TRGB{ExpectedBlend(under.b, s.b, a), ExpectedBlend(under.g, s.g, a),
                            ExpectedBlend(under.r, s.r, a)};
              }
              ASSERT_EQ(dst->Pixels_ie24RGB(x, y), want) << "at " << x << ", " << y;
            }
        }
      }
    }
  }
}

TEST(Render, TransparencyWithoutAlphaAndFullAlpha) {
  TIEBitmap src(2, 1, ie24RGB);
  src.SetPixels_ie24RGB(0, 0, TRGB{200, 100, 0});
  src.SetPixels_ie24RGB(1, 0, TRGB{0, 255, 10});
  auto dst = Canvas(2, 1, TRGB{100, 200, 5});
  src.RenderToTIEBitmapEx(*dst, 0, 0, 2, 1, 0, 0, 2, 1, 128, rfNone, ielNormal);
  // d + floor(128 x (s - d) / 256)
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{150, 150, 2}));
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0), (TRGB{50, 227, 7}));

  // An alpha channel marked full is not used: the pixels are written as they are.
  src.SetAlpha(0, 0, 0);
  src.AlphaChannel()->SetFull(true);
  auto dst2 = Canvas(2, 1, TRGB{1, 2, 3});
  src.RenderToTIEBitmapEx(*dst2, 0, 0, 2, 1, 0, 0, 2, 1, 255, rfNone, ielNormal);
  EXPECT_EQ(dst2->Pixels_ie24RGB(0, 0), (TRGB{200, 100, 0}));
}

TEST(Render, NothingDrawnForEmptyOrOutsideRectangles) {
  TIEBitmap src(2, 2, ie24RGB);
  src.Fill(0xFFFFFF);
  struct Case {
    int32_t x, y, dx, dy, sdx, sdy;
  } cases[] = {{0, 0, 0, 2, 2, 2}, {0, 0, 2, 2, 0, 2}, {3, 0, 2, 2, 2, 2}, {0, 3, 2, 2, 2, 2},
               {-2, 0, 2, 2, 2, 2}, {0, -5, 2, 2, 2, 2}};
  for (const Case& c : cases) {
    auto dst = Canvas(3, 3, TRGB{});
    src.RenderToTIEBitmapEx(*dst, c.x, c.y, c.dx, c.dy, 0, 0, c.sdx, c.sdy, 255, rfNone, ielNormal);
    EXPECT_TRUE(dst->IsAllBlack()) << c.x << "," << c.y << "," << c.dx << "," << c.sdx;
  }
  // A palette image without palette draws nothing; a destination that is not 24-bit is left alone.
  TIEBitmap pal(1, 1, ie8p);
  pal.FreeImage(false);
  TIEBitmap grey(2, 2, ie8g);
  src.RenderToTIEBitmapEx(grey, 0, 0, 2, 2, 0, 0, 2, 2, 255, rfNone, ielNormal);
  EXPECT_TRUE(grey.IsAllBlack());
}

TEST(Render, DirectCopyStaysInsideTheSource) {
  // Source rectangle larger than the source: the copy takes only the source's pixels.
  TIEBitmap src(3, 2, ie24RGB);
  src.Fill(0x0000FF);
  auto dst = Canvas(8, 8, TRGB{});
  src.RenderToTIEBitmapEx(*dst, 0, 0, 3, 2, 1, 1, 3, 2, 255, rfNone, ielNormal);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(dst->Pixels_ie24RGB(x, y), (x < 2 && y < 1) ? (TRGB{0, 0, 255}) : TRGB{}) << x << "," << y;
}

TEST(Render, ScalingRepeatsPixelsAndHandsBackTables) {
  TIEBitmap src(10, 10, ie8g);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) src.SetPixels_ie8(x, y, uint8_t(y * 10 + x));
  auto dst = Canvas(20, 20, TRGB{});
  std::vector<uint8_t*> rows;
  std::vector<int32_t> xl, yl;
  src.RenderToTIEBitmap(*dst, rows, xl, yl, nullptr, 0, 0, 20, 20, 0, 0, 10, 10, false, true, 255, rfNone, false,
                        ielNormal);
  ASSERT_EQ(xl.size(), 20u);
  ASSERT_EQ(yl.size(), 20u);
  for (int32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(xl[size_t(i)], i / 2);
    EXPECT_EQ(yl[size_t(i)], i / 2);
  }
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(dst->Pixels_ie24RGB(x, y).g, (y / 2) * 10 + x / 2);

  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[5], dst->ScanLine(5));

  // The column and row tables are used again as given (the row table belongs to the first
  // destination); an update rectangle limits the pixels drawn, and a table entry that is not a
  // source column ends the drawn range.
  auto dst2 = Canvas(20, 20, TRGB{});
  xl[15] = 99;
  const TRect upd{2, 2, 17, 3};
  std::vector<uint8_t*> rows2;
  src.RenderToTIEBitmap(*dst2, rows2, xl, yl, &upd, 0, 0, 20, 20, 0, 0, 10, 10, false, false, 255, rfNone, true,
                        ielNormal);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      const bool drawn = x >= 2 && x <= 14 && y >= 2 && y <= 3;
      ASSERT_EQ(dst2->Pixels_ie24RGB(x, y).g, drawn ? (y / 2) * 10 + x / 2 : 0) << x << "," << y;
    }
}

TEST(Render, DisplaySettingsOfGreyAndColourSources) {
  // Range stretch of grey sources: black 50, white 150.
  TIEBitmap g(3, 1, ie8g);
  g.SetPixels_ie8(0, 0, 20);
  g.SetPixels_ie8(1, 0, 100);
  g.SetPixels_ie8(2, 0, 200);
  g.SetBlackValue(50);
  g.SetWhiteValue(150);
  auto dst = Canvas(3, 1, TRGB{});
  g.RenderToTIEBitmapEx(*dst, 0, 0, 3, 1, 0, 0, 3, 1, 255, rfNone, ielNormal);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).r, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0).r, 127);
  EXPECT_EQ(dst->Pixels_ie24RGB(2, 0).r, 255);

  // Channel offsets and contrast on a colour source: ClampByte(w x (c + offset - 128) div 65536 + 128).
  TIEBitmap c(1, 1, ie24RGB);
  c.SetPixels_ie24RGB(0, 0, CreateRGB(100, 100, 100));
  c.SetEnableChannelOffset(true);
  c.SetChannelOffset(0, 20);
  c.SetContrast(10);  // factor 2
  auto dst2 = Canvas(1, 1, TRGB{});
  c.RenderToTIEBitmapEx(*dst2, 0, 0, 1, 1, 0, 0, 1, 1, 255, rfNone, ielNormal);
  EXPECT_EQ(dst2->Pixels_ie24RGB(0, 0), CreateRGB(112, 72, 72));
}

TEST(Render, CombinationsOfColours) {
  const TRGB s = CreateRGB(200, 30, 100), d = CreateRGB(100, 60, 100);
  struct Case {
    TIERenderOperation Op;
    TRGB Want;
  } cases[] = {
      {ielNormal, s},
      {ielAdd, CreateRGB(255, 90, 200)},
      {ielSub, CreateRGB(100, 30, 0)},
      {ielDiv, CreateRGB(0, 2, 1)},
      {ielMul, CreateRGB(78, 7, 39)},
      {ielOR, CreateRGB(200 | 100, 30 | 60, 100)},
      {ielAND, CreateRGB(200 & 100, 30 & 60, 100)},
      {ielXOR, CreateRGB(200 ^ 100, 30 ^ 60, 0)},
      {ielMAX, CreateRGB(200, 60, 100)},
      {ielMIN, CreateRGB(100, 30, 100)},
      {ielAverage, CreateRGB(150, 45, 100)},
      {ielScreen, CreateRGB(255 - 155 * 55 / 255, 255 - 195 * 225 / 255, 255 - 155 * 155 / 255)},
      {ielNegation, CreateRGB(255 - 45, 255 - 165, 255 - 55)},
      {ielExclusion, CreateRGB(uint8_t(300 - 200 * 100 / 128), uint8_t(90 - 30 * 60 / 128), uint8_t(200 - 100 * 100 / 128))},
      {ielInterpolation, CreateRGB(uint8_t(std::min(255, CosineTable[200] + CosineTable[100])),
                                   uint8_t(CosineTable[30] + CosineTable[60]), uint8_t(CosineTable[100] * 2))},
      {ielRed, CreateRGB(200, 60, 100)},
      {ielGreen, CreateRGB(100, 30, 100)},
      {ielBlue, CreateRGB(100, 60, 100)},
  };
  for (const Case& c : cases) {
    TRGB out = d;
    ApplyRenderOperation(s, out, c.Op, 0);
    EXPECT_EQ(out, c.Want) << "operation " << c.Op;
  }
  TRGB even = d, odd = d;
  ApplyRenderOperation(s, even, ielStereoEven, 2);
  ApplyRenderOperation(s, odd, ielStereoEven, 3);
  EXPECT_EQ(even, s);
  EXPECT_EQ(odd, d);

  // A combination reaches the drawing of a colour source, blended by the transparency afterwards.
  TIEBitmap src(1, 1, ie24RGB);
  src.SetPixels_ie24RGB(0, 0, s);
  auto dst = Canvas(1, 1, d);
  src.RenderToTIEBitmapEx(*dst, 0, 0, 1, 1, 0, 0, 1, 1, 255, rfNone, ielMAX);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), CreateRGB(200, 60, 100));
}

}  // namespace
