// A layer file converted end to end: the PDF passes qpdf, and its page image is the flattened
// layers as Pillow composes them.
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>

#include "engine/imagemanager.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

std::vector<uint8_t> PillowRgb(const testutil::TempDir& Dir, const std::string& Path) {
  const std::string out = Dir.File("rgb.bin");
  const auto r = RunCommand(testutil::SystemPython() + " -c " +
                            ShellQuote("import sys; from PIL import Image; open(sys.argv[2], 'wb').write("
                                       "Image.open(sys.argv[1]).convert('RGB').tobytes())") +
                            " " + ShellQuote(Path) + " " + ShellQuote(out));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return testutil::ReadFileBytes(out);
}

}  // namespace

TEST(LyrConversion, PageImageIsTheFlattenedLayers) {
  testutil::TempDir dir;
  const std::string source = testutil::DataFile("lyr/v6_stack.lyr");
  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // uncompressed pages: the pixels pass unchanged
  TConvertInfo info;
  info.DesFolder = QString::fromStdString(dir.Path().string());
  info.EdtName = "out";
  info.ImageCount = 1;
  info.Format = ifPdf;
  info.SrcFiles << QString::fromStdString(source);
  info.PFormatInfo = &pdf;
  info.InOneDoc = true;
  TZarnImageManager manager;
  EXPECT_EQ(manager.ConvertImages(info).Converted, 1);
  const std::string out = dir.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  const auto extracted = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(dir.File("page")));
  ASSERT_EQ(extracted.ExitCode, 0) << extracted.Output;
  const auto page = PillowRgb(dir, dir.File("page-000.png"));
  const auto wanted = PillowRgb(dir, testutil::DataFile("lyr/v6_stack.expected.png"));
  ASSERT_EQ(page.size(), wanted.size());
  int far = 0;  // blend rounding of the library and of Pillow differ by up to 2
  for (size_t i = 0; i < page.size(); ++i) far += std::abs(int(page[i]) - int(wanted[i])) > 2;
  EXPECT_EQ(far, 0);
}
