// BMP, icon, PNM, PCX and DCX sources converted to PDF end to end: each page image, extracted from
// the PDF without loss, is the source as an independent decoder reads it, merged onto white.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/raster_fixtures.h"
#include "engine/imagemanager.h"
#include "testutil.h"

namespace {

using rastertest::Bytes;
using rastertest::Fixture;
using rastertest::Rgba;

// The colours of an image with alpha merged onto white: c = 255 + floor(a x (c - 255) / 256).
Rgba OnWhite(Rgba im) {
  for (size_t i = 0; i < im.Px.size(); i += 4) {
    const int a = im.Px[i + 3];
    for (int k = 0; k < 3; ++k) {
      const int c = im.Px[i + size_t(k)];
      im.Px[i + size_t(k)] = uint8_t(255 + int(std::floor(a * (c - 255) / 256.0)));
    }
    im.Px[i + 3] = 255;
  }
  im.HasAlpha = false;
  return im;
}

Rgba Opaque(Rgba im) {
  for (size_t i = 3; i < im.Px.size(); i += 4) im.Px[i] = 255;
  return im;
}

// Converts Files into one document of lossless pages, out.pdf in Dir, checks it and extracts its
// page images as page-000.png and on.
void ConvertToPages(const testutil::TempDir& Dir, const QStringList& Files) {
  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // lossless pages
  TConvertInfo info;
  info.DesFolder = QString::fromStdString(Dir.Path().string());
  info.EdtName = "out";
  info.Format = ifPdf;
  info.PFormatInfo = &pdf;
  info.InOneDoc = true;
  info.SrcFiles = Files;
  info.ImageCount = int32_t(Files.size());
  TZarnImageManager manager;
  manager.ConvertImages(info);
  const std::string out = Dir.File("out.pdf");
  ASSERT_EQ(testutil::QpdfCheck(out), "");
  const auto x = testutil::RunCommand("pdfimages -png " + testutil::ShellQuote(out) + " " +
                                      testutil::ShellQuote(Dir.File("page")));
  ASSERT_EQ(x.ExitCode, 0) << x.Output;
}

TEST(RasterFormatsConversion, PagesAreTheSourcesOnWhite) {
  testutil::TempDir dir;
  // A BMP whose header declares an alpha mask is transparent, merged onto white like the icon's
  // transparency. The fourth byte of plain 32-bit pixels is transparency only with
  // BMP_HandleTransparency, which conversions leave off: that page shows the bitmap's colours.
  struct Source {
    const char* File;
    Rgba Expected;
  } sources[] = {
      {"bmp_im4_argb32.bmp", rastertest::PillowDecode({Fixture("bmp_im4_argb32.bmp")}).begin()->second},
      {"bmp_im3_argb32.bmp", Opaque(rastertest::PillowDecode({Fixture("bmp_im3_argb32.bmp")}).begin()->second)},
      {"ico_8.ico", rastertest::PamDecode("winicontopam " + testutil::ShellQuote(Fixture("ico_8.ico")))},
      {"ico_32.ico", rastertest::PamDecode("winicontopam " + testutil::ShellQuote(Fixture("ico_32.ico")))},
      {"pnm_9_P5_100.pgm", rastertest::NetpbmDecode("pamtopnm " + testutil::ShellQuote(Fixture("pnm_9_P5_100.pgm")))},
      {"pnm_9_P4_1.pbm", rastertest::NetpbmDecode("pamtopnm " + testutil::ShellQuote(Fixture("pnm_9_P4_1.pbm")))},
      {"pcx_8.pcx", rastertest::NetpbmDecode("pcxtoppm " + testutil::ShellQuote(Fixture("pcx_8.pcx")))},
      {"dcx_3.dcx", rastertest::NetpbmDecode("pcxtoppm " + testutil::ShellQuote(Fixture("pcx_24.pcx")))},
  };
  QStringList files;
  for (const Source& s : sources) {
    std::filesystem::copy_file(Fixture(s.File), dir.File(s.File));
    files << QString::fromStdString(dir.File(s.File));
  }
  ASSERT_NO_FATAL_FAILURE(ConvertToPages(dir, files));
  std::vector<std::string> pages;
  for (size_t i = 0; i < std::size(sources); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%03zu.png", i);
    pages.push_back(dir.File(name));
  }
  const auto got = rastertest::PillowDecode(pages);
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(sources[i].File);
    ASSERT_TRUE(got.count(pages[i]));
    EXPECT_EQ(rastertest::ColourDifferences(got.at(pages[i]), OnWhite(sources[i].Expected)), 0);
  }
}

// The transparency of a BMP's alpha mask comes out on the page as that of a PNG with the same
// pixels does: merged onto the page's white, pixel for pixel the same page image.
TEST(RasterFormatsConversion, BmpAlphaMaskGivesThePageOfAPngWithTheSameAlpha) {
  testutil::TempDir dir;
  const std::string bmp = dir.File("v5.bmp"), fields = dir.File("fields.bmp"), png = dir.File("same.png");
  std::filesystem::copy_file(Fixture("bmp_im5_argb32.bmp"), bmp);
  std::filesystem::copy_file(Fixture("bmp_bf_alphafields.bmp"), fields);
  const auto made = testutil::RunCommand(testutil::SystemPython() + " -c \"import sys; from PIL import Image; " +
                                         "Image.open(sys.argv[1]).convert('RGBA').save(sys.argv[2])\" " +
                                         testutil::ShellQuote(bmp) + " " + testutil::ShellQuote(png));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  ASSERT_NO_FATAL_FAILURE(ConvertToPages(dir, {QString::fromStdString(bmp), QString::fromStdString(png),
                                               QString::fromStdString(fields)}));
  const auto got = rastertest::PillowDecode({dir.File("page-000.png"), dir.File("page-001.png"),
                                             dir.File("page-002.png"), png});
  ASSERT_EQ(got.size(), 4u);
  const Rgba& bmpPage = got.at(dir.File("page-000.png"));
  EXPECT_EQ(rastertest::ColourDifferences(bmpPage, got.at(dir.File("page-001.png"))), 0);
  EXPECT_EQ(rastertest::ColourDifferences(bmpPage, OnWhite(got.at(png))), 0);
  // Compression 6: the four masks after a 40-byte header.
  Rgba fieldsSource = got.at(png);
  fieldsSource.Px = testutil::ReadFileBytes(Fixture("bmp_bf_alphafields.rgba"));
  EXPECT_EQ(rastertest::ColourDifferences(got.at(dir.File("page-002.png")), OnWhite(fieldsSource)), 0);
  // The transparent corner is white, not black.
  EXPECT_EQ(Bytes(bmpPage.At(0, 1), bmpPage.At(0, 1) + 3), Bytes(3, 255));
}

// A BMP cut short converts the rows it holds: the page is there, the document is sound, and the
// page image is the bottom rows of the picture (a bottom-up bitmap stores them first).
TEST(RasterFormatsConversion, TruncatedFileConvertsTheRowsItHolds) {
  testutil::TempDir dir;
  const Bytes whole = testutil::ReadFileBytes(Fixture("bmp_nb24.bmp"));
  const size_t data = rastertest::LE32At(whole, 10);
  const std::string half = dir.File("half.bmp");
  testutil::WriteFileBytes(half, Bytes(whole.begin(), whole.begin() + long(data + (whole.size() - data) / 2)));
  ASSERT_NO_FATAL_FAILURE(ConvertToPages(dir, {QString::fromStdString(half)}));
  const std::string page = dir.File("page-000.png");
  const auto got = rastertest::PillowDecode({page, Fixture("bmp_nb24.bmp")});
  ASSERT_TRUE(got.count(page));
  const Rgba& p = got.at(page);
  const Rgba& full = got.at(Fixture("bmp_nb24.bmp"));
  ASSERT_EQ(p.W, full.W);
  ASSERT_EQ(p.H, 3);  // 140 of the 280 bytes of pixels: three rows of 40 bytes
  const size_t rowBytes = size_t(full.W) * 4;
  EXPECT_TRUE(std::equal(p.Px.begin(), p.Px.end(), full.Px.begin() + long(rowBytes * size_t(full.H - p.H))));
}

}  // namespace
