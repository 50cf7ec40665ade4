#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bmp.h"
#include "codecs/detect.h"
#include "codecs/raster_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// Portable anymaps made by netpbm (pamdepth, pnmtoplainpnm) and WBMP files made by pbmtowbmp in
// tests/data/make_bmp_pcx_fixtures.py, compared with netpbm's own decoding (pamtopnm, wbmptopbm);
// headers with odd layouts are written here.

namespace {

using rastertest::Bytes;
using rastertest::Fixture;
using rastertest::Rgba;

using Read = rastertest::ReadResult;

void ReadInto(const Bytes& Data, TIOParamsVals& Params, Read& r, bool Wbmp = false, bool Preview = false) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  if (Wbmp)
    ReadWBMPStream(s, *r.Bitmap, Params, progress, Preview);
  else
    ReadPXMStream(s, *r.Bitmap, Params, progress, Preview);
  r.Aborted = aborting;
}

Read ReadPxm(const Bytes& Data, TIOParamsVals& Params, bool Preview = false) {
  Read r;
  ReadInto(Data, Params, r, false, Preview);
  return r;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(PnmTest, EveryMagicMaxvalAndWidthMatchesNetpbm) {
  for (int width : {1, 8, 9})
    for (int magic = 1; magic <= 6; ++magic)
      for (int maxval : {1, 15, 100, 255, 1023, 65535}) {
        if ((magic == 1 || magic == 4) && maxval != 1) continue;
        const std::string name = "pnm_" + std::to_string(width) + "_P" + std::to_string(magic) + "_" +
                                 std::to_string(maxval) + (magic % 3 == 1 ? ".pbm" : magic % 3 == 2 ? ".pgm" : ".ppm");
        SCOPED_TRACE(name);
        const Rgba want = rastertest::NetpbmDecode("pamtopnm " + testutil::ShellQuote(Fixture(name)));
        ASSERT_EQ(want.W, width);
        for (bool native : {false, true}) {
          TIOParamsVals params;
          params.IsNativePixelFormat = native;
          Read r = ReadPxm(testutil::ReadFileBytes(Fixture(name)), params);
          ASSERT_FALSE(r.Aborted);
          const bool wide = maxval > 255 && (magic == 5 || magic == 6);
          EXPECT_EQ(params.BitsPerSample, magic == 1 || magic == 4 ? 1 : wide ? 16 : 8);
          EXPECT_EQ(params.SamplesPerPixel, magic == 3 || magic == 6 ? 3 : 1);
          EXPECT_EQ(params.DpiX(), DefaultDpiX);
          const TIEPixelFormat pf = r.Bitmap->PixelFormat();
          EXPECT_EQ(pf, magic == 1 || magic == 4 ? ie1g : !(wide && native) ? ie24RGB : magic == 5 ? ie16g : ie48RGB);
          if (pf == ie16g || pf == ie48RGB) {
            // Native 16 bits: samples scaled to 65535 by the maxval; their top byte is the 8-bit value
            // within one step.
            for (int32_t y = 0; y < want.H; ++y)
              for (int32_t x = 0; x < want.W; ++x) {
                const int v = pf == ie16g ? r.Bitmap->Pixels_ie16g(x, y) : r.Bitmap->Pixels_ie48RGB(x, y).r;
                EXPECT_NEAR(v * 255 / 65535, want.At(x, y)[0], 1);
              }
            continue;
          }
          EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), want), 0);
        }
      }
}

TEST(PnmTest, HeaderLayoutsAndScaling) {
  // Comments anywhere, tabs and CR; maxval 15 samples 0, 7, 15 give 0, 119, 255.
  TIOParamsVals params;
  Read r = ReadPxm(testutil::ReadFileBytes(Fixture("pnm_comments.pgm")), params);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(params.PXM_Comments, (std::vector<std::string>{"a", "first", "second comment", "third"}));
  EXPECT_EQ(r.Bitmap->Pixels(0, 0).g, 0);
  EXPECT_EQ(r.Bitmap->Pixels(1, 0).g, 119);
  EXPECT_EQ(r.Bitmap->Pixels(2, 0).g, 255);
  // Plain bits with and without whitespace give the same image.
  Read a = ReadPxm(testutil::ReadFileBytes(Fixture("pnm_plainbits.pbm")), params);
  Read b = ReadPxm(Text("P1\n9 2\n1 0 1 0 1 0 1 0 1\n0 0 0 0\n0 0 0 0 1\n"), params);
  ASSERT_FALSE(a.Aborted);
  EXPECT_EQ(rastertest::FromBitmap(*a.Bitmap).Px, rastertest::FromBitmap(*b.Bitmap).Px);
  EXPECT_EQ(a.Bitmap->Pixels(0, 0).r, 0);    // "1" is black
  EXPECT_EQ(a.Bitmap->Pixels(1, 0).r, 255);  // "0" is white
  // Raw samples: maxval 255 kept, maxval 100 scaled in P5 and in P6, above maxval clamped.
  struct Case {
    std::string Header;
    Bytes Samples;
    std::vector<int> Expected;  // red of each pixel
  } cases[] = {
      {"P5 3 1 255\n", {0, 100, 255}, {0, 100, 255}},
      {"P5 3 1 100\n", {0, 50, 100}, {0, 127, 255}},
      {"P6 1 1 100\n", {100, 50, 0}, {255}},
      {"P5 2 1 100\n", {101, 250}, {255, 255}},
      {"P5 2 1 1000\n", {0x03, 0xE8, 0x01, 0xF4}, {255, 127}},
      {"P2 2 1 10\n", Text("10 99"), {255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Header);
    Bytes f = Text(c.Header);
    f.insert(f.end(), c.Samples.begin(), c.Samples.end());
    Read s = ReadPxm(f, params);
    ASSERT_FALSE(s.Aborted);
    for (size_t x = 0; x < c.Expected.size(); ++x) EXPECT_EQ(s.Bitmap->Pixels(int32_t(x), 0).r, c.Expected[x]) << x;
  }
}

TEST(PnmTest, ManyCommentsBeforeTheHeightDefeatTheContentTestNotTheReader) {
  std::string s = "P2\n3\n";
  for (int i = 0; i < 499; ++i) s += "# c\n";
  s += "1\n255\n1 2 3\n";
  TIEMemStream m(s.data(), int64_t(s.size()));
  EXPECT_FALSE(IsPXMStream(m));
  TIOParamsVals params;
  Read r = ReadPxm(Text(s), params);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(params.PXM_Comments.size(), 499u);
  EXPECT_EQ(r.Bitmap->Pixels(2, 0).r, 3);
}

TEST(PnmTest, BadHeadersAndShortRasters) {
  struct Case {
    const char* Name;
    std::string File;
    bool PreviewAborts;
  } cases[] = {
      {"maxval 0", "P5 2 2 0\n\1\1\1\1", true},
      {"maxval no number", "P2 2 1 x 1 1", true},
      {"raw maxval above 65535", "P6 1 1 65536\n123456", true},
      {"width 0", "P5 0 2 255\n", true},
      {"no magic", "Q5 2 2 255\n\1\1\1\1", true},
      {"huge", "P5 2000000000 2000000000 255\n\1", false},
      {"empty", "", true},
      {"height only digits to the end", "P5 3 " + std::string(200000, '7'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    EXPECT_EQ(ReadPxm(Text(c.File), params, true).Aborted, c.PreviewAborts);
    Read r = ReadPxm(Text(c.File), params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap->IsEmpty());
  }
  // Ending inside the raster: the whole rows read are kept and nothing of the previous image. The
  // image holds the rows the bytes can: whole binary rows; for plain files a digit and a separator
  // a sample, a character a bitmap pixel (rows beyond those read stay zero). Not one whole row fails.
  const struct {
    const char* File;
    int32_t Height;  // 0: the read fails
  } shorts[] = {
      {"P5 2 3 255\n\x09\x09\x09", 1}, {"P2 2 3 255\n9 9 9 ", 1}, {"P1 2 3\n0 0 0 ", 3},
      {"P4 2 3\n\x09\x09", 2},          {"P5 2 3 255\n\x09", 0},   {"P1 2 3\n0", 0},
      {"P3 1 2 255\n9 9 9 9", 1},
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.File);
    const char kind = c.File[1];
    Read r;
    const TIEPixelFormat pf = kind == '1' || kind == '4' ? ie1g : ie24RGB;
    ASSERT_TRUE(r.Bitmap->Allocate(2, 3, pf));
    r.Bitmap->Fill(pf == ie1g ? 1 : 0xFFFFFF);
    TIOParamsVals params;
    ReadInto(Text(c.File), params, r);
    EXPECT_EQ(r.Aborted, c.Height == 0);
    if (c.Height == 0) continue;
    ASSERT_EQ(r.Bitmap->Height(), c.Height);
    EXPECT_EQ(params.Height, kind == '3' ? 2 : 3);
    EXPECT_EQ(r.Bitmap->Pixels(0, 0).r, pf == ie1g ? 255 : 9);
    if (kind == '1') {
      EXPECT_EQ(r.Bitmap->Pixels(0, 1).r, 255);
      EXPECT_EQ(r.Bitmap->Pixels(1, 1).r, 0);
      EXPECT_EQ(r.Bitmap->Pixels(0, 2).r, 0);
    }
  }
}

TEST(PnmTest, LongCommentHeadersAreReadOnce) {
  // Millions of comment lines and a token of digits running to the end of the file: one pass (a
  // reader that went over them again and again would not end within the test's time-out).
  std::string s = "P5\n";
  for (int i = 0; i < 1000000; ++i) s += "#\n";
  s += "2 2 255\n1234";
  TIOParamsVals params;
  Read r = ReadPxm(Text(s), params);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(params.PXM_Comments.size(), 1024u);  // the rest are read but not kept
  EXPECT_EQ(r.Bitmap->Pixels(1, 1).r, '4');
}

TEST(PnmTest, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"pnm_9_P1_1.pbm", "pnm_9_P2_100.pgm", "pnm_9_P3_1023.ppm", "pnm_9_P4_1.pbm",
                        "pnm_9_P5_65535.pgm", "pnm_9_P6_15.ppm", "pnm_comments.pgm"})
    sources.push_back(testutil::ReadFileBytes(Fixture(f)));
  rastertest::DamagedCopies(sources, 600, 7, [](const Bytes& d) {
    TIOParamsVals params;
    params.IsNativePixelFormat = d.size() % 2 == 0;
    Read r = ReadPxm(d, params);
    if (!r.Aborted) {
      EXPECT_FALSE(r.Bitmap->IsEmpty());
    }
  });
}

TEST(WbmpTest, WidthsMatchWbmptopbm) {
  for (int w : {1, 8, 9, 300}) {
    const std::string name = "wbmp_" + std::to_string(w) + ".wbmp";
    SCOPED_TRACE(name);
    const Rgba want = rastertest::NetpbmDecode("wbmptopbm " + testutil::ShellQuote(Fixture(name)));
    TIOParamsVals params;
    Read r;
    ReadInto(testutil::ReadFileBytes(Fixture(name)), params, r, true);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.Width, w);
    EXPECT_EQ(r.Bitmap->PixelFormat(), ie1g);
    EXPECT_EQ(rastertest::ColourDifferences(rastertest::FromBitmap(*r.Bitmap), want), 0);
  }
}

TEST(WbmpTest, BadHeadersAndShortRasters) {
  struct Case {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"type 1", {1, 0, 8, 1, 0xFF}},
      {"extension header", {0, 0x80, 8, 1, 0xFF}},
      {"width 0", {0, 0, 0, 1, 0xFF}},
      {"width of five bytes", {0, 0, 0x81, 0x80, 0x80, 0x80, 0x00, 1, 0xFF}},
      {"huge", {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0}},
      {"raster without a whole row", {0, 0, 9, 3, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    Read r;
    ASSERT_TRUE(r.Bitmap->Allocate(9, 3, ie1g));
    r.Bitmap->Fill(1);
    ReadInto(c.File, params, r, true);
    EXPECT_TRUE(r.Aborted);
  }
  // A short raster: the image holds its whole rows.
  {
    TIOParamsVals params;
    Read r;
    ASSERT_TRUE(r.Bitmap->Allocate(9, 3, ie1g));
    r.Bitmap->Fill(1);
    ReadInto({0, 0, 9, 3, 0xFF, 0x80, 0xFF}, params, r, true);
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(params.Height, 3);
    ASSERT_EQ(r.Bitmap->Height(), 1);
    EXPECT_EQ(r.Bitmap->Pixels(0, 0).r, 255);
    EXPECT_EQ(r.Bitmap->Pixels(8, 0).r, 255);
  }
  // A width of two bytes: 300.
  TIOParamsVals params;
  Read r;
  Bytes f = {0, 0, 0x82, 0x2C, 1};
  f.resize(f.size() + 38, 0);
  ReadInto(f, params, r, true);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(params.Width, 300);
}

}  // namespace
