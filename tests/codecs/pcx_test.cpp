#include "codecs/pcx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "codecs/raster_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// PCX files made by ppmtopcx and ImageMagick, and a DCX made by ImageMagick, in
// tests/data/make_bmp_pcx_fixtures.py; compared with pcxtoppm. Run-length corner cases and page
// tables are laid out here.

namespace {

using rastertest::Bytes;
using rastertest::Fixture;
using rastertest::Rgba;

using Read = rastertest::ReadResult;

void ReadInto(const Bytes& Data, TIOParamsVals& Params, Read& r, bool Dcx = false, bool Preview = false) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  if (Dcx)
    ReadDCXStream(s, *r.Bitmap, Params, progress, Preview);
  else
    ReadPCXStream(s, *r.Bitmap, Params, int64_t(Data.size()), progress, Preview);
  r.Aborted = aborting;
}

Read ReadPcx(const Bytes& Data, TIOParamsVals& Params, bool Dcx = false) {
  Read r;
  ReadInto(Data, Params, r, Dcx);
  return r;
}

Rgba Pcxtoppm(const std::string& File) { return rastertest::NetpbmDecode("pcxtoppm " + testutil::ShellQuote(File) + " 2>/dev/null"); }

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A PCX header: width x height, planes x bits, bytes per line, run-length coding.
Bytes PcxHeader(int w, int h, int planes, int bits, int bpl) {
  Bytes b(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = 1;
  b[3] = uint8_t(bits);
  Put16(b, 8, uint32_t(w - 1));
  Put16(b, 10, uint32_t(h - 1));
  Put16(b, 12, 72);
  Put16(b, 14, 72);
  b[65] = uint8_t(planes);
  Put16(b, 66, uint32_t(bpl));
  for (int i = 0; i < 16; ++i) b[16 + 3 * i] = b[17 + 3 * i] = b[18 + 3 * i] = uint8_t(i * 17);
  return b;
}

TEST(PcxTest, FixturesMatchPcxtoppm) {
  struct Case {
    const char* File;
    int32_t Bits, Samples;
    TIEPixelFormat Format;
  } cases[] = {
      {"pcx_24.pcx", 8, 3, ie24RGB},   {"pcx_8.pcx", 8, 1, ie24RGB},     {"pcx_4planes.pcx", 4, 1, ie24RGB},
      {"pcx_4packed.pcx", 4, 1, ie24RGB}, {"pcx_1.pcx", 1, 1, ie1g},      {"pcx_im24.pcx", 8, 3, ie24RGB},
      {"pcx_im8.pcx", 8, 1, ie24RGB},  {"pcx_im1.pcx", 8, 3, ie24RGB},
      // One plane of 1 bit: a header palette of two colours is applied; white then black, or two
      // equal entries (no palette), stay bilevel.
      {"pcx_1_colours.pcx", 1, 1, ie24RGB}, {"pcx_1_wb.pcx", 1, 1, ie1g}, {"pcx_1_nopal.pcx", 1, 1, ie1g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TIOParamsVals params;
    Read r = ReadPcx(testutil::ReadFileBytes(Fixture(c.File)), params);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.BitsPerSample, c.Bits);
    EXPECT_EQ(params.SamplesPerPixel, c.Samples);
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.Format);
    EXPECT_EQ(params.Width, 13);
    EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), Pcxtoppm(Fixture(c.File))), 0);
  }
}

TEST(PcxTest, PaletteAndResolution) {
  // The 256 colours come from the last 768 bytes even without the marker byte before them.
  TIOParamsVals params;
  Read a = ReadPcx(testutil::ReadFileBytes(Fixture("pcx_8_nomarker.pcx")), params);
  ASSERT_FALSE(a.Aborted);
  EXPECT_EQ(params.ColorMapCount(), 256);
  EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*a.Bitmap), Pcxtoppm(Fixture("pcx_8.pcx"))), 0);
  ReadPcx(testutil::ReadFileBytes(Fixture("pcx_dpi150_0.pcx")), params);
  EXPECT_EQ(params.DpiX(), 300);
  EXPECT_EQ(params.DpiY(), 300);
  ReadPcx(testutil::ReadFileBytes(Fixture("pcx_dpi150_200.pcx")), params);
  EXPECT_EQ(params.DpiX(), 150);
  EXPECT_EQ(params.DpiY(), 200);
  EXPECT_EQ(params.PCX_Version, 5);
  // 16 colours in four planes: the header entries.
  ReadPcx(testutil::ReadFileBytes(Fixture("pcx_4planes.pcx")), params);
  EXPECT_EQ(params.ColorMapCount(), 16);
}

TEST(PcxTest, RunsCrossLineEnds) {
  // 3 x 2, 8 bits, 4 bytes a line: one run of 6 covers line 0 and the start of line 1.
  Bytes f = PcxHeader(3, 2, 1, 8, 4);
  const Bytes data = {0xC6, 5, 7, 8};
  f.insert(f.end(), data.begin(), data.end());
  Bytes pal(769, 0);
  pal[0] = 12;
  for (int i = 0; i < 256; ++i) pal[size_t(1 + 3 * i)] = pal[size_t(2 + 3 * i)] = pal[size_t(3 + 3 * i)] = uint8_t(i);
  f.insert(f.end(), pal.begin(), pal.end());
  TIOParamsVals params;
  Read r = ReadPcx(f, params);
  ASSERT_FALSE(r.Aborted);
  const int expected[2][3] = {{5, 5, 5}, {5, 5, 7}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(r.Bitmap->Pixels(x, y).g, expected[y][x]) << x << "," << y;
}

TEST(PcxTest, UndecodableHeadersAndShortData) {
  struct Case {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"two planes", PcxHeader(8, 2, 2, 1, 1)},
      {"two bits", PcxHeader(8, 2, 1, 2, 2)},
      {"three planes of one bit", PcxHeader(8, 2, 3, 1, 1)},
      {"lines too short", PcxHeader(9, 2, 1, 1, 1)},
      {"width 0", PcxHeader(0, 2, 1, 8, 2)},
      {"huge", PcxHeader(65535, 65535, 1, 8, 65535)},
      {"bits 9", PcxHeader(8, 2, 1, 9, 10)},
      {"manufacturer", Bytes(128, 0)},
      {"short header", Bytes(60, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes f = c.File;
    f.resize(f.size() + 2000, 0);
    TIOParamsVals params;
    Read r = ReadPcx(f, params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap->IsEmpty());
  }
  // Data that end early: the rows decoded stay, those not reached are zero (not the previous
  // image's), and the read does not fail.
  Bytes f = PcxHeader(4, 3, 3, 8, 4);
  const Bytes data = {0xCC, 200, 1, 2, 3};  // row 0 whole, row 1 cut in its red line
  f.insert(f.end(), data.begin(), data.end());
  Read r;
  ASSERT_TRUE(r.Bitmap->Allocate(4, 3, ie24RGB));
  r.Bitmap->Fill(0xFFFFFF);
  TIOParamsVals params;
  ReadInto(f, params, r);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Pixels(0, 0).r, 200);
  EXPECT_EQ(r.Bitmap->Pixels(0, 1).r, 1);
  EXPECT_EQ(r.Bitmap->Pixels(0, 1).g, 0);
  EXPECT_EQ(r.Bitmap->Pixels(3, 2).b, 0);
  // Data that end before the first row is whole: the read fails.
  f.resize(128 + 1);
  Read none;
  ReadInto(f, params, none);
  EXPECT_TRUE(none.Aborted);
}

// Data that cannot give the declared size even at the best compression (a two-byte run gives 63
// bytes) are refused before the image is allocated; uncompressed data give the rows they hold.
TEST(PcxTest, DeclaredSizesAreBoundedByTheBytes) {
  for (const bool encoded : {true, false}) {
    SCOPED_TRACE(encoded);
    Bytes f = PcxHeader(8000, 8000, 1, 8, 8000);
    f[2] = encoded ? 1 : 0;
    f.resize(f.size() + 16000 + 100, 0xC1);
    TIOParamsVals params;
    Read r = ReadPcx(f, params);
    EXPECT_EQ(r.Aborted, encoded);
    EXPECT_EQ(r.Bitmap->Height(), encoded ? 0 : 2);
  }
  // 126 bytes of runs of 63 give 63 x 63 bytes: exactly a line of 63 bytes in each of 63 rows.
  Bytes f = PcxHeader(63, 63, 1, 8, 63);
  for (int i = 0; i < 63; ++i) f.insert(f.end(), {0xFF, 7});
  TIOParamsVals params;
  EXPECT_FALSE(ReadPcx(f, params).Aborted);
  f = PcxHeader(63, 64, 1, 8, 63);
  for (int i = 0; i < 63; ++i) f.insert(f.end(), {0xFF, 7});
  EXPECT_TRUE(ReadPcx(f, params).Aborted);
}

TEST(DcxTest, PagesAndTables) {
  const Bytes dcx = testutil::ReadFileBytes(Fixture("dcx_3.dcx"));
  TIEMemStream s(dcx.data(), int64_t(dcx.size()));
  EXPECT_EQ(DCXPageCount(s), 3);
  EXPECT_EQ(s.Position(), 0);
  const char* pages[] = {"pcx_24.pcx", "pcx_8.pcx", "pcx_1.pcx"};
  for (int index : {0, 1, 2, 7, -1}) {
    SCOPED_TRACE(index);
    TIOParamsVals params;
    params.SetImageIndex(index);
    Read r = ReadPcx(dcx, params, true);
    ASSERT_FALSE(r.Aborted);
    const int page = index < 0 ? 0 : std::min(index, 2);
    EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), Pcxtoppm(Fixture(pages[page]))), 0);
  }
  // Pages stored out of order: each page's size runs to the nearest following page.
  const Bytes a = testutil::ReadFileBytes(Fixture("pcx_8.pcx")), b = testutil::ReadFileBytes(Fixture("pcx_4planes.pcx"));
  Bytes ooo(16, 0);
  Put32(ooo, 0, 987654321u);
  Put32(ooo, 4, uint32_t(16 + b.size()));  // page 0 (a) after page 1 (b)
  Put32(ooo, 8, 16);
  ooo.insert(ooo.end(), b.begin(), b.end());
  ooo.insert(ooo.end(), a.begin(), a.end());
  EXPECT_EQ(DCXPageSizes({uint32_t(16 + b.size()), 16}, int64_t(ooo.size())),
            (std::vector<int64_t>{int64_t(a.size()), int64_t(b.size())}));
  for (int index : {0, 1}) {
    TIOParamsVals params;
    params.SetImageIndex(index);
    Read r = ReadPcx(ooo, params, true);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap),
                                            Pcxtoppm(Fixture(index == 0 ? "pcx_8.pcx" : "pcx_4planes.pcx"))),
              0);
  }
  // A table of 1024 offsets without a terminating 0 is read whole.
  Bytes full(4 + 1024 * 4, 0);
  Put32(full, 0, 987654321u);
  for (int i = 0; i < 1024; ++i) Put32(full, size_t(4 + 4 * i), uint32_t(full.size()));
  Put32(full, 4 + 4 * 1023, uint32_t(full.size() + a.size()));
  full.insert(full.end(), a.begin(), a.end());
  full.insert(full.end(), b.begin(), b.end());
  TIEMemStream fs(full.data(), int64_t(full.size()));
  EXPECT_EQ(DCXPageCount(fs), 1024);
  TIOParamsVals params;
  params.SetImageIndex(5000);
  Read r = ReadPcx(full, params, true);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(params.Width, 13);
  EXPECT_EQ(r.Bitmap->PixelFormat(), ie24RGB);
  EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), Pcxtoppm(Fixture("pcx_4planes.pcx"))), 0);
  // No pages, a wrong magic, an offset beyond the stream: failures.
  for (const Bytes& bad : {Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}, Bytes(20, 1),
                           Bytes{0xB1, 0x68, 0xDE, 0x3A, 0xFF, 0, 0, 0, 0, 0, 0, 0}}) {
    TIOParamsVals p;
    EXPECT_TRUE(ReadPcx(bad, p, true).Aborted);
  }
}

TEST(PcxTest, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"pcx_24.pcx", "pcx_8.pcx", "pcx_4planes.pcx", "pcx_4packed.pcx", "pcx_1.pcx", "dcx_3.dcx"})
    sources.push_back(testutil::ReadFileBytes(Fixture(f)));
  rastertest::DamagedCopies(sources, 600, 11, [](const Bytes& d) {
    TIOParamsVals params;
    params.SetImageIndex(int32_t(d.size() % 4));
    const bool dcx = d.size() > 4 && d[0] == 0xB1;
    Read r = ReadPcx(d, params, dcx);
    if (!r.Aborted) {
      EXPECT_FALSE(r.Bitmap->IsEmpty());
    }
  });
}

}  // namespace
