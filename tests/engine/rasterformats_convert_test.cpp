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
  // A BMP's alpha bytes are transparency only with BMP_HandleTransparency, which conversions leave
  // off: the page shows the bitmap's colours. The icon's transparency is merged onto white.
  struct Source {
    const char* File;
    Rgba Expected;
  } sources[] = {
      {"bmp_im4_argb32.bmp", Opaque(rastertest::PillowDecode({Fixture("bmp_im4_argb32.bmp")}).begin()->second)},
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
