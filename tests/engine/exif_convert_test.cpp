// A JPEG with an EXIF block (orientation, resolution, GPS, texts, thumbnail) converted end to end:
// the PDF passes qpdf and its page is the page of the same picture without the block, turned
// upright as the block's orientation says.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "orientation.h"
#include "testutil.h"
#include "pdfjob.h"

namespace {

struct TPage {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;
};

// The page image of a one-page PDF made from Source, as pdfimages extracts it.
TPage PageOf(const std::string& Source) {
  testutil::TempDir dir;
  std::filesystem::copy_file(Source, dir.File("a.jpg"));
  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // uncompressed page: the decoded pixels themselves
  const TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(dir.File("a.jpg"))}, pdf);
  TZarnImageManager manager;
  manager.ConvertImages(info);
  const std::string out = dir.File("out.pdf");
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  const auto r = testutil::RunCommand("pdfimages " + testutil::ShellQuote(out) + " " + testutil::ShellQuote(dir.File("img")));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  TPage page;
  const std::vector<uint8_t> ppm = testutil::ReadFileBytes(dir.File("img-000.ppm"));
  const std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 32));
  int maxval = 0, consumed = 0;
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &page.Width, &page.Height, &maxval, &consumed) == 3)
    page.Rgb.assign(ppm.begin() + consumed + 1, ppm.end());
  return page;
}

// The page as a picture stored with an EXIF orientation shows upright.
TPage Turned(const TPage& p, int Orientation) {
  TPage t = p;
  if (Orientation >= 5) std::swap(t.Width, t.Height);
  for (int32_t y = 0; y < t.Height; ++y)
    for (int32_t x = 0; x < t.Width; ++x) {
      const auto [sx, sy] = testutil::StoredPixelOf(Orientation, x, y, p.Width, p.Height);
      std::memcpy(&t.Rgb[(size_t(y) * t.Width + x) * 3], &p.Rgb[(size_t(sy) * p.Width + sx) * 3], 3);
    }
  return t;
}

}  // namespace

TEST(ExifConversion, PageIsThePictureUprightWithoutTheBlock) {
  const TPage plain = PageOf(testutil::DataFile("exif/base.jpg"));
  ASSERT_EQ(plain.Width, 64);
  ASSERT_EQ(plain.Rgb.size(), size_t(64 * 48 * 3));
  for (const auto& [f, orientation] : {std::pair{"mm.jpg", 6}, std::pair{"ii.jpg", 8}, std::pair{"nested.jpg", 1}}) {
    SCOPED_TRACE(f);
    const TPage page = PageOf(testutil::DataFile(std::string("exif/") + f));
    const TPage want = Turned(plain, orientation);
    EXPECT_EQ(page.Width, want.Width);
    EXPECT_EQ(page.Height, want.Height);
    EXPECT_TRUE(page.Rgb == want.Rgb);
    // A picture taken upright (orientation 6 or 8) is a portrait picture on its page.
    EXPECT_EQ(page.Width < page.Height, orientation != 1);
  }
}
