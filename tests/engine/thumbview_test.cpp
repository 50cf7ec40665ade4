#include "engine/thumbview.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QString>

#include <cmath>
#include <filesystem>

#include "codecs/gifpng_fixtures.h"
#include "codecs/raster_fixtures.h"
#include "testutil.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A JPEG of the size given, a colour ramp so that scaling shows.
QString MakeJpeg(const testutil::TempDir& dir, const std::string& name, int w, int h) {
  QImage img(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
  const QString path = Q(dir.File(name));
  EXPECT_TRUE(img.save(path, "JPG", 90));
  return path;
}

// Runs the event loop until the condition holds or a generous limit passes (a hang guard, not a
// speed check).
template <typename F>
bool WaitFor(F condition) {
  QDeadlineTimer deadline(60000);
  while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return condition();
}

TEST(ThumbView, EntriesAppendMoveDeleteAndSelect) {
  TImageMView view;
  for (int i = 0; i < 5; ++i) {
    const int idx = view.AppendImage();
    EXPECT_EQ(idx, i);
    view.SetImageBottomText(idx, QString::number(i));
  }
  view.MoveImage(0, 3);  // 1 2 3 0 4
  view.MoveImage(4, 1);  // 1 4 2 3 0
  QStringList order;
  for (int i = 0; i < view.ImageCount(); ++i) order << view.ImageBottomText(i);
  EXPECT_EQ(order.join(","), "1,4,2,3,0");
  view.MoveImage(0, 9);  // outside: nothing
  EXPECT_EQ(view.ImageBottomText(0), "1");

  view.SelectImages({1, 3});
  EXPECT_EQ(view.SelectedImages(), (QList<int32_t>{1, 3}));
  EXPECT_EQ(view.SelectedImage(), 1);
  view.DeleteSelectedImages();
  order.clear();
  for (int i = 0; i < view.ImageCount(); ++i) order << view.ImageBottomText(i);
  EXPECT_EQ(order.join(","), "1,2,0");
  view.SetSelectedImage(-1);
  EXPECT_EQ(view.SelectedImage(), -1);
  view.Clear();
  EXPECT_EQ(view.ImageCount(), 0);
}

TEST(ThumbView, SortIsStableAndSurvivesAComparerThatIsNoOrdering) {
  TImageMView view;
  const QStringList names = {"d", "b", "a", "c", "b2", "a2"};
  for (const QString& n : names) view.SetImageBottomText(view.AppendImage(), n);
  // By the first letter only: equal first letters keep their order.
  view.Sort([&](int32_t a, int32_t b) { return names[a][0].unicode() - names[b][0].unicode(); });
  QStringList order;
  for (int i = 0; i < view.ImageCount(); ++i) order << view.ImageBottomText(i);
  EXPECT_EQ(order.join(","), "a,a2,b,b2,c,d");
  // A comparer that contradicts itself neither crashes nor loses entries.
  int calls = 0;
  view.Sort([&](int32_t, int32_t) { return (calls++ % 3) - 1; });
  EXPECT_EQ(view.ImageCount(), 6);
  QStringList after;
  for (int i = 0; i < view.ImageCount(); ++i) after << view.ImageBottomText(i);
  after.sort();
  EXPECT_EQ(after.join(","), "a,a2,b,b2,c,d");
}

TEST(ThumbView, ThumbnailsLoadInTheBackgroundScaledToTheBox) {
  testutil::TempDir dir;
  TImageMView view;
  int loaded = 0, wrong = 0;
  QObject::connect(&view, &TImageMView::ThumbnailLoaded, [&] { ++loaded; });
  QObject::connect(&view, &TImageMView::WrongImage, [&] { ++wrong; });
  const QString big = MakeJpeg(dir, "big.jpg", 1600, 1200);
  const QString tall = MakeJpeg(dir, "tall.jpg", 90, 400);
  const QString tiny = MakeJpeg(dir, "tiny.jpg", 20, 10);
  for (const QString& f : {big, tall, tiny}) view.SetImageFileName(view.AppendImage(), f);
  EXPECT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0; }));
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(loaded, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(view.ThumbnailReady(i)) << i;
    const QImage t = view.Thumbnail(i);
    EXPECT_LE(t.width(), TImageMView::kThumbWidth) << i;
    EXPECT_LE(t.height(), TImageMView::kThumbHeight) << i;
  }
  // The aspect ratio stays; the colour ramp keeps its direction (red grows to the right).
  const QImage b = view.Thumbnail(0);
  EXPECT_NEAR(double(b.width()) / b.height(), 4.0 / 3.0, 0.05);
  EXPECT_LT(qRed(b.pixel(2, b.height() / 2)), qRed(b.pixel(b.width() - 3, b.height() / 2)));
  EXPECT_EQ(view.Thumbnail(2).size(), QSize(20, 10));  // small images are not enlarged
  EXPECT_TRUE(WaitFor([&] { return view.RunningLoaders() == 0; }));
}

// A JPEG stored sideways with EXIF orientation 6 (as a phone stores a picture taken upright) shows
// upright: portrait, its stored left column on top, also when it is decoded at a reduced scale.
TEST(ThumbView, ThumbnailsAreUprightByTheExifOrientation) {
  testutil::TempDir dir;
  TImageMView view;
  const QString big = MakeJpeg(dir, "big.jpg", 1600, 1200);
  const auto r = testutil::RunCommand("exiftool -q -overwrite_original -n -Orientation=6 " +
                                      testutil::ShellQuote(big.toStdString()));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  view.SetImageFileName(view.AppendImage(), big);
  view.SetImageFileName(view.AppendImage(), Q(testutil::DataFile("exif/mm.jpg")));
  ASSERT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0; }));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(view.ThumbnailReady(i));
    const QImage t = view.Thumbnail(i);
    EXPECT_NEAR(double(t.width()) / t.height(), 3.0 / 4.0, 0.05);
    // Stored red grows to the right and green downwards: upright, red grows downwards and green
    // to the left.
    EXPECT_LT(qRed(t.pixel(t.width() / 2, 2)), qRed(t.pixel(t.width() / 2, t.height() - 3)));
    EXPECT_GT(qGreen(t.pixel(2, t.height() / 2)), qGreen(t.pixel(t.width() - 3, t.height() / 2)));
  }
  EXPECT_EQ(view.Thumbnail(1).size(), QSize(48, 64));  // small: its own size, upright
  EXPECT_TRUE(WaitFor([&] { return view.RunningLoaders() == 0; }));
}

// A one-frame GIF smaller than its screen shows the whole screen, white where the frame is not; a
// BMP whose header declares an alpha mask shows its transparency merged onto white.
TEST(ThumbView, ThumbnailsShowTheGifScreenAndTheBmpAlphaOnWhite) {
  testutil::TempDir dir;
  const std::string gif = dir.File("one.gif"), bmp = dir.File("v5.bmp");
  testutil::WriteFileBytes(gif, gifpngtest::Read("onescreen.gif"));
  std::filesystem::copy_file(rastertest::Fixture("bmp_im5_argb32.bmp"), bmp);
  TImageMView view;
  view.SetImageFileName(view.AppendImage(), Q(gif));
  view.SetImageFileName(view.AppendImage(), Q(bmp));
  ASSERT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0; }));
  ASSERT_TRUE(view.ThumbnailReady(0));
  ASSERT_TRUE(view.ThumbnailReady(1));
  // c = 255 + floor(a x (c - 255) / 256), as the merge onto white computes it.
  auto onWhite = [](int c, int a) { return 255 + int(std::floor(a * (c - 255) / 256.0)); };
  const QImage g = view.Thumbnail(0);
  ASSERT_EQ(g.size(), QSize(75, 50));  // small: its own size
  const gifpngtest::Bytes screen = gifpngtest::Read("onescreen.c0.rgba");
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 75; ++x) {
      const uint8_t* p = screen.data() + size_t(y * 75 + x) * 4;
      const QRgb want = x < 25 ? qRgb(255, 255, 255) : qRgb(p[0], p[1], p[2]);
      ASSERT_EQ(g.pixel(x, y) & 0xFFFFFF, want & 0xFFFFFF) << x << ", " << y;
    }
  const QImage b = view.Thumbnail(1);
  ASSERT_EQ(b.size(), QSize(13, 7));
  const rastertest::Rgba pillow = rastertest::PillowDecode({bmp}).begin()->second;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) {
      const uint8_t* p = pillow.At(x, y);
      const QRgb want = qRgb(onWhite(p[0], p[3]), onWhite(p[1], p[3]), onWhite(p[2], p[3]));
      ASSERT_EQ(b.pixel(x, y) & 0xFFFFFF, want & 0xFFFFFF) << x << ", " << y;
    }
  EXPECT_TRUE(WaitFor([&] { return view.RunningLoaders() == 0; }));
}

TEST(ThumbView, UnreadableFilesRaiseTheWrongImageEventAndCanBeRemoved) {
  testutil::TempDir dir;
  const QString good = MakeJpeg(dir, "good.jpg", 64, 48);
  const QString garbage = Q(dir.File("garbage.jpg"));
  testutil::WriteFileBytes(garbage.toStdString(), std::string(500, 'x'));
  // A JPEG cut short after its header: recognised, fails only when decoded.
  const auto bytes = testutil::ReadFileBytes(good.toStdString());
  const QString cut = Q(dir.File("cut.jpg"));
  testutil::WriteFileBytes(cut.toStdString(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
  const QString missing = Q(dir.File("missing.jpg"));

  TImageMView view;
  view.RemoveCorrupted = true;
  QStringList failed;
  QObject::connect(&view, &TImageMView::WrongImage, [&](int32_t i) { failed << view.ImageFileName(i); });
  for (const QString& f : {garbage, good, missing, cut}) view.SetImageFileName(view.AppendImage(), f);
  // The missing and unrecognised files are reported at once.
  EXPECT_EQ(failed, (QStringList{garbage, missing}));
  EXPECT_EQ(view.ImageCount(), 2);
  EXPECT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0 && view.RunningLoaders() == 0; }));
  EXPECT_EQ(failed, (QStringList{garbage, missing, cut}));
  ASSERT_EQ(view.ImageCount(), 1);
  EXPECT_EQ(view.ImageFileName(0), good);
}

// A file cut short that still holds rows is a picture, not a corrupt entry: it stays in the list
// with its thumbnail; one cut before its first row is removed.
TEST(ThumbView, TruncatedFilesWithRowsStayInTheList) {
  testutil::TempDir dir;
  QImage img(40, 30, QImage::Format_RGB888);
  img.fill(qRgb(200, 40, 90));
  const QString bmp = Q(dir.File("whole.bmp"));
  ASSERT_TRUE(img.save(bmp, "BMP"));
  const auto bytes = testutil::ReadFileBytes(bmp.toStdString());
  const uint32_t data = uint32_t(bytes[10]) | uint32_t(bytes[11]) << 8;
  const QString half = Q(dir.File("half.bmp")), none = Q(dir.File("none.bmp"));
  testutil::WriteFileBytes(half.toStdString(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(data + (bytes.size() - data) / 2)));
  testutil::WriteFileBytes(none.toStdString(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(data + 10)));
  const QString jpeg = MakeJpeg(dir, "whole.jpg", 64, 48);
  const auto jpegBytes = testutil::ReadFileBytes(jpeg.toStdString());
  const QString halfJpeg = Q(dir.File("half.jpg"));
  testutil::WriteFileBytes(halfJpeg.toStdString(),
                           std::vector<uint8_t>(jpegBytes.begin(), jpegBytes.begin() + long(jpegBytes.size() * 3 / 4)));

  TImageMView view;
  view.RemoveCorrupted = true;
  QStringList failed;
  QObject::connect(&view, &TImageMView::WrongImage, [&](int32_t i) { failed << view.ImageFileName(i); });
  for (const QString& f : {half, none, halfJpeg}) view.SetImageFileName(view.AppendImage(), f);
  EXPECT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0 && view.RunningLoaders() == 0; }));
  EXPECT_EQ(failed, QStringList{none});
  ASSERT_EQ(view.ImageCount(), 2);
  EXPECT_EQ(view.ImageFileName(0), half);
  EXPECT_EQ(view.ImageFileName(1), halfJpeg);
  EXPECT_FALSE(view.Thumbnail(0).isNull());
  EXPECT_FALSE(view.Thumbnail(1).isNull());
}

TEST(ThumbView, AThousandEntriesLoadWithAtMostFiveLoadersAndTheListCanGoAwayMeanwhile) {
  testutil::TempDir dir;
  const QString file = MakeJpeg(dir, "p.jpg", 640, 480);
  {
    TImageMView view;
    int most = 0;
    for (int i = 0; i < 200; ++i) view.SetImageFileName(view.AppendImage(), file);
    EXPECT_TRUE(WaitFor([&] {
      most = std::max(most, view.RunningLoaders());
      return view.PendingThumbnails() == 0;
    }));
    EXPECT_LE(most, TImageMView::kMaxLoaders);
    EXPECT_GT(most, 0);
    for (int i = 0; i < view.ImageCount(); ++i) EXPECT_TRUE(view.ThumbnailReady(i));
  }
  {
    // Deleted while its loaders run: the view waits for nothing on the way out but their exit.
    TImageMView view;
    for (int i = 0; i < 1000; ++i) view.SetImageFileName(view.AppendImage(), file);
    QCoreApplication::processEvents();
    view.Clear();
    for (int i = 0; i < 50; ++i) view.SetImageFileName(view.AppendImage(), file);
    QCoreApplication::processEvents();
  }
}

}  // namespace

namespace {

TEST(ThumbView, ThumbnailsAreMadeAtTheScreensPixelRatio) {
  const double ratio = TImageMView().devicePixelRatioF();
  if (ratio < 1.5 && qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) {
    // This screen has no high ratio: the test runs again on a screen scaled by two.
    const auto r = testutil::RunCommand("QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 /proc/" +
                                        std::to_string(getpid()) + "/exe --gtest_filter=" +
                                        "ThumbView.ThumbnailsAreMadeAtTheScreensPixelRatio 2>&1");
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find("[  PASSED  ] 1 test"), std::string::npos) << r.Output;
  }
  testutil::TempDir dir;
  TImageMView view;
  const QString big = MakeJpeg(dir, "big.jpg", 1600, 1200);
  const QString tiny = MakeJpeg(dir, "tiny.jpg", 20, 10);
  for (const QString& f : {big, tiny}) view.SetImageFileName(view.AppendImage(), f);
  ASSERT_TRUE(WaitFor([&] { return view.PendingThumbnails() == 0; }));
  // The large picture fills the box with as many device pixels as the screen has.
  const QImage b = view.Thumbnail(0);
  EXPECT_DOUBLE_EQ(b.devicePixelRatio(), view.devicePixelRatioF());
  EXPECT_LE(b.deviceIndependentSize().width(), TImageMView::kThumbWidth);
  EXPECT_GE(b.width(), int(100 * view.devicePixelRatioF()));
  // A small one keeps its own size.
  EXPECT_EQ(view.Thumbnail(1).deviceIndependentSize(), QSizeF(20, 10));
  EXPECT_TRUE(WaitFor([&] { return view.RunningLoaders() == 0; }));
}

// Tab into the list marks the focus: on the current entry (the first one when there is none yet),
// and nothing is selected by it; the mark goes when the focus leaves.
TEST(ThumbView, TheKeyboardFocusIsMarked) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QPushButton("before", &window);
  auto* view = new TImageMView(&window);
  layout->addWidget(before);
  layout->addWidget(view);
  window.resize(400, 300);
  for (int i = 0; i < 3; ++i) view->SetImageBottomText(view->AppendImage(), QString::number(i));
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  before->setFocus(Qt::OtherFocusReason);
  const QRect first = view->visualRect(view->model()->index(0, 0));
  const QImage unfocused = view->viewport()->grab().toImage();
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_TRUE(view->hasFocus());
  EXPECT_EQ(view->currentIndex().row(), 0);
  EXPECT_EQ(view->SelectedImage(), -1);
  QCoreApplication::processEvents();
  const QImage focused = view->viewport()->grab().toImage();
  auto differs = [&](const QImage& a, const QImage& b, const QRect& r) {
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) return true;
    return false;
  };
  ASSERT_EQ(unfocused.size(), focused.size());
  const QRect all = QRect(QPoint(0, 0), focused.size()).intersected(QRect(QPoint(0, 0), unfocused.size()));
  EXPECT_TRUE(differs(unfocused, focused, first.intersected(all)));
  // Only the current entry is marked.
  const QRect second = view->visualRect(view->model()->index(1, 0)).intersected(all);
  EXPECT_FALSE(differs(unfocused, focused, second));
  QTest::keyClick(view, Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_TRUE(before->hasFocus());
  QCoreApplication::processEvents();
  EXPECT_FALSE(differs(unfocused, view->viewport()->grab().toImage(), all));
}

}  // namespace
