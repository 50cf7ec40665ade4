// Loads of BMP, icon, cursor, PNM, WBMP, PCX and DCX files through the load/save component: the
// transparency handed back becomes the alpha channel, failures leave no image, and parameters-only
// reads fill the record.
#include <gtest/gtest.h>

#include <string>

#include "codecs/bmp.h"
#include "codecs/pcx.h"
#include "codecs/raster_fixtures.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

using rastertest::Fixture;

// An alpha mask that the header declares is transparency whatever BMP_HandleTransparency says; the
// fourth byte of plain 32-bit pixels is alpha only with it; alpha 0 everywhere is opaque.
TEST(RasterFormatsLoad, BmpAlphaFromDeclaredMasksAndFromPlainPixelsOnlyWithHandleTransparency) {
  // The files made from one RGBA picture carry its alpha; the four masks after a 40-byte header
  // (compression 6) carry that of their own picture.
  const auto pillow = rastertest::PillowDecode({Fixture("bmp_im4_argb32.bmp")}).begin()->second;
  const rastertest::Bytes fields = testutil::ReadFileBytes(Fixture("bmp_bf_alphafields.rgba"));
  const struct {
    const char* File;
    const rastertest::Bytes* Alpha;  // RGBA bytes whose fourth ones are the alpha; none: opaque
    bool OnlyWithHandle;
  } cases[] = {
      {"bmp_im4_argb32.bmp", &pillow.Px, false},   // 108-byte header with an alpha mask
      {"bmp_im5_argb32.bmp", &pillow.Px, false},   // 124-byte header with an alpha mask
      {"bmp_bf_alphafields.bmp", &fields, false},  // compression 6
      {"bmp_im3_argb32.bmp", &pillow.Px, true},    // plain 32-bit pixels
      {"bmp_bf_alpha0.bmp", nullptr, false},       // an alpha mask, every alpha 0
  };
  for (const auto& c : cases)
    for (bool handle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.File << (handle ? ", handled" : ", not handled"));
      TImageIO io;
      io.Params().BMP_HandleTransparency = handle;
      io.LoadFromFile(Fixture(c.File));
      ASSERT_FALSE(io.Aborting());
      TIEBitmap& b = *io.IEBitmap();
      EXPECT_EQ(b.Width(), 13);
      const bool alpha = c.Alpha && (handle || !c.OnlyWithHandle);
      ASSERT_EQ(b.HasAlphaChannel(), alpha);
      if (!alpha) continue;
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 13; ++x) ASSERT_EQ(b.Alpha(x, y), (*c.Alpha)[size_t(y * 13 + x) * 4 + 3]);
    }
}

TEST(RasterFormatsLoad, IconTransparencyBecomesTheAlphaChannel) {
  TImageIO io;
  io.LoadFromFile(Fixture("ico_24.ico"));
  ASSERT_FALSE(io.Aborting());
  const rastertest::Rgba ref = rastertest::PamDecode("winicontopam " + testutil::ShellQuote(Fixture("ico_24.ico")));
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_TRUE(b.HasAlphaChannel());
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(b.Alpha(x, y), ref.At(x, y)[3]);
  io.LoadFromFile(Fixture("cur_1.cur"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().CUR_XHotSpot, 3);
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
}

// The PNG reader is not part of the library yet: an icon whose chosen entry is a PNG stream fails
// cleanly through the dispatch. Once the PNG reader is built this load succeeds with a 16 x 16
// image whose own alpha channel holds the transparency.
TEST(RasterFormatsLoad, PngIconEntryGoesThroughThePngReader) {
  TImageIO io;
  io.Params().SetICO_ImageIndex(0);
  io.LoadFromFile(Fixture("ico_multi.ico"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 16);
  EXPECT_EQ(io.IEBitmap()->Height(), 16);
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
  // The bitmap entries of the same file load.
  io.Params().SetICO_ImageIndex(2);
  io.LoadFromFile(Fixture("ico_multi.ico"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 16);
}

TEST(RasterFormatsLoad, EveryFormatLoadsAndFailuresLeaveNoImage) {
  struct Case {
    const char* File;
    int32_t Width;
    bool RowInCut = false;  // the first bytes hold a whole row, which the load keeps
  } cases[] = {{"bmp_rle4.bmp", 13}, {"ico_4_odd.ico", 9},     {"cur_8.cur", 16},   {"pnm_9_P6_1023.ppm", 9},
               {"pnm_8_P1_1.pbm", 8, true}, {"wbmp_300.wbmp", 300}, {"pcx_4planes.pcx", 13}, {"dcx_3.dcx", 13}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TImageIO io;
    io.LoadFromFile(Fixture(c.File));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), c.Width);
    EXPECT_EQ(io.Params().Width, c.Width);
    // A parameters-only read of the same stream.
    TImageIO p;
    const auto bytes = testutil::ReadFileBytes(Fixture(c.File));
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    p.ParamsFromStreamFormat(s, io.Params().FileType);
    EXPECT_EQ(p.Params().Width, c.Width);
    EXPECT_TRUE(p.IEBitmap()->IsEmpty());
    // The first bytes only: the load fails, unless they hold a whole row.
    const std::string cut = dir.File(std::string("cut_") + c.File);
    testutil::WriteFileBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(std::min<size_t>(40, bytes.size() / 2))));
    TImageIO bad;
    bad.LoadFromFile(cut);
    EXPECT_EQ(bad.Aborting(), !c.RowInCut);
    EXPECT_EQ(bad.IEBitmap()->IsEmpty(), !c.RowInCut);
  }
}

TEST(RasterFormatsLoad, PageAndImageCounts) {
  const auto dcx = testutil::ReadFileBytes(Fixture("dcx_3.dcx"));
  TIEMemStream d(dcx.data(), int64_t(dcx.size()));
  EXPECT_EQ(DCXPageCount(d), 3);
  const auto ico = testutil::ReadFileBytes(Fixture("ico_multi.ico"));
  TIEMemStream i(ico.data(), int64_t(ico.size()));
  EXPECT_EQ(ICOImageCount(i), 3);
  EXPECT_EQ(i.Position(), 0);
  EXPECT_EQ(ICOImageCount(d), 0);
  // The DCX page chosen through the image index.
  TImageIO io;
  io.Params().SetDCX_ImageIndex(2);
  io.LoadFromFile(Fixture("dcx_3.dcx"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie1g);
}

}  // namespace
