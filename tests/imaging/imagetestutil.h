// Shared by the image and mask tests: a fixture that keeps the temporary files of a test in a folder
// of its own, images of seeded pixels, mask boxes and masks written as rows of characters.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/mask.h"
#include "imaging/tempfile.h"

namespace imagetest {

struct Box {
  int32_t x1, y1, x2, y2;
  bool operator==(const Box&) const = default;
};
inline Box BoxOf(const TIEMask& m) { return {m.X1(), m.Y1(), m.X2(), m.Y2()}; }
inline const Box kEmptyBox{INT_MAX, INT_MAX, 0, 0};
inline std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2 << ")";
}

// m becomes a mask of the rows: '#' 255 (a set bit), '.' 0, a digit d the value d x 28.
inline void MaskInto(TIEMask& m, const std::vector<std::string>& rows, int32_t bits) {
  EXPECT_TRUE(m.AllocateBits(int32_t(rows[0].size()), int32_t(rows.size()), bits));
  for (int32_t y = 0; y < int32_t(rows.size()); ++y)
    for (int32_t x = 0; x < int32_t(rows[size_t(y)].size()); ++x) {
      const char c = rows[size_t(y)][size_t(x)];
      m.SetPixel(x, y, c == '#' ? 255 : c == '.' ? 0 : (c - '0') * 28);
    }
}

// The mask as rows: '#' for a set pixel (255 or a set bit), '.' for 0, '+' for other values.
inline std::vector<std::string> RowsOf(const TIEMask& m) {
  std::vector<std::string> r;
  for (int32_t y = 0; y < m.Height(); ++y) {
    std::string s;
    for (int32_t x = 0; x < m.Width(); ++x) {
      const int32_t v = m.GetPixel(x, y);
      s.push_back(v == 0 ? '.' : (m.BitsPerPixel() == 1 || v == 255) ? '#' : '+');
    }
    r.push_back(s);
  }
  return r;
}

// Every row of b becomes seeded bytes (ie32f: values 0..1).
inline void FillRandom(TIEBitmap& b, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(rng());
    if (b.PixelFormat() == ie32f)
      for (int32_t x = 0; x < b.Width(); ++x) {
        const float f = float(rng() % 1000) / 999.0f;
        std::memcpy(row + x * 4, &f, 4);
      }
  }
  b.ReleaseRows();
}

// An image of seeded bytes (ie32f: values 0..1), in memory or in a temporary file.
inline std::unique_ptr<TIEBitmap> RandomImage(int32_t w, int32_t h, TIEPixelFormat pf, uint32_t seed,
                                              bool inFile = false) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetMinFileSize(inFile ? 0 : int64_t(1) << 40);
  EXPECT_TRUE(b->Allocate(w, h, pf));
  FillRandom(*b, seed);
  return b;
}

// Temporary files go to a folder of the test's own, which must be empty again at the end.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSavedFolder = LibraryTempFolder;
    LibraryTempFolder = fDir.Path().string();
  }
  void TearDown() override {
    LibraryTempFolder = fSavedFolder;
    EXPECT_TRUE(std::filesystem::is_empty(fDir.Path())) << "a temporary file was left behind";
  }
  testutil::TempDir fDir;
  std::string fSavedFolder;
};

// Every pixel's colour, row after row.
inline std::vector<TRGB> AllPixels(TIEBitmap& b) {
  std::vector<TRGB> v;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) v.push_back(b.Pixels(x, y));
  b.ReleaseRows();
  return v;
}

}  // namespace imagetest
