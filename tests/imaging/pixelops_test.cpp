#include "imaging/pixelops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "common/orientation.h"
#include "common/testutil.h"
#include "imaging/hash.h"
#include "imaging/rowcolor.h"
#include "imaging/startup.h"

namespace {

// Runs a block once with images as the rules place them and once with every image in a temporary
// file, and checks that no temporary file is left.
class Placement {
 public:
  explicit Placement(bool forceFile) : fSaved(LibraryTempFolder) {
    LibraryTempFolder = fDir.Path().string();
    if (forceFile) MinFileSizeOverride = 0;
  }
  ~Placement() {
    MinFileSizeOverride = -1;
    LibraryTempFolder = fSaved;
    EXPECT_TRUE(std::filesystem::is_empty(fDir.Path()));
  }

 private:
  testutil::TempDir fDir;
  std::string fSaved;
};

TRGB Px(TIEBitmap& b, int32_t x, int32_t y) {
  TRGB c;
  std::memcpy(&c, static_cast<uint8_t*>(b.ScanLine(y)) + x * 3, 3);
  return c;
}
void SetPx(TIEBitmap& b, int32_t x, int32_t y, TRGB c) {
  std::memcpy(static_cast<uint8_t*>(b.ScanLine(y)) + x * 3, &c, 3);
}

// A 24-bit image whose pixel (x, y) holds blue x, green y, red 7.
std::unique_ptr<TIEBitmap> Numbered(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) SetPx(*b, x, y, TRGB{uint8_t(x), uint8_t(y), 7});
  return b;
}

bool Bit(TIEBitmap& b, int32_t x, int32_t y) { return GetBit(static_cast<uint8_t*>(b.ScanLine(y)), x); }

TProgressRec NoProgress() { return TProgressRec{}; }

}  // namespace

TEST(PixelOps, ExifOrientationsGiveTheUprightImage) {
  constexpr int32_t W = 5, H = 3;
  // For each orientation: the upright size and which stored pixel lands at upright (x, y).
  struct Case {
    int32_t orientation;
    bool swapped;
    std::function<std::pair<int, int>(int, int)> from;
  };
  const std::vector<Case> cases = {
      {1, false, [](int x, int y) { return std::pair{x, y}; }},
      {2, false, [](int x, int y) { return std::pair{W - 1 - x, y}; }},
      {3, false, [](int x, int y) { return std::pair{W - 1 - x, H - 1 - y}; }},
      {4, false, [](int x, int y) { return std::pair{x, H - 1 - y}; }},
      {5, true, [](int x, int y) { return std::pair{y, x}; }},
      {6, true, [](int x, int y) { return std::pair{y, H - 1 - x}; }},
      {7, true, [](int x, int y) { return std::pair{W - 1 - y, H - 1 - x}; }},
      {8, true, [](int x, int y) { return std::pair{W - 1 - y, x}; }},
      {0, false, [](int x, int y) { return std::pair{x, y}; }},
      {9, false, [](int x, int y) { return std::pair{x, y}; }},
  };
  for (bool forced : {false, true}) {
    Placement placement(forced);
    for (const Case& c : cases) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (forced ? " in files" : ""));
      auto b = Numbered(W, H);
      ApplyExifOrientation(*b, c.orientation);
      const int32_t uw = c.swapped ? H : W, uh = c.swapped ? W : H;
      ASSERT_EQ(b->Width(), uw);
      ASSERT_EQ(b->Height(), uh);
      for (int32_t y = 0; y < uh; ++y)
        for (int32_t x = 0; x < uw; ++x) {
          const auto [sx, sy] = c.from(x, y);
          ASSERT_EQ(Px(*b, x, y), (TRGB{uint8_t(sx), uint8_t(sy), 7})) << x << "," << y;
        }
    }
    auto b = Numbered(W, H);
    ApplyExifOrientation(*b, 6);
    ApplyExifOrientation(*b, 8);
    ASSERT_EQ(b->Width(), W);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) EXPECT_EQ(Px(*b, x, y), (TRGB{uint8_t(x), uint8_t(y), 7}));
  }
}

TEST(PixelOps, TurnsKeepTheAlphaChannelMatching) {
  auto b = Numbered(4, 2);
  auto* a = b->AlphaChannel();
  static_cast<uint8_t*>(a->ScanLine(0))[3] = 9;  // top right
  RotateFastRgb24(*b, false, nullptr, nullptr, 0, -90);
  ASSERT_EQ(b->AlphaChannel()->Width(), 2);
  ASSERT_EQ(b->AlphaChannel()->Height(), 4);
  EXPECT_EQ(static_cast<uint8_t*>(b->AlphaChannel()->ScanLine(3))[1], 9);  // bottom right
}

TEST(PixelOps, RotationByWholeTurnsAndQuarterTurns) {
  for (double angle : {360.0, -360.0, 0.0004, 0.0}) {
    auto b = Numbered(4, 3);
    RotateFastRgb24(*b, true, nullptr, nullptr, 0xFFFFFF, angle);
    ASSERT_EQ(b->Width(), 4);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Px(*b, x, y), (TRGB{uint8_t(x), uint8_t(y), 7})) << angle;
  }
  auto b = Numbered(4, 3);
  RotateFastRgb24(*b, false, nullptr, nullptr, 0, 90);  // counter-clockwise: the right column on top
  ASSERT_EQ(b->Width(), 3);
  ASSERT_EQ(b->Height(), 4);
  EXPECT_EQ(Px(*b, 0, 0), (TRGB{3, 0, 7}));
  EXPECT_EQ(Px(*b, 2, 3), (TRGB{0, 2, 7}));
  auto c = Numbered(4, 3);
  RotateFastRgb24(*c, false, nullptr, nullptr, 0, 180);
  EXPECT_EQ(Px(*c, 0, 0), (TRGB{3, 2, 7}));
  EXPECT_EQ(Px(*c, 3, 2), (TRGB{0, 0, 7}));
  // Another angle: a larger image with the background in its corners and the picture centred.
  auto d = std::make_unique<TIEBitmap>(20, 20, ie24RGB);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) SetPx(*d, x, y, TRGB{0, 0, 200});
  int events = 0;
  RotateFastRgb24(*d, true, nullptr, [&](void*, int32_t) { ++events; }, 0x00FF00, 30);
  EXPECT_GE(d->Width(), 27);
  EXPECT_EQ(Px(*d, 0, 0), (TRGB{0, 255, 0}));
  EXPECT_EQ(Px(*d, d->Width() / 2, d->Height() / 2), (TRGB{0, 0, 200}));
  EXPECT_GT(events, 0);
}

TEST(PixelOps, QuarterTurnsRefuseOtherFormats) {
  TIEBitmap src(3, 2, ie8g), dst(1, 1, ie24RGB);
  EXPECT_FALSE(Rotate90CW(src, dst));
  EXPECT_FALSE(Rotate90CCW(src, dst));
  EXPECT_EQ(dst.Width(), 1);
  auto n = Numbered(3, 2);
  ASSERT_TRUE(Rotate90CW(*n, dst));
  EXPECT_EQ(dst.Width(), 2);
  EXPECT_EQ(Px(dst, 1, 0), (TRGB{0, 0, 7}));  // the top row becomes the right column
  ASSERT_TRUE(Rotate90CCW(*n, dst));
  EXPECT_EQ(Px(dst, 0, 2), (TRGB{0, 0, 7}));  // ... or the left column, read upwards
}

namespace {


// Byte i of pixel (x, y): different for every pixel and byte.
uint8_t Sample(int32_t x, int32_t y, int32_t i) { return uint8_t(x * 17 + y * 5 + i * 101 + 3); }

// The angle (counter-clockwise) that turns an image as the orientation does, for the orientations
// that are pure turns (written as angles beyond one turn or negative, to show the reduction); 0 for
// the mirrored ones.
double AngleOfOrientation(int32_t o) { return o == 1 ? 360 : o == 3 ? -180 : o == 6 ? 270 : o == 8 ? 450 : 0; }

}  // namespace

// Every pixel format a reader delivers turns, 1-bit rows of widths that are not whole bytes among
// them; the palette stays and the alpha channel turns with the pixels. Rotation by whole quarter
// turns moves the pixels the same way.
TEST(PixelOps, ExifOrientationsAndQuarterTurnsTurnEveryPixelFormat) {
  const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
  for (bool forced : {false, true}) {
    Placement placement(forced);
    for (const TIEPixelFormat pf : formats)
      for (const auto& [W, H] : {std::pair{13, 5}, std::pair{3, 17}, std::pair{1, 1}})
        for (int32_t o = 1; o <= 8; ++o)
          for (bool byAngle : {false, true}) {
            if (byAngle && AngleOfOrientation(o) == 0) continue;
            SCOPED_TRACE("format " + std::to_string(int(pf)) + ", " + std::to_string(W) + " x " + std::to_string(H) +
                         ", orientation " + std::to_string(o) + (byAngle ? " as an angle" : "") +
                         (forced ? " in files" : ""));
            TIEBitmap b(W, H, pf);
            const int32_t bytes = IEBitsOf(pf) / 8;
            for (int32_t y = 0; y < H; ++y) {
              auto* row = static_cast<uint8_t*>(b.ScanLine(y));
              for (int32_t x = 0; x < W; ++x) {
                if (pf == ie1g) {
                  SetBit(row, x, (Sample(x, y, 0) & 4) != 0);
                } else {
                  for (int32_t i = 0; i < bytes; ++i) row[x * bytes + i] = Sample(x, y, i);
                }
              }
            }
            if (pf == ie8p) b.SetPalette(200, TRGB{9, 8, 7});
            const bool alpha = pf == ie24RGB || pf == ie8p;
            if (alpha)
              for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x) static_cast<uint8_t*>(b.AlphaChannel()->ScanLine(y))[x] = Sample(x, y, 7);
            if (byAngle) ASSERT_TRUE(RotateAnyFormat(b, AngleOfOrientation(o), true, 0xFFFFFF));
            else ApplyExifOrientation(b, o);
            const bool swapped = o >= 5;
            const int32_t uw = swapped ? H : W, uh = swapped ? W : H;
            ASSERT_EQ(b.Width(), uw);
            ASSERT_EQ(b.Height(), uh);
            ASSERT_EQ(b.PixelFormat(), pf);
            for (int32_t y = 0; y < uh; ++y) {
              const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
              for (int32_t x = 0; x < uw; ++x) {
                const auto [sx, sy] = testutil::StoredPixelOf(o, x, y, W, H);
                if (pf == ie1g) {
                  ASSERT_EQ(GetBit(row, x), (Sample(sx, sy, 0) & 4) != 0) << x << "," << y;
                } else {
                  for (int32_t i = 0; i < bytes; ++i) ASSERT_EQ(row[x * bytes + i], Sample(sx, sy, i)) << x << "," << y;
                }
              }
            }
            if (pf == ie8p) {
              EXPECT_EQ(b.Palette(200), (TRGB{9, 8, 7}));
            }
            if (alpha) {
              ASSERT_TRUE(b.HasAlphaChannel());
              TIEBitmap& a = *b.AlphaChannel();
              ASSERT_EQ(a.Width(), uw);
              ASSERT_EQ(a.Height(), uh);
              for (int32_t y = 0; y < uh; ++y)
                for (int32_t x = 0; x < uw; ++x) {
                  const auto [sx, sy] = testutil::StoredPixelOf(o, x, y, W, H);
                  ASSERT_EQ(static_cast<uint8_t*>(a.ScanLine(y))[x], Sample(sx, sy, 7)) << x << "," << y;
                }
            }
          }
  }
}

// Other angles enlarge the image and give grey or 24-bit colour pixels; the uncovered corners take
// the background, the alpha channel turns with the picture and is transparent in the corners.
TEST(PixelOps, RotationByOtherAnglesTurnsEveryPixelFormat) {
  struct Case {
    TIEPixelFormat pf;
    uint32_t background;  // packed TRGB
    TIEPixelFormat result;
  } cases[] = {
      {ie1g, 0xFFFFFF, ie8g},      {ie8g, 0x808080, ie8g},    {ie16g, 0x000000, ie8g},
      {ie8g, 0x0000FF, ie24RGB},   {ie8p, 0xFFFFFF, ie24RGB}, {ie24RGB, 0x00FF00, ie24RGB},
      {ie48RGB, 0xFFFFFF, ie24RGB}, {ieCMYK, 0xFFFFFF, ie24RGB}, {ie32RGB, 0x123456, ie24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(int(c.pf)));
    TIEBitmap b(12, 8, c.pf);
    b.Fill(0);
    if (c.pf == ie8p) b.SetPalette(0, TRGB{10, 20, 30});
    const TRGB colour = b.Pixels(0, 0);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 12; ++x) b.SetAlpha(x, y, 200);
    ASSERT_TRUE(RotateAnyFormat(b, 30, true, c.background));
    // ceil(12 cos 30 + 8 sin 30) x ceil(12 sin 30 + 8 cos 30)
    ASSERT_EQ(b.Width(), 15);
    ASSERT_EQ(b.Height(), 13);
    ASSERT_EQ(b.PixelFormat(), c.result);
    const TRGB bg = UnpackRGB(c.background);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{14, 0}, std::pair{0, 12}, std::pair{14, 12}}) {
      EXPECT_EQ(b.Pixels(x, y), bg) << x << "," << y;
      EXPECT_EQ(b.Alpha(x, y), 0) << x << "," << y;
    }
    EXPECT_EQ(b.Pixels(7, 6), colour);
    EXPECT_EQ(b.Alpha(7, 6), 200);
  }
  // Nothing to turn, or no angle: false and the image as it was.
  TIEBitmap empty;
  EXPECT_FALSE(RotateAnyFormat(empty, 30, true, 0));
  auto n = Numbered(4, 3);
  EXPECT_FALSE(RotateAnyFormat(*n, std::numeric_limits<double>::quiet_NaN(), true, 0));
  EXPECT_TRUE(RotateAnyFormat(*n, -720, true, 0));
  ASSERT_EQ(n->Width(), 4);
  EXPECT_EQ(Px(*n, 3, 2), (TRGB{3, 2, 7}));
}

TEST(PixelOps, OneBitFlipsMatchANaiveReference) {
  std::mt19937 rng(7);
  for (bool forced : {false, true}) {
    Placement placement(forced);
    for (int32_t w : {1, 3, 7, 8, 9, 10, 15, 17, 31, 33, 63}) {
      TIEBitmap b(w, 3, ie1g);
      std::vector<std::vector<bool>> ref(3, std::vector<bool>(size_t(w)));
      for (int32_t y = 0; y < 3; ++y) {
        auto* row = static_cast<uint8_t*>(b.ScanLine(y));
        for (int32_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(rng());  // padding bits too
        for (int32_t x = 0; x < w; ++x) ref[size_t(y)][size_t(x)] = GetBit(row, x);
      }
      FlipImage(b, fdHorizontal);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(Bit(b, x, y), ref[size_t(y)][size_t(w - 1 - x)]) << w;
      FlipImage(b, fdVertical);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(Bit(b, x, y), ref[size_t(2 - y)][size_t(w - 1 - x)]) << w;
    }
  }
}

TEST(PixelOps, FlipsOfEachFormat) {
  // Palette and grey images mirror bytes; the alpha channel follows; other formats mirror only
  // upside down.
  TIEBitmap p(3, 2, ie8p);
  p.SetPalette(4, TRGB{1, 2, 3});
  static_cast<uint8_t*>(p.ScanLine(0))[0] = 4;
  static_cast<uint8_t*>(p.AlphaChannel()->ScanLine(1))[0] = 10;
  FlipImage(p, fdHorizontal);
  EXPECT_EQ(static_cast<uint8_t*>(p.ScanLine(0))[2], 4);
  EXPECT_EQ(p.Palette(4), (TRGB{1, 2, 3}));
  EXPECT_EQ(static_cast<uint8_t*>(p.AlphaChannel()->ScanLine(1))[2], 10);
  FlipImage(p, fdVertical);
  EXPECT_EQ(static_cast<uint8_t*>(p.ScanLine(1))[2], 4);
  EXPECT_EQ(static_cast<uint8_t*>(p.AlphaChannel()->ScanLine(0))[2], 10);

  TIEBitmap w(3, 2, ie16g);
  static_cast<uint8_t*>(w.ScanLine(0))[0] = 5;
  FlipImage(w, fdHorizontal);  // no rule: unchanged
  EXPECT_EQ(static_cast<uint8_t*>(w.ScanLine(0))[0], 5);
  FlipImage(w, fdVertical);
  EXPECT_EQ(static_cast<uint8_t*>(w.ScanLine(1))[0], 5);
  EXPECT_EQ(static_cast<uint8_t*>(w.ScanLine(0))[0], 0);
}

TEST(PixelOps, OrderedDither) {
  struct Case {
    TRGB colour;
    std::function<bool(int32_t x, int32_t y)> white;
  };
  const std::vector<Case> cases = {
      {TRGB{255, 255, 255}, [](int, int) { return true; }},
      {TRGB{255, 255, 250}, [](int x, int y) { return BayerMatrix8[x & 7][y & 7] < 63; }},  // r = 250
      {TRGB{0, 0, 0}, [](int, int) { return false; }},
      {TRGB{128, 128, 128}, [](int x, int y) { return BayerMatrix8[x & 7][y & 7] < 32; }},
  };
  for (const Case& c : cases) {
    TIEBitmap b(16, 16, ie24RGB);
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) SetPx(b, x, y, c.colour);
    TProgressRec progress;
    std::vector<int32_t> seen;
    progress.fOnProgress = [&](void*, int32_t per) { seen.push_back(per); };
    OrderedDitherToBits1(b, progress);
    ASSERT_EQ(b.PixelFormat(), ie1g);
    int whites = 0;
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        ASSERT_EQ(Bit(b, x, y), c.white(x, y)) << x << "," << y;
        whites += Bit(b, x, y);
      }
    if (c.colour.r == 128) {
      EXPECT_EQ(whites, 4 * 32);
    }
    if (c.colour.r == 250) {
      EXPECT_FALSE(Bit(b, 7, 0));  // the matrix holds 63 at x mod 8 = 7, y mod 8 = 0
    }
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen.back(), 96);  // trunc(16 * 100 / 16.5)
  }
  // The 8 x 8 matrix holds each level once.
  std::set<int32_t> levels;
  for (auto& row : BayerMatrix8) levels.insert(std::begin(row), std::end(row));
  EXPECT_EQ(levels.size(), 64u);
  TIEBitmap g(4, 4, ie8g);
  TProgressRec pr = NoProgress();
  OrderedDitherToBits1(g, pr);
  EXPECT_EQ(g.PixelFormat(), ie8g);
}

TEST(PixelOps, ThresholdBinarisation) {
  auto fill = [](TIEBitmap& b, std::function<uint8_t(int, int)> grey) {
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        const uint8_t g = grey(x, y);
        SetPx(b, x, y, TRGB{g, g, g});
      }
  };
  TProgressRec pr = NoProgress();
  {
    // A grey level equal to the threshold is white.
    TIEBitmap b(3, 1, ie24RGB), d(3, 1, ie1g);
    fill(b, [](int x, int) { return uint8_t(99 + x); });
    BinarizeRgb24(b, d, 100, pr);
    EXPECT_FALSE(Bit(d, 0, 0));
    EXPECT_TRUE(Bit(d, 1, 0));
    EXPECT_TRUE(Bit(d, 2, 0));
  }
  for (int32_t t : {-1, -2}) {
    // A single colour: with -1 the threshold is its own grey (white); with -2 no threshold is found
    // and everything is white too.
    TIEBitmap b(5, 5, ie24RGB);
    fill(b, [](int, int) { return uint8_t(77); });
    BinarizeInPlace(b, t, pr);
    ASSERT_EQ(b.PixelFormat(), ie1g);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 5; ++x) EXPECT_TRUE(Bit(b, x, y)) << t;
  }
  {
    // Two grey levels in equal parts: every entropy score is 0, and the search must still find the
    // threshold between them.
    TIEBitmap b(8, 2, ie24RGB);
    fill(b, [](int x, int) { return uint8_t(x < 4 ? 20 : 220); });
    BinarizeInPlace(b, -2, pr);
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(Bit(b, x, 0), x >= 4) << x;
  }
  {
    // The average colour as threshold.
    TIEBitmap b(4, 1, ie24RGB);
    fill(b, [](int x, int) { return uint8_t(x * 80); });  // 0, 80, 160, 240: mean 120
    BinarizeInPlace(b, -1, pr);
    EXPECT_FALSE(Bit(b, 1, 0));
    EXPECT_TRUE(Bit(b, 2, 0));
  }
  {
    // An ie1g source is copied; Dest bits past the width are not touched.
    TIEBitmap s(3, 1, ie1g), d(3, 1, ie1g);
    static_cast<uint8_t*>(s.ScanLine(0))[0] = 0xA0;
    BinarizeRgb24(s, d, 128, pr);
    EXPECT_EQ(static_cast<uint8_t*>(d.ScanLine(0))[0], 0xA0);
    TIEBitmap g(3, 1, ie8g), e(3, 1, ie1g);
    static_cast<uint8_t*>(e.ScanLine(0))[0] = 0x1F;
    static_cast<uint8_t*>(g.ScanLine(0))[1] = 200;
    BinarizeRgb24(g, e, 128, pr);
    EXPECT_EQ(static_cast<uint8_t*>(e.ScanLine(0))[0], 0x40 | 0x1F);
  }
  // Other formats are left as they are.
  TIEBitmap g(3, 3, ie8g);
  BinarizeInPlace(g, 10, pr);
  EXPECT_EQ(g.PixelFormat(), ie8g);
}

TEST(PixelOps, AverageAndHistogram) {
  int32_t r = -1, g = -1, b = -1;
  TIEBitmap empty;
  AverageColor(empty, r, g, b);
  EXPECT_EQ(r + g + b, 0);
  // Mean of the truncated row means.
  TIEBitmap img(3, 2, ie24RGB);
  SetPx(img, 0, 0, TRGB{0, 0, 1});
  SetPx(img, 1, 0, TRGB{0, 0, 1});  // row 0 red sum 2: mean 0
  SetPx(img, 0, 1, TRGB{0, 0, 9});  // row 1 red mean 3
  AverageColor(img, r, g, b);
  EXPECT_EQ(r, 1);
  // Floats outside 0..1 are clamped into the histogram.
  TIEBitmap f(4, 1, ie32f);
  const float values[4] = {-3.0f, 0.5f, 1.0f, 7.5f};
  std::memcpy(f.ScanLine(0), values, sizeof values);
  int32_t hist[256];
  GrayHistogram(f, hist);
  EXPECT_EQ(hist[0], 1);
  EXPECT_EQ(hist[127], 1);
  EXPECT_EQ(hist[255], 2);
  // Palette, 16-bit and 48-bit pixels through their 8-bit reading.
  TIEBitmap p(2, 1, ie8p);
  p.SetPalette(1, TRGB{0, 0, 100});
  static_cast<uint8_t*>(p.ScanLine(0))[1] = 1;
  GrayHistogram(p, hist);
  EXPECT_EQ(hist[21], 1);  // 21 * 100 / 100
  EXPECT_EQ(hist[0], 1);
  TIEBitmap w(1, 1, ie48RGB);
  const uint16_t rgb48[3] = {0xFF00, 0xFF00, 0xFF00};
  std::memcpy(w.ScanLine(0), rgb48, 6);
  GrayHistogram(w, hist);
  EXPECT_EQ(hist[255], 1);
}

TEST(PixelOps, BitBlockCopiesMatchBitByBit) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    uint8_t src[16], a[16], b[16];
    for (auto& v : src) v = uint8_t(rng());
    for (int k = 0; k < 16; ++k) a[k] = b[k] = uint8_t(rng());
    const int32_t sp = int32_t(rng() % 40), dp = int32_t(rng() % 40), n = int32_t(rng() % 60);
    CopyBitBlock1(a, src, dp, sp, n, 16);
    CopyBitRun(b, src, dp, 16, n, sp);
    ASSERT_EQ(std::memcmp(a, b, 16), 0) << sp << " " << dp << " " << n;
  }
  uint8_t d[2] = {0x5A, 0xA5}, s[2] = {0xFF, 0xFF};
  CopyBitBlock1(d, s, 0, 0, 0, 2);
  CopyBitBlock1(d, s, -1, 0, 4, 2);
  EXPECT_EQ(d[0], 0x5A);
  EXPECT_EQ(d[1], 0xA5);
}

TEST(PixelOps, RowRoutines) {
  uint8_t px[6] = {1, 2, 3, 4, 5, 6}, out[6];
  CopySwapRB(out, px, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  SwapRB(px, 2);
  EXPECT_EQ(std::vector<uint8_t>(px, px + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  SwapRB(px, 99, 1);
  EXPECT_EQ(px[0], 1);
  uint8_t w[6] = {1, 2, 3, 4, 5, 6};
  SwapRB48(w, 1);
  EXPECT_EQ(std::vector<uint8_t>(w, w + 6), (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
  uint8_t inv[2] = {0x0F, 0xF0};
  InvertBuffer(inv, 0);
  InvertBuffer(inv, 2);
  EXPECT_EQ(inv[0], 0xF0);
  TIEBitmap b(9, 2, ie1g);
  InvertBitmap(b);
  for (int32_t i = 0; i < b.RowLen(); ++i) EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(1))[i], 0xFF);
}

TEST(PixelOps, ExpandOneBitTo24) {
  PlatformBitmap src, dst;
  src.SetPixelFormat(pf1bit);
  src.SetSize(11, 2);
  src.ScanLine(0)[0] = 0x80;  // pixel 0 white
  src.ScanLine(0)[1] = 0x20;  // pixel 10 white
  src.ScanLine(1)[1] = 0x1F;  // bits past the width
  TProgressRec pr = NoProgress();
  ExpandTBitmap1To24(src, dst, pr);
  ASSERT_EQ(dst.PixelFormat(), pf24bit);
  ASSERT_EQ(dst.Width(), 11);
  EXPECT_EQ(dst.ScanLine(0)[0], 255);
  EXPECT_EQ(dst.ScanLine(0)[3], 0);
  EXPECT_EQ(dst.ScanLine(0)[30], 255);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(dst.ScanLine(1)[i], 0);
  EXPECT_EQ(dst.ScanLine(1)[33], 0);  // row padding untouched
}

TEST(PixelOps, ColourConversions) {
  EXPECT_EQ(CieLabToRgb(TCIELab{255, 0, 0}), (TRGB{255, 255, 255}));
  EXPECT_EQ(CieLabToRgb(TCIELab{0, 0, 0}), (TRGB{0, 0, 0}));
  int32_t maxL = 0;
  for (int v = 0; v < 256; v += 5)
    for (uint32_t c : {uint32_t(v), uint32_t(v) << 8, uint32_t(v) << 16, uint32_t(v) * 0x010101u})
      maxL = std::max<int32_t>(maxL, RgbToCieLab(c).l);
  EXPECT_EQ(maxL, 250);  // white gives 250, never more
  const TCIELab red = RgbToCieLab(0xFF0000);
  EXPECT_GT(red.a, 60);  // strongly red
  EXPECT_EQ(RgbToCieLab(0x0000FF).b, -107);  // blue: trunc(200 * (f(Y) - f(Z)))
  int32_t Y, Cb, Cr;
  RgbToYCbCr(0xFFFFFF, Y, Cb, Cr);
  EXPECT_EQ(Y, 255);
  EXPECT_EQ(Cb, 128);
  EXPECT_EQ(Cr, 128);
  EXPECT_EQ(YCbCrToRgb(0, 128, 255), (TRGB{0, 0, 178}));  // 1.402 * 127 = 178.05
  EXPECT_EQ(YCbCrToRgb(255, 255, 255), (TRGB{255, 120, 255}));
  {
    // By the formulas (the CMYK profile off).
    CmykThroughICC = false;
    EXPECT_EQ(CmykPixelToRgb(TCMYK{255, 255, 255, 255}), (TRGB{255, 255, 255}));
    EXPECT_EQ(CmykPixelToRgb(TCMYK{255, 0, 0, 255}), (TRGB{0, 0, 255}));
    CmykThroughICC = true;
  }
  EXPECT_EQ(RGBToGray(0x0000FF), 20);  // blue 255 * 8 / 100
  EXPECT_EQ(TRGBToTColor(0x123456), 0x563412u);
  EXPECT_EQ(TColorToTRGB(0x0000FF), (TRGB{0, 0, 255}));
  EXPECT_EQ(TColorToTRGB(TColor(0xFF000005)), (TRGB{255, 255, 255}));  // the window colour
  EXPECT_EQ(TColorToBGRA(0x0000FF, 0x80), 0x80FF0000u);
  EXPECT_TRUE(EqualRGB(0xAA123456, 0x00123456));
  EXPECT_FALSE(EqualRGB(0x123457, 0x123456));
}

TEST(PixelOps, SmallNumberRoutines) {
  EXPECT_EQ(CeilToInt(1.2), 2);
  EXPECT_EQ(CeilToInt(-1.2), -1);
  EXPECT_EQ(CeilToInt(1e300), INT32_MAX);
  EXPECT_EQ(ILimit(5, 10, 20), 10);
  EXPECT_EQ(ILimit(25, 10, 20), 20);
  EXPECT_EQ(ClampByte(-4), 0);
  EXPECT_EQ(ClampByte(300), 255);
  int32_t x1 = 5, y1 = 1, x2 = 2, y2 = 3;
  OrderRect(x1, y1, x2, y2);
  EXPECT_EQ(x1, 2);
  EXPECT_EQ(x2, 5);
  EXPECT_EQ(y1, 1);
  EXPECT_NEAR(ArcSinFloat(0.5), std::asin(0.5), 1e-12);
  EXPECT_NEAR(ArcCosFloat(0.5), std::acos(0.5), 1e-12);
  EXPECT_NEAR(Log10Float(1000), 3, 1e-12);
  EXPECT_EQ(MinFloat(1, 2), 1);
  EXPECT_EQ(MaxFloat(1, 2), 2);
}

// At every angle the alpha channel turns exactly like the picture: it is compared with a grey
// picture of the same values turned the same way. A turned image that cannot be placed leaves the
// image and its alpha channel as they were.
TEST(PixelOps, FreeAnglesTurnTheAlphaChannelWithThePicture) {
  for (double angle : {30.0, -100.0, 200.5, 90.0}) {
    for (bool antialias : {false, true}) {
      SCOPED_TRACE(testing::Message() << angle << (antialias ? " antialiased" : ""));
      auto b = Numbered(17, 9);
      auto grey = std::make_unique<TIEBitmap>(17, 9, ie24RGB);
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 17; ++x) {
          const uint8_t v = uint8_t(x * 13 + y * 7 + 20);
          b->SetAlpha(x, y, v);
          SetPx(*grey, x, y, TRGB{v, v, v});
        }
      ASSERT_TRUE(RotateFastRgb24(*b, antialias, nullptr, nullptr, 0xFFFFFF, angle));
      ASSERT_TRUE(RotateFastRgb24(*grey, antialias, nullptr, nullptr, 0, angle));
      ASSERT_TRUE(b->HasAlphaChannel());
      TIEBitmap* a = b->AlphaChannel();
      ASSERT_EQ(a->Width(), b->Width());
      ASSERT_EQ(a->Height(), b->Height());
      ASSERT_EQ(grey->Width(), b->Width());
      for (int32_t y = 0; y < b->Height(); ++y)
        for (int32_t x = 0; x < b->Width(); ++x) ASSERT_EQ(b->Alpha(x, y), Px(*grey, x, y).b) << x << "," << y;
      if (angle == 30.0) {
        EXPECT_EQ(b->Alpha(0, 0), 0);  // uncovered corners are transparent
      }
    }
  }
}

TEST(PixelOps, ATurnWithoutMemoryLeavesTheImageAsItWas) {
  struct Case {
    const char* name;
    bool inFile;           // the picture is held in a temporary file
    int64_t largestBlock;  // memory blocks up to this size are granted, row fragments never
    bool fileFallback;     // a refused block may go to a temporary file
  };
  const Case cases[] = {
      // No block larger than the picture and no temporary file: the enlarged image of a free angle
      // cannot be placed.
      {"no room for the turned image", false, 1000, false},
      // A file-held picture is sampled from a copy of its rows in memory, which cannot be had.
      {"no memory for the rows of a file-held picture", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Numbered(20, 10);
    if (c.inFile) {
      b->SetMinFileSize(0);
      ASSERT_TRUE(b->SetLocation(ieFile));
      ASSERT_EQ(b->Location(), ieFile);
    }
    b->SetAlpha(3, 4, 77);
    const std::string pixels = b->GetHash(CALG_SHA_256), alpha = b->AlphaChannel()->GetHash(CALG_SHA_256);
    TIEMemoryHooks hooks;
    hooks.AllowAlloc = [&c](TIEAllocKind k, int64_t size) {
      return k == TIEAllocKind::Block && size <= c.largestBlock;
    };
    FileFallbackEnabled = c.fileFallback;
    SetIEMemoryHooks(&hooks);
    const bool turned = RotateFastRgb24(*b, true, nullptr, nullptr, 0, 30);
    SetIEMemoryHooks(nullptr);
    FileFallbackEnabled = true;
    EXPECT_FALSE(turned);
    ASSERT_EQ(b->Width(), 20);
    ASSERT_EQ(b->Height(), 10);
    EXPECT_EQ(b->GetHash(CALG_SHA_256), pixels);
    ASSERT_TRUE(b->HasAlphaChannel());
    EXPECT_EQ(b->AlphaChannel()->GetHash(CALG_SHA_256), alpha);
  }
  // Other formats and empty images are refused.
  TIEBitmap grey(4, 4, ie8g), empty;
  EXPECT_FALSE(RotateFastRgb24(grey, false, nullptr, nullptr, 0, 30));
  EXPECT_FALSE(RotateFastRgb24(empty, false, nullptr, nullptr, 0, 30));
}
