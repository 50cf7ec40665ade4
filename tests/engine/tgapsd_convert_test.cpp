// A Targa and a layered document converted end to end: the PDF passes qpdf, and its page image is
// the picture as Pillow decodes the source.
#include <gtest/gtest.h>

#include <QString>

#include "engine/imagemanager.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

}  // namespace

TEST(TgaPsdConversion, PageImageIsTheDecodedPicture) {
  for (const char* name : {"rgb24_rle_top.tga", "rgb8.psd", "cmap24.tga"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    const std::string source = testutil::DataFile(std::string("tgapsd/") + name);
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
    const TConvertReturnInfo r = manager.ConvertImages(info);
    EXPECT_EQ(r.Converted, 1);
    const std::string out = dir.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto extracted = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(dir.File("page")));
    ASSERT_EQ(extracted.ExitCode, 0) << extracted.Output;
    EXPECT_TRUE(testutil::PillowRgb(dir.File("page-000.png")) == testutil::PillowRgb(source));
  }
}
