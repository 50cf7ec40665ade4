// A Targa, a layered document and a layer file converted end to end: the PDF passes qpdf, and its
// page image is the picture as Pillow decodes (or composes) the source.
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>

#include "engine/imagemanager.h"
#include "testutil.h"
#include "pdfjob.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// Converts Source alone into Dir/out.pdf with uncompressed pages, checks the PDF with qpdf and
// returns the path of its page image (extracted as PNG).
std::string ConvertedPage(const testutil::TempDir& Dir, const std::string& Source) {
  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // uncompressed pages: the pixels pass unchanged
  const TConvertInfo info = PdfJob(Dir.Path().string(), {QString::fromStdString(Source)}, pdf);
  TZarnImageManager manager;
  const TConvertReturnInfo r = manager.ConvertImages(info);
  EXPECT_EQ(r.Converted, 1);
  const std::string out = Dir.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  const auto extracted = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(Dir.File("page")));
  EXPECT_EQ(extracted.ExitCode, 0) << extracted.Output;
  return Dir.File("page-000.png");
}

}  // namespace

TEST(TgaPsdConversion, PageImageIsTheDecodedPicture) {
  for (const char* name : {"rgb24_rle_top.tga", "rgb8.psd", "cmap24.tga"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    const std::string source = testutil::DataFile(std::string("tgapsd/") + name);
    EXPECT_TRUE(testutil::PillowRgb(ConvertedPage(dir, source)) == testutil::PillowRgb(source));
  }
}

// A layer file's page is its layers as Pillow composes them (the library's blend and Pillow's
// round differently: up to 2 apart).
TEST(LyrConversion, PageImageIsTheFlattenedLayers) {
  testutil::TempDir dir;
  const auto page = testutil::PillowRgb(ConvertedPage(dir, testutil::DataFile("lyr/v6_stack.lyr")));
  const auto wanted = testutil::PillowRgb(testutil::DataFile("lyr/v6_stack.expected.png"));
  ASSERT_EQ(page.size(), wanted.size());
  int far = 0;
  for (size_t i = 0; i < page.size(); ++i) far += std::abs(int(page[i]) - int(wanted[i])) > 2;
  EXPECT_EQ(far, 0);
}
