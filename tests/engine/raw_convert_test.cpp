// A camera RAW file converted end to end through the RAW plug-in, in one document and as separate
// files: every PDF passes qpdf, and the page image is the picture developed with the options of
// that mode (the separate-files driver asks for the camera's white balance and AHD). The thumbnail
// list shows the file's embedded preview.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QString>
#include <functional>

#include "engine/imagemanager.h"
#include "engine/thumbview.h"
#include "imageio/imageio.h"
#include "imageio/pluginhost.h"
#include "testutil.h"
#include "pdfjob.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// The picture as the plug-in develops it with the given options, as red, green, blue bytes.
std::vector<uint8_t> Developed(const std::string& Source, const std::function<void(TIOParamsVals&)>& Options) {
  TImageIO io;
  Options(io.Params());
  io.LoadFromFile(Source);
  EXPECT_FALSE(io.Aborting());
  std::vector<uint8_t> out;
  TIEBitmap& b = *io.IEBitmap();
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return out;
}

class RawConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    UnregisterFormatInfo(ioRAW);
    ASSERT_GE(LoadIOPluginLibrary("rawplugin.dll"), ioPluginFirst);
  }
  void TearDown() override {
    UnloadIOPlugins();
    BuildFormatRegistry();
  }
};

TEST_F(RawConversion, BothModesWriteTheDevelopedPicture) {
  const std::string source = testutil::DataFile("raw/tiny.dng");
  const auto plain = Developed(source, [](TIOParamsVals&) {});
  const auto cameraWB = Developed(source, [](TIOParamsVals& p) {
    p.RAW_UseCameraWB = true;
    p.RAW_QuickInterpolate = false;
  });
  ASSERT_NE(plain, cameraWB);  // the fixture's white balance differs from daylight
  for (bool oneDoc : {true, false}) {
    SCOPED_TRACE(oneDoc ? "one document" : "separate files");
    testutil::TempDir dir;
    TPdfFormatInfo pdf;
    pdf.Compression = 0;  // uncompressed pages: the pixels pass unchanged
    TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(source)}, pdf, "out", oneDoc);
    if (!oneDoc) info.DesFiles = QStringList{QString::fromStdString(dir.File("out.pdf"))};
    TZarnImageManager manager;
    const TConvertReturnInfo r = manager.ConvertImages(info);
    EXPECT_EQ(r.Converted, 1);
    const std::string out = dir.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto extracted = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(dir.File("page")));
    ASSERT_EQ(extracted.ExitCode, 0) << extracted.Output;
    EXPECT_TRUE(testutil::PillowRgb(dir.File("page-000.png")) == (oneDoc ? plain : cameraWB));
  }
}

}  // namespace

TEST_F(RawConversion, ThumbnailIsTheEmbeddedPreview) {
  TImageMView view;
  view.SetImageFileName(view.AppendImage(), QString::fromStdString(testutil::DataFile("raw/tiny.dng")));
  QDeadlineTimer deadline(60000);
  while ((view.PendingThumbnails() != 0 || view.RunningLoaders() != 0) && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(view.ThumbnailReady(0));
  EXPECT_EQ(view.Thumbnail(0).size(), QSize(16, 12));  // the 16 x 12 preview, not the 64 x 48 frame
}
