// The selection operations of masks: resampling, polygons, combining with alpha, intersection,
// negation, translation, copies of images through a mask, and drawing the selection onto platform
// bitmaps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/mask.h"
#include "imaging/pixelops.h"
#include "imagetestutil.h"
#include "platform/platformbitmap.h"

namespace {

using namespace imagetest;

TEST(TIEMaskSelection, ResampledMaskTakesTheNearestPixel) {
  for (int32_t bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TIEMask m;
    MaskInto(m, {"#..#", ".##."}, bits);
    auto big = m.CreateResampledMask(8, 4);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->BitsPerPixel(), bits);
    EXPECT_EQ(RowsOf(*big), (std::vector<std::string>{"##....##", "##....##", "..####..", "..####.."}));
    EXPECT_EQ(BoxOf(*big), (Box{0, 0, 7, 3}));  // reaches the enlarged last column
    auto small = m.CreateResampledMask(2, 1);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(RowsOf(*small), (std::vector<std::string>{"#."}));  // columns 0 and 2 of row 0
    EXPECT_EQ(BoxOf(*small), (Box{0, 0, 0, 0}));
    // Three columns from four: 0, 1, 2 (integer arithmetic, no rounding drift).
    auto three = m.CreateResampledMask(3, 2);
    EXPECT_EQ(RowsOf(*three), (std::vector<std::string>{"#..", ".##"}));
    EXPECT_EQ(m.CreateResampledMask(0, 3), nullptr);
  }
  TIEMask grey;
  MaskInto(grey, {"9", "3"}, 8);
  grey.SetFull(true);
  auto g = grey.CreateResampledMask(1, 4);
  EXPECT_EQ(g->GetPixel(0, 1), 252);
  EXPECT_EQ(g->GetPixel(0, 2), 84);
  EXPECT_TRUE(g->Full());  // copied, as the design has it
  EXPECT_EQ(TIEMask().CreateResampledMask(3, 3), nullptr);
}

// Whether the centre of pixel (x, y) lies inside the polygon by the even-odd rule.
bool CentreInside(const std::vector<TPoint>& p, int32_t x, int32_t y) {
  const double cx = x + 0.5, cy = y + 0.5;
  bool in = false;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    if ((p[i].Y > cy) != (p[j].Y > cy) &&
        cx < double(p[j].X - p[i].X) * (cy - p[i].Y) / double(p[j].Y - p[i].Y) + p[i].X)
      in = !in;
  }
  return in;
}

TEST(TIEMaskSelection, DrawPolygonFillsPixelCentres) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 8, 8));
  const TPoint rect[] = {{1, 1}, {5, 1}, {5, 4}, {1, 4}};
  m.DrawPolygon(200, rect, 4);
  EXPECT_EQ(RowsOf(m)[0], "..........");
  EXPECT_EQ(RowsOf(m)[1], ".++++.....");  // x 1..4, the right edge excluded
  EXPECT_EQ(RowsOf(m)[3], ".++++.....");
  EXPECT_EQ(RowsOf(m)[4], "..........");   // the bottom edge excluded
  EXPECT_EQ(BoxOf(m), (Box{1, 1, 4, 3}));
  EXPECT_FALSE(m.Full());

  // Two polygons in one list, the second a triangle reaching outside the mask; compared with a
  // point-in-polygon test of every pixel centre.
  for (int32_t bits : {1, 8}) {
    TIEMask t;
    ASSERT_TRUE(t.AllocateBits(20, 12, bits));
    const std::vector<TPoint> a = {{2, 1}, {9, 3}, {4, 10}};
    const std::vector<TPoint> b = {{12, -4}, {25, 6}, {11, 11}, {15, 5}};  // concave, partly outside
    std::vector<TPoint> list = a;
    list.push_back({IEPolygonSeparator, 0});
    list.insert(list.end(), b.begin(), b.end());
    t.DrawPolygon(255, list.data(), int32_t(list.size()));
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 20; ++x)
        EXPECT_EQ(t.GetPixel(x, y) != 0, CentreInside(a, x, y) || CentreInside(b, x, y)) << bits << ": " << x << "," << y;
    // Alpha 0 cuts a hole; the box does not shrink.
    const Box before = BoxOf(t);
    const TPoint hole[] = {{3, 3}, {6, 3}, {6, 6}, {3, 6}};
    t.DrawPolygon(0, hole, 4);
    EXPECT_EQ(t.GetPixel(4, 4), 0);
    EXPECT_EQ(BoxOf(t), before);
  }
  // A polygon covering the whole mask makes it Full (SyncFull runs at the end).
  TIEMask full;
  ASSERT_TRUE(full.AllocateBits(5, 3, 1));
  const TPoint all[] = {{-1, -1}, {9, -1}, {9, 9}, {-1, 9}};
  full.DrawPolygon(1, all, 4);
  EXPECT_TRUE(full.Full());
  full.DrawPolygon(255, all, 2);  // fewer than three points: nothing
  full.DrawPolygon(255, nullptr, 4);
  EXPECT_TRUE(full.Full());
}

TEST(TIEMaskSelection, CombineWithAlpha) {
  TIEBitmap alpha(3, 2, ie8g);
  const uint8_t values[2][3] = {{0, 100, 255}, {30, 0, 200}};
  for (int32_t y = 0; y < 2; ++y) std::memcpy(alpha.ScanLine(y), values[y], 3);

  TIEMask m8;
  MaskInto(m8, {"#####", "#####", "#####"}, 8);
  ASSERT_TRUE(m8.CombineWithAlpha(alpha, 1, 1, false));
  // The alpha image lies at (1, 1): the smaller value wins there; elsewhere nothing changes.
  const int32_t expected8[3][5] = {{255, 255, 255, 255, 255}, {255, 0, 100, 255, 255}, {255, 30, 0, 200, 255}};
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(m8.GetPixel(x, y), expected8[y][x]) << x << "," << y;
  EXPECT_FALSE(m8.Full());

  TIEMask m1;
  MaskInto(m1, {"..###", "#####"}, 1);
  ASSERT_TRUE(m1.CombineWithAlpha(alpha, 2, -1, true));  // row 1 of the alpha on mask row 0
  EXPECT_EQ(RowsOf(m1), (std::vector<std::string>{"..#.#", "#####"}));
  EXPECT_EQ(BoxOf(m1), (Box{0, 0, 4, 1}));
  // Everything cleared, with the box recomputed only when asked.
  TIEBitmap zero(8, 8, ie8g);
  TIEMask m2;
  MaskInto(m2, {"##", "##"}, 8);
  ASSERT_TRUE(m2.CombineWithAlpha(zero, 0, 0, false));
  EXPECT_EQ(BoxOf(m2), (Box{0, 0, 1, 1}));
  ASSERT_TRUE(m2.CombineWithAlpha(zero, 0, 0, true));
  EXPECT_TRUE(m2.IsEmpty());
  TIEBitmap rgb(2, 2, ie24RGB);
  EXPECT_FALSE(m2.CombineWithAlpha(rgb, 0, 0, true));
}

TEST(TIEMaskSelection, IntersectClearsEverythingOutside) {
  for (int32_t bits : {1, 8}) {
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(6, 4, bits));
    m.Fill(255);  // every pixel set while the box is still empty
    m.Intersect(4, 2, 1, 1);  // corners in any order
    EXPECT_EQ(RowsOf(m), (std::vector<std::string>{"......", ".####.", ".####.", "......"})) << bits;
    EXPECT_EQ(BoxOf(m), (Box{1, 1, 4, 2}));
    EXPECT_FALSE(m.Full());
    m.Intersect(10, 10, 20, 20);
    EXPECT_TRUE(m.IsEmpty());
  }
  TIEMask whole;
  MaskInto(whole, {"##", "##"}, 8);
  whole.Intersect(0, 0, 1, 1);
  EXPECT_TRUE(whole.Full());
}

TEST(TIEMaskSelection, NegativeSwapsSetAndClearPixels) {
  TIEMask m;
  MaskInto(m, {"#3..", "...."}, 8);
  m.Negative(200);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_EQ(m.GetPixel(1, 0), 0);  // a partly set pixel counts as set
  EXPECT_EQ(m.GetPixel(2, 0), 200);
  EXPECT_EQ(m.GetPixel(3, 1), 200);
  EXPECT_EQ(BoxOf(m), (Box{0, 0, 3, 1}));
  EXPECT_FALSE(m.Full());
  TIEMask b;
  MaskInto(b, {"#.#.#.#.#.", ".........."}, 1);
  b.Negative(1);
  EXPECT_EQ(RowsOf(b), (std::vector<std::string>{".#.#.#.#.#", "##########"}));
  EXPECT_EQ(BoxOf(b), (Box{0, 0, 9, 1}));
  TIEMask empty;
  ASSERT_TRUE(empty.AllocateBits(3, 3, 8));
  empty.Negative(255);  // an empty mask stays as it is
  EXPECT_EQ(empty.GetPixel(1, 1), 0);
}

TEST(TIEMaskSelection, TranslateMovesContentAndBox) {
  for (int32_t bits : {1, 8}) {
    SCOPED_TRACE(bits);
    // 1-bit rows wider than a byte, so that bits cross byte borders.
    TIEMask m;
    MaskInto(m, {"..........", "..###.....", "..#.#.....", ".........."}, bits);
    int32_t ox = 5, oy = 1;
    m.TranslateBitmap(ox, oy, false);
    EXPECT_EQ(RowsOf(m), (std::vector<std::string>{"..........", "..........", ".......###", ".......#.#"}));
    EXPECT_EQ(BoxOf(m), (Box{7, 2, 9, 3}));
    // Off the edge: the part outside is lost, the box keeps what stays.
    ox = 2;
    oy = -2;
    m.TranslateBitmap(ox, oy, false);
    EXPECT_EQ(RowsOf(m), (std::vector<std::string>{".........#", ".........#", "..........", ".........."}));
    EXPECT_EQ(BoxOf(m), (Box{9, 0, 9, 1}));
    // With CutSel the shift stops where the box meets the mask's edge.
    TIEMask c;
    MaskInto(c, {"....", ".##.", "...."}, bits);
    ox = -7;
    oy = 9;
    c.TranslateBitmap(ox, oy, true);
    EXPECT_EQ(ox, -1);
    EXPECT_EQ(oy, 1);
    EXPECT_EQ(RowsOf(c), (std::vector<std::string>{"....", "....", "##.."}));
    EXPECT_EQ(BoxOf(c), (Box{0, 2, 1, 2}));
    ox = -3;
    oy = 0;
    c.TranslateBitmap(ox, oy, false);  // beyond the left edge entirely
    EXPECT_EQ(RowsOf(c), (std::vector<std::string>{"....", "....", "...."}));
    EXPECT_TRUE(c.IsEmpty());
  }
}

std::vector<uint8_t> PixelBytes(TIEBitmap& b, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
  if (b.PixelFormat() == ie1g) return {uint8_t(GetBit(row, x))};
  const int32_t n = b.BitCount() / 8;
  return std::vector<uint8_t>(row + x * n, row + (x + 1) * n);
}

using MaskCopyTest = TempFolderTest;

// Every format, both storages, both depths of mask and all four flag pairs: each destination pixel is
// the source pixel the flags name where the mask is set (blended or copied by format for partial
// values), and untouched elsewhere.
TEST_F(MaskCopyTest, CopyIEBitmapByFormatFlagsAndStorage) {
  // Box (2, 1)..(4, 2): full, partial (140 = 5 x 28, 84 = 3 x 28) and clear pixels.
  const std::vector<std::string> rows = {"......", "..#5#.", "..3.5.", "......"};
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB})
    for (bool inFile : {false, true})
      for (int32_t bits : {1, 8})
        for (int flags = 0; flags < 4; ++flags) {
          const bool dstOnly = flags & 1, srcOnly = flags & 2;
          SCOPED_TRACE(testing::Message() << pf << (inFile ? " file" : " memory") << " mask " << bits << " flags "
                                          << dstOnly << srcOnly);
          TIEMask m;
          MaskInto(m, rows, bits);
          auto src = RandomImage(6, 4, pf, 1, inFile);
          auto dst = RandomImage(6, 4, pf, 2, inFile);
          auto before = RandomImage(6, 4, pf, 2, false);
          ASSERT_TRUE(m.CopyIEBitmap(*dst, *src, dstOnly, srcOnly, false));
          for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 6; ++x) {
              // The mask pixel that wrote (x, y), if any.
              const int32_t mx = dstOnly ? x + 2 : x, my = dstOnly ? y + 1 : y;
              const bool inBox = mx >= 2 && mx <= 4 && my >= 1 && my <= 2;
              const int32_t mv = inBox ? m.GetPixel(mx, my) : 0;
              const std::vector<uint8_t> got = PixelBytes(*dst, x, y);
              const std::vector<uint8_t> old = PixelBytes(*before, x, y);
              if (mv == 0) {
                ASSERT_EQ(got, old) << x << "," << y;
                continue;
              }
              const int32_t sx = srcOnly ? mx - 2 : mx, sy = srcOnly ? my - 1 : my;
              const std::vector<uint8_t> s = PixelBytes(*src, sx, sy);
              const int32_t value = bits == 1 ? 255 : mv;
              if (value == 255) {
                ASSERT_EQ(got, s) << x << "," << y;
              } else if (pf == ie1g || pf == ie8p || pf == ieCIELab) {
                ASSERT_EQ(got, value >= 128 ? s : old) << x << "," << y;  // 140 copies, 84 does not
              } else if (pf == ie32f) {
                float g, sf, of;
                std::memcpy(&g, got.data(), 4);
                std::memcpy(&sf, s.data(), 4);
                std::memcpy(&of, old.data(), 4);
                ASSERT_NEAR(g, of + (sf - of) * value / 255.0f, 1e-5) << x << "," << y;
              } else {
                const bool words = pf == ie16g || pf == ie48RGB;
                for (size_t k = 0; k < got.size(); k += words ? 2 : 1) {
                  const int32_t gv = words ? got[k] | got[k + 1] << 8 : got[k];
                  const int32_t sv = words ? s[k] | s[k + 1] << 8 : s[k];
                  const int32_t ov = words ? old[k] | old[k + 1] << 8 : old[k];
                  ASSERT_NEAR(gv, ov + (sv - ov) * value / 255.0, 0.5 + 1e-9) << x << "," << y << " sample " << k;
                }
              }
            }
          src->ReleaseRows();
          dst->ReleaseRows();
        }
}

TEST_F(MaskCopyTest, CopyIEBitmapAlphaChannelsAndRefusals) {
  TIEMask m;
  MaskInto(m, {"#.", "5#"}, 8);
  auto src = RandomImage(2, 2, ie24RGB, 3, false);
  auto dst = RandomImage(2, 2, ie24RGB, 4, false);
  // A source alpha channel travels with UseAlphaChannel; the destination's is created opaque first.
  src->SetAlpha(0, 0, 10);
  src->SetAlpha(0, 1, 0);
  ASSERT_TRUE(m.CopyIEBitmap(*dst, *src, false, false, true));
  ASSERT_TRUE(dst->HasAlphaChannel());
  EXPECT_EQ(dst->Alpha(0, 0), 10);
  EXPECT_EQ(dst->Alpha(1, 0), 255);   // not in the mask
  EXPECT_EQ(dst->Alpha(0, 1), 115);   // 255 + (0 - 255) x 140 / 255, rounded
  auto noAlpha = RandomImage(2, 2, ie24RGB, 4, false);
  ASSERT_TRUE(m.CopyIEBitmap(*noAlpha, *src, false, false, false));
  EXPECT_FALSE(noAlpha->HasAlphaChannel());

  // Alpha only: a source without alpha channel is opaque, and is not given one.
  auto plain = RandomImage(2, 2, ie24RGB, 5, false);
  auto target = RandomImage(2, 2, ie24RGB, 6, false);
  target->AlphaChannel()->Fill(0);
  ASSERT_TRUE(m.CopyIEBitmapAlpha(*target, *plain, false, false));
  EXPECT_FALSE(plain->HasAlphaChannel());
  EXPECT_EQ(target->Alpha(0, 0), 255);
  EXPECT_EQ(target->Alpha(1, 0), 0);
  EXPECT_EQ(target->Alpha(0, 1), 140);
  EXPECT_EQ(target->Pixels(0, 0), RandomImage(2, 2, ie24RGB, 6, false)->Pixels(0, 0));  // pixels untouched

  auto grey = RandomImage(2, 2, ie8g, 7, false);
  EXPECT_FALSE(m.CopyIEBitmap(*grey, *src, false, false, true));  // formats differ
  EXPECT_FALSE(m.CopyIEBitmap(*src, *src, false, false, true));
  TIEMask empty;
  ASSERT_TRUE(empty.AllocateBits(2, 2, 8));
  const TRGB keep = dst->Pixels(1, 1);
  EXPECT_TRUE(empty.CopyIEBitmap(*dst, *src, false, false, true));  // nothing set, nothing copied
  EXPECT_EQ(dst->Pixels(1, 1), keep);
}

PlatformBitmap& Platform(PlatformBitmap& b, TPixelFormat pf, int32_t w, int32_t h, uint32_t seed) {
  b.SetPixelFormat(pf);
  b.SetSize(w, h);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int64_t i = 0; i < b.RowLength(); ++i) b.ScanLine(y)[i] = uint8_t(rng());
  return b;
}

TEST(TIEMaskSelection, CopyBitmapBetweenPlatformBitmaps) {
  TIEMask m;
  MaskInto(m, {"....", ".#5.", "...."}, 8);
  PlatformBitmap s, d, before;
  Platform(s, pf24bit, 4, 3, 1);
  Platform(d, pf24bit, 4, 3, 2);
  Platform(before, pf24bit, 4, 3, 2);
  // Source relative to the box: mask (1, 1) reads source (0, 0).
  ASSERT_TRUE(m.CopyBitmap(d, s, false, true));
  EXPECT_EQ(std::memcmp(d.ScanLine(1) + 3, s.ScanLine(0), 3), 0);
  for (int k = 0; k < 3; ++k) {
    const int32_t o = before.ScanLine(1)[6 + k], v = s.ScanLine(0)[3 + k];
    EXPECT_NEAR(d.ScanLine(1)[6 + k], o + (v - o) * 140 / 255.0, 0.5 + 1e-9);
  }
  EXPECT_EQ(std::memcmp(d.ScanLine(0), before.ScanLine(0), 12), 0);
  EXPECT_EQ(std::memcmp(d.ScanLine(2), before.ScanLine(2), 12), 0);
  PlatformBitmap other;
  Platform(other, pf32bit, 4, 3, 3);
  EXPECT_FALSE(m.CopyBitmap(other, s, false, false));
  // 8-bit bitmaps hold indexes: copied where the mask is at least half set, never blended.
  PlatformBitmap i1, i2;
  Platform(i1, pf8bit, 4, 3, 4);
  Platform(i2, pf8bit, 4, 3, 5);
  const uint8_t keep = i2.ScanLine(0)[0];
  ASSERT_TRUE(m.CopyBitmap(i2, i1, false, false));
  EXPECT_EQ(i2.ScanLine(1)[1], i1.ScanLine(1)[1]);
  EXPECT_EQ(i2.ScanLine(1)[2], i1.ScanLine(1)[2]);
  EXPECT_EQ(i2.ScanLine(0)[0], keep);
}

TEST(TIEMaskSelection, InvertCanvasScaledAndUndone) {
  TIEMask m;
  MaskInto(m, {"#.", ".#"}, 1);
  for (TPixelFormat pf : {pf1bit, pf8bit, pf24bit, pf32bit}) {
    SCOPED_TRACE(pf);
    PlatformBitmap b, before;
    Platform(b, pf, 7, 5, 9);
    Platform(before, pf, 7, 5, 9);
    // The mask shown twice its size at (1, 1): Dest pixels 1..2 x 1..2 and 3..4 x 3..4 are set ones.
    ASSERT_TRUE(m.InvertCanvas(b, 1, 1, 4, 4, 0, 0, 2, 2));
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) {
        const bool set = (x >= 1 && x <= 2 && y >= 1 && y <= 2) || (x >= 3 && x <= 4 && y >= 3 && y <= 4);
        if (pf == pf1bit) {
          EXPECT_EQ(GetBit(b.ScanLine(y), x), set != GetBit(before.ScanLine(y), x)) << x << "," << y;
        } else {
          const int32_t n = pf == pf8bit ? 1 : pf == pf24bit ? 3 : 4;
          for (int32_t k = 0; k < n; ++k) {
            const uint8_t o = before.ScanLine(y)[x * n + k];
            const bool inverted = set && k < 3;  // the fourth byte of 32 bits is kept
            EXPECT_EQ(b.ScanLine(y)[x * n + k], inverted ? uint8_t(~o) : o) << x << "," << y << " byte " << k;
          }
        }
      }
    ASSERT_TRUE(m.InvertCanvas(b, 1, 1, 4, 4, 0, 0, 2, 2));  // twice: back as it was
    for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(b.ScanLine(y), before.ScanLine(y), size_t(b.RowLength())), 0);
    EXPECT_FALSE(m.InvertCanvas(b, 0, 0, 0, 4, 0, 0, 2, 2));
    EXPECT_FALSE(m.InvertCanvas(b, 10, 10, 4, 4, 0, 0, 2, 2));  // entirely outside
  }
}

TEST(TIEMaskSelection, OutlineAndOuterTint) {
  TIEMask m;
  MaskInto(m, {".....", ".###.", ".###.", ".###.", "....."}, 8);
  PlatformBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(5, 5);
  const TColor red = 0x0000FF, blue = 0xFF0000;
  ASSERT_TRUE(m.DrawOutline(b, 0, 0, 5, 5, 0, 0, 5, 5, 0, red, blue));
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      const TRGB c = reinterpret_cast<const TRGB*>(b.ScanLine(y))[x];
      const bool border = x >= 1 && x <= 3 && y >= 1 && y <= 3 && !(x == 2 && y == 2);
      if (!border) {
        EXPECT_EQ(c, CreateRGB(0, 0, 0)) << x << "," << y;
        continue;
      }
      // Dashes of four along the diagonals: x + y = 2, 3 the first colour, 4..7 the second.
      EXPECT_EQ(c, (x + y) / 4 % 2 == 0 ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 255)) << x << "," << y;
    }
  // Counting the animation up by two moves the dashes.
  ASSERT_TRUE(m.DrawOutline(b, 0, 0, 5, 5, 0, 0, 5, 5, 2, red, blue));
  EXPECT_EQ(reinterpret_cast<const TRGB*>(b.ScanLine(1))[1], CreateRGB(0, 0, 255));  // (1 + 1 + 2) / 4 = 1
  // A selection that reaches the rectangle's edge has its outline there too.
  TIEMask edge;
  MaskInto(edge, {"##", "##"}, 1);
  PlatformBitmap e;
  e.SetPixelFormat(pf32bit);
  e.SetSize(4, 4);
  ASSERT_TRUE(edge.DrawOutline(e, 0, 0, 4, 4, 0, 0, 2, 2, 0, 0xFFFFFF, 0xFFFFFF));
  int32_t painted = 0;
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) painted += e.ScanLine(y)[x * 4] == 255;
  EXPECT_EQ(painted, 12);  // the ring of a 4 x 4 square
  PlatformBitmap grey;
  grey.SetPixelFormat(pf8bit);
  grey.SetSize(2, 2);
  EXPECT_FALSE(m.DrawOutline(grey, 0, 0, 2, 2, 0, 0, 2, 2, 0, red, blue));

  // The outside is tinted, the inside kept.
  PlatformBitmap t;
  t.SetPixelFormat(pf24bit);
  t.SetSize(5, 5);
  for (int32_t y = 0; y < 5; ++y) std::memset(t.ScanLine(y), 100, 15);
  ASSERT_TRUE(m.DrawOuter(t, 0, 0, 5, 5, 0, 0, 5, 5, 51, 0x0000FF));
  const TRGB outside = reinterpret_cast<const TRGB*>(t.ScanLine(0))[0];
  EXPECT_EQ(outside.r, (100 * 204 + 255 * 51 + 127) / 255);
  EXPECT_EQ(outside.g, (100 * 204 + 127) / 255);
  EXPECT_EQ(reinterpret_cast<const TRGB*>(t.ScanLine(2))[2], CreateRGB(100, 100, 100));
  EXPECT_FALSE(m.DrawOuter(grey, 0, 0, 2, 2, 0, 0, 2, 2, 51, 0));
}

}  // namespace
