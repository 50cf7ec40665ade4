// AVI sources converted to PDF end to end: an AVI file becomes one page, its first frame, as the
// ffmpeg tool decodes it; the thumbnail list shows that frame. The videos are made at test time by
// the ffmpeg tool.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QString>
#include <QStringList>
#include <string>

#include "engine/imagemanager.h"
#include "engine/thumbview.h"
#include "pdfjob.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

TEST(AviConversion, OneVideoIsOnePageOfItsFirstFrame) {
  if (RunCommand("command -v ffmpeg").ExitCode != 0) GTEST_SKIP() << "the ffmpeg tool is not installed";
  testutil::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  const auto made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=40x30:rate=10 -frames:v 5 "
                               "-c:v rawvideo -pix_fmt bgr24 " + ShellQuote(clip) + " 2>&1");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const std::string first = dir.File("first.png");
  const auto frame = RunCommand("ffmpeg -v error -y -i " + ShellQuote(clip) + " -frames:v 1 " + ShellQuote(first) + " 2>&1");
  ASSERT_EQ(frame.ExitCode, 0) << frame.Output;

  TPdfFormatInfo pdf;
  pdf.Compression = 0;  // lossless pages
  TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(clip)}, pdf);
  TZarnImageManager manager;
  const TConvertReturnInfo done = manager.ConvertImages(info);
  EXPECT_EQ(done.Converted, 1);
  EXPECT_EQ(done.Total, 1);
  const std::string out = dir.File("out.pdf");
  ASSERT_EQ(testutil::QpdfCheck(out), "");
  const auto pages = RunCommand("pdfinfo " + ShellQuote(out) + " | grep '^Pages:'");
  EXPECT_NE(pages.Output.find(" 1\n"), std::string::npos) << pages.Output;

  const auto x = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(dir.File("page")));
  ASSERT_EQ(x.ExitCode, 0) << x.Output;
  const QImage page = QImage(QString::fromStdString(dir.File("page-000.png"))).convertToFormat(QImage::Format_RGB888);
  const QImage expected = QImage(QString::fromStdString(first)).convertToFormat(QImage::Format_RGB888);
  ASSERT_FALSE(page.isNull());
  ASSERT_EQ(page.size(), expected.size());
  EXPECT_TRUE(page == expected);
}

// The thumbnail list loads an AVI file (named .avi, or by its content under another name) as the
// picture of its first frame.
TEST(AviConversion, ThumbnailsShowTheFirstFrame) {
  if (RunCommand("command -v ffmpeg").ExitCode != 0) GTEST_SKIP() << "the ffmpeg tool is not installed";
  testutil::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  const auto made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 3 "
                               "-c:v mjpeg " + ShellQuote(clip) + " && cp " + ShellQuote(clip) + " " +
                               ShellQuote(dir.File("clip.bin")) + " 2>&1");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  TImageMView view;
  int wrong = 0;
  QObject::connect(&view, &TImageMView::WrongImage, [&] { ++wrong; });
  for (const char* name : {"clip.avi", "clip.bin"})
    view.SetImageFileName(view.AppendImage(), QString::fromStdString(dir.File(name)));
  QDeadlineTimer deadline(60000);  // a hang guard, not a speed check
  while (view.PendingThumbnails() != 0 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(wrong, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(view.ThumbnailReady(i)) << i;
    const QImage t = view.Thumbnail(i);
    EXPECT_NEAR(double(t.width()) / t.height(), 4.0 / 3.0, 0.05) << i;
  }
  while (view.RunningLoaders() != 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace
