// Metafiles drawn through the load component and the Qt player: interior pixels of the fixtures'
// shapes, against the colours drawn and against an independent WMF renderer; the size rules;
// transparency; parameters without drawing; threads; a whole conversion; damaged files.
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "codecs/metafile.h"
#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"
#include "drawing/metafile_qt.h"
#include "testutil.h"
#include "pdfjob.h"
#include "scripted_answers.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

class Metafiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const auto r = RunCommand(testutil::SystemPython() + " " + ShellQuote(testutil::DataFile("make_metafile_fixtures.py")) +
                              " " + ShellQuote(dir->Path().string()));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string File(const std::string& name) { return dir->File(name); }
  static testutil::TempDir* dir;
};
testutil::TempDir* Metafiles::dir = nullptr;

struct Pixel {
  int r, g, b, a;
};
Pixel At(TIEBitmap& b, int x, int y) {
  const TRGB c = b.Pixels(x, y);
  const int a = b.HasAlphaChannel() ? static_cast<const uint8_t*>(b.AlphaChannel()->ScanLine(y))[x] : 255;
  return {c.r, c.g, c.b, a};
}
bool Near(Pixel p, int r, int g, int b, int tolerance = 40) {
  return p.a == 255 && std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
         std::abs(p.b - b) <= tolerance;
}

TEST_F(Metafiles, ShapesFillsClipsBlitsAndText) {
  for (const char* name : {"placeable.wmf", "plain.wmf", "winding.wmf", "shapes.emf", "winding.emf"}) {
    SCOPED_TRACE(name);
    const bool winding = std::string(name).rfind("winding", 0) == 0;
    TImageIO io;
    io.LoadFromFileAuto(File(name));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 200);
    ASSERT_EQ(b.Height(), 100);
    EXPECT_EQ(io.Params().FileType, std::string(name).find(".emf") != std::string::npos ? ioEMF : ioWMF);
    EXPECT_TRUE(Near(At(b, 35, 35), 255, 0, 0, 0));     // the rectangle
    EXPECT_TRUE(Near(At(b, 110, 12), 0, 200, 0, 0));    // a point of the star
    if (winding) EXPECT_TRUE(Near(At(b, 110, 35), 0, 200, 0, 0));
    else EXPECT_EQ(At(b, 110, 35).a, 0);                 // the star's centre, left empty
    EXPECT_EQ(At(b, 5, 5).a, 0);                          // nothing painted
    EXPECT_TRUE(Near(At(b, 30, 80), 0, 0, 0, 0));       // inside the clip
    EXPECT_EQ(At(b, 15, 80).a, 0);                        // clipped away
    EXPECT_EQ(At(b, 50, 80).a, 0);
    // The 2 x 2 DIB: red, green over blue, white.
    EXPECT_TRUE(Near(At(b, 160, 69), 255, 0, 0, 80));
    EXPECT_TRUE(Near(At(b, 180, 69), 0, 255, 0, 80));
    EXPECT_TRUE(Near(At(b, 160, 87), 0, 0, 255, 80));
    EXPECT_TRUE(Near(At(b, 180, 87), 255, 255, 255, 80));
    // The hatch paints lines and leaves the gaps transparent; the text is blue.
    int hatch = 0, gaps = 0, text = 0;
    for (int y = 20; y < 40; ++y)
      for (int x = 160; x < 180; ++x) {
        const Pixel p = At(b, x, y);
        hatch += p.a > 128 && p.b > 128 && p.r < 100;
        gaps += p.a == 0;
      }
    for (int y = 70; y < 95; ++y)
      for (int x = 70; x < 100; ++x) text += At(b, x, y).a > 128 && At(b, x, y).b > 128 && At(b, x, y).r < 100;
    EXPECT_GT(hatch, 20);
    EXPECT_GT(gaps, 20);
    EXPECT_GT(text, 10);
  }
}

// The independent renderer draws on white: where it painted a solid shape, the same colour here.
TEST_F(Metafiles, WmfAgreesWithAnIndependentRenderer) {
  const std::string png = File("placeable.png");
  const auto r = RunCommand("wmf2gd --maxwidth=200 --maxheight=100 --maxsize -t png -o " + ShellQuote(png) + " " +
                            ShellQuote(File("placeable.wmf")) + " >/dev/null 2>&1; " + testutil::SystemPython() +
                            " -c " +
                            ShellQuote("from PIL import Image\nim=Image.open(r'" + png +
                                       "').convert('RGB')\nfor p in [(35,35),(110,12),(30,80),(15,80),(5,5)]: "
                                       "print(*im.getpixel(p))"));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  TImageIO io;
  io.LoadFromFileAuto(File("placeable.wmf"));
  TIEBitmap& b = *io.IEBitmap();
  std::istringstream in(r.Output);
  for (auto [x, y] : {std::pair{35, 35}, {110, 12}, {30, 80}, {15, 80}, {5, 5}}) {
    int R, G, B;
    ASSERT_TRUE(in >> R >> G >> B);
    const Pixel p = At(b, x, y);
    if (p.a == 0) EXPECT_EQ(R + G + B, 3 * 255) << x << "," << y;  // unpainted: white there
    else EXPECT_TRUE(Near(p, R, G, B, 8)) << x << "," << y;
  }
}

TEST_F(Metafiles, SizeRules) {
  struct Row {
    const char* File;
    int32_t W, H;
    int32_t WantW, WantH;
    bool Aborting;
  };
  const Row rows[] = {
      {"huge.emf", -1, -1, 8000, 2000, false},
      {"placeable.wmf", 100, 50, 100, 50, false},
      {"placeable.wmf", 400, -1, 400, 200, false},
      {"placeable.wmf", -1, 50, 100, 50, false},
      {"zero.wmf", -1, -1, 7, 7, true},        // a metafile of width 0: the image stays as it was
      {"placeable.wmf", 0, -1, 7, 7, false},   // the caller's width 0: nothing drawn, no error
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.File) + " " + std::to_string(row.W) + "x" + std::to_string(row.H));
    TImageIO io;
    io.IEBitmap()->Allocate(7, 7, ie24RGB);
    io.ImportMetafile(File(row.File), row.W, row.H, true);
    EXPECT_EQ(io.Aborting(), row.Aborting);
    EXPECT_EQ(io.IEBitmap()->Width(), row.WantW);
    EXPECT_EQ(io.IEBitmap()->Height(), row.WantH);
  }
}

TEST_F(Metafiles, AlphaIsTheCoverageAndWithoutItThePictureLiesOnTheBackground) {
  TImageIO io;
  io.ImportMetafile(File("colour321.emf"), -1, -1, true);
  ASSERT_FALSE(io.Aborting());
  TIEBitmap& b = *io.IEBitmap();
  const Pixel inside = At(b, 50, 50);
  EXPECT_EQ(inside.a, 255);
  EXPECT_EQ(inside.r, 3);
  EXPECT_EQ(inside.g, 2);
  EXPECT_EQ(inside.b, 1);
  EXPECT_EQ(At(b, 5, 5).a, 0);

  TImageIO opaque;
  opaque.SetBackground(0x00FFFFFF);  // white
  opaque.ImportMetafile(File("colour321.emf"), -1, -1, false);
  EXPECT_FALSE(opaque.IEBitmap()->HasAlphaChannel());
  EXPECT_TRUE(Near(At(*opaque.IEBitmap(), 5, 5), 255, 255, 255, 0));
}

TEST_F(Metafiles, ParametersWithoutDrawingAndWithoutAPlayer) {
  SetIEMetafilePlayer(nullptr);
  for (auto [name, w, h, type] : {std::tuple{"huge.emf", 20000, 5000, ioEMF}, {"plain.wmf", 200, 100, ioWMF}}) {
    TImageIO io;
    TIEWideFileStream file(File(name), 0);
    io.ParamsFromStreamFormat(file, type);
    EXPECT_FALSE(io.Aborting()) << name;
    EXPECT_EQ(io.Params().Width, w) << name;
    EXPECT_EQ(io.Params().Height, h) << name;
    EXPECT_EQ(io.Params().FileType, type) << name;
  }
  TImageIO io;
  io.LoadFromFileAuto(File("shapes.emf"));
  EXPECT_TRUE(io.Aborting());  // nothing can draw it: no empty picture reported as drawn
  InstallQtMetafilePlayer();
}

TEST_F(Metafiles, LoadsOnSeveralThreadsGiveTheSameImage) {
  auto pixels = [](TIEBitmap& b) {
    std::vector<uint8_t> v;
    for (int32_t y = 0; y < b.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
      v.insert(v.end(), row, row + 3 * b.Width());
    }
    return v;
  };
  TImageIO first;
  first.LoadFromFileAuto(File("shapes.emf"));
  const std::vector<uint8_t> want = pixels(*first.IEBitmap());
  std::vector<std::vector<uint8_t>> got(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2; ++k) {
        TImageIO io;
        io.LoadFromFileAuto(File(t % 2 ? "shapes.emf" : "shapes.emf"));
        got[size_t(2 * t + k)] = pixels(*io.IEBitmap());
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(Metafiles, ConvertedPagesAreWhiteWhereNothingWasPainted) {
  TPdfFormatInfo pdf;
  pdf.Compression = ioPDF_LZW;
  const TConvertInfo info = PdfJob(
      dir->Path().string(),
      {QString::fromStdString(File("placeable.wmf")), QString::fromStdString(File("shapes.emf"))}, pdf, "meta");
  TZarnImageManager manager;
  const TConvertReturnInfo r = manager.ConvertImages(info);
  EXPECT_EQ(r.Converted, 2);
  const std::string out = File("meta.pdf");
  ASSERT_EQ(testutil::QpdfCheck(out), "");
  // The page images as written, read back by poppler.
  const auto render = RunCommand("pdfimages -png " + ShellQuote(out) + " " + ShellQuote(File("meta")) + " && " +
                                 testutil::SystemPython() + " -c " +
                                 ShellQuote("from PIL import Image\nfor f in ['-000','-001']:\n im=Image.open(r'" +
                                            File("meta") + "'+f+'.png').convert('RGB')\n print(*im.getpixel((5,5)), "
                                            "*im.getpixel((35,35)))"));
  ASSERT_EQ(render.ExitCode, 0) << render.Output;
  std::istringstream in(render.Output);
  for (int page = 0; page < 2; ++page) {
    int r1, g1, b1, r2, g2, b2;
    ASSERT_TRUE(in >> r1 >> g1 >> b1 >> r2 >> g2 >> b2);
    EXPECT_GT(r1 + g1 + b1, 3 * 245) << page;
    EXPECT_GT(r2, 200) << page;
    EXPECT_LT(g2 + b2, 60) << page;
  }
}

// Records that paint the whole picture again and again charge the page's drawing budget: a few are
// drawn whole, up to the blue rectangle that ends the picture; thousands end where the budget runs
// out, long before it, and the page keeps what was drawn.
TEST_F(Metafiles, RepeatedFillsEndWhereTheDrawingBudgetRunsOut) {
  const struct {
    const char* Name;
    bool Whole;
  } cases[] = {
      {"fills-plain3000.emf", false}, {"fills-hatch600.emf", false}, {"fills-hatch600.wmf", false},
      {"fills-plain60.emf", true},    {"fills-hatch10.wmf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageIO io;
    io.LoadFromFileAuto(File(c.Name));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 400);
    EXPECT_EQ(Near(At(b, 200, 200), 0, 0, 255, 0), c.Whole);
    // A page cut short says why; a whole one says nothing.
    EXPECT_EQ(io.Params().ReadNote, c.Whole ? "" : TIEDrawBudget::kSpentNote);
  }
}

// The user is told why: a file whose reader refused it for what it would cost names the reason
// under "Can not open file:", and a page whose drawing ran out of its budget is converted as it is
// and named in the completion message with the reason, in both modes and with several workers.
TEST_F(Metafiles, AConversionSaysWhyAPageIsCutShortOrAFileRefused) {
  // A code stream of 16384 one-pixel tiles: header state that neither its image nor its bytes pay
  // for, refused before it is decoded.
  std::vector<uint8_t> tiles = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
  for (uint32_t v : {16384u, 1u, 0u, 0u, 1u, 1u, 0u, 0u})
    for (int s = 24; s >= 0; s -= 8) tiles.push_back(uint8_t(v >> s));
  tiles.insert(tiles.end(), {0, 1, 7, 1, 1, 0xFF, 0xD9});
  testutil::WriteFileBytes(File("tiles.j2k"), tiles);
  const QStringList sources = {QString::fromStdString(File("fills-plain3000.emf")),
                               QString::fromStdString(File("tiles.j2k")),
                               QString::fromStdString(File("fills-plain60.emf"))};
  for (const bool oneDocument : {true, false}) {
    for (const int32_t workers : {1, 3}) {
      SCOPED_TRACE(std::string(oneDocument ? "one document" : "separate files") + ", workers " +
                   std::to_string(workers));
      const std::string out = File("why" + std::to_string(oneDocument) + std::to_string(workers));
      std::filesystem::create_directory(out);
      TPdfFormatInfo pdf;
      TConvertInfo info = PdfJob(out, sources, pdf, "why", oneDocument);
      if (!oneDocument)
        info.DesFiles = QStringList{QString::fromStdString(out + "/a.pdf"), QString::fromStdString(out + "/b.pdf"),
                                    QString::fromStdString(out + "/c.pdf")};
      ScriptedAnswers answers;
      answers.Expect(("Can not open file:" + File("tiles.j2k") +
                      "\r\nIts grid of tiles would take more memory to decode than its image and size justify.")
                         .c_str(),
                     mrOk);
      TZarnImageManager manager;
      manager.Workers = workers;
      const TConvertReturnInfo r = manager.ConvertImages(info);
      EXPECT_EQ(ConvertResultText(r).toStdString(),
                std::string("2/3 image(s) are converted. 1 image(s) are not converted. fills-plain3000.emf is cut "
                            "short. ") +
                    TIEDrawBudget::kSpentNote);
    }
  }
}

TEST_F(Metafiles, DamagedFilesDrawWhatTheyCanAndNeverCrash) {
  std::mt19937 rng(23);
  for (const char* name : {"placeable.wmf", "plain.wmf", "shapes.emf", "colour321.emf"}) {
    const std::vector<uint8_t> data = testutil::ReadFileBytes(File(name));
    for (size_t cut = 0; cut < data.size(); cut += 1 + data.size() / 60) {
      TImageIO io;
      TIEMemStream s(data.data(), int64_t(cut));
      io.LoadFromStreamFormat(s, std::string(name).find(".emf") != std::string::npos ? ioEMF : ioWMF);
    }
    for (int i = 0; i < 150; ++i) {
      std::vector<uint8_t> d = data;
      for (int k = 0; k < 3; ++k) d[rng() % d.size()] = uint8_t(rng());
      if (i % 5 == 0) {  // a huge count or coordinate somewhere
        const size_t at = rng() % (d.size() - 4);
        d[at] = 0xFF, d[at + 1] = 0x7F;
      }
      TImageIO io;
      TIEMemStream s(d.data(), int64_t(d.size()));
      io.LoadFromStream(s);
    }
  }
}

}  // namespace
