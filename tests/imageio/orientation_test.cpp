// Pictures stored with each EXIF/TIFF orientation load upright when orientation adjusting is on:
// JPEG by its EXIF block, TIFF by each page's own tag, in every pixel format the TIFF reader
// delivers, against Pillow's upright pictures (tests/data/make_orientation_fixtures.py).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/streams.h"
#include "testutil.h"

namespace {

struct TUpright {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Rgba;
};

class Orientation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fDir = new testutil::TempDir();
    const auto r = testutil::RunCommand(testutil::SystemPython() + " " +
                                        testutil::ShellQuote(testutil::DataFile("make_orientation_fixtures.py")) + " " +
                                        testutil::ShellQuote(fDir->Path().string()) + " 2>&1");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  static void TearDownTestSuite() {
    delete fDir;
    fDir = nullptr;
  }
  static std::string File(const std::string& Name) { return fDir->File(Name); }

  static TUpright Expected(const std::string& Name) {
    const std::vector<uint8_t> b = testutil::ReadFileBytes(File(Name + ".rgba"));
    TUpright u;
    if (b.size() < 8) return u;
    std::memcpy(&u.Width, b.data(), 4);
    std::memcpy(&u.Height, b.data() + 4, 4);
    u.Rgba.assign(b.begin() + 8, b.end());
    return u;
  }

  // The largest difference of a colour sample (and of the alpha when WithAlpha) between the image
  // and the upright picture; the sizes must agree first.
  static int Worst(TIEBitmap& b, const TUpright& e, bool WithAlpha) {
    EXPECT_EQ(b.Width(), e.Width);
    EXPECT_EQ(b.Height(), e.Height);
    if (b.Width() != e.Width || b.Height() != e.Height || e.Rgba.size() != size_t(e.Width) * e.Height * 4) return 256;
    int worst = 0;
    for (int32_t y = 0; y < e.Height; ++y)
      for (int32_t x = 0; x < e.Width; ++x) {
        const TRGB c = b.Pixels(x, y);
        const uint8_t* p = &e.Rgba[(size_t(y) * e.Width + x) * 4];
        worst = std::max({worst, std::abs(c.r - p[0]), std::abs(c.g - p[1]), std::abs(c.b - p[2])});
        if (WithAlpha) {
          const int a = b.HasAlphaChannel() ? static_cast<uint8_t*>(b.AlphaChannel()->ScanLine(y))[x] : 255;
          worst = std::max(worst, std::abs(a - p[3]));
        }
      }
    return worst;
  }

  static testutil::TempDir* fDir;
};

testutil::TempDir* Orientation::fDir = nullptr;

TEST_F(Orientation, JpegTurnsUprightByItsExifBlockForEachValue) {
  for (int32_t n = 1; n <= 8; ++n) {
    const std::string name = "o" + std::to_string(n) + ".jpg";
    SCOPED_TRACE(name);
    const TUpright e = Expected(name);
    TImageIO io;
    io.Params().SetEnableAdjustOrientation(true);
    io.LoadFromFile(File(name));
    ASSERT_FALSE(io.Aborting());
    EXPECT_LE(Worst(*io.IEBitmap(), e, false), 3);
    // The record describes the upright picture: nothing turns it again.
    EXPECT_EQ(io.Params().Width, e.Width);
    EXPECT_EQ(io.Params().Height, e.Height);
    EXPECT_EQ(io.Params().OriginalWidth, e.Width);
    EXPECT_EQ(io.Params().EXIF_Orientation(), 1);
    // A read of the parameters only reports the upright size too.
    TImageIO params;
    params.Params().SetEnableAdjustOrientation(true);
    TIEWideFileStream file(File(name), fmOpenRead);
    params.ParamsFromStreamFormat(file, ioJPEG);
    EXPECT_EQ(params.Params().Width, e.Width);
    EXPECT_EQ(params.Params().Height, e.Height);
    // Without adjusting, the picture stays as stored and the record says how.
    TImageIO stored;
    stored.LoadFromFile(File(name));
    EXPECT_EQ(stored.IEBitmap()->Width(), 13);
    EXPECT_EQ(stored.Params().EXIF_Orientation(), n);
  }
}

// The wanted size of a scaled decode is that of the upright picture: 24 x 32 of a picture stored
// 64 x 48 with orientation 6 is half the size, upright.
TEST_F(Orientation, ScaledJpegDecodeIsChosenAndReportedUpright) {
  TImageIO io;
  io.Params().SetEnableAdjustOrientation(true);
  io.Params().JPEG_Scale = ioJPEG_AUTOCALC;
  io.Params().Width = 24;
  io.Params().Height = 32;
  io.LoadFromFile(testutil::DataFile("exif/mm.jpg"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().JPEG_Scale_Used, 2);
  EXPECT_EQ(io.IEBitmap()->Width(), 24);
  EXPECT_EQ(io.IEBitmap()->Height(), 32);
  EXPECT_EQ(io.Params().Width, 24);
  EXPECT_EQ(io.Params().Height, 32);
  EXPECT_EQ(io.Params().OriginalWidth, 48);
  EXPECT_EQ(io.Params().OriginalHeight, 64);
}

TEST_F(Orientation, TiffTurnsUprightByItsTagInEveryPixelFormat) {
  for (const char* mode : {"1", "L", "RGB", "RGBA", "P"})
    for (bool native : {false, true})
      for (int32_t n = 1; n <= 8; ++n) {
        const std::string name = std::string(mode) + "-o" + std::to_string(n) + ".tif";
        SCOPED_TRACE(name + (native ? " native" : ""));
        const TUpright e = Expected(name);
        TImageIO io;
        io.Params().SetEnableAdjustOrientation(true);
        io.Params().IsNativePixelFormat = native;
        io.LoadFromFile(File(name));
        ASSERT_FALSE(io.Aborting());
        EXPECT_EQ(Worst(*io.IEBitmap(), e, std::string(mode) == "RGBA"), 0);
        EXPECT_EQ(io.Params().Width, e.Width);
        EXPECT_EQ(io.Params().Height, e.Height);
        EXPECT_EQ(io.Params().TIFF_Orientation(), 1);
        // 200 dots per inch across and 100 down as stored: exchanged when the sides are.
        EXPECT_EQ(io.Params().DpiX(), n >= 5 ? 100 : 200);
        EXPECT_EQ(io.Params().DpiY(), n >= 5 ? 200 : 100);
      }
}

TEST_F(Orientation, MultipageTiffTurnsEachPageByItsOwnTag) {
  for (int32_t page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    const TUpright e = Expected("pages.tif." + std::to_string(page));
    TImageIO io;
    io.Params().SetEnableAdjustOrientation(true);
    io.Params().SetImageIndex(page);
    io.LoadFromFileTIFF(File("pages.tif"));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Worst(*io.IEBitmap(), e, false), 0);
  }
}

}  // namespace
