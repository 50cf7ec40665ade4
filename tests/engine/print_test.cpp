// Printing an image onto a printer page, the printer writing a PDF file: the page holds the image
// at its own resolution, placed and sized as asked, without smoothing.
#include <gtest/gtest.h>

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "engine/print_qt.h"
#include "imaging/iebitmap.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// The page rendered at 72 dpi as red, green, blue bytes (one pixel per point).
std::vector<uint8_t> RenderPage(const std::string& pdf, const std::string& stem, int32_t& w, int32_t& h) {
  const auto r = RunCommand("pdftoppm -r 72 -singlefile " + ShellQuote(pdf) + " " + ShellQuote(stem));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  const std::vector<uint8_t> ppm = testutil::ReadFileBytes(stem + ".ppm");
  int maxval = 0, used = 0;
  if (ppm.empty() ||
      sscanf(reinterpret_cast<const char*>(ppm.data()), "P6 %d %d %d%n", &w, &h, &maxval, &used) != 3)
    return {};
  return std::vector<uint8_t>(ppm.begin() + used + 1, ppm.end());
}

// Where the page's content stream places its one image: the image's unit square through the
// transformations in force at "Do", as left, top, right, bottom in points from the page's top-left
// corner (the page PageHeight points high). Empty when no image is drawn.
std::vector<double> ImagePlacement(const std::string& Qdf, double PageHeight) {
  const size_t contents = Qdf.find("%% Contents for page 1");
  const size_t begin = Qdf.find("stream\n", contents), end = Qdf.find("endstream", begin);
  if (contents == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  using M = std::array<double, 6>;  // a b c d e f
  M ctm{1, 0, 0, 1, 0, 0};
  std::vector<M> saved;
  std::vector<double> operands;
  std::istringstream in(Qdf.substr(begin + 7, end - begin - 7));
  for (std::string tok; in >> tok;) {
    char* stop = nullptr;
    const double v = std::strtod(tok.c_str(), &stop);
    if (stop && *stop == 0 && stop != tok.c_str()) {
      operands.push_back(v);
      continue;
    }
    if (tok == "q") saved.push_back(ctm);
    if (tok == "Q" && !saved.empty()) ctm = saved.back(), saved.pop_back();
    if (tok == "cm" && operands.size() >= 6) {
      const double* m = &operands[operands.size() - 6];
      ctm = M{m[0] * ctm[0] + m[1] * ctm[2], m[0] * ctm[1] + m[1] * ctm[3],
              m[2] * ctm[0] + m[3] * ctm[2], m[2] * ctm[1] + m[3] * ctm[3],
              m[4] * ctm[0] + m[5] * ctm[2] + ctm[4], m[4] * ctm[1] + m[5] * ctm[3] + ctm[5]};
    }
    if (tok == "Do") {
      double x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9;
      for (auto [u, v] : {std::pair{0.0, 0.0}, std::pair{1.0, 0.0}, std::pair{0.0, 1.0}, std::pair{1.0, 1.0}}) {
        const double x = ctm[0] * u + ctm[2] * v + ctm[4], y = PageHeight - (ctm[1] * u + ctm[3] * v + ctm[5]);
        x1 = std::min(x1, x), x2 = std::max(x2, x), y1 = std::min(y1, y), y2 = std::max(y2, y);
      }
      return {x1, y1, x2, y2};
    }
    if (tok[0] != '/') operands.clear();
  }
  return {};
}

}  // namespace

TEST(Print, PrintPictPlacesTheImageOnThePage) {
  struct Case {
    TIEPixelFormat Format;
    int32_t w, h, x, y, dx, dy;
  } cases[] = {{ie24RGB, 7, 5, 20, 30, 70, 50}, {ie8p, 4, 6, 100, 12, 40, 120}, {ie1g, 9, 5, 5, 100, 180, 50}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TIEBitmap src(c.w, c.h, c.Format);
    std::mt19937 rng(c.Format);
    for (int32_t y = 0; y < c.h; ++y) {
      auto* row = static_cast<uint8_t*>(src.ScanLine(y));
      for (int32_t i = 0; i < src.RowLen(); ++i) row[i] = uint8_t(rng() % 250);  // never the paper's white
    }
    for (int32_t i = 0; i < src.PaletteLength(); ++i)
      src.SetPalette(i, TRGB{uint8_t(rng() % 200), uint8_t(rng() % 200), uint8_t(rng() % 200)});
    if (c.Format == ie1g)  // a checkerboard with black corners, so that both colours show
      for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x) src.SetPixels_ie1g(x, y, (x + y) % 2 == 1);

    const std::string pdf = dir.File("print" + std::to_string(c.Format) + ".pdf");
    {
      QPrinter printer(QPrinter::ScreenResolution);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(pdf));
      printer.setResolution(72);  // device pixels are points
      printer.setPageSize(QPageSize(QSizeF(200, 160), QPageSize::Point));
      printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
      printer.setFullPage(true);
      QPainter painter;
      ASSERT_TRUE(painter.begin(&printer));
      PrintPict(painter, c.x, c.y, c.dx, c.dy, src);
      painter.end();
    }
    EXPECT_EQ(testutil::QpdfCheck(pdf), "");

    // One image, at the image's own size.
    const auto list = RunCommand("pdfimages -list " + ShellQuote(pdf));
    ASSERT_EQ(list.ExitCode, 0) << list.Output;
    int images = 0, iw = 0, ih = 0;
    std::istringstream lines(list.Output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string page, num, type;
      if (!(f >> page >> num >> type >> iw >> ih) || type != "image") continue;
      ++images;
      EXPECT_EQ(iw, c.w);
      EXPECT_EQ(ih, c.h);
    }
    EXPECT_EQ(images, 1) << list.Output;

    // Drawn without smoothing.
    const auto qdf = RunCommand("qpdf --qdf --object-streams=disable " + ShellQuote(pdf) + " -");
    EXPECT_EQ(qdf.Output.find("/Interpolate true"), std::string::npos);

    // The rendered page: each image pixel fills its share of the rectangle, paper white around it.
    int32_t pw = 0, ph = 0;
    const std::vector<uint8_t> page = RenderPage(pdf, dir.File("page" + std::to_string(c.Format)), pw, ph);
    ASSERT_EQ(pw, 200);
    ASSERT_EQ(ph, 160);
    ASSERT_EQ(page.size(), size_t(pw) * ph * 3);
    auto at = [&](int32_t x, int32_t y) {
      const uint8_t* p = &page[(size_t(y) * pw + x) * 3];
      return TRGB{p[2], p[1], p[0]};
    };
    for (int32_t j = 0; j < c.h; ++j)
      for (int32_t i = 0; i < c.w; ++i) {
        // The centre of the pixel's share of the page.
        const int32_t px = c.x + (2 * i + 1) * c.dx / (2 * c.w), py = c.y + (2 * j + 1) * c.dy / (2 * c.h);
        const TRGB got = at(px, py);
        std::vector<uint8_t> row(size_t(src.RowLen()));
        std::memcpy(row.data(), src.ScanLine(j), row.size());
        const TRGB s = c.Format == ie24RGB ? TRGB{row[i * 3], row[i * 3 + 1], row[i * 3 + 2]}
                       : c.Format == ie8p  ? src.Palette(row[i])
                                           : (((row[i >> 3] >> (7 - (i & 7))) & 1) ? TRGB{255, 255, 255} : TRGB{});
        EXPECT_EQ(got, s) << i << "," << j;
      }
    // Placed exactly on the rectangle asked for.
    const std::vector<double> placed = ImagePlacement(qdf.Output, 160);
    ASSERT_EQ(placed.size(), 4u);
    EXPECT_NEAR(placed[0], c.x, 1e-6);
    EXPECT_NEAR(placed[1], c.y, 1e-6);
    EXPECT_NEAR(placed[2], c.x + c.dx, 1e-6);
    EXPECT_NEAR(placed[3], c.y + c.dy, 1e-6);
    const TRGB white{255, 255, 255};
    for (auto [x, y] : {std::pair{c.x - 2, c.y + c.dy / 2}, std::pair{c.x + c.dx + 1, c.y + c.dy / 2},
                        std::pair{c.x + c.dx / 2, c.y - 2}, std::pair{c.x + c.dx / 2, c.y + c.dy + 1}})
      EXPECT_EQ(at(x, y), white) << x << "," << y;
    // The corners inside are the image's.
    EXPECT_NE(at(c.x, c.y), white);
    EXPECT_NE(at(c.x + c.dx - 1, c.y + c.dy - 1), white);
  }
}
