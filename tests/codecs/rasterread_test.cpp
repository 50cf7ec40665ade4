// The bounds that keep a reader's cost within what the file's bytes can give.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "codecs/rasterread.h"

namespace {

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
      {std::numeric_limits<int64_t>::max(), 2, std::numeric_limits<int64_t>::max() / 2, false},  // 2 x (2^62 - 1)
      {std::numeric_limits<int64_t>::max(), 3, std::numeric_limits<int64_t>::max() / 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rasterread::DataCanFill(c.Needed, c.Left, c.MaxExpansion), c.Fills)
        << c.Needed << " from " << c.Left << " x " << c.MaxExpansion;
}

TEST(RasterRead, RowsPresentCountsWholeRowsUpToTheHeight) {
  EXPECT_EQ(rasterread::RowsPresent(1000, 100, 5), 5);
  EXPECT_EQ(rasterread::RowsPresent(499, 100, 5), 4);
  EXPECT_EQ(rasterread::RowsPresent(99, 100, 5), 0);
  EXPECT_EQ(rasterread::RowsPresent(0, 100, 5), 0);
  EXPECT_EQ(rasterread::RowsPresent(int64_t(1) << 40, 1, 4194432), 4194432);
}

}  // namespace
