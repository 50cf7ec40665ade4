// The bounds that keep a reader's cost within what the file's bytes can give.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "codecs/rasterread.h"

namespace {

// Every value of each depth from 1 to 8 is tried: a shift back must return it, and each result
// must exceed the one before, so no two values merge.
TEST(RasterRead, WidenTo8RepeatsTheBits) {
  for (int32_t bits = 1; bits <= 8; ++bits) {
    const uint32_t top = (1u << bits) - 1;
    EXPECT_EQ(rasterread::WidenTo8(0, bits), 0) << bits;
    EXPECT_EQ(rasterread::WidenTo8(top, bits), 255) << bits;
    for (uint32_t v = 0; v <= top; ++v) {
      const uint8_t w = rasterread::WidenTo8(v, bits);
      EXPECT_EQ(w >> (8 - bits), v) << bits;  // the value stays in the top bits
      if (v > 0) {
        EXPECT_GT(w, rasterread::WidenTo8(v - 1, bits)) << bits;
      }
      // Depths 5, 6 and 8 have their result written out; the other depths take w itself here and
      // rest on the two checks above.
      const uint32_t formula = bits == 5 ? (v << 3) | (v >> 2) : bits == 6 ? (v << 2) | (v >> 4) : bits == 8 ? v : w;
      EXPECT_EQ(w, formula) << bits;
    }
  }
  EXPECT_EQ(rasterread::WidenTo8(1, 1), 255);
  EXPECT_EQ(rasterread::WidenTo8(2, 3), 0x49);  // 010 010 01
}

// The order of the entries decides between the two bilevel answers, equal entries are no pair, and
// a single channel off by one (254 for 255) already makes the palette an ordinary one.
TEST(RasterRead, TwoColoursOfAPalette) {
  using rasterread::TTwoColours;
  const TRGB black{0, 0, 0}, white{255, 255, 255}, blue{255, 0, 0}, nearWhite{255, 255, 254};
  EXPECT_EQ(rasterread::TwoColoursOf(black, white), TTwoColours::BlackWhite);
  EXPECT_EQ(rasterread::TwoColoursOf(white, black), TTwoColours::WhiteBlack);
  EXPECT_EQ(rasterread::TwoColoursOf(black, black), TTwoColours::Colours);
  EXPECT_EQ(rasterread::TwoColoursOf(white, white), TTwoColours::Colours);
  EXPECT_EQ(rasterread::TwoColoursOf(blue, white), TTwoColours::Colours);
  EXPECT_EQ(rasterread::TwoColoursOf(black, nearWhite), TTwoColours::Colours);
}

// Data fill the need when Needed is at most Left times MaxExpansion. The rows with the largest
// int64_t values demand that this be decided without forming a product that overflows.
TEST(RasterRead, DataCanFillAtTheLayoutsBestCompression) {
  struct Case {
    int64_t Needed, Left, MaxExpansion;
    bool Fills;
  } cases[] = {
      {0, 0, 1, true},          // nothing to fill
      {100, 100, 1, true},      // uncompressed: the exact byte count
      {101, 100, 1, false},
      {128, 1, 128, true},      // one run-length packet of 128
      {129, 1, 128, false},
      {1, 0, 4096, false},      // no data gives no pixel
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 2, 4, true},  // no overflow
      {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max() / 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rasterread::DataCanFill(c.Needed, c.Left, c.MaxExpansion), c.Fills)
        << c.Needed << " from " << c.Left << " x " << c.MaxExpansion;
}

// A partial row does not count: 499 bytes at 100 a row give 4. The last case yields 2^40 rows,
// which must be limited to the height before narrowing, since the low 32 bits of 2^40 are 0.
TEST(RasterRead, RowsPresentCountsWholeRowsUpToTheHeight) {
  EXPECT_EQ(rasterread::RowsPresent(1000, 100, 5), 5);
  EXPECT_EQ(rasterread::RowsPresent(499, 100, 5), 4);
  EXPECT_EQ(rasterread::RowsPresent(99, 100, 5), 0);
  EXPECT_EQ(rasterread::RowsPresent(0, 100, 5), 0);
  EXPECT_EQ(rasterread::RowsPresent(int64_t(1) << 40, 1, 4194432), 4194432);
}

}  // namespace
