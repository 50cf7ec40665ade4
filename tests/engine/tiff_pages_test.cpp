// Multipage TIFF sources converted page by page through the TIFF reader: page count, numbered
// output names, one-document pages, and page images equal to the source pixels.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/tiff.h"
#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "imageio/multipage.h"
#include "imaging/helpers.h"
#include "imaging/streams.h"
#include "pdfjob.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Each page image of a PDF (pdfimages, as PNG) against the TIFF page it came from (Pillow):
// the largest sample difference, or -1 when the images cannot be compared.
int WorstDifference(const std::string& pdf, const std::string& tif, int page, const testutil::TempDir& dir) {
  const std::string prefix = dir.File("img");
  RunCommand("rm -f " + ShellQuote(prefix) + "-*");
  if (RunCommand("pdfimages -png " + ShellQuote(pdf) + " " + ShellQuote(prefix)).ExitCode != 0) return -1;
  const std::string script =
      "import sys\nfrom PIL import Image, ImageChops\n"
      "a = Image.open(sys.argv[1]).convert('RGB')\n"
      "t = Image.open(sys.argv[2]); t.seek(int(sys.argv[3])); b = t.convert('RGB')\n"
      "print(-1 if a.size != b.size else max(x for band in ImageChops.difference(a, b).getextrema() for x in band))\n";
  testutil::WriteFileBytes(dir.File("cmp.py"), script);
  const auto r = RunCommand(testutil::SystemPython() + " " + ShellQuote(dir.File("cmp.py")) + " " +
                            ShellQuote(prefix + "-000.png") + " " + ShellQuote(tif) + " " + std::to_string(page));
  return r.ExitCode == 0 ? std::stoi(r.Output) : -1;
}

class TiffPages : public ::testing::Test {
 protected:
  TiffPages() {
    pdf_.Compression = 5;  // LZW: lossless pages
    const std::string data = testutil::DataFile("tiff/");
    const auto r =
        RunCommand("tiffcp " + ShellQuote(data + "bw_miniswhite_g4.tif") + " " + ShellQuote(data + "rgb_lzw.tif") +
                   " " + ShellQuote(data + "grey_tiled_zip.tif") + " " + ShellQuote(dir_.File("scan.tif")));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // The multipage loaders: the page count from the reader, each page by the plain load with
    // the image index the driver sets.
    manager_.MultipageReaders.CountTiffPages = [](const std::string& FileName) {
      TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      return TIFFPageCount(file);
    };
    manager_.MultipageReaders.LoadFromFileTIFF = [](TImageIO& IO, const std::string& FileName) {
      IO.LoadFromFile(FileName);
    };
  }
  TConvertInfo Info(bool OneDoc) {
    TConvertInfo info;
    info.DesFolder = Q(dir_.Path().string());
    info.EdtName = "out";
    info.ImageCount = 1;
    info.Format = ifPdf;
    info.SrcFiles << Q(dir_.File("scan.tif"));
    info.PFormatInfo = &pdf_;
    info.InOneDoc = OneDoc;
    if (!OneDoc) info.DesFiles = QStringList{Q(dir_.File("scan.pdf"))};
    return info;
  }
  testutil::TempDir dir_;
  TPdfFormatInfo pdf_;
  TZarnImageManager manager_;
};

TEST_F(TiffPages, SeparateFilesGetOnePdfAPage) {
  const TConvertReturnInfo r = manager_.ConvertImages(Info(false));
  EXPECT_EQ(r.Converted, 1);
  const std::string names[] = {"scan.pdf", "scan(1).pdf", "scan(2).pdf"};
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(names[page]);
    const std::string pdf = dir_.File(names[page]);
    ASSERT_TRUE(std::filesystem::exists(pdf));
    EXPECT_EQ(testutil::QpdfCheck(pdf), "");
    EXPECT_EQ(WorstDifference(pdf, dir_.File("scan.tif"), page, dir_), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("scan(3).pdf")));
}

TEST_F(TiffPages, OneDocumentHoldsEveryPage) {
  const TConvertReturnInfo r = manager_.ConvertImages(Info(true));
  EXPECT_EQ(r.Converted, 1);
  const std::string pdf = dir_.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(pdf), "");
  const auto n = RunCommand("qpdf --show-npages " + ShellQuote(pdf));
  EXPECT_EQ(std::stoi(n.Output), 3);
}

// A file whose first page cannot be read (samples of unequal depth): the other pages are counted
// and converted, and the unreadable one is reported like a source that cannot be opened.
TEST(TiffPagesUnreadable, FirstPageUnreadableReportsItAndConvertsTheOthers) {
  testutil::TempDir dir;
  const std::string src = testutil::DataFile("tiff/multi3_bad_first.tif");
  EXPECT_EQ(CountTiffPages(src), 3);
  TPdfFormatInfo pdf;
  pdf.Compression = 5;
  for (bool oneDocument : {true, false}) {
    SCOPED_TRACE(oneDocument ? "one document" : "separate files");
    TZarnImageManager manager;  // the program's own page counting and page loads
    TConvertInfo info = PdfJob(dir.Path().string(), {Q(src)}, pdf, "out", oneDocument);
    if (!oneDocument) info.DesFiles = QStringList{Q(dir.File("scan.pdf"))};
    ScriptedAnswers answers;
    answers.Expect(QStringLiteral("Can not open file:") + Q(src), mrOk);
    const TConvertReturnInfo r = manager.ConvertImages(info);
    EXPECT_EQ(r.Converted, 1);
    answers.Verify();
    // Pages 1 and 2, as the source shows them.
    const std::vector<std::pair<std::string, int>> written =
        oneDocument ? std::vector<std::pair<std::string, int>>{{"out.pdf", -1}}
                    : std::vector<std::pair<std::string, int>>{{"scan.pdf", 1}, {"scan(2).pdf", 2}};
    for (const auto& [name, page] : written) {
      const std::string pdfFile = dir.File(name);
      ASSERT_TRUE(std::filesystem::exists(pdfFile)) << name;
      EXPECT_EQ(testutil::QpdfCheck(pdfFile), "");
      // The same pages without the damaged one's tags: the file the damaged one was made from.
      if (page >= 0) {
        EXPECT_EQ(WorstDifference(pdfFile, testutil::DataFile("tiff/multi3.tif"), page, dir), 0) << name;
      }
    }
    if (oneDocument) {
      EXPECT_EQ(std::stoi(RunCommand("qpdf --show-npages " + ShellQuote(dir.File("out.pdf"))).Output), 2);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.File("scan(1).pdf")));
    }
  }
}

}  // namespace
