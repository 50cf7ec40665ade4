// Masks: allocation and its refusals, pixels and the cached box and Full flag, resizing, copies to
// and from images, and a seeded loop of bad sizes and operations under the sanitizers.
#include "imaging/mask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imagetestutil.h"

namespace {

using namespace imagetest;

// Every pixel of a mask, row by row from the top.
std::vector<int32_t> Pixels(const TIEMask& m) {
  std::vector<int32_t> v;
  for (int32_t y = 0; y < m.Height(); ++y)
    for (int32_t x = 0; x < m.Width(); ++x) v.push_back(m.GetPixel(x, y));
  return v;
}

void ExpectBoxInside(const TIEMask& m) {
  if (m.IsEmpty()) return;
  EXPECT_GE(m.X1(), 0);
  EXPECT_GE(m.Y1(), 0);
  EXPECT_LE(m.X1(), m.X2());
  EXPECT_LE(m.Y1(), m.Y2());
  EXPECT_LT(m.X2(), m.Width());
  EXPECT_LT(m.Y2(), m.Height());
}

}  // namespace

TEST(TIEMask, NewAndAllocatedMasks) {
  TIEMask m;
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.Full());
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_EQ(m.ScanLine(0), nullptr);
  m.SetPixel(0, 0, 255);  // no bits: ignored
  EXPECT_TRUE(m.IsEmpty());

  ASSERT_TRUE(m.AllocateBits(3, 2, 8));
  EXPECT_EQ(m.Rowlen(), 4);
  EXPECT_EQ(std::vector<uint8_t>(m.Bits(), m.Bits() + 8), std::vector<uint8_t>(8, 0));
  // Rows are stored bottom-up.
  EXPECT_EQ(m.ScanLine(1), m.Bits());
  EXPECT_EQ(m.ScanLine(0), m.Bits() + 4);
  EXPECT_EQ(m.ScanLine(2), nullptr);
  EXPECT_EQ(m.ScanLine(-1), nullptr);

  ASSERT_TRUE(m.AllocateBits(33, 1, 1));
  EXPECT_EQ(m.Rowlen(), 8);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  m.FreeBits();
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.Height(), 0);
  EXPECT_EQ(m.BitsPerPixel(), 0);
  EXPECT_EQ(m.Rowlen(), 0);
  EXPECT_EQ(m.Bits(), nullptr);
}

TEST(TIEMask, BadSizesAndDepthsAreRefused) {
  struct Case {
    int32_t w, h, bpp;
  };
  const Case cases[] = {{0, 5, 8},   {5, 0, 8},       {-1, 5, 8},         {5, -7, 1},
                        {5, 5, 2},   {5, 5, 0},       {5, 5, 24},         {INT_MAX, 16, 8},
                        {INT_MIN, 1, 1}, {1 << 20, 1 << 20, 8}, {INT_MAX, INT_MAX, 1}};
  for (const auto& c : cases) {
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(4, 4, 8));
    m.SetPixel(1, 1, 9);
    EXPECT_FALSE(m.AllocateBits(c.w, c.h, c.bpp)) << c.w << "x" << c.h << "x" << c.bpp;
    // A refused mask is empty, so later writes cannot reach memory of the wrong size.
    EXPECT_EQ(m.Bits(), nullptr);
    EXPECT_EQ(m.Width(), 0);
    EXPECT_EQ(m.Height(), 0);
    EXPECT_TRUE(m.IsEmpty());
    m.Fill(255);
    m.SetPixel(0, 0, 255);
    EXPECT_EQ(m.GetPixel(0, 0), 0);
  }
}

TEST(TIEMask, EightBitPixelsBoxAndFull) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(3, 2, 8));
  m.Fill(255);
  EXPECT_TRUE(m.Full());
  EXPECT_TRUE(m.IsEmpty());  // Fill does not touch the box
  EXPECT_EQ(m.Bits()[3], 255);  // padding included
  m.SetPixel(0, 0, 0);
  EXPECT_FALSE(m.Full());
  EXPECT_TRUE(m.IsEmpty());  // a cleared pixel never widens the box
  m.SetPixel(2, 1, 128);
  EXPECT_EQ(BoxOf(m), (Box{2, 1, 2, 1}));
  EXPECT_EQ(m.GetPixel(2, 1), 128);
  EXPECT_TRUE(m.IsPointInside(2, 1));
  EXPECT_FALSE(m.IsPointInside(0, 0));
  m.SetPixel(1, 0, 7);
  EXPECT_EQ(BoxOf(m), (Box{1, 0, 2, 1}));

  // Outside the mask: no effect and 0.
  for (auto [x, y] : {std::pair{3, 0}, {-1, 0}, {0, 2}, {0, -1}}) {
    m.SetPixel(x, y, 255);
    EXPECT_EQ(m.GetPixel(x, y), 0);
  }
  EXPECT_EQ(BoxOf(m), (Box{1, 0, 2, 1}));

  // Full survives only fully opaque pixels; values out of the byte range are clamped.
  m.Fill(255);
  EXPECT_TRUE(m.Full());
  m.SetPixel(0, 0, 255);
  EXPECT_TRUE(m.Full());
  m.SetPixel(0, 0, 300);
  EXPECT_EQ(m.GetPixel(0, 0), 255);
  m.SetPixel(0, 1, -4);
  EXPECT_EQ(m.GetPixel(0, 1), 0);
  EXPECT_FALSE(m.Full());

  // SyncRect recomputes the box; clearing the only non-zero pixel empties it.
  m.Empty();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.Full());
  m.SetPixel(1, 1, 50);
  m.SetPixel(1, 1, 0);
  EXPECT_FALSE(m.IsEmpty());
  m.SyncRect();
  EXPECT_TRUE(m.IsEmpty());
  m.Fill(255);
  m.SyncRect();
  EXPECT_EQ(BoxOf(m), (Box{0, 0, 2, 1}));
  m.SetPixel(2, 0, 254);
  m.SyncFull();
  EXPECT_FALSE(m.Full());
  m.SetPixel(2, 0, 255);
  m.SyncFull();
  EXPECT_TRUE(m.Full());
}

TEST(TIEMask, OneBitPixelsAndSyncFullIgnorePadding) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 2, 1));
  m.SetPixel(9, 1, 1);
  EXPECT_EQ(m.GetPixel(9, 1), BitMaskTable[1]);  // the masked bit, not 1
  EXPECT_EQ(m.GetPixel(8, 1), 0);
  EXPECT_EQ(m.ScanLine(1)[1], 0x40);
  EXPECT_EQ(BoxOf(m), (Box{9, 1, 9, 1}));

  // Every pixel set and the padding bits clear: full, since padding is never looked at.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 10; ++x) m.SetPixel(x, y, 1);
  m.SyncFull();
  EXPECT_TRUE(m.Full());
  // Padding set but pixel 9 of the top row cleared: not full.
  m.Fill(255);
  EXPECT_TRUE(m.Full());
  m.SetPixel(9, 0, 0);
  EXPECT_FALSE(m.Full());
  m.Fill(255);
  m.ScanLine(0)[1] = 0xBF;  // pixel 9 cleared, padding still set
  m.SyncFull();
  EXPECT_FALSE(m.Full());
  m.ScanLine(0)[1] = 0xC0;  // pixels 8 and 9 set, padding cleared
  m.SyncFull();
  EXPECT_TRUE(m.Full());
  m.SyncRect();
  EXPECT_EQ(BoxOf(m), (Box{0, 0, 9, 1}));
}

TEST(TIEMask, ResizeKeepsTopLeftAndClampsTheBox) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(4, 3, 8));
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) m.SetPixel(x, y, 10 * y + x + 1);
  ASSERT_TRUE(m.Resize(2, 2));
  EXPECT_EQ(Pixels(m), (std::vector<int32_t>{1, 2, 11, 12}));
  EXPECT_EQ(BoxOf(m), (Box{0, 0, 1, 1}));
  ASSERT_TRUE(m.Resize(3, 3));
  EXPECT_EQ(Pixels(m), (std::vector<int32_t>{1, 2, 0, 11, 12, 0, 0, 0, 0}));

  // The box, whatever its shape, is clamped to the new size or emptied when none of it is left.
  struct Case {
    const char* Name;
    std::vector<std::pair<int, int>> Set;
    int32_t NewW, NewH;
    Box Want;
  };
  const Case cases[] = {
      {"single column beyond", {{5, 1}, {5, 4}}, 4, 6, kEmptyBox},
      {"single row beyond", {{1, 5}, {3, 5}}, 6, 3, kEmptyBox},
      {"single pixel beyond", {{5, 5}}, 3, 3, kEmptyBox},
      {"single column cut", {{2, 1}, {2, 5}}, 6, 3, Box{2, 1, 2, 2}},
      {"wide box cut", {{1, 1}, {5, 5}}, 3, 4, Box{1, 1, 2, 3}},
      {"box inside", {{1, 1}, {2, 2}}, 4, 4, Box{1, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    for (int32_t bpp : {1, 8}) {
      TIEMask k;
      ASSERT_TRUE(k.AllocateBits(6, 6, bpp));
      for (auto [x, y] : c.Set) k.SetPixel(x, y, 255);
      ASSERT_TRUE(k.Resize(c.NewW, c.NewH));
      EXPECT_EQ(BoxOf(k), c.Want) << c.Name << " bpp " << bpp;
      ExpectBoxInside(k);
    }
  }

  // Full: growing adds clear pixels, shrinking keeps it.
  TIEMask f;
  ASSERT_TRUE(f.AllocateBits(5, 5, 8));
  f.Fill(255);
  ASSERT_TRUE(f.Resize(4, 5));
  EXPECT_TRUE(f.Full());
  ASSERT_TRUE(f.Resize(4, 6));
  EXPECT_FALSE(f.Full());
  f.SyncFull();
  EXPECT_FALSE(f.Full());

  // A 1-bit mask keeps its left bits across a row-length change.
  TIEMask b;
  ASSERT_TRUE(b.AllocateBits(40, 2, 1));
  b.SetPixel(0, 0, 1);
  b.SetPixel(31, 0, 1);
  b.SetPixel(34, 0, 1);
  ASSERT_TRUE(b.Resize(33, 1));
  EXPECT_EQ(b.Rowlen(), 8);
  EXPECT_NE(b.GetPixel(0, 0), 0);
  EXPECT_NE(b.GetPixel(31, 0), 0);
  EXPECT_EQ(b.GetPixel(32, 0), 0);
  ASSERT_TRUE(b.Resize(40, 1));
  EXPECT_EQ(b.GetPixel(34, 0), 0);  // a dropped pixel does not come back

  // Refused sizes leave the mask as it was; a size of 0 frees the bits.
  TIEMask r;
  ASSERT_TRUE(r.AllocateBits(2, 2, 8));
  r.SetPixel(1, 1, 77);
  EXPECT_FALSE(r.Resize(INT_MAX, 64));
  EXPECT_EQ(r.Width(), 2);
  EXPECT_EQ(r.GetPixel(1, 1), 77);
  EXPECT_EQ(BoxOf(r), (Box{1, 1, 1, 1}));
  ASSERT_TRUE(r.Resize(0, 3));
  EXPECT_EQ(r.Bits(), nullptr);
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_FALSE(r.Resize(3, 3));  // no bits, nothing to resize
}

TEST(TIEMask, Assign) {
  TIEMask a;
  ASSERT_TRUE(a.AllocateBits(5, 3, 8));
  a.Fill(255);
  a.SetPixel(4, 2, 200);
  TIEMask b;
  ASSERT_TRUE(b.Assign(&a));
  EXPECT_EQ(Pixels(b), Pixels(a));
  EXPECT_EQ(BoxOf(b), BoxOf(a));
  EXPECT_EQ(b.Full(), a.Full());
  EXPECT_EQ(b.Rowlen(), a.Rowlen());
  EXPECT_NE(b.Bits(), a.Bits());
  EXPECT_TRUE(b.Assign(nullptr));  // nothing
  EXPECT_EQ(b.Width(), 5);
  TIEMask empty;
  EXPECT_TRUE(b.Assign(&empty));
  EXPECT_EQ(b.Bits(), nullptr);
}

TEST(TIEMask, CopiesToAndFromImages) {
  for (const bool inFile : {false, true}) {
    // An 8-bit mask becomes the image's alpha channel, rows and Full included.
    TIEBitmap img(5, 3, ie24RGB);
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(5, 3, 8));
    m.Fill(255);
    m.SetPixel(0, 0, 0);
    m.SetPixel(4, 2, 128);
    TIEBitmap* alpha = img.AlphaChannel();
    if (inFile) {
      alpha->SetMinFileSize(0);
      ASSERT_TRUE(alpha->SetLocation(ieFile));
    }
    ASSERT_TRUE(CopyFromTIEMask(*alpha, &m));
    EXPECT_EQ(alpha->PixelFormat(), ie8g);
    EXPECT_FALSE(alpha->Full());
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x)
        EXPECT_EQ(static_cast<uint8_t*>(alpha->ScanLine(y))[x], m.GetPixel(x, y)) << x << "," << y;
    alpha->ReleaseRows();

    // nullptr: opaque everywhere, keeping size and format.
    ASSERT_TRUE(CopyFromTIEMask(*alpha, nullptr));
    EXPECT_TRUE(alpha->Full());
    EXPECT_EQ(alpha->Width(), 5);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(static_cast<uint8_t*>(alpha->ScanLine(y))[x], 255);
    alpha->ReleaseRows();

    // A full mask gives a full alpha channel.
    m.Fill(255);
    ASSERT_TRUE(CopyFromTIEMask(*alpha, &m));
    EXPECT_TRUE(alpha->Full());
  }

  // 1-bit mask -> ie1g image -> 1-bit mask.
  TIEMask one;
  ASSERT_TRUE(one.AllocateBits(11, 2, 1));
  one.SetPixel(10, 0, 1);
  one.SetPixel(3, 1, 1);
  TIEBitmap b;
  ASSERT_TRUE(CopyFromTIEMask(b, &one));
  EXPECT_EQ(b.PixelFormat(), ie1g);
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(b.ScanLine(0)), 10));
  EXPECT_FALSE(GetBit(static_cast<uint8_t*>(b.ScanLine(0)), 3));
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(b.ScanLine(1)), 3));
  TIEMask back;
  ASSERT_TRUE(CopyToTIEMask(b, back));
  EXPECT_EQ(back.BitsPerPixel(), 1);
  EXPECT_EQ(Pixels(back), Pixels(one));

  // A mask without bits changes nothing.
  TIEMask none;
  EXPECT_FALSE(CopyFromTIEMask(b, &none));
  EXPECT_EQ(b.PixelFormat(), ie1g);
  EXPECT_EQ(b.Width(), 11);

  // ie24RGB -> 8-bit mask of the grey levels; ie8g -> its bytes and Full.
  TIEBitmap rgb(2, 1, ie24RGB);
  const uint8_t px[6] = {0, 0, 255, 255, 255, 255};  // red, white
  std::memcpy(rgb.ScanLine(0), px, 6);
  TIEMask g;
  ASSERT_TRUE(CopyToTIEMask(rgb, g));
  EXPECT_EQ(g.BitsPerPixel(), 8);
  EXPECT_EQ(Pixels(g), (std::vector<int32_t>{53, 255}));
  TIEBitmap grey(3, 1, ie8g);
  static_cast<uint8_t*>(grey.ScanLine(0))[1] = 9;
  grey.SetFull(true);
  ASSERT_TRUE(CopyToTIEMask(grey, g));
  EXPECT_EQ(Pixels(g), (std::vector<int32_t>{0, 9, 0}));
  EXPECT_TRUE(g.Full());
  TIEBitmap g16(2, 2, ie16g);
  EXPECT_FALSE(CopyToTIEMask(g16, g));
  EXPECT_EQ(g.Width(), 3);  // unchanged
}

// Seeded, bounded loop: masks made with sizes from bad to huge and driven through every operation;
// the box must stay inside the mask and nothing may be touched out of bounds.
TEST(TIEMask, MalformedSizesLoop) {
  std::mt19937 rng(20261212);
  auto pick = [&](int32_t n) { return int32_t(rng() % uint32_t(n)); };
  auto size = [&]() -> int32_t {
    switch (pick(6)) {
      case 0: return -pick(100) - 1;
      case 1: return 0;
      case 2: return INT_MAX - pick(3);
      case 3: return INT_MIN + pick(3);
      default: return pick(40) + 1;
    }
  };
  for (int iter = 0; iter < 3000; ++iter) {
    TIEMask m;
    const int32_t bpp = std::vector<int32_t>{1, 8, 0, 4, -8}[size_t(pick(5))];
    int32_t w = size(), h = size();
    // Huge sizes only in one direction at a time, so that an accepted mask stays small.
    if (w > 1000 && h > 1000) h = 3;
    if (w > 1000) h = std::max(h, 1 << 20);  // keeps the raster beyond the limit
    if (h > 1000) w = std::max(w, 1 << 20);
    const bool ok = m.AllocateBits(w, h, bpp);
    if (ok) {
      EXPECT_TRUE(w > 0 && h > 0 && (bpp == 1 || bpp == 8));
      EXPECT_EQ(m.Width(), w);
    } else {
      EXPECT_EQ(m.Bits(), nullptr);
    }
    for (int op = 0; op < 20; ++op) {
      switch (pick(8)) {
        case 0: m.SetPixel(pick(60) - 10, pick(60) - 10, pick(300) - 20); break;
        case 1: (void)m.GetPixel(pick(60) - 10, pick(60) - 10); break;
        case 2: m.Fill(pick(256)); break;
        case 3: m.SyncRect(); break;
        case 4: m.SyncFull(); break;
        case 5:
          if (pick(4) == 0) {
            EXPECT_FALSE(m.Resize(INT_MAX - pick(3), 1 << 20));  // beyond the limit
          } else {
            m.Resize(pick(50) - 5, pick(50) - 5);
          }
          break;
        case 6: {
          TIEMask c;
          c.Assign(&m);
          EXPECT_EQ(Pixels(c), Pixels(m));
          break;
        }
        default: m.Empty(); break;
      }
      ExpectBoxInside(m);
    }
  }
}
