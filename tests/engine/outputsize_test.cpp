// The output-size helpers (target, resample and bordered sizes), the resize, pad and border steps on
// the work image, the soft shadow, and jobs that carry resize and border settings.
#include <gtest/gtest.h>

#include <QImage>
#include <sstream>
#include <string>

#include "engine/imagemanager.h"
#include "engine/layers.h"
#include "engine/outputsize.h"
#include "engine/workview.h"
#include "imaging/iebitmap.h"
#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

struct Size {
  int32_t w, h;
  bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Size& s) { return o << s.w << "x" << s.h; }

TResizeInfo BySize(TResizeBySize& s) { return TResizeInfo{0, &s}; }
TResizeInfo ByPercent(TResizeByPercent& p) { return TResizeInfo{1, &p}; }

Size Target(int32_t W, int32_t H, const TResizeInfo* Info) {
  Size s{-1, -1};
  GetResizeTarget(W, H, Info, s.w, s.h);
  return s;
}
Size Resample(int32_t W, int32_t H, const TResizeInfo* Info) {
  Size s{-1, -1};
  GetResampleSize(W, H, Info, s.w, s.h);
  return s;
}

TEST(OutputSize, FitCoverCoversTheBoxWithTheAspectKept) {
  struct Case {
    int32_t w, h, bw, bh;
    Size out;
  } cases[] = {
      {100, 50, 40, 40, {80, 40}},   // height decides
      {50, 100, 40, 40, {40, 80}},   // width decides
      {3, 1000, 1, 1, {1, 333}},     // Trunc, each side at least 1
      {1000, 3, 1, 1, {333, 1}},
      {0, 10, 5, 5, {-1, -1}},       // a zero size changes nothing
  };
  for (const Case& c : cases) {
    Size s{-1, -1};
    FitCover(c.w, c.h, c.bw, c.bh, s.w, s.h);
    EXPECT_EQ(s, c.out) << c.w << "x" << c.h << " over " << c.bw << "x" << c.bh;
  }
}

TEST(OutputSize, ResizeTargetFollowsTheSettings) {
  TResizeBySize mm{210, 297, 2, 300, 1, false, 0, 0, 0};
  TResizeBySize inch{2, 3, 1, 100, 1, false, 0, 0, 0};
  TResizeBySize fit{100, 100, 0, 0, 0, false, 0, 0, 0};
  TResizeBySize rot{200, 100, 0, 0, 1, true, 0, 0, 0};
  TResizeBySize enlargeOnly{100, 100, 0, 0, 1, false, 1, 0, 0};
  TResizeBySize shrinkOnly{100, 100, 0, 0, 1, false, 2, 0, 0};
  TResizeBySize oddLimit{100, 100, 0, 0, 1, false, 7, 0, 0};
  TResizeBySize huge{1e9f, 1e9f, 0, 0, 1, false, 0, 0, 0};
  TResizeBySize hugeMm{40000, 40000, 2, 2000000000, 1, false, 0, 0, 0};
  TResizeBySize nan{std::numeric_limits<float>::quiet_NaN(), 10, 0, 0, 1, false, 0, 0, 0};
  TResizeBySize negative{-5, 10, 0, 0, 1, false, 0, 0, 0};
  TResizeBySize noDpi{2, 3, 1, 0, 1, false, 0, 0, 0};
  TResizeByPercent p100{100, 0}, p50{50, 0}, p0{0, 0}, pHalf{25, 0};
  const TResizeInfo infos[] = {BySize(mm),        BySize(inch),     BySize(fit),   BySize(rot),
                               BySize(enlargeOnly), BySize(shrinkOnly), BySize(oddLimit), BySize(huge),
                               BySize(hugeMm),    BySize(nan),      BySize(negative), BySize(noDpi),
                               ByPercent(p100),   ByPercent(p50),   ByPercent(p0), ByPercent(pHalf),
                               TResizeInfo{9, &p50}};
  struct Case {
    int idx;  // into infos, -1 none
    int32_t w, h;
    Size out;
  } cases[] = {
      {-1, 640, 480, {640, 480}},
      {0, 640, 480, {2480, 3508}},  // Round(2480.3) x Round(3507.87)
      {1, 640, 480, {200, 300}},
      {2, 400, 200, {100, 50}},     // fit inside
      {3, 100, 300, {100, 200}},    // portrait picture, landscape target: sides exchanged
      {3, 300, 100, {200, 100}},
      {4, 400, 400, {400, 400}},    // enlarge only, smaller target: kept
      {4, 50, 50, {100, 100}},
      {5, 50, 50, {50, 50}},        // shrink only, larger target: kept
      {5, 400, 400, {100, 100}},
      {6, 400, 300, {100, 100}},    // any other limit keeps the target
      {7, 10, 10, {10, 10}},        // beyond the pixel limit: nothing
      {8, 10, 10, {10, 10}},
      {9, 10, 10, {10, 10}},        // not finite
      {10, 10, 10, {10, 10}},       // not positive
      {11, 10, 10, {10, 10}},       // inches without resolution
      {12, 641, 481, {641, 481}},   // 100 percent
      {13, 641, 481, {320, 240}},   // Round half to even: 320.5, 240.5
      {14, 10, 10, {10, 10}},
      {15, 10, 6, {2, 2}},          // 2.5 -> 2, 1.5 -> 2
      {16, 10, 10, {10, 10}},       // unknown mode
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Target(c.w, c.h, c.idx < 0 ? nullptr : &infos[c.idx]), c.out) << "case " << c.idx;
  }
}

TEST(OutputSize, ResampleSizeFitsOrCoversForPadAndCrop) {
  TResizeBySize pad{200, 200, 0, 0, 2, false, 0, 0, 0};
  TResizeBySize crop{200, 200, 0, 0, 3, false, 0, 0, 0};
  TResizeBySize exact{200, 200, 0, 0, 1, false, 0, 0, 0};
  const TResizeInfo ip = BySize(pad), ic = BySize(crop), ie = BySize(exact);
  EXPECT_EQ(Resample(400, 100, &ip), (Size{200, 50}));
  EXPECT_EQ(Resample(400, 100, &ic), (Size{800, 200}));
  EXPECT_EQ(Resample(400, 100, &ie), (Size{200, 200}));
  EXPECT_EQ(Resample(400, 100, nullptr), (Size{400, 100}));
}

// A work view holding a W x H 24-bit picture of one colour (TColor), with its original size set.
void Fill(TWorkView& v, int32_t W, int32_t H, uint32_t Color) {
  ASSERT_TRUE(v.IEBitmap().Allocate(W, H, ie24RGB));
  v.IEBitmap().Fill(double(Color));
  v.IO().Params().OriginalWidth = W;
  v.IO().Params().OriginalHeight = H;
}

TRGB At(TWorkView& v, int32_t x, int32_t y) { return v.IEBitmap().Pixels_ie24RGB(x, y); }

TEST(OutputSize, BorderedSizeAddsTheWidthsAsPixels) {
  TWorkView v;
  Fill(v, 300, 200, 0);
  TBorderInfo border{10, 20, 5, -7, 0, 1, true, false};  // percent method: still pixels here
  TResizeByPercent p{50, 0};
  const TResizeInfo info = ByPercent(p);
  Size s{};
  GetBorderedSize(&info, &border, v, s.w, s.h);
  EXPECT_EQ(s, (Size{180, 105}));  // negative widths count as 0
  border.ApplyBorder = false;
  GetBorderedSize(nullptr, &border, v, s.w, s.h);
  EXPECT_EQ(s, (Size{300, 200}));
}

TEST(OutputSize, BorderEdgesGrowTheCanvasInTheBorderColour) {
  TWorkView v;
  Fill(v, 20, 10, 0x0000FF);  // red
  TBorderInfo px{1, 2, 3, 4, 0x00FF00, 0, true, false};
  AddBorderEdges(v, &px);
  ASSERT_EQ(v.IEBitmap().Width(), 23);
  ASSERT_EQ(v.IEBitmap().Height(), 17);
  EXPECT_EQ(At(v, 0, 5).g, 255);    // left border
  EXPECT_EQ(At(v, 1, 3).r, 255);    // the picture's top-left corner
  EXPECT_EQ(At(v, 20, 12).r, 255);  // its bottom-right corner
  EXPECT_EQ(At(v, 21, 12).g, 255);  // right border
  EXPECT_EQ(At(v, 5, 13).g, 255);   // bottom border
  EXPECT_EQ(v.Background(), 0xFFFFFFu);

  Fill(v, 200, 100, 0);
  TBorderInfo pct{10, 5, 10, -3, 0, 1, true, false};  // percent of the picture's size
  AddBorderEdges(v, &pct);
  EXPECT_EQ(v.IEBitmap().Width(), 230);
  EXPECT_EQ(v.IEBitmap().Height(), 110);
}

TEST(OutputSize, ResizeStepResamplesAndCropsTheCentre) {
  TWorkView v;
  // Left half red, right half blue; cover and crop to a square keeps the middle.
  Fill(v, 40, 20, 0x0000FF);
  v.IEBitmap().FillRect(20, 0, 39, 19, double(0xFF0000));
  TResizeBySize crop{10, 10, 0, 0, 3, false, 0, 0, 0};
  TResizeInfo info = BySize(crop);
  for (int filter : {0, 1, 2}) {
    Fill(v, 40, 20, 0x0000FF);
    v.IEBitmap().FillRect(20, 0, 39, 19, double(0xFF0000));
    crop.FilterIdx = filter;
    ResizePicture(v, &info);
    ASSERT_EQ(v.IEBitmap().Width(), 10) << filter;
    ASSERT_EQ(v.IEBitmap().Height(), 10) << filter;
    EXPECT_GT(At(v, 0, 5).r, 200) << filter;
    EXPECT_GT(At(v, 9, 5).b, 200) << filter;
  }
  TResizeByPercent p{100, 2};
  info = ByPercent(p);
  Fill(v, 40, 20, 0x123456);
  ResizePicture(v, &info);
  EXPECT_EQ(v.IEBitmap().Width(), 40);
}

TEST(OutputSize, PadStepCentresThePictureOnTheTarget) {
  TWorkView v;
  TResizeBySize pad{100, 100, 0, 0, 2, false, 0, 0, 0x00FF00};
  const TResizeInfo info = BySize(pad);
  Fill(v, 200, 100, 0x0000FF);
  ResizePicture(v, &info);
  ASSERT_EQ(v.IEBitmap().Width(), 100);
  ASSERT_EQ(v.IEBitmap().Height(), 50);
  PadPicture(v, &info, nullptr);
  ASSERT_EQ(v.IEBitmap().Width(), 100);
  ASSERT_EQ(v.IEBitmap().Height(), 100);
  EXPECT_EQ(At(v, 50, 10).g, 255);  // pad colour above
  EXPECT_EQ(At(v, 50, 50).r, 255);  // picture in the middle
  EXPECT_EQ(v.Background(), 0xFFFFFFu);
}

TEST(OutputSize, ShadowOfATransparentBitmapStaysTransparentInTheShadowColour) {
  TZarnTextShadowPRoc proc;
  for (double radius : {0.0, 3.0, 1e9, std::numeric_limits<double>::quiet_NaN()}) {
    QImage img(16, 8, QImage::Format_ARGB32);
    img.fill(qRgba(10, 20, 30, 0));
    proc.ShadowPRoc(img, radius, qRgb(200, 100, 50), 0);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) ASSERT_EQ(img.pixel(x, y), qRgba(200, 100, 50, 0)) << radius;
  }
  // An opaque dot spreads its alpha over its neighbours and keeps its own colour.
  QImage img(9, 9, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  img.setPixel(4, 4, qRgba(1, 2, 3, 255));
  proc.ShadowPRoc(img, 2, qRgb(0, 0, 0), 0);
  EXPECT_GT(qAlpha(img.pixel(5, 4)), 0);
  EXPECT_LT(qAlpha(img.pixel(4, 4)), 255);
  EXPECT_EQ(qBlue(img.pixel(4, 4)), 3);
}

// ---------------------------------------------------------------------------------------------
// Jobs with settings

// The sizes of the page images of a PDF, in page order.
std::vector<Size> PdfImageSizes(const std::string& path) {
  const auto r = testutil::RunCommand("pdfimages -list " + testutil::ShellQuote(path));
  std::vector<Size> out;
  std::istringstream in(r.Output);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n <= 2) continue;
    std::istringstream f(line);
    int page, num, w, h;
    std::string type;
    if (f >> page >> num >> type >> w >> h) out.push_back({w, h});
  }
  return out;
}

class SizedJob : public ::testing::Test {
 protected:
  SizedJob() {
    pdf_.Compression = 0;
    SetApplicationTitle("Test");
  }
  ~SizedJob() override { SetApplicationTitle(QString()); }

  // A PNG of the size, one colour.
  QString Png(const std::string& name, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(200, 40, 40));
    const QString path = QString::fromStdString(dir_.File(name));
    EXPECT_TRUE(img.save(path, "PNG"));
    return path;
  }
  TConvertInfo Job(const QStringList& sources, bool oneDoc) {
    TConvertInfo info;
    info.DesFolder = QString::fromStdString(dir_.Path().string());
    info.EdtName = "out";
    info.ImageCount = int32_t(sources.size());
    info.SrcFiles = sources;
    info.PFormatInfo = &pdf_;
    info.InOneDoc = oneDoc;
    if (!oneDoc) {
      info.DesFiles = QStringList();
      for (int i = 0; i < sources.size(); ++i) *info.DesFiles << QString::fromStdString(dir_.File("p" + std::to_string(i) + ".pdf"));
    }
    return info;
  }

  testutil::TempDir dir_;
  TPdfFormatInfo pdf_;
  TZarnImageManager manager_;
};

TEST_F(SizedJob, SeparateFilesPageHasTheResizedAndBorderedSize) {
  TResizeBySize size{50, 40, 0, 0, 2, false, 0, 1, 0xFFFFFF};
  TResizeInfo resize = BySize(size);
  TBorderInfo border{3, 5, 7, 9, 0x000000, 0, true, false};
  TConvertInfo info = Job({Png("a.png", 200, 100)}, false);
  info.PSizeInfo = &resize;
  info.PBorder = &border;
  const TConvertReturnInfo r = manager_.ConvertImages(info);
  EXPECT_EQ(r.Converted, 1);
  const std::string out = dir_.File("p0.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  // Resampled to 50 x 25, bordered to 58 x 41, padded to the target plus the border: 58 x 56.
  EXPECT_EQ(PdfImageSizes(out), (std::vector<Size>{{58, 56}}));
  EXPECT_EQ(manager_.LayerManager().Count(), 0);
}

TEST_F(SizedJob, OversizedOutputAsksAndCancelEndsTheJob) {
  const char kAsk[] =
      "Some output image(s) size exceeded 9999 x 9999 pixel,which may casue conversion failure.\r"
      "Click OK to continue or cancel the conversion.";
  TResizeBySize size{12000, 100, 0, 0, 1, false, 0, 0, 0};
  TResizeInfo resize = BySize(size);
  for (bool oneDoc : {true, false}) {
    TConvertInfo info = Job({Png("a.png", 20, 10), Png("b.png", 20, 10)}, oneDoc);
    info.PSizeInfo = &resize;
    ScriptedAnswers answers;
    answers.Expect(kAsk, mrCancel);
    const TConvertReturnInfo r = manager_.ConvertImages(info);
    EXPECT_EQ(r.Converted, 0) << oneDoc;
    EXPECT_EQ(manager_.LayerManager().Count(), 0);
  }
  // A border alone that passes 9999, answered OK: the job goes on.
  TBorderInfo border{0, 10000, 0, 0, 0, 0, true, false};
  TConvertInfo info = Job({Png("a.png", 20, 10)}, false);
  info.PBorder = &border;
  ScriptedAnswers answers;
  answers.Expect(kAsk, mrOk);
  EXPECT_EQ(manager_.ConvertImages(info).Converted, 1);
  EXPECT_EQ(PdfImageSizes(dir_.File("p0.pdf")), (std::vector<Size>{{10020, 10}}));
}

}  // namespace
