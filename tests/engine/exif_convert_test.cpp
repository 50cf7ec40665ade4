// A JPEG with an EXIF block (orientation, resolution, GPS, texts, thumbnail) converted end to end:
// the PDF passes qpdf and its page is the page of the same picture without the block.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "testutil.h"
#include "pdfjob.h"

namespace {

// The page image of a one-page PDF made from Source, as pdfimages extracts it.
std::vector<uint8_t> PageOf(const std::string& Source) {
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
  return testutil::ReadFileBytes(dir.File("img-000.ppm"));
}

}  // namespace

TEST(ExifConversion, PageIsThePictureWithoutTheBlock) {
  const std::vector<uint8_t> plain = PageOf(testutil::DataFile("exif/base.jpg"));
  ASSERT_FALSE(plain.empty());
  for (const char* f : {"mm.jpg", "ii.jpg", "nested.jpg"}) EXPECT_EQ(PageOf(testutil::DataFile(std::string("exif/") + f)), plain) << f;
}
