// The per-image steps that jobs with settings run: colour corrections, rotation by any angle and
// cropping change the pages as asked (checked against Pillow or a plain formula), the picture's
// area follows them for the watermark step, jobs without settings leave the page as it was, and the
// writer options of the other output formats reach the parameter record.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/imagemanager.h"
#include "engine/workview.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/startup.h"
#include "pdfjob.h"
#include "platform/messagebox_qt.h"
#include "testutil.h"

namespace {

constexpr int kW = 60, kH = 40;

// The source picture: red grows to the right, green downwards, blue in a coarse pattern.
QRgb SourcePixel(int x, int y) { return qRgb(x * 4, y * 6, ((x / 7 + y / 5) % 3) * 100); }

class ImageSteps : public ::testing::Test {
 protected:
  ImageSteps() {
    pdf_.Compression = 0;  // lossless pages
    SetApplicationTitle("Test");
    QImage img(kW, kH, QImage::Format_RGB32);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) img.setPixel(x, y, SourcePixel(x, y));
    source_ = QString::fromStdString(dir_.File("src.png"));
    EXPECT_TRUE(img.save(source_, "PNG"));
  }
  ~ImageSteps() override { SetApplicationTitle(QString()); }

  // Converts the source into one document with the settings Configure puts in the job, and returns
  // the page image.
  QImage Page(const std::function<void(TConvertInfo&)>& Configure) {
    TConvertInfo info = PdfJob(dir_.Path().string(), {source_}, pdf_);
    Configure(info);
    const std::string out = dir_.File("out.pdf");
    QFile::remove(QString::fromStdString(out));
    TZarnImageManager manager;
    EXPECT_EQ(manager.ConvertImages(info).Converted, 1);
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto r = testutil::RunCommand("pdfimages -png " + testutil::ShellQuote(out) + " " +
                                        testutil::ShellQuote(dir_.File("img")));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return QImage(QString::fromStdString(dir_.File("img-000.png"))).convertToFormat(QImage::Format_RGB32);
  }

  // The source as Pillow leaves it after Filter, a Python expression of the image im.
  QImage Pillow(const std::string& Filter) {
    const std::string out = dir_.File("pillow.png");
    const auto r = testutil::RunCommand(
        testutil::SystemPython() + " -c " +
        testutil::ShellQuote("import sys; from PIL import Image, ImageFilter; im = Image.open(sys.argv[1]).convert('RGB'); (" +
                             Filter + ").save(sys.argv[2])") +
        " " + testutil::ShellQuote(source_.toStdString()) + " " + testutil::ShellQuote(out));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return QImage(QString::fromStdString(out)).convertToFormat(QImage::Format_RGB32);
  }

  testutil::TempDir dir_;
  TPdfFormatInfo pdf_;
  QString source_;
};

// The largest difference of one channel between two images of the same size.
int MaxDiff(const QImage& a, const QImage& b) {
  int d = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      d = std::max({d, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  return d;
}

int Clamp(double v) { return std::clamp(int(std::nearbyint(v)), 0, 255); }

// The per-pixel corrections as plain arithmetic on one colour.
QRgb Adjusted(QRgb c, const TCorrectionInfo& k) {
  int v[3] = {qRed(c), qGreen(c), qBlue(c)};
  if (k.Grayscale) v[0] = v[1] = v[2] = G8(v[0], v[1], v[2]);
  const int shift = int(std::nearbyint(k.Brightness * 255 / 100.0));
  for (int& s : v) s = std::clamp(s + shift, 0, 255);
  for (int& s : v) s = Clamp(128 + std::nearbyint((s - 128) * (100 + k.Contrast) / 100.0));
  if (k.Saturation != 0) {
    const int g = G8(v[0], v[1], v[2]);
    for (int& s : v) s = Clamp(g + std::nearbyint((s - g) * (100 + k.Saturation) / 100.0));
  }
  return qRgb(v[0], v[1], v[2]);
}

TEST_F(ImageSteps, ColourCorrectionsChangeThePage) {
  struct Case {
    const char* name;
    TCorrectionInfo correct;
    const char* pillow;  // the same change in Pillow; nullptr: the plain formula
    int tolerance;
  } cases[] = {
      {"grey", {0, 0, 0, 0, 0, true, false}, nullptr, 0},
      {"brighter", {40, 0, 0, 0, 0, false, false}, nullptr, 0},
      {"darker", {-30, 0, 0, 0, 0, false, false}, nullptr, 0},
      {"more contrast", {0, 50, 0, 0, 0, false, false}, nullptr, 0},
      {"less contrast", {0, -60, 0, 0, 0, false, false}, nullptr, 0},
      {"no colour", {0, 0, -100, 0, 0, false, false}, nullptr, 0},
      {"more colour", {0, 0, 60, 0, 0, false, false}, nullptr, 0},
      {"all at once", {-20, 30, 40, 0, 0, true, false}, nullptr, 0},
      {"beyond the limits", {300, -300, 0, 0, 0, false, false}, nullptr, 0},
      // The preview's blur as it is; a page's blur in proportion to 600 pixels of width.
      {"blur on the preview", {0, 0, 0, 3, 0, false, true}, "im.filter(ImageFilter.GaussianBlur(3))", 2},
      {"blur on the page", {0, 0, 0, 20, 0, false, false}, "im.filter(ImageFilter.GaussianBlur(2))", 2},
      {"sharpen", {0, 0, 0, 0, 80, false, false}, "im.filter(ImageFilter.UnsharpMask(1, 80, 0))", 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage page = Page([&](TConvertInfo& info) { info.PCorrect = &c.correct; });
    ASSERT_EQ(page.size(), QSize(kW, kH));
    QImage expected(kW, kH, QImage::Format_RGB32);
    if (c.pillow) {
      expected = Pillow(c.pillow);
    } else {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          TCorrectionInfo k = c.correct;
          k.Brightness = std::clamp(k.Brightness, -100, 100);
          k.Contrast = std::clamp(k.Contrast, -100, 100);
          expected.setPixel(x, y, Adjusted(SourcePixel(x, y), k));
        }
    }
    EXPECT_LE(MaxDiff(page, expected), c.tolerance);
  }
}

// Turns (x, y), a point of an image of size From, counter-clockwise by Degrees about the centre of
// an image of size To.
QPointF Turned(double x, double y, QSizeF From, QSizeF To, double Degrees) {
  const double t = Degrees * std::numbers::pi / 180, c = std::cos(t), s = std::sin(t);
  const double dx = x - From.width() / 2, dy = y - From.height() / 2;
  return QPointF(To.width() / 2 + dx * c + dy * s, To.height() / 2 - dx * s + dy * c);
}

TEST_F(ImageSteps, RotationTurnsThePageByAnyAngle) {
  struct Case {
    float angle;
    int w, h;
  } cases[] = {
      {90, kH, kW}, {180, kW, kH}, {270, kH, kW}, {-90, kH, kW}, {30, 72, 65}, {45, 71, 71}, {-30, 72, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    TRotateInfoList rotate;
    rotate.InfoList = {{"elsewhere.png", 77}, {source_, c.angle}};
    const QImage page = Page([&](TConvertInfo& info) { info.PRotate = &rotate; });
    ASSERT_EQ(page.size(), QSize(c.w, c.h));
    const bool quarter = std::fmod(c.angle, 90) == 0;
    int checkedInside = 0, checkedOutside = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // The source point this page pixel shows: the pixel centre turned back.
        const QPointF s = Turned(x + 0.5, y + 0.5, QSizeF(c.w, c.h), QSizeF(kW, kH), -c.angle);
        if (quarter) {
          ASSERT_EQ(page.pixel(x, y), SourcePixel(int(std::floor(s.x())), int(std::floor(s.y())))) << x << "," << y;
          continue;
        }
        const double margin = std::min({s.x(), s.y(), kW - s.x(), kH - s.y()});
        if (margin < -1) {
          ASSERT_EQ(page.pixel(x, y), qRgb(255, 255, 255)) << x << "," << y;  // the background
          ++checkedOutside;
        } else if (margin > 1) {
          // Red and green are smooth: the smoothed page follows them closely.
          const QRgb p = page.pixel(x, y);
          EXPECT_NEAR(qRed(p), (s.x() - 0.5) * 4, 3) << x << "," << y;
          EXPECT_NEAR(qGreen(p), (s.y() - 0.5) * 6, 4) << x << "," << y;
          ++checkedInside;
        }
      }
    if (!quarter) {
      EXPECT_EQ(page.pixel(0, 0), qRgb(255, 255, 255));
      EXPECT_EQ(page.pixel(c.w - 1, c.h - 1), qRgb(255, 255, 255));
      EXPECT_GT(checkedInside, kW * kH / 2);
      EXPECT_GT(checkedOutside, 100);
    }
  }
}

TEST_F(ImageSteps, CropCutsThePage) {
  struct Case {
    const char* name;
    std::optional<TCropAutoInfo> autoCrop;
    std::optional<TCropManualInfo> manual;
    bool portrait;  // the source turned a quarter first (by the rotation step, which runs before)
    QRect kept;     // in the (turned) source
  } cases[] = {
      {"4:3 fitted to a landscape picture", TCropAutoInfo{0, 4, 3, coFit}, {}, false, {3, 0, 53, 40}},
      {"3:4 fitted to a landscape picture", TCropAutoInfo{0, 3, 4, coFit}, {}, false, {3, 0, 53, 40}},
      {"4:3 fitted to a portrait picture", TCropAutoInfo{0, 4, 3, coFit}, {}, true, {0, 3, 40, 53}},
      {"3:4 made horizontal", TCropAutoInfo{0, 3, 4, coHorizontal}, {}, true, {0, 15, 40, 30}},
      {"4:3 made vertical", TCropAutoInfo{0, 4, 3, coVertical}, {}, false, {15, 0, 30, 40}},
      {"16:9", TCropAutoInfo{0, 16, 9, coFit}, {}, false, {0, 3, 60, 33}},
      {"per cent", {}, TCropManualInfo{10, 25, 50, 50}, false, {15, 4, 30, 20}},
      {"per cent past the edge", {}, TCropManualInfo{50, 80, 50, 90}, false, {48, 20, 12, 20}},
      {"nothing left", {}, TCropManualInfo{10, 10, 0, 50}, false, {0, 0, kW, kH}},
      {"the whole picture", {}, TCropManualInfo{0, 0, 100, 100}, false, {0, 0, kW, kH}},
      {"no ratio", TCropAutoInfo{0, 0, 3, coFit}, {}, false, {0, 0, kW, kH}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCropInfo crop;
    if (c.autoCrop) crop.PCropAuto = &*c.autoCrop;
    if (c.manual) crop.PCropManual = &*c.manual;
    TRotateInfoList rotate;
    rotate.InfoList = {{source_, 90}};
    const QImage page = Page([&](TConvertInfo& info) {
      info.PCrop = &crop;
      if (c.portrait) info.PRotate = &rotate;
    });
    ASSERT_EQ(page.size(), c.kept.size());
    // A pixel of the turned source: (x, y) shows source pixel (kW - 1 - y, x).
    auto source = [&](int x, int y) { return c.portrait ? SourcePixel(kW - 1 - y, x) : SourcePixel(x, y); };
    for (int y = 0; y < page.height(); ++y)
      for (int x = 0; x < page.width(); ++x)
        ASSERT_EQ(page.pixel(x, y), source(c.kept.x() + x, c.kept.y() + y)) << x << "," << y;
  }
}

// Settings that ask for no change leave the page as a job without settings makes it, to the byte;
// so do steps left out of the step set.
TEST_F(ImageSteps, NeutralSettingsLeaveThePageUnchanged) {
  TCorrectionInfo none;
  TRotateInfoList turns;
  turns.InfoList = {{source_, 360}};
  TCropManualInfo whole{0, 0, 100, 100};
  TCropInfo crop;
  crop.PCropManual = &whole;
  TRotateInfoList otherFile;
  otherFile.InfoList = {{source_ + "x", 90}};
  auto work = [&](const std::function<void(TConvertInfo&)>& Configure, uint8_t Steps) {
    TZarnImageManager manager;
    manager.WorkView().IO().LoadFromFile(source_.toStdString());
    TConvertInfo info = PdfJob(dir_.Path().string(), {source_}, pdf_);
    Configure(info);
    manager.ProcessImage(Steps, 0, info);
    TIEBitmap& b = manager.WorkView().IEBitmap();
    std::vector<uint8_t> bytes{uint8_t(b.PixelFormat()), uint8_t(b.Width()), uint8_t(b.Height())};
    for (int32_t y = 0; y < b.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
      bytes.insert(bytes.end(), row, row + b.Width() * 3);
    }
    return bytes;
  };
  const auto plain = work([](TConvertInfo&) {}, 0xF6);
  ASSERT_EQ(plain.size(), size_t(3 + kW * kH * 3));
  TCorrectionInfo grey{0, 0, 0, 0, 0, true, false};
  const std::function<void(TConvertInfo&)> neutral[] = {
      [&](TConvertInfo& i) { i.PCorrect = &none; },
      [&](TConvertInfo& i) { i.PRotate = &turns; },
      [&](TConvertInfo& i) { i.PRotate = &otherFile; },
      [&](TConvertInfo& i) { i.PCrop = &crop; },
  };
  for (const auto& n : neutral) EXPECT_EQ(work(n, 0xF6), plain);
  // Steps that are not in the set do not run.
  EXPECT_EQ(work([&](TConvertInfo& i) { i.PCorrect = &grey; }, 0xF4), plain);
  EXPECT_NE(work([&](TConvertInfo& i) { i.PCorrect = &grey; }, 0xF6), plain);
}

// The picture's area (what the border left of it) follows each turn and cut, so that watermarks
// stay on the picture.
TEST_F(ImageSteps, PictureAreaFollowsTurnsAndCuts) {
  struct Case {
    float angle;
    std::optional<TCropManualInfo> crop;
  } cases[] = {
      {0, {}}, {90, {}}, {180, {}}, {270, {}}, {-90, {}}, {30, {}}, {-45, {}}, {120, {}},
      {0, TCropManualInfo{0, 0, 50, 50}}, {90, TCropManualInfo{20, 20, 70, 70}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.angle) + (c.crop ? " cut" : ""));
    TZarnImageManager manager;
    TIEBitmap& b = manager.WorkView().IEBitmap();
    ASSERT_TRUE(b.Allocate(40, 20, ie24RGB));
    b.Fill(double(0x0000FF));  // red
    TBorderInfo border{2, 9, 5, 1, 0x00FF00, 0, true, false};  // green, unequal widths
    TRotateInfoList rotate;
    rotate.InfoList = {{"page", c.angle}};
    TCropInfo crop;
    if (c.crop) crop.PCropManual = &*c.crop;
    TConvertInfo info;
    info.SrcFiles = {"page"};
    info.PBorder = &border;
    info.PRotate = &rotate;
    info.PCrop = &crop;
    manager.ProcessImage(0x54, 0, info);  // border, rotation, crop
    const double w = b.Width(), h = b.Height();
    const QRectF area(w * manager.BlankOrigin().x(), h * manager.BlankOrigin().y(),
                      w * (1 - manager.BlankScale().x()), h * (1 - manager.BlankScale().y()));
    auto red = [&](int x, int y) {
      const TRGB p = b.Pixels_ie24RGB(x, y);
      return p.r > 200 && p.g < 60 && p.b < 60;
    };
    if (std::fmod(c.angle, 90) == 0) {
      // Exactly the red pixels.
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
          ASSERT_EQ(red(x, y), area.contains(QPointF(x + 0.5, y + 0.5))) << x << "," << y;
    } else {
      // Red throughout (apart from the smoothed edge), and a good part of the picture.
      const QRect inner = area.toAlignedRect().adjusted(2, 2, -2, -2);
      for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x) ASSERT_TRUE(red(x, y)) << x << "," << y;
      EXPECT_GT(area.width() * area.height(), 40 * 20 * 0.2);
    }
  }
}

TEST_F(ImageSteps, WriterOptionsOfEachFormat) {
  TZarnImageManager manager;
  TIEBitmap& b = manager.WorkView().IEBitmap();
  TIOParamsVals& p = manager.WorkView().IO().Params();
  auto apply = [&](TImageFormat Format, TFormatInfoPtr Options, int32_t W = 100, int32_t H = 50) {
    p.SetDefaultParams();
    ASSERT_TRUE(b.Allocate(W, H, ie24RGB));
    TConvertInfo info;
    info.Format = Format;
    info.PFormatInfo = Options;
    manager.ApplyFormatParams(info);
  };
  TJpgFormatInfo jpg{55, 30, true, true, true, true};
  apply(ifJpg, &jpg);
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_EQ(p.JPEG_Smooth, 30);
  EXPECT_TRUE(p.JPEG_OptimalHuffman);
  EXPECT_TRUE(p.JPEG_Progressive);
  jpg.Quality = 0;
  apply(ifJpg, &jpg);
  EXPECT_EQ(p.JPEG_Quality, 1);

  TBmpFormatInfo bmp{true};
  apply(ifBmp, &bmp);
  EXPECT_EQ(p.BMP_Compression, ioBMP_RLE);
  TPngFormatInfo png{9, true};
  apply(ifPng, &png);
  EXPECT_EQ(p.PNG_Compression, 9);
  EXPECT_TRUE(p.PNG_Interlaced);
  TTgaFormatInfo tga{false};
  apply(ifTga, &tga);
  EXPECT_FALSE(p.TGA_Compressed);
  TPcxFormatInfo pcx{false};
  apply(ifPcx, &pcx);
  EXPECT_EQ(p.PCX_Compression, ioPCX_UNCOMPRESSED);
  TGifFormatInfo gif{true, 40, true};
  apply(ifGif, &gif);
  EXPECT_EQ(p.GIF_Action, ioGIF_RestorePrev);
  EXPECT_EQ(p.GIF_DelayTime, 40);
  EXPECT_TRUE(p.GIF_Interlaced);

  struct TiffCase {
    TTiffFormatInfo tiff;
    TIOTIFFCompression compression;
    int32_t jpegQuality, zip, bits, samples;
  } tiffs[] = {
      {{ioTIFF_JPEG, 35, 2, 0}, ioTIFF_JPEG, 35, 1, 8, 3},
      {{ioTIFF_ZIP, 35, 2, 256}, ioTIFF_ZIP, 80, 2, 8, 1},
      {{ioTIFF_LZW, 35, 2, 16}, ioTIFF_LZW, 80, 1, 4, 1},
      {{ioTIFF_G4FAX, 35, 2, 2}, ioTIFF_G4FAX, 80, 1, 1, 1},
      {{99, 35, 2, 7}, ioTIFF_DEFLATE, 80, 2, 8, 3},
  };
  for (TiffCase& t : tiffs) {
    apply(ifTiff, &t.tiff);
    EXPECT_EQ(p.TIFF_Compression, t.compression) << t.tiff.Compression;
    EXPECT_EQ(p.TIFF_JPEGQuality, t.jpegQuality) << t.tiff.Compression;
    EXPECT_EQ(p.TIFF_ZIPCompression, t.zip) << t.tiff.Compression;
    EXPECT_EQ(p.BitsPerSample, t.bits) << t.tiff.Colors;
    EXPECT_EQ(p.SamplesPerPixel, t.samples) << t.tiff.Colors;
  }

  // Icons: the sizes the picture reaches, from 256 down to 16, at 32 bits and optionally 8.
  struct IcoCase {
    int32_t w, h;
    bool with8;
    std::vector<std::pair<int32_t, int32_t>> entries;  // size, bits
  } icons[] = {
      {300, 20, false, {{256, 32}, {128, 32}, {64, 32}, {48, 32}, {32, 32}, {24, 32}, {16, 32}}},
      {40, 50, true, {{48, 32}, {48, 8}, {32, 32}, {32, 8}, {24, 32}, {24, 8}, {16, 32}, {16, 8}}},
      {5, 5, false, {{16, 32}}},
  };
  for (const IcoCase& c : icons) {
    TIcoFormatInfo ico{c.with8};
    apply(ifIco, &ico, c.w, c.h);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (int i = 0; i < 16 && p.ICO_Sizes[i].cx != 0; ++i) {
      EXPECT_EQ(p.ICO_Sizes[i].cx, p.ICO_Sizes[i].cy);
      got.emplace_back(p.ICO_Sizes[i].cx, p.ICO_BitCount[i]);
    }
    EXPECT_EQ(got, c.entries) << c.w << "x" << c.h;
  }

  // A record of another format than the job's is not used.
  apply(ifJpg, &png);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.PNG_Compression, 5);
  apply(ifPdf, &jpg);
  EXPECT_EQ(p.PDF_PaperWidth, TIOParamsVals().PDF_PaperWidth);

  // A size in inches or millimetres gives the page the resolution it was measured at; a size in
  // pixels, or no format record, leaves the resolution alone.
  struct DpiCase {
    uint8_t unit;
    int32_t dpi;
    bool withFormat;
    int32_t expected;
  } dpis[] = {{1, 150, true, 150}, {2, 200, true, 200}, {0, 150, true, 96}, {1, 0, true, 96}, {1, 150, false, 96}};
  for (const DpiCase& c : dpis) {
    p.SetDefaultParams();
    p.SetDpiX(96);
    p.SetDpiY(96);
    TResizeBySize bySize;
    bySize.Unit = c.unit;
    bySize.Dpi = c.dpi;
    TResizeInfo size{0, &bySize};
    TPngFormatInfo options{5, false};
    TConvertInfo info;
    info.Format = ifPng;
    if (c.withFormat) info.PFormatInfo = &options;
    info.PSizeInfo = &size;
    manager.ApplyFormatParams(info);
    EXPECT_EQ(p.DpiX(), c.expected) << int(c.unit) << " " << c.dpi;
    EXPECT_EQ(p.DpiY(), c.expected) << int(c.unit) << " " << c.dpi;
  }
}

TEST_F(ImageSteps, MetadataKeptOrResetForJpegPages) {
  TZarnImageManager manager;
  TIEBitmap& b = manager.WorkView().IEBitmap();
  TIOParamsVals& p = manager.WorkView().IO().Params();
  auto withMetadata = [&] {
    p.SetDefaultParams();
    p.ResetInfo();
    ASSERT_TRUE(b.Allocate(320, 240, ie24RGB));
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "maker";
    ASSERT_TRUE(p.CreateEXIF_Bitmap().Allocate(8, 8, ie24RGB));
    p.TIFF_DocumentName = "doc";
    p.TIFF_ImageDescription = "desc";
    p.XMP_Info = "<x/>";
    p.IPTC_Info().AddStringItem(2, 5, "title");
  };
  auto apply = [&](TJpgFormatInfo Jpg) {
    TConvertInfo info;
    info.Format = ifJpg;
    info.PFormatInfo = &Jpg;
    manager.ApplyFormatParams(info);
  };
  withMetadata();
  apply(TJpgFormatInfo{});  // kept: the thumbnail shows the page
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  ASSERT_NE(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 160);
  EXPECT_EQ(p.EXIF_Bitmap()->Height(), 120);
  EXPECT_EQ(p.IPTC_Info().Count(), 1);
  EXPECT_EQ(p.XMP_Info, "<x/>");

  withMetadata();
  TJpgFormatInfo reset;
  reset.KeepExif = false;
  reset.KeepIPTC = false;
  apply(reset);
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "");
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.TIFF_DocumentName, "");
  EXPECT_EQ(p.TIFF_ImageDescription, "");
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_EQ(p.IPTC_Info().Count(), 0);

  withMetadata();
  ResetMetadata(p);
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_EQ(p.IPTC_Info().Count(), 1);  // IPTC is not metadata ResetMetadata clears
}

}  // namespace
