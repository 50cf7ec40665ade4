/*
 * Checks the row layout, resizing, colour tables and error handling of PlatformBitmap. Each test
 * works on bitmaps in memory, choosing the pixel format before the size where pixels matter, and
 * reaches the pixels through ScanLine, which counts rows from the top although the block stores
 * them from the bottom.
 */
#include "platform/platformbitmap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
// The value wraps at 256; row 1, byte 2 gives 31 + 14 + 1 = 46. Neighbouring rows and bytes
// differ, so shifted content shows up.
uint8_t PatternByte(int32_t row, int64_t col) { return uint8_t(row * 31 + col * 7 + 1); }
}  // namespace

TEST(PlatformBitmap, RowsAreBottomUpAndAligned) {
  struct Case {
    TPixelFormat pf;
    int32_t width;
    int64_t rowLen;
  };
  // Rows are padded to a multiple of 4 bytes: 33 pixels of 1 bit need 5 bytes and take 8, 3 pixels
  // of 24 bits need 9 and take 12.
  for (const Case c : {Case{pf1bit, 33, 8}, Case{pf8bit, 5, 8}, Case{pf24bit, 3, 12}, Case{pf32bit, 3, 12}}) {
    SCOPED_TRACE(int(c.pf));
    PlatformBitmap b;
    b.SetPixelFormat(c.pf);
    b.SetSize(c.width, 4);
    EXPECT_EQ(b.RowLength(), c.rowLen);
    EXPECT_EQ(b.ScanLine(3), b.Bits());                    // the top row is last in the block
    EXPECT_EQ(b.ScanLine(0), b.Bits() + 3 * c.rowLen);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.ScanLine(1)) % 4, 0u);
    EXPECT_EQ(b.ScanLine(4), nullptr);
    EXPECT_EQ(b.ScanLine(-1), nullptr);
  }
}

TEST(PlatformBitmap, ResizeKeepsTopLeftContentAndZeroesTheRest) {
  for (TPixelFormat pf : {pf1bit, pf8bit, pf24bit, pf32bit}) {
    SCOPED_TRACE(int(pf));
    PlatformBitmap b;
    b.SetPixelFormat(pf);
    b.SetSize(13, 5);
    const int64_t pixelBits = int64_t(13) * b.BitsPerPixel();
    // Fills the padding as well, so growing must clear old bits beyond the 13th pixel instead of
    // showing them.
    for (int32_t r = 0; r < 5; ++r)
      for (int64_t i = 0; i < b.RowLength(); ++i) b.ScanLine(r)[i] = PatternByte(r, i);
    // Grow in both directions: the old picture stays at the top left.
    b.SetSize(40, 9);
    for (int32_t r = 0; r < 9; ++r)
      for (int64_t bit = 0; bit < int64_t(40) * b.BitsPerPixel(); ++bit) {
        // The leftmost pixel sits in the highest bit of a byte, so bits are counted from there.
        const bool set = (b.ScanLine(r)[bit / 8] >> (7 - bit % 8)) & 1;
        const bool expected =
            r < 5 && bit < pixelBits ? ((PatternByte(r, bit / 8) >> (7 - bit % 8)) & 1) != 0 : false;
        ASSERT_EQ(set, expected) << "row " << r << " bit " << bit;
      }
    // Shrink: what is left is still the top-left corner.
    b.SetSize(2, 2);
    const int64_t keptBits = 2 * b.BitsPerPixel();
    for (int32_t r = 0; r < 2; ++r)
      for (int64_t bit = 0; bit < keptBits; ++bit)
        ASSERT_EQ((b.ScanLine(r)[bit / 8] >> (7 - bit % 8)) & 1, (PatternByte(r, bit / 8) >> (7 - bit % 8)) & 1);
  }
}

TEST(PlatformBitmap, ColourTableAndFormats) {
  PlatformBitmap b;
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.ColorTableCount(), 0);
  b.SetPixelFormat(pf1bit);
  ASSERT_EQ(b.ColorTableCount(), 2);
  EXPECT_EQ(b.ColorTableEntry(1), (TRGB{255, 255, 255}));
  b.SetPixelFormat(pf8bit);
  ASSERT_EQ(b.ColorTableCount(), 256);
  TRGB e[2] = {{1, 2, 3}, {4, 5, 6}};
  // Only e[0] fits, at index 255; e[1] would land on 256 and is dropped.
  b.SetColorTable(255, 2, e);  // clipped to the table
  EXPECT_EQ(b.ColorTableEntry(255), e[0]);
  EXPECT_EQ(b.ColorTableEntry(256), TRGB{});
  b.SetPixelFormat(pfDevice);
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_THROW(b.SetPixelFormat(pf16bit), EPlatformBitmapError);
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  b.SetSize(3, 3);
  EXPECT_THROW(b.SetSize(-1, 3), EPlatformBitmapError);
  // At 4 bytes a pixel this is 1.6e19 bytes, more than int64_t holds, so the size must be refused
  // without relying on the overflowed product.
  EXPECT_THROW(b.SetSize(2000000000, 2000000000), EPlatformBitmapError);
  EXPECT_EQ(b.Width(), 3);  // unchanged after a failure
  b.SetSize(0, 0);
  EXPECT_EQ(b.Bits(), nullptr);
}
