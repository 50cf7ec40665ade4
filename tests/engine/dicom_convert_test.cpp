// DICOM sources through a whole conversion job: every page passes qpdf and holds the decoded image;
// a file with an icon image sequence converts as its main image.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "testutil.h"
#include "pdfjob.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// The raw samples of a PGM or PPM file that pdfimages wrote.
std::vector<uint8_t> PnmSamples(const std::string& path, int& w, int& h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxv = 0;
  in >> magic >> w >> h >> maxv;
  in.get();
  const size_t n = size_t(w) * h * (magic == "P6" ? 3 : 1);
  std::vector<uint8_t> d(n);
  in.read(reinterpret_cast<char*>(d.data()), std::streamsize(n));
  return d;
}

TEST(DicomConversion, PagesHoldTheDecodedImages) {
  testutil::TempDir dir;
  const auto made = RunCommand(testutil::SystemPython() + " " +
                               ShellQuote(testutil::DataFile("make_dicom_fixtures.py")) + " " +
                               ShellQuote(dir.Path().string()));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const std::vector<std::string> sources = {"icon_sequence", "rgb_planar1", "rle_signed16_rescale", "lossless_sv4"};
  TPdfFormatInfo pdf;
  pdf.Compression = ioPDF_LZW;
  QStringList files;
  for (const auto& s : sources) {
    std::filesystem::rename(dir.File(s), dir.File(s + ".dcm"));
    files << QString::fromStdString(dir.File(s + ".dcm"));
  }
  const TConvertInfo info = PdfJob(dir.Path().string(), files, pdf, "scan");
  TZarnImageManager manager;
  const TConvertReturnInfo r = manager.ConvertImages(info);
  EXPECT_EQ(r.Converted, int32_t(sources.size()));
  const std::string out = dir.File("scan.pdf");
  ASSERT_EQ(testutil::QpdfCheck(out), "");
  const auto extracted = RunCommand("pdfimages " + ShellQuote(out) + " " + ShellQuote(dir.File("page")));
  ASSERT_EQ(extracted.ExitCode, 0) << extracted.Output;
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    TImageIO io;
    io.LoadFromFileAuto(dir.File(sources[i] + ".dcm"));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& image = *io.IEBitmap();
    const bool grey = image.PixelFormat() == ie8g || image.PixelFormat() == ie16g;
    ASSERT_TRUE(image.SetPixelFormat(grey ? ie8g : ie24RGB));
    // The page may hold grey samples or the same grey in three channels.
    char base[32];
    std::snprintf(base, sizeof base, "page-%03zu.", i);
    const bool pgm = std::filesystem::exists(dir.File(std::string(base) + "pgm"));
    int w = 0, h = 0;
    const std::vector<uint8_t> page = PnmSamples(dir.File(std::string(base) + (pgm ? "pgm" : "ppm")), w, h);
    ASSERT_EQ(w, image.Width());
    ASSERT_EQ(h, image.Height());
    std::vector<uint8_t> want;
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(image.ScanLine(y));
      for (int32_t x = 0; x < w; ++x) {
        if (grey) {
          want.insert(want.end(), pgm ? 1 : 3, row[x]);
        } else {
          for (int c = 2; c >= 0; --c) want.push_back(row[3 * x + c]);
        }
      }
    }
    EXPECT_EQ(page, want);
  }
  // The icon sequence's own 3 x 2 picture is not the page.
  TImageIO icon;
  icon.LoadFromFileAuto(dir.File("icon_sequence.dcm"));
  EXPECT_EQ(icon.IEBitmap()->Width(), 12);
  EXPECT_EQ(icon.IEBitmap()->Height(), 10);
}

}  // namespace
