#include "codecs/bmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/raster_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// BMP files made by tests/data/make_bmp_pcx_fixtures.py (ppmtobmp, ImageMagick and hand-laid ones)
// are compared with Pillow's decoding; run-length and damaged cases are laid out here.

namespace {

using rastertest::Bytes;
using rastertest::Fixture;
using rastertest::Rgba;

struct BmpRead {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEBitmap> Mask;
  bool Aborted = false;
};

struct ReadOptions {
  bool Native = false;
  bool Preview = false;
  bool Bare = false;
  bool IgnoreAlpha = false;
  int64_t DataSize = 0;
};

void ReadBmpInto(const Bytes& Data, TIOParamsVals& Params, BmpRead& r, const ReadOptions& o = {}) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  Params.IsNativePixelFormat = o.Native;
  ReadBMPStream(s, *r.Bitmap, o.DataSize, Params, progress, o.Preview, o.Bare, r.Mask, o.IgnoreAlpha);
  r.Aborted = aborting;
}

BmpRead ReadBmp(const Bytes& Data, TIOParamsVals& Params, const ReadOptions& o = {}) {
  BmpRead r;
  ReadBmpInto(Data, Params, r, o);
  return r;
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A BMP file: 14-byte file header, 40-byte info header, colour table, then Pixels.
Bytes MakeBmp(int32_t w, int32_t h, int bits, uint32_t compression, const std::vector<TRGB>& table,
              const Bytes& pixels, uint32_t fileSizeField = 0) {
  Bytes b(54 + table.size() * 4, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, uint32_t(b.size()));
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(w));
  Put32(b, 22, uint32_t(h));
  Put16(b, 26, 1);
  Put16(b, 28, uint32_t(bits));
  Put32(b, 30, compression);
  Put32(b, 34, uint32_t(pixels.size()));
  Put32(b, 46, uint32_t(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    b[54 + 4 * i] = table[i].b;
    b[55 + 4 * i] = table[i].g;
    b[56 + 4 * i] = table[i].r;
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  Put32(b, 2, fileSizeField ? fileSizeField : uint32_t(b.size()));
  return b;
}

// A grey table: entry i is (i, i, i).
std::vector<TRGB> GreyTable(int n) {
  std::vector<TRGB> t;
  for (int i = 0; i < n; ++i) t.push_back(TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  return t;
}

// The index bytes of an ie8p image, rows top first.
std::vector<std::vector<int>> Indexes(TIEBitmap& b) {
  std::vector<std::vector<int>> rows;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(b.ScanLine(y));
    rows.emplace_back(p, p + b.Width());
  }
  return rows;
}

// An 8-bit sample scaled down to Bits bits (rounded) and widened again by repeating its bits.
uint8_t Widened(uint8_t Sample, int Bits) {
  const int top = (1 << Bits) - 1;
  const int v = (Sample * top + 127) / 255;
  int out = 0;
  for (int s = 8 - Bits; s > -Bits; s -= Bits) out |= s >= 0 ? v << s : v >> -s;
  return uint8_t(out);
}

class BmpTest : public ::testing::Test {};

TEST_F(BmpTest, FixturesMatchPillow) {
  // Pixel formats: a bilevel image, an image of palette indexes (ie8p when native), colour.
  enum Kind { Bilevel, Indexes, Colour };
  struct Case {
    const char* File;
    TIOBMPVersion Version;
    int32_t Bits;             // BitsPerSample
    Kind Format;
    int Field;                // 5 or 6: 16-bit fields compared at their own precision
    bool Alpha;               // a mask comes back
    bool Netpbm = false;      // compared with bmptopnm: Pillow misplaces odd absolute RLE4 runs
  } cases[] = {
      {"bmp_nb1.bmp", ioBMP_BM3, 1, Bilevel, 0, false},        {"bmp_nb4.bmp", ioBMP_BM3, 4, Indexes, 0, false},
      {"bmp_nb8.bmp", ioBMP_BM3, 8, Indexes, 0, false},        {"bmp_nb24.bmp", ioBMP_BM3, 8, Colour, 0, false},
      {"bmp_os2_1.bmp", ioBMP_BMOS2V1, 1, Bilevel, 0, false},  {"bmp_os2_4.bmp", ioBMP_BMOS2V1, 4, Indexes, 0, false},
      {"bmp_os2_8.bmp", ioBMP_BMOS2V1, 8, Indexes, 0, false},  {"bmp_os2_24.bmp", ioBMP_BMOS2V1, 8, Colour, 0, false},
      {"bmp_im2_24.bmp", ioBMP_BMOS2V1, 8, Colour, 0, false},  {"bmp_im3_24.bmp", ioBMP_BM3, 8, Colour, 0, false},
      {"bmp_im4_24.bmp", ioBMP_BM, 8, Colour, 0, false},       {"bmp_im3_rle8.bmp", ioBMP_BM3, 8, Indexes, 0, false},
      {"bmp_im_565.bmp", ioBMP_BM, 5, Colour, 6, false},       {"bmp_im_555.bmp", ioBMP_BM, 5, Colour, 5, false},
      {"bmp_565_40.bmp", ioBMP_BM3, 5, Colour, 6, false},      {"bmp_im4_argb32.bmp", ioBMP_BM, 8, Colour, 0, true},
      {"bmp_im5_argb32.bmp", ioBMP_BM, 8, Colour, 0, true},    {"bmp_topdown24.bmp", ioBMP_BM3, 8, Colour, 0, false},
      {"bmp_v5_8.bmp", ioBMP_BM, 8, Indexes, 0, false},        {"bmp_rle4.bmp", ioBMP_BM3, 4, Indexes, 0, false, true},
      // 1 bit in two colours, in white then black; 5-6-5 with a colour table; 32-bit bit fields in
      // other orders, with alpha in the low or the high byte, and without an alpha mask.
      {"bmp_1_colours.bmp", ioBMP_BM3, 1, Indexes, 0, false},  {"bmp_1_wb.bmp", ioBMP_BM3, 1, Bilevel, 0, false},
      {"bmp_565_table.bmp", ioBMP_BM3, 5, Colour, 6, false},   {"bmp_bf_xbgr32.bmp", ioBMP_BM, 8, Colour, 0, false},
      {"bmp_bf_abgr32.bmp", ioBMP_BM, 8, Colour, 0, true},     {"bmp_bf_rgba32.bmp", ioBMP_BM, 8, Colour, 0, true},
      {"bmp_bf_bgrx32.bmp", ioBMP_BM3, 8, Colour, 0, false},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(Fixture(c.File));
  const auto pillow = rastertest::PillowDecode(files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    ASSERT_TRUE(pillow.count(Fixture(c.File)));
    const Rgba expected = c.Netpbm ? rastertest::NetpbmDecode("bmptopnm " + testutil::ShellQuote(Fixture(c.File)) +
                                                              " 2>/dev/null")
                                   : pillow.at(Fixture(c.File));
    for (bool native : {false, true}) {
      TIOParamsVals params;
      ReadOptions o;
      o.Native = native;
      BmpRead r = ReadBmp(testutil::ReadFileBytes(Fixture(c.File)), params, o);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(params.BMP_Version, c.Version);
      EXPECT_EQ(params.BitsPerSample, c.Bits);
      EXPECT_EQ(r.Bitmap->PixelFormat(), c.Format == Bilevel ? ie1g : native && c.Format == Indexes ? ie8p : ie24RGB);
      EXPECT_EQ(r.Mask != nullptr, c.Alpha);
      Rgba got = rastertest::FromBitmap(*r.Bitmap, r.Mask.get());
      Rgba want = expected;
      if (c.Field) {
        // Pillow scales 5- and 6-bit fields by 255 / 31 (or 63) and truncates; the reader repeats
        // the field's bits below it. Both keep the field's value.
        for (size_t i = 0; i < want.Px.size(); i += 4)
          for (int k = 0; k < 3; ++k) want.Px[i + k] = Widened(want.Px[i + k], k == 1 ? c.Field : 5);
      }
      EXPECT_EQ(rastertest::ColourDifferences(got, want), 0);
      if (c.Alpha) {
        ASSERT_TRUE(expected.HasAlpha);
        for (size_t i = 3; i < got.Px.size(); i += 4) ASSERT_EQ(got.Px[i], want.Px[i]) << i / 4;
      }
    }
  }
}

TEST_F(BmpTest, ParametersOfTheHeader) {
  TIOParamsVals params;
  BmpRead r = ReadBmp(testutil::ReadFileBytes(Fixture("bmp_os2_8.bmp")), params);
  EXPECT_EQ(params.DpiX(), 300);
  EXPECT_EQ(params.DpiY(), 300);
  EXPECT_EQ(params.Width, 13);
  EXPECT_EQ(params.OriginalHeight, 7);
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_EQ(params.ColorMapCount(), 256);
  // 2835 pixels per metre: 72 dpi.
  r = ReadBmp(testutil::ReadFileBytes(Fixture("bmp_rle4.bmp")), params);
  EXPECT_EQ(params.DpiX(), 72);
  EXPECT_EQ(params.BMP_Compression, ioBMP_RLE);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  EXPECT_EQ(params.ColorMapCount(), 16);
}

TEST_F(BmpTest, AlphaOfTopDown32BitFilesFollowsTheImageRows) {
  // The fixture's alpha: (x * 255) / 12 on rows whose index is not a multiple of 3, else 255.
  TIOParamsVals params;
  BmpRead r = ReadBmp(testutil::ReadFileBytes(Fixture("bmp_topdown32a.bmp")), params);
  ASSERT_FALSE(r.Aborted);
  ASSERT_TRUE(r.Mask);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 13; ++x) ASSERT_EQ(r.Mask->Pixels_ie8(x, y), y % 3 ? (x * 255) / 12 : 255) << x << "," << y;
  const auto pillow = rastertest::PillowDecode({Fixture("bmp_topdown32a.bmp")});
  EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), pillow.begin()->second), 0);
  // Asked to ignore alpha: no mask.
  ReadOptions o;
  o.IgnoreAlpha = true;
  EXPECT_FALSE(ReadBmp(testutil::ReadFileBytes(Fixture("bmp_topdown32a.bmp")), params, o).Mask);
}

TEST_F(BmpTest, AlphaAllZeroOrAllOpaqueGivesNoMask) {
  for (uint8_t a : {uint8_t(0), uint8_t(255), uint8_t(7)}) {
    Bytes px;
    for (int i = 0; i < 6; ++i) px.insert(px.end(), {uint8_t(10 * i), 20, 30, a});
    TIOParamsVals params;
    BmpRead r = ReadBmp(MakeBmp(3, 2, 32, 0, {}, px), params);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.Mask != nullptr, a == 7) << int(a);
    EXPECT_EQ(r.Bitmap->Pixels(1, 1).b, 10);
  }
}

TEST_F(BmpTest, OneBitTablesAndBitFields) {
  // (white, black) with inverted bits gives the image of (black, white).
  const Bytes bits = {0xA5, 0, 0, 0, 0x0F, 0, 0, 0};
  Bytes inverted = bits;
  for (size_t i = 0; i < inverted.size(); i += 4) inverted[i] = uint8_t(~inverted[i]);
  TIOParamsVals params;
  BmpRead a = ReadBmp(MakeBmp(8, 2, 1, 0, {{0, 0, 0}, {255, 255, 255}}, bits), params);
  BmpRead b = ReadBmp(MakeBmp(8, 2, 1, 0, {{255, 255, 255}, {0, 0, 0}}, inverted), params);
  EXPECT_EQ(rastertest::FromBitmap(*a.Bitmap).Px, rastertest::FromBitmap(*b.Bitmap).Px);
  EXPECT_EQ(a.Bitmap->Pixels(0, 1).r, 255);  // the bottom stored row 0xA5: bit 1 is white
  EXPECT_EQ(a.Bitmap->Pixels(1, 1).r, 0);

  // 5-6-5 red and 5-5-5 white, masks in a 40-byte header's wake.
  Bytes px565 = {0x00, 0xF8, 0xFF, 0x7F};
  Bytes f = MakeBmp(2, 1, 16, 3, {}, {});
  Bytes masks(12);
  Put32(masks, 0, 0xF800);
  Put32(masks, 4, 0x07E0);
  Put32(masks, 8, 0x001F);
  f.insert(f.end(), masks.begin(), masks.end());
  Put32(f, 10, uint32_t(f.size()));
  f.insert(f.end(), px565.begin(), px565.end());
  BmpRead c = ReadBmp(f, params);
  ASSERT_FALSE(c.Aborted);
  // Full channels are full: 31 and 63 become 255, not 248 and 252.
  EXPECT_EQ(c.Bitmap->Pixels(0, 0).r, 255);
  EXPECT_EQ(c.Bitmap->Pixels(0, 0).g, 0);
  EXPECT_EQ(c.Bitmap->Pixels(1, 0).g, 255);
  EXPECT_EQ(c.Bitmap->Pixels(1, 0).b, 255);
  BmpRead d = ReadBmp(MakeBmp(2, 1, 16, 0, {}, px565), params);
  EXPECT_EQ(d.Bitmap->Pixels(1, 0).r, 255);
  EXPECT_EQ(d.Bitmap->Pixels(1, 0).g, 255);
  EXPECT_EQ(d.Bitmap->Pixels(1, 0).b, 255);
  // Zero and broken masks are refused before anything is allocated.
  for (uint32_t bad : {0u, 0x0505u, 0x1F0000u}) {
    Bytes g = f;
    Put32(g, 54, bad);
    BmpRead e = ReadBmp(g, params);
    EXPECT_TRUE(e.Aborted) << bad;
    EXPECT_TRUE(e.Bitmap->IsEmpty());
  }
}

// 1-bit tables: black and white in either order stay bilevel; any other colours, also a table of
// one entry (index 1 past it is black), come through in colour, or as indexes when native.
TEST_F(BmpTest, OneBitTablesOfOtherColoursKeepTheirColours) {
  const Bytes bits = {0xA5, 0, 0, 0, 0x0F, 0, 0, 0};  // stored bottom row first
  const TRGB black{0, 0, 0}, white{255, 255, 255}, blue{230, 40, 20}, green{60, 200, 30};
  const TRGB grey{250, 250, 250};
  struct Case {
    const char* Name;
    std::vector<TRGB> Table;
    TRGB Zero, One;  // the colours of index 0 and 1
    bool Bilevel;
  } cases[] = {
      {"black, white", {black, white}, black, white, true},
      {"white, black", {white, black}, white, black, true},
      {"blue, green", {blue, green}, blue, green, false},
      {"black, green", {black, green}, black, green, false},
      {"white, white", {white, white}, white, white, false},
      {"one entry", {grey}, grey, black, false},
      {"one white entry", {white}, white, black, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool native : {false, true}) {
      TIOParamsVals params;
      ReadOptions o;
      o.Native = native;
      BmpRead r = ReadBmp(MakeBmp(8, 2, 1, 0, c.Table, bits), params, o);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(params.BitsPerSample, 1);
      EXPECT_EQ(r.Bitmap->PixelFormat(), c.Bilevel ? ie1g : native ? ie8p : ie24RGB);
      for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 8; ++x) {
          const bool one = (bits[size_t(4 * (1 - y))] >> (7 - x)) & 1;
          EXPECT_EQ(r.Bitmap->Pixels(x, y), one ? c.One : c.Zero) << x << "," << y;
        }
      if (r.Bitmap->PixelFormat() == ie8p) {
        EXPECT_EQ(r.Bitmap->PaletteUsed(), 2);
        EXPECT_EQ(Indexes(*r.Bitmap)[1][0], 1);
      }
    }
  }
  // A one-entry table against Pillow, which gives index 1 as (1, 1, 1).
  const auto pillow = rastertest::PillowDecode({Fixture("bmp_1_one.bmp")});
  ASSERT_EQ(pillow.size(), 1u);
  TIOParamsVals params;
  BmpRead r = ReadBmp(testutil::ReadFileBytes(Fixture("bmp_1_one.bmp")), params);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), pillow.begin()->second, 1), 0);
}

// Bit fields of 16 and 32 bits in any order and width, with and without alpha: the pixels the
// fixture script packed (checked against ImageMagick in the top bits of each field, which is all
// it keeps of narrow fields).
TEST_F(BmpTest, BitFieldsOfEveryLayout) {
  struct Case {
    const char* File;
    int Widths[4];  // red, green, blue, alpha; 0 for none
    bool Mask;
    bool Magick = true;  // ImageMagick reads it (not the four masks after a 40-byte header)
  } cases[] = {
      {"bmp_bf_xbgr32", {8, 8, 8, 0}, false},   {"bmp_bf_abgr32", {8, 8, 8, 8}, true},
      {"bmp_bf_rgba32", {8, 8, 8, 8}, true},    {"bmp_bf_bgrx32", {8, 8, 8, 0}, false},
      {"bmp_bf_4444", {4, 4, 4, 4}, true},      {"bmp_bf_1555", {5, 5, 5, 1}, true},
      {"bmp_bf_10_10_10_2", {10, 10, 10, 2}, true}, {"bmp_bf_332", {3, 3, 2, 0}, false},
      {"bmp_bf_alphafields", {8, 8, 8, 8}, true, false},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string file = Fixture(std::string(c.File) + ".bmp");
    const Bytes want = testutil::ReadFileBytes(Fixture(std::string(c.File) + ".rgba"));
    TIOParamsVals params;
    BmpRead r = ReadBmp(testutil::ReadFileBytes(file), params);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Mask != nullptr, c.Mask);
    const Rgba got = rastertest::FromBitmap(*r.Bitmap, r.Mask.get());
    ASSERT_EQ(got.Px.size(), want.size());
    EXPECT_TRUE(got.Px == want);
    // Asked to ignore alpha, which concerns only the fourth byte of plain 32-bit pixels: a mask
    // that the header declares still gives the same colours and alpha.
    ReadOptions o;
    o.IgnoreAlpha = true;
    BmpRead ignoring = ReadBmp(testutil::ReadFileBytes(file), params, o);
    ASSERT_EQ(ignoring.Mask != nullptr, c.Mask);
    EXPECT_TRUE(rastertest::FromBitmap(*ignoring.Bitmap, ignoring.Mask.get()).Px == want);
    if (!c.Magick) continue;
    const auto magick = testutil::RunCommand("convert " + testutil::ShellQuote(file) + " -depth 8 rgba:" +
                                             testutil::ShellQuote(dir.File("im.rgba")));
    ASSERT_EQ(magick.ExitCode, 0) << magick.Output;
    const Bytes im = testutil::ReadFileBytes(dir.File("im.rgba"));
    ASSERT_EQ(im.size(), want.size());
    for (size_t i = 0; i < im.size(); ++i) {
      const int bits = std::min(c.Widths[i % 4], 8);
      if (bits == 0) continue;
      if (bits == 8) {
        ASSERT_LE(std::abs(int(im[i]) - int(got.Px[i])), 1) << i;
      } else {
        ASSERT_EQ(im[i] >> (8 - bits), got.Px[i] >> (8 - bits)) << i;
      }
    }
  }
  // Alpha bytes that are 0 everywhere under an alpha mask: the image is opaque (no mask), its
  // colours are Pillow's.
  TIOParamsVals params;
  BmpRead r = ReadBmp(testutil::ReadFileBytes(Fixture("bmp_bf_alpha0.bmp")), params);
  ASSERT_FALSE(r.Aborted);
  EXPECT_FALSE(r.Mask);
  const auto pillow = rastertest::PillowDecode({Fixture("bmp_bf_alpha0.bmp")});
  ASSERT_EQ(pillow.size(), 1u);
  EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), pillow.begin()->second), 0);
}

// Run-length cases on a 4 x 3 8-bit bitmap (grey table, native indexes), rows top first.
TEST_F(BmpTest, RunLengthCases) {
  using Rows = std::vector<std::vector<int>>;
  struct Case {
    const char* Name;
    int Bits;
    Bytes Data;
    Rows Expected;
    bool Aborted;
  } cases[] = {
      {"runs and end of lines", 8, {4, 1, 0, 0, 2, 2, 1, 3, 0, 0, 4, 5, 0, 1}, {{5, 5, 5, 5}, {2, 2, 3, 0}, {1, 1, 1, 1}}, false},
      {"delta moves right and up", 8, {1, 9, 0, 2, 2, 1, 1, 8, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 8}, {9, 0, 0, 0}}, false},
      {"end of line on the last row", 8, {1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 4}, {{3, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}}, false},
      {"odd absolute run and its pad", 8, {0, 3, 7, 8, 9, 0, 1, 6, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {7, 8, 9, 6}}, false},
      {"no end marker", 8, {2, 4, 0, 0, 3, 5}, {{0, 0, 0, 0}, {5, 5, 5, 0}, {4, 4, 0, 0}}, false},
      {"runs past the right edge", 8, {6, 1, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6, 2, 7}, {{0, 0, 0, 0}, {1, 2, 3, 4}, {1, 1, 1, 1}}, false},
      {"absolute run cut by the end", 8, {0, 5, 1, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 0, 0}}, false},
      {"delta cut by the end", 8, {1, 1, 0, 2, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, false},
      {"delta past the last row", 8, {1, 1, 0, 2, 0, 9, 1, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, false},
      {"rle4 runs alternate nibbles", 4, {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 1}, {{0, 0, 0, 0}, {3, 4, 5, 0}, {1, 2, 1, 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    ReadOptions o;
    o.Native = true;
    BmpRead r = ReadBmp(MakeBmp(4, 3, c.Bits, c.Bits == 8 ? 1 : 2, GreyTable(c.Bits == 8 ? 256 : 16), c.Data), params, o);
    EXPECT_EQ(r.Aborted, c.Aborted);
    ASSERT_EQ(r.Bitmap->PixelFormat(), ie8p);
    EXPECT_EQ(Indexes(*r.Bitmap), c.Expected);
    // The colour path gives the table's colours of the same indexes.
    BmpRead rgb = ReadBmp(MakeBmp(4, 3, c.Bits, c.Bits == 8 ? 1 : 2, GreyTable(c.Bits == 8 ? 256 : 16), c.Data), params);
    ASSERT_EQ(rgb.Bitmap->PixelFormat(), ie24RGB);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(rgb.Bitmap->Pixels(x, y).g, c.Expected[size_t(y)][size_t(x)]);
  }
  // Neither a file size nor an image size: the data run to the end of the stream.
  {
    TIOParamsVals params;
    Bytes f = MakeBmp(4, 3, 8, 1, GreyTable(256), {2, 7, 0, 1});
    Put32(f, 2, 0);
    Put32(f, 34, 0);
    BmpRead r = ReadBmp(f, params);
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(r.Bitmap->Pixels(1, 2).r, 7);
  }
  // A file shorter than its header says: the run-length data end early; what they gave stays, and
  // only data without one instruction fail.
  TIOParamsVals params;
  Bytes f = MakeBmp(4, 3, 8, 1, GreyTable(256), {4, 1, 0, 0});
  Put32(f, 2, uint32_t(f.size() + 100));
  BmpRead cut = ReadBmp(f, params);
  EXPECT_FALSE(cut.Aborted);
  EXPECT_EQ(cut.Bitmap->Pixels(3, 2).r, 1);
  EXPECT_EQ(cut.Bitmap->Pixels(0, 1).r, 0);
  f.resize(f.size() - 3);
  EXPECT_TRUE(ReadBmp(f, params).Aborted);
}

TEST_F(BmpTest, ShortFilesKeepTheWholeRowsTheyHold) {
  Bytes px;
  for (int i = 0; i < 4 * 12; ++i) px.push_back(uint8_t(100 + i));
  const Bytes whole = MakeBmp(4, 4, 24, 0, {}, px);
  // An image filled before: none of its pixels may survive.
  BmpRead r;
  ASSERT_TRUE(r.Bitmap->Allocate(4, 4, ie24RGB));
  r.Bitmap->Fill(0xFFFFFF);
  TIOParamsVals params;
  ReadBmpInto(Bytes(whole.begin(), whole.end() - 20), params, r);
  EXPECT_FALSE(r.Aborted);
  // Stored rows 0 and 1 (the bottom two) are whole, row 2 only in part: the image is those two.
  ASSERT_EQ(r.Bitmap->Width(), 4);
  ASSERT_EQ(r.Bitmap->Height(), 2);
  EXPECT_EQ(params.Height, 4);
  for (int32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(r.Bitmap->Pixels(x, 1).b, 100 + 3 * x);
    EXPECT_EQ(r.Bitmap->Pixels(x, 0).b, 100 + 12 + 3 * x);
  }
  // Not one whole row: the read fails and leaves no image.
  BmpRead none;
  ReadBmpInto(Bytes(whole.begin(), whole.end() - 40), params, none);
  EXPECT_TRUE(none.Aborted);
  EXPECT_TRUE(none.Bitmap->IsEmpty());
}

// Small files declaring sizes their bytes cannot fill: refused, or read at the rows they hold,
// without memory for the declared size.
TEST_F(BmpTest, DeclaredSizesAreBoundedByTheBytes) {
  TIOParamsVals params;
  // 118 bytes: headers and a 16-colour table declaring 30000 x 30000 uncompressed 4-bit pixels.
  const Bytes tiny = MakeBmp(30000, 30000, 4, 0, GreyTable(16), {});
  ASSERT_EQ(tiny.size(), 118u);
  BmpRead r = ReadBmp(tiny, params);
  EXPECT_TRUE(r.Aborted);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
  EXPECT_EQ(params.Height, 30000);
  // A 128 x 128 24-bit bitmap whose height has bit 22 flipped (4194432 rows): its 128 rows.
  Bytes px(128 * 128 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  Bytes flipped = MakeBmp(128, 128, 24, 0, {}, px);
  flipped[22 + 2] ^= 0x40;
  r = ReadBmp(flipped, params);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(params.Height, 4194432);
  ASSERT_EQ(r.Bitmap->Height(), 128);
  ASSERT_EQ(r.Bitmap->Width(), 128);
  EXPECT_EQ(r.Bitmap->Pixels(0, 127).g, px[1]);
  EXPECT_EQ(r.Bitmap->Pixels(5, 0).b, px[127 * 384 + 15]);
  // Run-length data give at most 255 pixels per two bytes: 4 bytes cannot make 1000 x 1000.
  EXPECT_TRUE(ReadBmp(MakeBmp(1000, 1000, 8, 1, GreyTable(256), {255, 1, 0, 1}), params).Aborted);
  // ... but can make 510 pixels.
  EXPECT_FALSE(ReadBmp(MakeBmp(51, 10, 8, 1, GreyTable(256), {255, 1, 0, 1}), params).Aborted);
  EXPECT_TRUE(ReadBmp(MakeBmp(52, 10, 8, 1, GreyTable(256), {255, 1, 0, 1}), params).Aborted);
}

TEST_F(BmpTest, UndecodableOrEmptyBitmapsFailBeforeAllocating) {
  struct Case {
    const char* Name;
    Bytes File;
    bool PreviewAborts;
  } cases[] = {
      {"width 0", MakeBmp(0, 3, 24, 0, {}, Bytes(12)), false},
      {"height 0", MakeBmp(3, 0, 24, 0, {}, Bytes(12)), false},
      {"1 bit with compression", MakeBmp(8, 1, 1, 1, GreyTable(2), Bytes(4)), false},
      {"8 bits with rle4", MakeBmp(8, 1, 8, 2, GreyTable(2), Bytes(4)), false},
      {"2 bits", MakeBmp(8, 1, 2, 0, GreyTable(4), Bytes(4)), false},
      {"beyond the pixel limit", MakeBmp(1 << 20, 1 << 20, 24, 0, {}, Bytes(12)), false},
      {"height -2^31", MakeBmp(4, INT32_MIN, 24, 0, {}, Bytes(12)), false},
      {"not BM", Bytes(60, 'X'), true},
      {"cut inside the header", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    ReadOptions preview;
    preview.Preview = true;
    EXPECT_EQ(ReadBmp(c.File, params, preview).Aborted, c.PreviewAborts);
    BmpRead r = ReadBmp(c.File, params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap->IsEmpty());
  }
}

TEST_F(BmpTest, BareDibAndColourTableLimits) {
  // A resource bitmap: the info header first. Colours used above 256 count as 0; indexes past the
  // table are black.
  Bytes f = MakeBmp(4, 1, 8, 0, GreyTable(3), {0, 1, 2, 200});
  const Bytes dib(f.begin() + 14, f.end());
  TIOParamsVals params;
  params.IsResource = true;
  BmpRead r = ReadBmp(dib, params);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Pixels(2, 0).r, 2);
  EXPECT_EQ(r.Bitmap->Pixels(3, 0).r, 0);
  TIOParamsVals p2;
  ReadOptions o;
  o.Bare = true;
  Bytes g = dib;
  Put32(g, 32, 100000);  // colours used: ignored, so the full 256-entry table is expected
  const Bytes more(253 * 4, 9);
  g.insert(g.begin() + 40 + 12, more.begin(), more.end());
  r = ReadBmp(g, p2, o);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(p2.ColorMapCount(), 256);
  EXPECT_EQ(r.Bitmap->Pixels(1, 0).r, 1);
}

// The pixel offset of the file header: one that points back into the headers or the colour table
// (which cannot hold the pixels) means the pixels right after the table; one past the table is
// where they are. Each damaged copy must read as the sound file does.
TEST_F(BmpTest, PixelOffsetIntoTheHeadersOrTheTableTakesThePixelsAfterTheTable) {
  // Indexes unlike the table's own bytes (grey entries i, i, i, 0), and colours unlike the header's.
  const Bytes indexes = {200, 201, 202, 203, 210, 211, 212, 213, 220, 221, 222, 223};
  Bytes colours;
  for (int i = 0; i < 36; ++i) colours.push_back(uint8_t(100 + 3 * i));
  const Bytes indexed = MakeBmp(4, 3, 8, 0, GreyTable(252), indexes);  // pixels at 54 + 1008
  const Bytes colour = MakeBmp(4, 3, 24, 0, {}, colours);             // pixels at 54
  const struct {
    const char* Name;
    const Bytes& Sound;
    uint32_t Offset;
    size_t Gap;  // bytes of noise put before the pixels
  } cases[] = {
      {"offset 54 inside a 252-colour table", indexed, 54, 0},
      {"offset at the table's last entry", indexed, 54 + 251 * 4, 0},
      {"offset inside the info header", indexed, 30, 0},
      {"offset inside the file header", colour, 6, 0},
      {"offset 0", colour, 0, 0},
      {"offset beyond 2^31", colour, 0x80000036u, 0},
      {"offset past the table after a gap", indexed, 54 + 1008 + 8, 8},
      {"offset past the info header after a gap", colour, 54 + 5, 5},
  };
  // Every byte of the pixels of each row, rows top first.
  auto rowBytes = [](TIEBitmap& b) {
    Bytes out;
    for (int32_t y = 0; y < b.Height(); ++y) {
      const auto* p = static_cast<const uint8_t*>(b.ScanLine(y));
      out.insert(out.end(), p, p + int64_t(b.Width()) * IEBitsOf(b.PixelFormat()) / 8);
    }
    return out;
  };
  ReadOptions o;
  o.Native = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    BmpRead want = ReadBmp(c.Sound, params, o);
    ASSERT_FALSE(want.Aborted);
    Bytes damaged = c.Sound;
    const size_t pixels = rastertest::LE32At(damaged, 10);
    damaged.insert(damaged.begin() + long(pixels), c.Gap, 0xEE);
    Put32(damaged, 10, c.Offset);
    Put32(damaged, 2, uint32_t(damaged.size()));
    BmpRead got = ReadBmp(damaged, params, o);
    ASSERT_FALSE(got.Aborted);
    ASSERT_EQ(got.Bitmap->PixelFormat(), want.Bitmap->PixelFormat());
    ASSERT_EQ(got.Bitmap->Height(), 3);
    EXPECT_EQ(rowBytes(*got.Bitmap), rowBytes(*want.Bitmap));
  }
}

TEST_F(BmpTest, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"bmp_nb1.bmp", "bmp_nb4.bmp", "bmp_im3_rle8.bmp", "bmp_rle4.bmp", "bmp_im_565.bmp",
                        "bmp_im4_argb32.bmp", "bmp_os2_8.bmp", "bmp_topdown24.bmp", "bmp_bf_1555.bmp",
                        "bmp_1_colours.bmp", "bmp_565_table.bmp"})
    sources.push_back(testutil::ReadFileBytes(Fixture(f)));
  rastertest::DamagedCopies(sources, 600, 2026, [](const Bytes& d) {
    TIOParamsVals params;
    ReadOptions o;
    o.Native = d.size() % 2 == 0;
    BmpRead r = ReadBmp(d, params, o);
    if (r.Aborted && r.Bitmap->IsEmpty()) return;
    if (!r.Aborted) {
      EXPECT_FALSE(r.Bitmap->IsEmpty());
    }
  });
}

}  // namespace
