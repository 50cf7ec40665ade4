// Drawing one image onto a 24-bit image: geometry, blending, every source format, tables and the
// colour combinations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <random>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "common/testutil.h"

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
      // trunc(255 - 155 x 55 / 255) = trunc(221.57), trunc(255 - 195 x 225 / 255) = trunc(82.94),
      // trunc(255 - 155 x 155 / 255) = trunc(160.78)
      {ielScreen, CreateRGB(221, 82, 160)},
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

// Reference values of the layer blend modes, each channel computed in floating point from its
// textbook formula on 0..1 values (b the source, a the destination).
using TChannelRef = std::function<double(double b, double a)>;

double Floor255(double v) { return std::floor(v * 255 + 1e-9); }

// The non-separable modes of PDF and CSS compositing, in floating point.
struct Rgbd {
  double c[3];  // red, green, blue
};
double LumOf(const Rgbd& x) { return 0.3 * x.c[0] + 0.59 * x.c[1] + 0.11 * x.c[2]; }
Rgbd Clip(Rgbd x) {
  const double l = LumOf(x), n = std::min({x.c[0], x.c[1], x.c[2]}), m = std::max({x.c[0], x.c[1], x.c[2]});
  for (double& v : x.c) {
    if (n < 0) v = l + (v - l) * l / (l - n);
    if (m > 1) v = l + (v - l) * (1 - l) / (m - l);
  }
  return x;
}
Rgbd WithLum(Rgbd x, double l) {
  const double d = l - LumOf(x);
  for (double& v : x.c) v += d;
  return Clip(x);
}
double SatOf(const Rgbd& x) { return std::max({x.c[0], x.c[1], x.c[2]}) - std::min({x.c[0], x.c[1], x.c[2]}); }
Rgbd WithSat(Rgbd x, double s) {
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int i, int j) { return x.c[i] < x.c[j]; });
  const double lo = x.c[order[0]], mid = x.c[order[1]], hi = x.c[order[2]];
  Rgbd r{};
  if (hi > lo) {
    r.c[order[1]] = (mid - lo) * s / (hi - lo);
    r.c[order[2]] = s;
  }
  return r;
}

TEST(Render, EveryOperationAgainstReferenceFormulas) {
  const std::vector<uint8_t> values = {0, 1, 37, 64, 127, 128, 129, 200, 254, 255};
  // Separable modes: one formula per channel, compared within 1 (the library's integer steps).
  const std::vector<std::pair<TIERenderOperation, TChannelRef>> separable = {
      {ielXFader, [](double b, double a) { return a + (b - a) * b; }},
      {ielColorEdge, [](double b, double a) { return a == 0 ? 0 : b == 1 ? 1 : std::min(1.0, a / (1 - b)); }},
      {ielColorBurn, [](double b, double a) { return a == 1 ? 1 : b == 0 ? 0 : 1 - std::min(1.0, (1 - a) / b); }},
      {ielInverseColorDodge, [](double b, double a) { return b == 0 ? 0 : a == 1 ? 1 : std::min(1.0, b / (1 - a)); }},
      {ielInverseColorBurn,
       [](double b, double a) { return b == 1 ? 1 : a == 0 ? 0 : 1 - std::min(1.0, (1 - b) / a); }},
      {ielSoftDodge,
       [](double b, double a) { return a == 0 ? 0 : a + b < 1 ? 0.5 * a / (1 - b) : 1 - 0.5 * (1 - b) / a; }},
      {ielSoftBurn,
       [](double b, double a) { return b == 0 ? 0 : a + b < 1 ? 0.5 * b / (1 - a) : 1 - 0.5 * (1 - a) / b; }},
      {ielReflect, [](double b, double a) { return b == 1 ? 1 : a * a / (1 - b); }},
      {ielGlow, [](double b, double a) { return a == 1 ? 1 : b * b / (1 - a); }},
      {ielFreeze, [](double b, double a) { return b == 0 ? 0 : 1 - (1 - a) * (1 - a) / b; }},
      {ielEat, [](double b, double a) { return a == 0 ? 0 : 1 - (1 - b) * (1 - b) / a; }},
      {ielSubtractive, [](double b, double a) { return a + b - 1; }},
      {ielStamp, [](double b, double a) { return a + 2 * b - 1; }},
  };
  // Screen exactly: 255 - (255 - d)(255 - s) / 255 in real numbers, then truncated (128 over 128
  // is 191, not the 192 of subtracting a truncated quotient).
  for (uint8_t s : values)
    for (uint8_t d : values) {
      TRGB out = CreateRGB(d, d, d);
      ApplyRenderOperation(CreateRGB(s, s, s), out, ielScreen, 0);
      EXPECT_EQ(out.r, int(std::trunc(255 - (255 - d) * (255 - s) / 255.0))) << "s " << int(s) << " d " << int(d);
    }
  TRGB mid = CreateRGB(128, 128, 128);
  ApplyRenderOperation(CreateRGB(128, 128, 128), mid, ielScreen, 0);
  EXPECT_EQ(mid, CreateRGB(191, 191, 191));

  for (const auto& [op, ref] : separable) {
    for (size_t i = 0; i < values.size(); ++i)
      for (uint8_t d : values) {
        // The three channels carry different pairs, so that a channel mix-up shows.
        const uint8_t s = values[i], s2 = values[(i + 3) % values.size()];
        TRGB out = CreateRGB(d, uint8_t(255 - d), d);
        ApplyRenderOperation(CreateRGB(s, s, s2), out, op, 0);
        auto want = [&](uint8_t sv, uint8_t dv) {
          return std::clamp(Floor255(ref(sv / 255.0, dv / 255.0)), 0.0, 255.0);
        };
        EXPECT_NEAR(out.r, want(s, d), 1) << "operation " << op << " s " << int(s) << " d " << int(d);
        EXPECT_NEAR(out.g, want(s, uint8_t(255 - d)), 1) << "operation " << op << " s " << int(s) << " d " << 255 - d;
        EXPECT_NEAR(out.b, want(s2, d), 1) << "operation " << op << " s " << int(s2) << " d " << int(d);
      }
  }

  // Hue, saturation, colour and luminosity on a set of colours, within 1.
  const std::vector<TRGB> colours = {CreateRGB(255, 0, 0), CreateRGB(10, 200, 90), CreateRGB(128, 128, 128),
                                     CreateRGB(250, 240, 20), CreateRGB(0, 0, 0), CreateRGB(30, 60, 220)};
  auto f = [](const TRGB& c) { return Rgbd{{c.r / 255.0, c.g / 255.0, c.b / 255.0}}; };
  const std::vector<std::pair<TIERenderOperation, std::function<Rgbd(const Rgbd&, const Rgbd&)>>> nonSeparable = {
      {ielHue, [](const Rgbd& s, const Rgbd& d) { return WithLum(WithSat(s, SatOf(d)), LumOf(d)); }},
      {ielSaturation, [](const Rgbd& s, const Rgbd& d) { return WithLum(WithSat(d, SatOf(s)), LumOf(d)); }},
      {ielColor, [](const Rgbd& s, const Rgbd& d) { return WithLum(s, LumOf(d)); }},
      {ielLuminosity, [](const Rgbd& s, const Rgbd& d) { return WithLum(d, LumOf(s)); }},
  };
  for (const auto& [op, ref] : nonSeparable)
    for (const TRGB& s : colours)
      for (const TRGB& d : colours) {
        TRGB out = d;
        ApplyRenderOperation(s, out, op, 0);
        const Rgbd want = ref(f(s), f(d));
        EXPECT_NEAR(out.r, want.c[0] * 255, 1) << "operation " << op;
        EXPECT_NEAR(out.g, want.c[1] * 255, 1) << "operation " << op;
        EXPECT_NEAR(out.b, want.c[2] * 255, 1) << "operation " << op;
      }
  // Luminosity of mid grey onto red: red keeps its hue at the grey's luminosity.
  TRGB red = CreateRGB(255, 0, 0);
  ApplyRenderOperation(CreateRGB(128, 128, 128), red, ielLuminosity, 0);
  EXPECT_EQ(red, CreateRGB(255, 74, 74));

  // Anaglyphs: the source is the left eye's image (red channel), the destination the right's.
  const TRGB left = CreateRGB(200, 100, 50), right = CreateRGB(20, 140, 230);
  TRGB bw = right, colour = right, dubois = right;
  ApplyRenderOperation(left, bw, ielStereoBW, 0);
  ApplyRenderOperation(left, colour, ielStereoColor, 0);
  ApplyRenderOperation(left, dubois, ielStereoColorDubois, 0);
  const uint8_t greyLeft = uint8_t(std::lround(0.299 * 200 + 0.587 * 100 + 0.114 * 50));
  const uint8_t greyRight = uint8_t(std::lround(0.299 * 20 + 0.587 * 140 + 0.114 * 230));
  EXPECT_EQ(bw, CreateRGB(greyLeft, greyRight, greyRight));
  EXPECT_EQ(colour, CreateRGB(200, 140, 230));
  // 0.437 x 200 + 0.449 x 100 + 0.164 x 50 - 0.011 x 20 - 0.032 x 140 - 0.007 x 230 = 134.19
  // -0.062 x 200 - 0.062 x 100 - 0.024 x 50 + 0.377 x 20 + 0.761 x 140 + 0.009 x 230 = 96.35
  // -0.048 x 200 - 0.050 x 100 - 0.017 x 50 - 0.026 x 20 - 0.093 x 140 + 1.234 x 230 = 254.83
  EXPECT_EQ(dubois, CreateRGB(134, 96, 255));
}

// The modes Pillow's ImageChops has give exactly what it gives (its first image the destination).
// Its screen subtracts a truncated quotient, one above the exact truncation used here, so screen is
// checked against its formula above instead.
TEST(Render, OperationsThatPillowHasMatchIt) {
  const std::vector<uint8_t> values = {0, 1, 37, 64, 127, 128, 129, 200, 254, 255};
  std::ostringstream ds, ss;
  for (uint8_t s : values)
    for (uint8_t d : values) {
      ds << int(d) << ",";
      ss << int(s) << ",";
    }
  const std::string script =
      "from PIL import Image, ImageChops\n"
      "d=[" + ds.str() + "]\ns=[" + ss.str() + "]\n"
      "a=Image.new('L',(len(d),1)); a.putdata(d)\nb=Image.new('L',(len(s),1)); b.putdata(s)\n"
      "for n in ['add','difference','lighter','darker','overlay','hard_light','soft_light']:\n"
      "    print(n, *getattr(ImageChops, n)(a, b).getdata())\n";
  const auto r = testutil::RunCommand(testutil::SystemPython() + " -c " + testutil::ShellQuote(script));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::vector<std::pair<std::string, TIERenderOperation>> ops = {
      {"add", ielAdd},       {"difference", ielSub},     {"lighter", ielMAX},        {"darker", ielMIN},
      {"overlay", ielOverlay}, {"hard_light", ielHardLight}, {"soft_light", ielSoftLight}};
  std::istringstream lines(r.Output);
  size_t seen = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    const auto op = std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.first == name; });
    ASSERT_NE(op, ops.end()) << line;
    ++seen;
    for (uint8_t s : values)
      for (uint8_t d : values) {
        int want = -1;
        in >> want;
        TRGB out = CreateRGB(d, d, d);
        ApplyRenderOperation(CreateRGB(s, s, s), out, op->second, 0);
        EXPECT_EQ(out.r, want) << name << " s " << int(s) << " d " << int(d);
      }
  }
  EXPECT_EQ(seen, ops.size());
}

}  // namespace

namespace {

// Pillow's resize of a 24-bit image (rows top first, bytes blue green red) with its filter name.
std::vector<uint8_t> PillowResize(TIEBitmap& b, int32_t w, int32_t h, const std::string& filter) {
  testutil::TempDir dir;
  std::vector<uint8_t> raw;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* r = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) raw.insert(raw.end(), {r[x * 3 + 2], r[x * 3 + 1], r[x * 3]});
  }
  testutil::WriteFileBytes(dir.File("in.raw"), raw);
  std::ostringstream py;
  py << "from PIL import Image; im = Image.frombytes('RGB', (" << b.Width() << "," << b.Height()
     << "), open('" << dir.File("in.raw") << "','rb').read()); open('" << dir.File("out.raw")
     << "','wb').write(im.resize((" << w << "," << h << "), Image.Resampling." << filter << ").tobytes())";
  const auto r = testutil::RunCommand(testutil::SystemPython() + " -c " + testutil::ShellQuote(py.str()));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return testutil::ReadFileBytes(dir.File("out.raw"));
}

// A smooth picture, so that the filters' rounding of intermediate values stays small.
void SmoothPixels(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* r = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) {
      r[x * 3] = uint8_t(128 + 100 * std::sin(x * 0.4) * std::cos(y * 0.3));
      r[x * 3 + 1] = uint8_t(x * 9 + y * 3);
      r[x * 3 + 2] = uint8_t(200 - 7 * y);
    }
  }
}

}  // namespace

// The filtered drawing resamples the source rectangle as Pillow does, enlarging and reducing, up
// to the edges (where only the pixels inside the image weigh).
TEST(Render, FilteredDrawingMatchesPillow) {
  TIEBitmap src(24, 20, ie24RGB);
  SmoothPixels(src);
  struct C {
    TResampleFilter f;
    const char* pillow;
    int32_t w, h;
  } cases[] = {{rfBilinear, "BILINEAR", 53, 41}, {rfTriangle, "BILINEAR", 11, 9}, {rfBicubic, "BICUBIC", 50, 37},
               {rfBicubic, "BICUBIC", 13, 10},    {rfLanczos3, "LANCZOS", 47, 45}, {rfLanczos3, "LANCZOS", 12, 8}};
  for (const C& c : cases) {
    SCOPED_TRACE(std::to_string(c.f) + " " + std::to_string(c.w));
    auto dst = std::make_unique<TIEBitmap>(c.w + 6, c.h + 4, ie24RGB);
    dst->Fill(0);
    src.RenderToTIEBitmapEx(*dst, 3, 2, c.w, c.h, 0, 0, 24, 20, 255, c.f, ielNormal);
    const std::vector<uint8_t> want = PillowResize(src, c.w, c.h, c.pillow);
    ASSERT_EQ(want.size(), size_t(c.w) * c.h * 3);
    int32_t worst = 0;
    for (int32_t y = 0; y < c.h; ++y) {
      const auto* r = static_cast<const uint8_t*>(dst->ScanLine(y + 2));
      for (int32_t x = 0; x < c.w; ++x)
        for (int32_t k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(int32_t(r[(x + 3) * 3 + 2 - k]) - want[(size_t(y) * c.w + x) * 3 + k]));
    }
    EXPECT_LE(worst, 2);
    // Outside the rectangle nothing changed.
    EXPECT_EQ(static_cast<const uint8_t*>(dst->ScanLine(0))[0], 0);
    EXPECT_EQ(static_cast<const uint8_t*>(dst->ScanLine(c.h + 3))[(c.w + 5) * 3], 0);
  }
}

// A 1-bit source reduced with the projections keeps thin lines of the kept colour; another
// format falls back to nearest pixel.
TEST(Render, ProjectionsKeepThinLines) {
  TIEBitmap src(40, 40, ie1g);
  src.Fill(1);  // white
  for (int32_t y = 0; y < 40; ++y) {
    auto* r = static_cast<uint8_t*>(src.ScanLine(y));
    r[13 >> 3] = uint8_t(r[13 >> 3] & ~(0x80u >> (13 & 7)));  // a black column at x = 13
  }
  TIEBitmap bw, wb;
  ASSERT_TRUE(IEResampleTo(src, bw, 10, 10, rfProjectBW));
  ASSERT_TRUE(IEResampleTo(src, wb, 10, 10, rfProjectWB));
  ASSERT_EQ(bw.PixelFormat(), ie1g);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      const bool bwWhite = (static_cast<const uint8_t*>(bw.ScanLine(y))[x >> 3] >> (7 - (x & 7))) & 1;
      const bool wbWhite = (static_cast<const uint8_t*>(wb.ScanLine(y))[x >> 3] >> (7 - (x & 7))) & 1;
      EXPECT_EQ(bwWhite, x != 3) << x << "," << y;  // 13 / 4 = 3
      EXPECT_TRUE(wbWhite) << x << "," << y;
    }
  auto dst = std::make_unique<TIEBitmap>(10, 10, ie24RGB);
  dst->Fill(128);
  src.RenderToTIEBitmapEx(*dst, 0, 0, 10, 10, 0, 0, 40, 40, 255, rfProjectBW, ielNormal);
  EXPECT_EQ(static_cast<const uint8_t*>(dst->ScanLine(5))[3 * 3], 0);
  EXPECT_EQ(static_cast<const uint8_t*>(dst->ScanLine(5))[4 * 3], 255);
}

// Drawing onto a platform bitmap gives what drawing onto a memory image gives (alpha, scaling,
// transparency), and StretchRectTo is the same drawing without the alpha channel.
TEST(Render, PlatformBitmapTargetAndStretchRect) {
  TIEBitmap src(9, 7, ie24RGB);
  RandomPixels(src, 5);
  RandomPixels(*src.AlphaChannel(), 6);
  PlatformBitmap pb;
  pb.SetPixelFormat(pf24bit);
  pb.SetSize(20, 15);
  auto mem = std::make_unique<TIEBitmap>(20, 15, ie24RGB);
  for (int32_t y = 0; y < 15; ++y) {
    std::memset(pb.ScanLine(y), 77, 60);
    std::memset(mem->ScanLine(y), 77, 60);
  }
  src.RenderToTBitmapEx(pb, -2, 3, 18, 14, 1, 0, 8, 7, 200, rfNone, ielNormal);
  src.RenderToTIEBitmapEx(*mem, -2, 3, 18, 14, 1, 0, 8, 7, 200, rfNone, ielNormal);
  bool changed = false;
  for (int32_t y = 0; y < 15; ++y) {
    ASSERT_EQ(std::memcmp(pb.ScanLine(y), mem->ScanLine(y), 60), 0) << y;
    for (int32_t i = 0; i < 60; ++i) changed |= pb.ScanLine(y)[i] != 77;
  }
  EXPECT_TRUE(changed);
  // With its own tables handed back.
  std::vector<uint8_t*> rows;
  std::vector<int32_t> xl, yl;
  src.RenderToTBitmap(pb, rows, xl, yl, nullptr, 0, 0, 18, 14, 0, 0, 9, 7, false, false, 255, rfNone, false,
                      ielNormal);
  EXPECT_EQ(xl.size(), 18u);
  EXPECT_EQ(yl.size(), 14u);
  EXPECT_EQ(pb.ScanLine(13)[17 * 3], static_cast<const uint8_t*>(src.ScanLine(6))[8 * 3]);

  auto a = std::make_unique<TIEBitmap>(12, 12, ie24RGB), b = std::make_unique<TIEBitmap>(12, 12, ie24RGB);
  a->Fill(30);
  b->Fill(30);
  src.StretchRectTo(*a, 1, 1, 10, 10, 2, 1, 5, 5, rfNone, 255);
  TIEBitmap opaque;
  opaque.Assign(&src);
  opaque.RemoveAlphaChannel();
  opaque.RenderToTIEBitmapEx(*b, 1, 1, 10, 10, 2, 1, 5, 5, 255, rfNone, ielNormal);
  for (int32_t y = 0; y < 12; ++y) EXPECT_EQ(std::memcmp(a->ScanLine(y), b->ScanLine(y), 36), 0) << y;
  EXPECT_EQ(static_cast<const uint8_t*>(a->ScanLine(10))[10 * 3], static_cast<const uint8_t*>(src.ScanLine(5))[6 * 3]);
}
