// Watermark layers: placement, sizing, tiles, shadow offset, the text font size, the picture's
// thumb size, and jobs that draw a text or a tiled picture watermark on their pages.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <random>
#include <limits>
#include <string>

#include "engine/imagemanager.h"
#include "engine/layers.h"
#include "engine/workview.h"
#include "imageio/librarystartup.h"
#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "platform/messagebox_qt.h"
#include "testutil.h"

namespace {

// A layer of a chosen size and ratio, without picture.
class SizedLayer : public TZarnLayer {
 public:
  SizedLayer(float w, float h) {
    FWidth = w;
    FHeight = h;
    SetRatio(w / h);
    Move(0, 0);
  }
};

QString SavePng(const testutil::TempDir& dir, const std::string& name, int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(color);
  const QString path = QString::fromStdString(dir.File(name));
  EXPECT_TRUE(img.save(path, "PNG"));
  return path;
}

TEST(WatermarkLayer, AlignPlacesTheLayerByItsAnchor) {
  struct Case {
    int32_t mode;
    float x, y;
  } cases[] = {
      {amTopLeft, 25, 17},      {amTopCenter, 105, 17},     {amTopRight, 185, 17},
      {amCenterLeft, 25, 57},   {amCenter, 105, 57},        {amCenterRight, 185, 57},
      {amButtomLeft, 25, 97},   {amButtomCenter, 105, 97},  {amButtomRight, 185, 97},
      {9, 5, 7},                {-1, 5, 7},  // outside the nine anchors: at the origin
  };
  for (const Case& c : cases) {
    SizedLayer l(40, 20);
    l.SetRotate(30);
    l.Align(200, 100, TAlignInfo{TAlignMode(c.mode), 10, 10}, QPointF(5, 7));
    EXPECT_FLOAT_EQ(l.X(), c.x) << c.mode;
    EXPECT_FLOAT_EQ(l.Y(), c.y) << c.mode;
    EXPECT_EQ(l.Axis(), QPointF(c.x + 20, c.y + 10)) << c.mode;
    EXPECT_EQ(l.Rotate(), 30);
  }
  // Offsets round half to even: 5 % of 50 is 2.5, of 70 is 3.5.
  SizedLayer l(10, 10);
  l.Align(50, 70, TAlignInfo{amTopLeft, 5, 5}, QPointF(0, 0));
  EXPECT_EQ(l.X(), 2);
  EXPECT_EQ(l.Y(), 4);
}

TEST(WatermarkLayer, ResizeKeepsTheAnchorAndTheSmallestSize) {
  // 40 x 20 grows to 100 x 50 on a 200 x 100 background at 50 %: dw 60, dh 30.
  struct Case {
    int32_t mode;
    float x, y;
  } cases[] = {
      {amTopLeft, 0, 0},       {amTopCenter, -30, 0},     {amTopRight, -60, 0},
      {amCenterLeft, 0, -15},  {amCenter, -30, -15},      {amCenterRight, -60, -15},
      {amButtomLeft, 0, -30},  {amButtomCenter, -30, -30}, {amButtomRight, -60, -30},
      {42, 0, 0},
  };
  for (const Case& c : cases) {
    SizedLayer l(40, 20);
    l.Resize(TAlignMode(c.mode), 50, 200, 100);
    EXPECT_FLOAT_EQ(l.Width(), 100) << c.mode;
    EXPECT_FLOAT_EQ(l.Height(), 50) << c.mode;
    EXPECT_FLOAT_EQ(l.X(), c.x) << c.mode;
    EXPECT_FLOAT_EQ(l.Y(), c.y) << c.mode;
  }
  // A wide background: the width decides.
  SizedLayer wide(40, 20);
  wide.Resize(amTopLeft, 50, 100, 1000);
  EXPECT_FLOAT_EQ(wide.Width(), 50);
  EXPECT_FLOAT_EQ(wide.Height(), 25);
  // Below the smallest size (ratio 2: 2 x 1).
  SizedLayer tiny(40, 20);
  tiny.Resize(amTopLeft, 0.1f, 200, 100);
  EXPECT_FLOAT_EQ(tiny.Width(), 2);
  EXPECT_FLOAT_EQ(tiny.Height(), 1);
  // Scales that make no size change nothing.
  for (float bad : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SizedLayer l(40, 20);
    l.Resize(amCenter, bad, 200, 100);
    EXPECT_FLOAT_EQ(l.Width(), 40) << bad;
    EXPECT_FLOAT_EQ(l.X(), 0) << bad;
  }
}

TEST(WatermarkLayer, TileSizesAndTiles) {
  struct Case {
    float w, h, scale;
    float uw, uh;
  } cases[] = {
      {40, 20, 10, 20, 10},
      {40, 20, 0.1f, 2, 1},   // unit height below 1: 1, width the ratio
      {20, 40, 0.1f, 1, 2},   // unit width below 1: 1, height 1 / ratio
      {20, 20, 0.01f, 1, 1},  // square: never below one pixel
  };
  for (const Case& c : cases) {
    SizedLayer l(c.w, c.h);
    l.ResizeUnitImage(c.scale, 200, 100);
    EXPECT_FLOAT_EQ(l.UnitWidth(), c.uw) << c.w << "x" << c.h << " " << c.scale;
    EXPECT_FLOAT_EQ(l.UnitHeight(), c.uh) << c.w << "x" << c.h << " " << c.scale;
  }
  testutil::TempDir dir;
  TZarnImageLayer l;
  ASSERT_TRUE(l.UpdateSrcFile(SavePng(dir, "p.png", 40, 20, Qt::red)));
  l.ResizeUnitImage(10, 200, 100);  // 20 x 10
  l.SetUnitGap(50);                   // half gaps 5 and 2.5
  l.UpdateUnitImage();
  EXPECT_EQ(l.UnitPicture().size(), QSize(30, 15));
  l.SetUnitGap(2000000000);  // a gap no tile can have: no tiles, nothing drawn
  l.UpdateUnitImage();
  EXPECT_TRUE(l.UnitPicture().isNull());
}

TEST(WatermarkLayer, ShadowOffsetOnlyForAnglesFrom0To360) {
  SizedLayer l(40, 20);
  l.SetShadowDistance(50);  // of the shorter side: 10
  struct Case {
    double angle;
    float x, y;
  } cases[] = {{0, 10, 0}, {90, 0, 10}, {360, 10, 0}, {400, 10, 0}, {-1, 10, 0}, {180, -10, 0}};
  for (const Case& c : cases) {
    l.SetShadowAngle(c.angle);
    EXPECT_NEAR(l.ShadowX(), c.x, 1e-4) << c.angle;
    EXPECT_NEAR(l.ShadowY(), c.y, 1e-4) << c.angle;
  }
  l.SetShadowAngle(std::numeric_limits<double>::quiet_NaN());
  EXPECT_NEAR(l.ShadowX(), -10, 1e-4);
}

TEST(WatermarkLayer, FontSizeFollowsTheLayerHeight) {
  struct Case {
    float height;
    double points;
  } cases[] = {{300, 100}, {30, 24}, {3000, 256}};
  for (const Case& c : cases) {
    TZarnTextLayer l;
    l.SetHeight(c.height);
    l.SetText({"one", "two", "three"});
    EXPECT_EQ(l.Font().pointSizeF(), c.points) << c.height;
    EXPECT_FALSE(l.Picture().isNull());
    EXPECT_LE(l.Picture().width(), l.ThumbWidth());
    EXPECT_LE(l.Picture().height(), l.ThumbHeight());
  }
  // No lines: no picture.
  TZarnTextLayer empty;
  empty.SetText({});
  EXPECT_TRUE(empty.Picture().isNull());
}

TEST(WatermarkLayer, PictureIsKeptWithinTheThumbSize) {
  testutil::TempDir dir;
  struct Case {
    int w, h;
    QSize out;
  } cases[] = {{40, 20, {40, 20}}, {80, 20, {40, 10}}, {30, 10, {30, 10}}, {20, 60, {6, 20}}};
  for (const Case& c : cases) {
    TZarnImageLayer l;
    l.SetThumbSize(40, 20);
    ASSERT_TRUE(l.UpdateSrcFile(SavePng(dir, "t.png", c.w, c.h, Qt::blue)));
    EXPECT_EQ(l.Picture().size(), c.out) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(l.Width(), float(c.out.width()));
    EXPECT_FLOAT_EQ(l.Ratio(), float(c.out.width()) / float(c.out.height()));
  }
  // A missing file and a file that is no picture: no picture, nothing drawn.
  TZarnImageLayer none;
  EXPECT_FALSE(none.UpdateSrcFile(QString::fromStdString(dir.File("gone.png"))));
  const std::string junk = dir.File("junk.png");
  testutil::WriteFileBytes(junk, std::string("\x89PNG\r\n\x1a\nnot really"));
  EXPECT_FALSE(none.UpdateSrcFile(QString::fromStdString(junk)));
  QImage page(20, 20, QImage::Format_RGB32);
  page.fill(Qt::white);
  {
    QPainter g(&page);
    none.Render(g, QPointF(0, 0));
  }
  EXPECT_EQ(page.pixel(10, 10), qRgb(255, 255, 255));
}

TEST(WatermarkLayer, ManagerMakesLayersOfBothTypesInOrder) {
  TZarnLayerManager m;
  EXPECT_EQ(m.AddLayer(ltText), 0);
  EXPECT_EQ(m.AddLayer(ltImage), 0);
  EXPECT_EQ(m.AddLayer(ltText), 2);
  EXPECT_NE(dynamic_cast<TZarnImageLayer*>(m.LayerObject(0)->FLayer.get()), nullptr);
  EXPECT_NE(dynamic_cast<TZarnTextLayer*>(m.LayerObject(1)->FLayer.get()), nullptr);
  // Tiled layers cannot be picked up; drawn once they can again.
  TZarnLayer& l = *m.LayerObject(0)->FLayer;
  l.SetWrapMode(wmTile);
  EXPECT_FALSE(l.Selectable());
  l.SetWrapMode(wmManual);
  EXPECT_TRUE(l.Selectable());
}

// ---------------------------------------------------------------------------------------------
// Jobs with watermarks

class WatermarkJob : public ::testing::Test {
 protected:
  WatermarkJob() { SetApplicationTitle("Test"); }
  ~WatermarkJob() override { SetApplicationTitle(QString()); }

  // Converts one white 300 x 200 page with the watermark settings, and returns the page image.
  QImage ConvertPage(TWatermarkInfo& wm, TBorderInfo* border = nullptr) {
    TPdfFormatInfo pdf;
    pdf.Compression = 0;
    TConvertInfo info;
    info.DesFolder = QString::fromStdString(dir_.Path().string());
    info.EdtName = "out";
    info.ImageCount = 1;
    info.SrcFiles << SavePng(dir_, "page.png", 300, 200, Qt::white);
    info.PFormatInfo = &pdf;
    info.PWMInfo = &wm;
    info.PBorder = border;
    QFile::remove(QString::fromStdString(dir_.File("out.pdf")));
    TZarnImageManager manager;
    EXPECT_EQ(manager.ConvertImages(info).Converted, 1);
    EXPECT_EQ(manager.LayerManager().Count(), 0);
    const std::string out = dir_.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto r = testutil::RunCommand("pdfimages -png " + testutil::ShellQuote(out) + " " +
                                        testutil::ShellQuote(dir_.File("img")));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return QImage(QString::fromStdString(dir_.File("img-000.png"))).convertToFormat(QImage::Format_RGB32);
  }
  // Dark pixels in the rectangle.
  static int Dark(const QImage& img, QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += qGray(img.pixel(x, y)) < 128;
    return n;
  }

  // A black 10 x 10 picture tiled at 10 % of the page height, opaque.
  TImageWatermarkInfo TiledMark() {
    TImageWatermarkInfo pic;
    pic.ImageFileName = SavePng(dir_, "mark.png", 10, 10, Qt::black);
    pic.Mode = wmTile;
    pic.Scale = 10;
    pic.Opacity = 100;
    return pic;
  }

  testutil::TempDir dir_;
};

TEST_F(WatermarkJob, TextWatermarkShowsAtItsAnchor) {
  TTextWatermarkInfo text;
  text.TextInfo.Text = {"WWW"};
  text.TextInfo.FontName = "Liberation Sans";
  text.TextInfo.FontColor = 0x000000;
  text.Scale = 25;  // a quarter of the page height
  text.Opacity = 100;
  for (TAlignMode anchor : {amTopLeft, amButtomRight}) {
    text.Align = TAlignInfo{anchor, 0, 0};
    TWatermarkInfo wm;
    wm.TwmInfo = &text;
    const QImage page = ConvertPage(wm);
    ASSERT_EQ(page.size(), QSize(300, 200));
    const QRect topLeft(0, 0, 100, 50), bottomRight(200, 150, 100, 50);
    const bool tl = anchor == amTopLeft;
    EXPECT_GT(Dark(page, tl ? topLeft : bottomRight), 200) << anchor;
    EXPECT_EQ(Dark(page, tl ? bottomRight : topLeft), 0) << anchor;
    EXPECT_EQ(Dark(page, QRect(120, 80, 60, 40)), 0) << anchor;  // the middle stays white
  }
}

TEST_F(WatermarkJob, TiledPictureWatermarkCoversThePage) {
  TImageWatermarkInfo pic = TiledMark();
  TWatermarkInfo wm;
  wm.IwmInfo = &pic;
  const QImage page = ConvertPage(wm);
  ASSERT_EQ(page.size(), QSize(300, 200));
  EXPECT_EQ(Dark(page, QRect(0, 0, 300, 200)), 300 * 200);
  // Half opacity and a gap: grey tiles with white gaps between them, still over the whole page.
  pic.Opacity = 50;
  pic.Gap = 100;  // a 40 x 40 tile: the 20 x 20 picture, then a 20-pixel gap right and below
  const QImage half = ConvertPage(wm);
  const int grey = qGray(half.pixel(5, 5));
  EXPECT_NEAR(grey, 128, 8);
  EXPECT_EQ(qGray(half.pixel(30, 30)), 255);
  EXPECT_NEAR(qGray(half.pixel(285, 165)), 128, 8);
}

TEST_F(WatermarkJob, LayersStayOffTheBorderAndAShadowOfAnySettingDraws) {
  TImageWatermarkInfo pic = TiledMark();
  pic.rotate = 30;
  TTextWatermarkInfo text;
  text.TextInfo.Text = {"A", "B"};
  text.TextInfo.FontName = "No Such Font Family";
  text.TextInfo.EdgeEnable = true;
  text.TextInfo.EdgeThickness = 50;
  text.Scale = 50;
  text.Opacity = 100;
  text.Rotate = 45;
  text.Align = TAlignInfo{amCenter, 0, 0};
  TShadowInfo shadow{45, 10, 50, 1e9f, 0x0000FF};
  text.Shadow = &shadow;
  TWatermarkInfo wm;
  wm.IwmInfo = &pic;
  wm.TwmInfo = &text;
  // Green margins, equal and unequal: the layers cover the picture and nothing of the margins.
  for (TBorderInfo border : {TBorderInfo{30, 30, 20, 20, 0x00FF00, 0, true, false},
                             TBorderInfo{60, 0, 0, 40, 0x00FF00, 0, true, false}}) {
    const QImage page = ConvertPage(wm, &border);
    ASSERT_EQ(page.size(), QSize(360, 240));
    const QRect picture(border.Left, border.Top, 300, 200);
    int green = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 360; ++x) green += !picture.contains(x, y) && page.pixel(x, y) == qRgb(0, 255, 0);
    EXPECT_EQ(green, 360 * 240 - 300 * 200) << border.Left;
    EXPECT_EQ(Dark(page, picture), 300 * 200) << border.Left;
  }
}

}  // namespace

namespace {

// Settings are the only input of these steps: random and absurd ones (not-a-number, huge,
// negative, enumeration values out of range) neither crash nor stall a page.
TEST(WatermarkSettings, AnySettingsLeaveAPageThatCanBeWritten) {
  testutil::TempDir dir;
  const QString mark = SavePng(dir, "m.png", 12, 7, QColor(10, 200, 30, 128));
  std::mt19937 rng(29);
  const float floats[] = {0, -1, 1, 25, 100, 1e4f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), 0.001f};
  const int32_t ints[] = {0, -1, 1, 50, 100, 255, 100000, INT32_MIN, INT32_MAX};
  auto f = [&] { return floats[rng() % std::size(floats)]; };
  auto n = [&] { return ints[rng() % std::size(ints)]; };
  // Pages of a few megapixels at most, so that huge sizes are refused rather than drawn slowly.
  const int64_t limit = IEPixelLimit();
  SetIEPixelLimit(int64_t(1) << 22);
  struct Restore {
    int64_t v;
    ~Restore() { SetIEPixelLimit(v); }
  } restore{limit};
  TZarnImageManager manager;
  for (int round = 0; round < 40; ++round) {
    TResizeBySize size{f(), f(), uint8_t(rng() % 4), n(), uint8_t(rng() % 5), bool(rng() % 2), uint8_t(rng() % 4),
                       n(), uint32_t(rng())};
    TResizeByPercent percent{n(), n()};
    TResizeInfo resize{uint8_t(rng() % 3), nullptr};
    resize.Info = resize.Mode == 1 ? static_cast<void*>(&percent) : static_cast<void*>(&size);
    TBorderInfo border{n() % 300, n() % 300, n() % 300, n() % 300, uint32_t(rng()), n() % 3, bool(rng() % 2), false};
    TShadowInfo shadow{f(), f(), f(), f(), uint32_t(rng())};
    TImageWatermarkInfo pic;
    pic.ImageFileName = mark;
    pic.Shadow = rng() % 2 ? &shadow : nullptr;
    pic.Align = TAlignInfo{TAlignMode(n() % 12), n(), n()};
    pic.Mode = TWrapMode(rng() % 3);
    pic.Scale = f();
    pic.rotate = f();
    pic.Gap = n();
    pic.Opacity = n();
    TTextWatermarkInfo text;
    text.TextInfo.Text = {"Ab", "", " c "};
    text.TextInfo.EdgeEnable = rng() % 2;
    text.TextInfo.EdgeThickness = f();
    text.TextInfo.FontAlign = TStringAlign(n() % 5);
    text.TextInfo.FontStyle = n();
    text.Shadow = rng() % 2 ? &shadow : nullptr;
    text.Align = TAlignInfo{TAlignMode(n() % 12), n(), n()};
    text.Mode = TWrapMode(rng() % 3);
    text.Scale = f();
    text.Rotate = f();
    text.Gap = n();
    text.Opacity = n();
    TWatermarkInfo wm{&text, &pic};
    TConvertInfo info;
    info.PSizeInfo = &resize;
    info.PBorder = &border;
    info.PWMInfo = &wm;
    manager.PrepareLayers(&wm);
    TIEBitmap& bmp = manager.WorkView().IEBitmap();
    ASSERT_TRUE(bmp.Allocate(64, 48, ie24RGB));
    bmp.Fill(0xFFFFFF);
    manager.WorkView().IO().Params().OriginalWidth = 64;
    manager.WorkView().IO().Params().OriginalHeight = 48;
    manager.ProcessImage(0x7F, 0, info);
    manager.RemoveLayers();
    // Whatever the settings, the page stays an image the writer can take.
    EXPECT_GT(bmp.Width(), 0) << round;
    EXPECT_TRUE(IEPixelsWithinLimit(bmp.Width(), bmp.Height())) << round;
    EXPECT_EQ(manager.LayerManager().Count(), 0);
  }
}

}  // namespace
