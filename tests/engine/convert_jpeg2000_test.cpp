// A JPEG 2000 source converted end to end: the PDF passes qpdf and its page image holds the
// decoded pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "testutil.h"
#include "pdfjob.h"

TEST(Jpeg2000Conversion, Jp2SourceBecomesALosslessPage) {
  testutil::TempDir dir;
  std::filesystem::copy_file(testutil::DataFile("jpeg2000/rgb-tiles.jp2"), dir.File("a.jp2"));
  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // uncompressed page: the pixels stay exact
  const TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(dir.File("a.jp2"))}, pdf);
  TZarnImageManager manager;
  manager.ConvertImages(info);
  const std::string out = dir.File("out.pdf");
  ASSERT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(testutil::QpdfCheck(out), "");

  // The page image as pdfimages extracts it (a PPM for an uncompressed RGB image).
  const auto r = testutil::RunCommand("pdfimages " + testutil::ShellQuote(out) + " " +
                                      testutil::ShellQuote(dir.File("img")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::vector<uint8_t> ppm = testutil::ReadFileBytes(dir.File("img-000.ppm"));
  int w = 0, h = 0, maxval = 0, used = 0;
  ASSERT_EQ(sscanf(reinterpret_cast<const char*>(ppm.data()), "P6 %d %d %d%n", &w, &h, &maxval, &used), 3);
  const size_t start = size_t(used) + 1;
  TImageIO source;
  source.LoadFromFile(dir.File("a.jp2"));
  ASSERT_FALSE(source.Aborting());
  TIEBitmap& b = *source.IEBitmap();
  ASSERT_EQ(w, b.Width());
  ASSERT_EQ(h, b.Height());
  ASSERT_EQ(maxval, 255);
  ASSERT_EQ(ppm.size(), start + size_t(3 * w * h));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &ppm[start + 3 * (size_t(y) * w + x)];
      ASSERT_EQ(b.Pixels(x, y), CreateRGB(p[0], p[1], p[2])) << x << "," << y;
    }
}
