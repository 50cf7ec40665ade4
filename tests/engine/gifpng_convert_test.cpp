// PNG and GIF sources end to end: each converts into a PDF page with its transparency merged onto
// white, and the page renders exactly as the source composited onto white.
#include <gtest/gtest.h>

#include <QString>

#include "codecs/gifpng_fixtures.h"
#include "engine/imagemanager.h"
#include "imaging/ioparams.h"
#include "testutil.h"
#include "pdfjob.h"
#include "scripted_answers.h"

namespace {

using gifpngtest::Bytes;

// Red, green, blue, alpha composited onto white as the page step does: c := 255 + floor(a x (c - 255) / 256).
Bytes OnWhite(const Bytes& rgba) {
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const int a = rgba[i + 3], v = rgba[i + size_t(c)];
      const int d = a * (v - 255);
      out.push_back(uint8_t(255 + (d >= 0 ? d / 256 : -((-d + 255) / 256))));
    }
  return out;
}

// The page rendered by pdftoppm, one RGB pixel per image pixel. The renderer smooths images drawn
// at less than four times their size, so the page is drawn eight times larger and the centre of
// each 8 x 8 block taken.
Bytes RenderPage(const std::string& pdf, int w, int h, const testutil::TempDir& dir) {
  const std::string base = dir.File("render");
  const auto r = testutil::RunCommand("pdftoppm -r 576 -singlefile " + testutil::ShellQuote(pdf) + " " +
                                      testutil::ShellQuote(base));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  const Bytes ppm = testutil::ReadFileBytes(base + ".ppm");
  // Header "P6\nW H\n255\n".
  size_t pos = 0;
  for (int lines = 0; lines < 3 && pos < ppm.size(); ++pos)
    if (ppm[pos] == '\n') ++lines;
  Bytes out;
  const size_t stride = size_t(8 * w) * 3;
  if (ppm.size() < pos + stride * size_t(8 * h)) return out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = pos + size_t(8 * y + 4) * stride + size_t(8 * x + 4) * 3;
      out.insert(out.end(), ppm.begin() + long(at), ppm.begin() + long(at + 3));
    }
  return out;
}

}  // namespace

TEST(GifPngConversion, PngWithAlphaAndGifWithTransparencyBecomeExactPagesOnWhite) {
  struct Case {
    const char* source;
    const char* reference;
    int w, h;
  } cases[] = {{"big_rgba.png", "big_rgba.rgba", 100, 60}, {"transp.gif", "transp.f0.rgba", 12, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File(c.source), gifpngtest::Read(c.source));
    TZarnImageManager manager;
    TPdfFormatInfo pdf;
    pdf.Compression = ioPDF_LZW;  // lossless pages
    pdf.PageW = c.w;
    pdf.pageH = c.h;
    const TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(dir.File(c.source))}, pdf);
    const TConvertReturnInfo r = manager.ConvertImages(info);
    EXPECT_EQ(r.Converted, 1);
    const std::string out = dir.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    EXPECT_EQ(RenderPage(out, c.w, c.h, dir), OnWhite(gifpngtest::Read(c.reference)));
  }
}

// A frame that decodes nothing gives no page (never a black one): it is reported, and so are the
// frames composed after it; the frame before it is converted.
TEST(GifPngConversion, FrameThatDecodesNothingIsReportedNotWrittenBlack) {
  testutil::TempDir dir;
  const std::string src = dir.File("refused.gif");
  testutil::WriteFileBytes(src, gifpngtest::Read("refused.gif"));
  TZarnImageManager manager;
  TPdfFormatInfo pdf;
  pdf.Compression = ioPDF_LZW;
  pdf.PageW = 6;
  pdf.pageH = 4;
  ScriptedAnswers answers;
  answers.Expect(("Can not open file:" + src).c_str(), mrOk);
  answers.Expect(("Can not open file:" + src).c_str(), mrOk);
  const TConvertReturnInfo r = manager.ConvertImages(PdfJob(dir.Path().string(), {QString::fromStdString(src)}, pdf));
  EXPECT_EQ(r.Converted, 1);
  const std::string out = dir.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  const auto pages = testutil::RunCommand("qpdf --show-npages " + testutil::ShellQuote(out));
  EXPECT_EQ(pages.Output, "1\n");
  EXPECT_EQ(RenderPage(out, 6, 4, dir), OnWhite(gifpngtest::Read("refused.f0.rgba")));
}

// A GIF of one frame smaller than its screen (75 x 50, the 50 x 50 frame at x = 25) gives a page of
// the screen: white where the frame does not cover it, then the frame, with or without a
// transparent colour.
TEST(GifPngConversion, OneFrameSmallerThanItsScreenGivesAPageOfTheScreen) {
  for (const char* name : {"onescreen", "onescreen_t"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    const std::string src = dir.File(std::string(name) + ".gif");
    testutil::WriteFileBytes(src, gifpngtest::Read(std::string(name) + ".gif"));
    TZarnImageManager manager;
    TPdfFormatInfo pdf;
    pdf.Compression = ioPDF_LZW;  // lossless pages
    pdf.PageW = 75;
    pdf.pageH = 50;
    const TConvertReturnInfo r = manager.ConvertImages(PdfJob(dir.Path().string(), {QString::fromStdString(src)}, pdf));
    EXPECT_EQ(r.Converted, 1);
    const std::string out = dir.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    // Pillow's composition of the screen, with nothing where the frame is not.
    Bytes screen = gifpngtest::Read(std::string(name) + ".c0.rgba");
    ASSERT_EQ(screen.size(), size_t(75 * 50 * 4));
    for (size_t y = 0; y < 50; ++y)
      for (size_t x = 0; x < 25; ++x) screen[(y * 75 + x) * 4 + 3] = 0;
    EXPECT_EQ(RenderPage(out, 75, 50, dir), OnWhite(screen));
  }
}
