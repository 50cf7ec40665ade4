/*
 * Writes pictures as PDF pages and judges the files by golden bytes, by qpdf and by the pixels
 * that outside decoders get back. Pages are made either through TImageIO or through the functions
 * beneath it, which begin a document, add pages and end it. The first half covers page kinds,
 * compressions, placement and progress. The second half covers failures: full disks, unreadable
 * pixels, killed processes, temporary folders that refuse data and file names already taken. Many
 * tests set global hooks and folders, which have to be put back so that the next test starts from
 * the normal state.
 */
#include "imageio/pdfwriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/testutil.h"
#include "golden_pdf.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/startup.h"
#include "imaging/tempfile.h"

namespace {

// The date in the golden file, D:20240131235959. In std::tm the year counts from 1900 and the
// month from 0.
std::tm FixedClock() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  return t;
}

// Replaces the library's clock during each test, because a document carries its creation date and
// would otherwise differ from run to run. Each test also gets its own folder for the files it
// writes.
class PdfWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedClock = PdfClock;
    PdfClock = FixedClock;
  }
  void TearDown() override { PdfClock = savedClock; }
  TPdfClock savedClock = nullptr;
  testutil::TempDir dir;
};

// A kind of page: the image's pixel format and the compression asked for.
struct PageKind {
  TIEPixelFormat pf;
  TIOPDFCompression compression;
};

std::string Text(const TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

std::string FileText(const std::string& path) {
  const auto b = testutil::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// The 16 x 2 picture of the golden file: first row white, second black.
void FillGolden(TIEBitmap& b) {
  // In a helper, a failed assertion leaves only the helper. The calling test is marked as failed
  // but runs on.
  ASSERT_TRUE(b.Allocate(16, 2, ie1g));
  std::memset(b.ScanLine(0), 0xFF, 2);
  std::memset(b.ScanLine(1), 0x00, 2);
}

// A picture whose every pixel differs from its neighbours in a reproducible way.
void FillPattern(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat pf, uint32_t seed) {
  ASSERT_TRUE(b.Allocate(w, h, pf));
  // The same seed gives the same bytes, so a picture can be made again later and two documents of
  // it compared.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    // Bytes that hold pixels, without further row padding: 17 pixels of one bit take 3 bytes. The
    // unused bits of the last byte get random values too, so a comparison has to mask them.
    const int64_t n = RowByteLength(w, IEBitsPerPixel[pf], 8);
    for (int64_t i = 0; i < n; ++i) row[i] = uint8_t(rng() >> 5);
    if (pf == ie1g && y % 3 == 0) std::memset(row, 0xFF, size_t(n / 2));  // long white runs too
  }
}

// Decoded pixels of the first image of a PDF, as pdfimages writes them (PBM: 1 = black; PGM; PPM),
// rows packed without padding; empty when extraction failed.
std::vector<uint8_t> ExtractFirstImage(const std::string& pdf, const std::string& dir, int32_t& kind) {
  const std::string prefix = dir + "/img";
  // Takes images from page 1 only. The tool names its output prefix-000 with an extension that
  // depends on the pixel kind, hence the search below.
  const auto r = testutil::RunCommand("pdfimages -f 1 -l 1 " + testutil::ShellQuote(pdf) + " " + testutil::ShellQuote(prefix));
  if (r.ExitCode != 0) return {};
  for (const char* ext : {"pbm", "pgm", "ppm"}) {
    const std::string f = prefix + "-000." + ext;
    if (!std::filesystem::exists(f)) continue;
    auto bytes = testutil::ReadFileBytes(f);
    // Callers use the same prefix again and again. A file left here could be taken for the result
    // of a later extraction.
    std::filesystem::remove(f);
    // Header: magic, width, height, [maxval], one whitespace.
    size_t pos = 0;
    // A PBM header has no maximum value, so it has three fields where PGM and PPM have four.
    int fields = ext[1] == 'b' ? 3 : 4;
    kind = ext[1] == 'b' ? 1 : ext[1] == 'g' ? 8 : 24;
    while (fields > 0 && pos < bytes.size()) {
      while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
      // A comment runs to the end of its line and does not count as a field.
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
        continue;
      }
      while (pos < bytes.size() && !std::isspace(bytes[pos])) ++pos;
      --fields;
    }
    // Exactly one whitespace byte ends the header. Skipping more would eat pixels whose value
    // happens to be that of a space or line break.
    return std::vector<uint8_t>(bytes.begin() + long(pos) + 1, bytes.end());
  }
  return {};
}

// The image's pixels in the same form as ExtractFirstImage.
std::vector<uint8_t> SourcePixels(TIEBitmap& b) {
  std::vector<uint8_t> out;
  const int64_t n = RowByteLength(b.Width(), IEBitsPerPixel[b.PixelFormat()], 8);
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int64_t i = 0; i < n; ++i) {
      if (b.PixelFormat() == ie1g) {
        // The bitmap has 1 for white and PBM has 1 for black, so the bits are turned over.
        uint8_t v = uint8_t(~row[i]);  // PBM: 1 is black
        // Clears the bits past the last pixel: at a width of 17 one pixel is left over, and the
        // mask is 0x80.
        if (i == n - 1 && b.Width() % 8) v &= uint8_t(0xFF << (8 - b.Width() % 8));
        out.push_back(v);
      } else if (b.PixelFormat() == ie24RGB && i % 3 == 0) {
        // The bitmap keeps blue, green, red and the PPM has red, green, blue. The step is taken
        // once per pixel, at its first byte.
        out.insert(out.end(), {row[i + 2], row[i + 1], row[i]});
      } else if (b.PixelFormat() != ie24RGB) {
        out.push_back(row[i]);
      }
    }
  }
  return out;
}

// Clears the unused low bits at the end of each row, as SourcePixels does for its own side. For 17
// x 9 pixels a row is 3 bytes, and bytes 2, 5, 8 and so on are masked with 0x80. The data must
// hold all h rows.
std::vector<uint8_t> MaskPadding(std::vector<uint8_t> pixels, int32_t w, int32_t h) {
  const int64_t n = (w + 7) / 8;
  if (w % 8)
    for (int32_t y = 0; y < h; ++y) pixels[size_t(y * n + n - 1)] &= uint8_t(0xFF << (8 - w % 8));
  return pixels;
}

}  // namespace

TEST_F(PdfWriterTest, OnePageFileIsTheGoldenFileByteForByte) {
  TIEBitmap b;
  FillGolden(b);
  TIOParamsVals params;
  params.PDF_Compression = ioPDF_UNCOMPRESSED;
  params.PDF_Title = "Scan";
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  // The record only points to the flag, so the flag has to live as long as the save.
  progress.Aborting = &aborting;
  TMemoryStream out;
  PdfSaveSingleImage(out, b, params, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(Text(out), OnePagePdf());
  // Saving also writes the format of the page back into the parameters.
  EXPECT_EQ(params.BitsPerSample, 1);
  EXPECT_EQ(params.SamplesPerPixel, 1);

  // The component's one-page file and its one-page document are the same bytes.
  TImageIO io;
  FillGolden(*io.IEBitmap());
  io.Params().PDF_Compression = ioPDF_UNCOMPRESSED;
  io.Params().PDF_Title = "Scan";
  // The upper-case extension must select the PDF writer too.
  io.SaveToFile(dir.File("single.PDF"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, 18);
  // A document takes three steps: create, one SaveToPDF per page, close. The file is read only
  // after the close, which is when the document is written.
  io.CreatePDFFile(dir.File("doc.pdf"));
  io.SaveToPDF();
  EXPECT_FALSE(io.Aborting());
  io.ClosePDFFile();
  EXPECT_EQ(FileText(dir.File("single.PDF")), OnePagePdf());
  EXPECT_EQ(FileText(dir.File("doc.pdf")), OnePagePdf());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("doc.pdf")), "");
}

TEST_F(PdfWriterTest, ThreePageDocumentNumbersAndNamesItsObjects) {
  TImageIO io;
  io.CreatePDFFile(dir.File("three.pdf"));
  io.Params().PDF_Compression = ioPDF_UNCOMPRESSED;
  for (int i = 0; i < 3; ++i) {
    // Widths of 10, 11 and 12 with a one-bit page in the middle, so that the pages differ in size
    // and in format within one document.
    FillPattern(*io.IEBitmap(), 10 + i, 5, i == 1 ? ie1g : ie24RGB, uint32_t(i));
    io.SaveToPDF();
    EXPECT_FALSE(io.Aborting());
  }
  // Set after the pages and before the close, so the texts must be read when the document ends.
  // The literals are split because a hex escape would otherwise swallow the letters "b" and "e"
  // that follow it.
  io.Params().PDF_Title = "\xC3\x9C" "ber Stra\xC3\x9F" "e \xE2\x9C\x93";  // needs UTF-16
  io.Params().PDF_Author = "Caf\xC3\xA9";                                   // Latin-1 will do
  io.Params().PDF_Subject = "a (b) \\ c";
  io.ClosePDFFile();
  const std::string pdf = FileText(dir.File("three.pdf"));
  using namespace std::string_literals;
  // Each page adds an image, a content and a page object: 3 to 5, 6 to 8 and 9 to 11. The page
  // tree is then 12 and the information 13, which makes the Size 14. The title begins with the
  // UTF-16 byte order mark FE FF and 00 DC for its first letter; the zero byte is why that literal
  // needs the s suffix.
  const std::string parts[] = {"/XObject << /lm1 3 0 R\n/lm2 6 0 R\n/lm3 9 0 R\n>>",
                               "12 0 obj\n<< /Type /Pages\n/Kids [5 0 R 8 0 R 11 0 R ]\n/Count 3",
                               "/Size 14\n", "/Info 13 0 R", "/Author (Caf\xE9)", "/Subject (a \\(b\\) \\\\ c)",
                               "/Title (\xFE\xFF\x00\xDC"s};
  for (const std::string& part : parts) EXPECT_NE(pdf.find(part), std::string::npos) << part;
  EXPECT_EQ(testutil::QpdfCheck(dir.File("three.pdf")), "");
  const auto info = testutil::RunCommand("pdfinfo " + testutil::ShellQuote(dir.File("three.pdf")));
  // pdfinfo prints UTF-8, so both encodings have to come back as the text that was set.
  EXPECT_NE(info.Output.find("Pages:           3"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("Title:           \xC3\x9C" "ber Stra\xC3\x9F" "e \xE2\x9C\x93"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("Author:          Caf\xC3\xA9"), std::string::npos) << info.Output;
}

TEST_F(PdfWriterTest, EveryPageKindAndCompressionDecodesToTheSourcePixels) {
  struct Kind {
    TIEPixelFormat pf;
    int32_t w, h;
  };
  // Widths that end inside a byte, a width of whole bytes, and single pixels, the smallest picture
  // there is.
  const Kind kinds[] = {{ie1g, 17, 9}, {ie1g, 64, 3}, {ie1g, 1, 1}, {ie8g, 13, 7}, {ie24RGB, 11, 6}, {ie24RGB, 1, 1}};
  // JPEG is absent because it loses detail and cannot give back equal pixels; it has tests of its
  // own below.
  const TIOPDFCompression compressions[] = {ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_LZW};
  int n = 0;
  for (const Kind& k : kinds) {
    for (TIOPDFCompression c : compressions) {
      SCOPED_TRACE(testing::Message() << "format " << k.pf << " " << k.w << "x" << k.h << " compression " << c);
      TImageIO io;
      FillPattern(*io.IEBitmap(), k.w, k.h, k.pf, uint32_t(++n));
      io.Params().PDF_Compression = c;
      const std::string path = dir.File("page" + std::to_string(n) + ".pdf");
      io.SaveToFilePDF(path);
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(testutil::QpdfCheck(path), "");
      int32_t kind = 0;
      auto got = ExtractFirstImage(path, dir.Path().string(), kind);
      // Read after the save, which works because these three formats are written without
      // converting the image.
      auto expected = SourcePixels(*io.IEBitmap());
      if (k.pf == ie8g && kind == 24) {  // poppler writes grey images as PPM with three equal samples
        std::vector<uint8_t> grey;
        for (size_t i = 0; i + 2 < got.size(); i += 3) {
          EXPECT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]);
          grey.push_back(got[i]);
        }
        got = grey;
        kind = 8;
      }
      // The kind stays 0 when extraction failed, so this stops the test before MaskPadding indexes
      // an empty vector.
      ASSERT_EQ(kind, k.pf == ie1g ? 1 : k.pf == ie8g ? 8 : 24);
      if (k.pf == ie1g) got = MaskPadding(got, k.w, k.h);
      EXPECT_EQ(got, expected);
      const std::string pdf = FileText(path);
      // Run-length and fax coding are used for one-bit images only. Other images asked for with
      // them are written as raw samples, without a Filter entry.
      const bool colourFallsBackToRaw = k.pf != ie1g && (c == ioPDF_RLE || c == ioPDF_G4FAX || c == ioPDF_G3FAX2D);
      if (colourFallsBackToRaw || c == ioPDF_UNCOMPRESSED) {
        EXPECT_EQ(pdf.find("/Filter"), std::string::npos);
      }
      if (k.pf == ie8g) {
        EXPECT_NE(pdf.find("/ColorSpace /DeviceGray\n/BitsPerComponent 8"), std::string::npos);
      }
    }
  }
}

TEST_F(PdfWriterTest, OtherFormatsBecomeColourPages) {
  const TIEPixelFormat formats[] = {ie8p, ie16g, ie32RGB, ie48RGB, ieCMYK, ie32f};
  int n = 0;
  for (TIEPixelFormat pf : formats)
    for (bool file : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << pf << (file ? " in a file" : " in memory"));
      TImageIO io;
      TIEBitmap& b = *io.IEBitmap();
      // A limit of 0 sends the pixels to a file and one of 2^40 bytes keeps them in memory. It has
      // to be set before FillPattern allocates the image.
      b.SetMinFileSize(file ? 0 : int64_t(1) << 40);
      FillPattern(b, 9, 5, pf, uint32_t(100 + n));
      if (pf == ie8p)
        for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, CreateRGB(uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 3)));
      ASSERT_EQ(b.Location(), file ? ieFile : ieMemory);
      // The colours the page must show: the one pixel-to-colour rule of the library.
      std::vector<uint8_t> expected;
      // Collected before the save, because saving converts the image and its original pixels are
      // then gone.
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 9; ++x) {
          const TRGB c = b.Pixels(x, y);
          expected.insert(expected.end(), {c.r, c.g, c.b});
        }
      // A lossless compression, so the extracted colours can be compared for equality.
      io.Params().PDF_Compression = ioPDF_LZW;
      const std::string path = dir.File("colour" + std::to_string(++n) + ".pdf");
      io.SaveToFilePDF(path);
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(b.PixelFormat(), ie24RGB);  // the image stays converted
      EXPECT_EQ(testutil::QpdfCheck(path), "");
      int32_t kind = 0;
      const auto got = ExtractFirstImage(path, dir.Path().string(), kind);
      EXPECT_EQ(kind, 24);
      EXPECT_EQ(got, expected);
    }
  // A conversion that cannot get its memory is a failed page, and the image keeps its pixels.
  TImageIO io;
  TIEBitmap& b = *io.IEBitmap();
  b.SetMinFileSize(int64_t(1) << 40);
  FillPattern(b, 9, 5, ie16g, 1);
  TIEMemoryHooks hooks;
  // Refuses every allocation from here on. The picture is already filled, so only the conversion
  // meets the refusal.
  hooks.AllowAlloc = [](TIEAllocKind, int64_t) { return false; };
  const bool savedFallback = FileFallbackEnabled;
  // With the fallback on, the converted image could be put in a file instead and the page would
  // succeed.
  FileFallbackEnabled = false;
  SetIEMemoryHooks(&hooks);
  io.SaveToFilePDF(dir.File("refused.pdf"));
  // The hooks are a local variable, so the library must let go of them before the test ends.
  SetIEMemoryHooks(nullptr);
  FileFallbackEnabled = savedFallback;
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(b.PixelFormat(), ie16g);
  EXPECT_FALSE(std::filesystem::exists(dir.File("refused.pdf")));
}

TEST_F(PdfWriterTest, BlackAndWhitePageAskedForJpegIsGroup3) {
  TImageIO io;
  FillPattern(*io.IEBitmap(), 40, 20, ie1g, 7);
  io.Params().PDF_Compression = ioPDF_JPEG;
  io.SaveToFilePDF(dir.File("g3.pdf"));
  EXPECT_FALSE(io.Aborting());
  // The compression really used is written back into the parameters.
  EXPECT_EQ(io.Params().PDF_Compression, ioPDF_G3FAX2D);
  EXPECT_NE(FileText(dir.File("g3.pdf")).find("/Filter /CCITTFaxDecode\n/DecodeParms << /K 20\n"), std::string::npos);
  // The coder never uses uncompressed mode; the entry only allows a reader to meet it, and the
  // pages of every compression decode to their source pixels (EveryPageKindAndCompression...).
  EXPECT_NE(FileText(dir.File("g3.pdf")).find("/Uncompressed true\n"), std::string::npos);
}

TEST_F(PdfWriterTest, PlacementAtTheTopLeft) {
  struct Case {
    int32_t w, h, pw, ph;
    const char* matrix;
  };
  // The picture is scaled to the paper width and its top edge put at the top of the paper. For 800
  // x 600 on 595 x 842 the height is 446.25, cut to 446, and the lower edge is at 842 - 446 = 396.
  // The first case expects 611 and 305 where exact arithmetic gives 612 and 306, so its rounding
  // is fixed as well. The last shows that a small picture is enlarged.
  const Case cases[] = {{1000, 500, 612, 792, "611 0 0 305 0 487 cm"},
                        {800, 600, 595, 842, "595 0 0 446 0 396 cm"},
                        {10, 10, 595, 842, "595 0 0 595 0 247 cm"}};
  for (const Case& c : cases) {
    // The pixels are not filled in, as only the matrix and the page box are looked at.
    TIEBitmap b(c.w, c.h, ie1g);
    TIOParamsVals params;
    params.PDF_Compression = ioPDF_UNCOMPRESSED;
    params.PDF_PaperWidth = c.pw;
    params.PDF_PaperHeight = c.ph;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream out;
    PdfSaveSingleImage(out, b, params, progress);
    EXPECT_NE(Text(out).find(std::string("q\n") + c.matrix + "\n/lm1 Do\nQ"), std::string::npos) << c.matrix;
    EXPECT_NE(Text(out).find("/MediaBox [0 0 " + std::to_string(c.pw) + " " + std::to_string(c.ph) + " ]"),
              std::string::npos);
  }
}

TEST(PackBits, EncodesRunsAndLiteralsAndRoundTrips) {
  auto encode = [](const std::vector<uint8_t>& in) {
    // Sixteen spare bytes with a known value follow the promised bound, so a write past the
    // returned length shows up at out[n].
    std::vector<uint8_t> out(size_t(PackBitsBound(int64_t(in.size()))) + 16, 0xEE);
    const int64_t n = PackBitsEncode(in.data(), int64_t(in.size()), out.data());
    EXPECT_LE(n, PackBitsBound(int64_t(in.size())));
    EXPECT_EQ(out[size_t(n)], 0xEE);
    out.resize(size_t(n));
    return out;
  };
  // A count byte c above 128 repeats the next byte 257 - c times: 129 gives 128 and 185 gives 72,
  // together 200. The final 128 marks the end of the data.
  EXPECT_EQ(encode(std::vector<uint8_t>(200, 'x')), (std::vector<uint8_t>{129, 'x', 185, 'x', 128}));
  EXPECT_EQ(encode({'b'}), (std::vector<uint8_t>{0, 'b', 128}));
  // A count byte below 128 announces that many plus one literal bytes, so 2 covers A, B and the
  // first C. The other two Cs are a run, 257 - 255 = 2.
  EXPECT_EQ(encode({'A', 'B', 'C', 'C', 'C'}), (std::vector<uint8_t>{2, 'A', 'B', 'C', 255, 'C', 128}));
  EXPECT_EQ(encode({}), (std::vector<uint8_t>{128}));
  EXPECT_EQ(encode({1, 2}), (std::vector<uint8_t>{1, 1, 2, 128}));
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> in(rng() % 700);
    // Few different values make short runs and literals alternate often, which is where the
    // encoder has to switch between them. The length may also be 0.
    for (auto& b : in) b = uint8_t(rng() % 3 == 0 ? 7 : rng() % 4);
    const auto packed = encode(in);
    std::vector<uint8_t> back;
    size_t i = 0;
    // A small decoder that is independent of the library. It stops at the end mark 128.
    while (i < packed.size() && packed[i] != 128) {
      const uint8_t c = packed[i++];
      if (c < 128) {
        back.insert(back.end(), packed.begin() + long(i), packed.begin() + long(i + c + 1));
        i += c + 1;
      } else {
        back.insert(back.end(), size_t(257 - c), packed[i++]);
      }
    }
    EXPECT_EQ(back, in);
  }
}

TEST_F(PdfWriterTest, RefusalsAndFailures) {
  // No picture: no page and no file.
  TImageIO io;
  io.SaveToFilePDF(dir.File("empty.pdf"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(std::filesystem::exists(dir.File("empty.pdf")));
  io.CreatePDFFile(dir.File("doc.pdf"));
  io.SaveToPDF();  // an empty image is not a page
  EXPECT_TRUE(io.Aborting());
  // Creating a second document is refused by setting Aborting, and doc.pdf stays open and can
  // still take pages.
  io.CreatePDFFile(dir.File("other.pdf"));  // one document at a time
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.pdf")));
  FillGolden(*io.IEBitmap());
  // Neither the refused empty page nor the refused second document spoils the open one: it ends
  // with exactly one page.
  io.SaveToPDF();
  EXPECT_FALSE(io.Aborting());
  io.ClosePDFFile();
  EXPECT_EQ(testutil::QpdfCheck(dir.File("doc.pdf")), "");
  EXPECT_NE(FileText(dir.File("doc.pdf")).find("/Count 1"), std::string::npos);
  io.SaveToFile(dir.File("x.bmp"));  // no other writers
  EXPECT_TRUE(io.Aborting());
  // A folder that does not exist is reported at once by an exception, not when the document is
  // closed.
  EXPECT_THROW(io.CreatePDFFile(dir.File("no/such/folder/x.pdf")), EFCreateError);
}

TEST_F(PdfWriterTest, DestroyingTheComponentWritesTheOpenDocument) {
  {
    // The inner scope ends without ClosePDFFile, so the destructor has to write both pages.
    TImageIO io;
    io.CreatePDFFile(dir.File("open.pdf"));
    FillPattern(*io.IEBitmap(), 30, 30, ie24RGB, 1);
    io.Params().PDF_Compression = ioPDF_LZW;
    io.SaveToPDF();
    FillPattern(*io.IEBitmap(), 30, 30, ie1g, 2);
    io.SaveToPDF();
  }
  EXPECT_EQ(testutil::QpdfCheck(dir.File("open.pdf")), "");
  EXPECT_NE(FileText(dir.File("open.pdf")).find("/Count 2"), std::string::npos);
}

// In a child process, writes a one-page document to Path under a file size limit that makes the
// final write fail, as a full disk would. The child's exit code: 0 when the close raised and set
// Aborting.
int WriteDocumentBeyondAFileSizeLimit(const std::string& Path) {
  // The size limit applies to a whole process and cannot be raised again without privileges, so it
  // is set in a child.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The default action of this signal kills the process. When it is ignored, a write past the
    // limit fails with an error that the library can report.
    signal(SIGXFSZ, SIG_IGN);
    TImageIO io;
    io.CreatePDFFile(Path);
    // 200 x 200 pixels of 3 bytes are 120000 bytes uncompressed, far above the limit of 4096.
    FillPattern(*io.IEBitmap(), 200, 200, ie24RGB, 5);
    io.Params().PDF_Compression = ioPDF_UNCOMPRESSED;
    io.SaveToPDF();
    rlimit limit{4096, 4096};
    // Set after the page was added, so the failure falls in the close.
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      io.ClosePDFFile();
      // Code 1 means that the close raised nothing, and 2 below that it raised without setting
      // Aborting. _exit leaves without running destructors or the parent's exit handlers in the
      // child.
      _exit(1);
    } catch (const EStreamError&) {
      _exit(io.Aborting() ? 0 : 2);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was killed by a signal gives -1, as a failed fork does, so neither can pass for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PdfWriterTest, DocumentThatCannotBeWrittenLeavesNoFile) {
  const std::string path = dir.File("big.pdf");
  EXPECT_EQ(WriteDocumentBeyondAFileSizeLimit(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  TIOParamsVals params;
  TIEBitmap b;
  FillGolden(b);
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  class Full : public TMemoryStream {
   public:
    int64_t Write(const void* Buffer, int64_t Count) override {
      // Takes 500 bytes in all and then returns short counts. Unlike the case above, the stream
      // belongs to the caller, so the error must reach the caller as an exception.
      return TMemoryStream::Write(Buffer, std::min<int64_t>(Count, std::max<int64_t>(0, 500 - Size())));
    }
  } full;
  EXPECT_THROW(PdfSaveSingleImage(full, b, params, progress), EWriteError);
}

TEST_F(PdfWriterTest, FileHeldImageWhoseRowsCannotBeReadIsAFailedPage) {
  const PageKind cases[] = {{ie1g, ioPDF_G4FAX},   {ie1g, ioPDF_G3FAX2D}, {ie1g, ioPDF_RLE},
                            {ie8g, ioPDF_LZW},     {ie8g, ioPDF_UNCOMPRESSED}, {ie24RGB, ioPDF_JPEG}};
  int n = 0;
  for (const PageKind& c : cases) {
    SCOPED_TRACE(n);
    for (const bool truncated : {false, true}) {
      TImageIO io;
      TIEBitmap& b = *io.IEBitmap();
      b.SetMinFileSize(0);  // the pixels live in a temporary file
      FillPattern(b, 64, 40, c.pf, 3);
      ASSERT_EQ(b.Location(), ieFile);
      // Gives up the rows in use before the file is cut, so that encoding has to read the pixels
      // from the file again.
      b.ReleaseRows();
      if (truncated) {
        // Ten bytes are left of at least 320 (40 rows of 8 bytes for the one-bit picture), so
        // reading fails within the first rows.
        ASSERT_EQ(::truncate(b.FileBuffer().FileName().c_str(), 10), 0);
      }
      io.Params().PDF_Compression = c.compression;
      const std::string path = dir.File("held" + std::to_string(++n) + ".pdf");
      io.SaveToFilePDF(path);
      EXPECT_EQ(io.Aborting(), truncated);
      // A page that failed must leave no file behind, and one that succeeded must leave its file.
      EXPECT_EQ(std::filesystem::exists(path), !truncated);
      // Checked after the failure too: the access rights have to be put back on both paths.
      EXPECT_EQ(b.Access(), iedRead | iedWrite);  // the page only borrowed the image for reading
      if (!truncated) {
        EXPECT_EQ(testutil::QpdfCheck(path), "");
      }
    }
  }
}

TEST_F(PdfWriterTest, PagesWithoutAnAbortFlagAreWritten) {
  // A progress record without an abort flag: Group 3 data that end inside a byte still get their
  // last bits written.
  for (int32_t w = 1; w <= 12; ++w) {
    // Widths from 1 to 12 make the coded data end at various bit positions, so leftover bits have
    // to be flushed.
    SCOPED_TRACE(w);
    TIEBitmap b;
    FillPattern(b, w, 3, ie1g, uint32_t(w));
    for (const TIOPDFCompression c : {ioPDF_G3FAX2D, ioPDF_G4FAX}) {
      TIOParamsVals params;
      params.PDF_Compression = c;
      TProgressRec progress;  // no Aborting
      TMemoryStream out;
      PdfSaveSingleImage(out, b, params, progress);
      EXPECT_NE(Text(out).find("/CCITTFaxDecode"), std::string::npos);
    }
  }
}

TEST_F(PdfWriterTest, ProgressEndsAtOneHundredAndAsyncSavesFinish) {
  TIEBitmap b;
  FillPattern(b, 50, 40, ie24RGB, 9);
  // The component works on b itself, which is declared first and so outlives it.
  auto io = TImageIO::CreateFromBitmap(&b);
  std::vector<int32_t> seen;
  std::mutex m;
  // The save runs in another thread and calls this from there, hence the lock.
  io->OnProgress = [&](void*, int32_t per) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(per);
  };
  io->Params().PDF_Compression = ioPDF_UNCOMPRESSED;
  io->SetAsyncMode(true);
  io->SaveToFilePDF(dir.File("async.pdf"));
  // SaveToFilePDF may return before the file is complete. Only after this wait can the file, the
  // flag and the list be read without a lock.
  io->WaitThreads(false);
  EXPECT_EQ(io->AsyncRunning(), 0);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("async.pdf")), "");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

namespace {

// A picture that JPEG codes well: gradients with a few edges.
void FillSmooth(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat pf) {
  ASSERT_TRUE(b.Allocate(w, h, pf));
  // Each channel gets its own slope across and down, and every fourth block of 10 x 8 pixels along
  // the diagonals is 30 brighter, which gives the edges. The pixel at the top left is 0 + 0 + 30 =
  // 30; sums above 255 are cut so that they do not wrap round.
  const int32_t n = IEChannelsPerPixel[pf];
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < n; ++c)
        row[x * n + c] = uint8_t(std::min(255, x * (90 + 60 * c) / w + y * (160 - 50 * c) / h + ((x / 10 + y / 8) % 4 == 0 ? 30 : 0)));
  }
}

// Peak signal-to-noise ratio in decibels. A mean squared error of about 65 gives 30, the limit the
// tests use. Different sizes or no data give 0, so a failed decode cannot pass, and equal pictures
// give 99 because the formula would divide by zero.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

// Pixels of a binary PNM file after its header; Channels receives 1 (PGM) or 3 (PPM).
std::vector<uint8_t> PnmPixels(const std::string& path, int32_t& Channels) {
  const auto bytes = testutil::ReadFileBytes(path);
  if (bytes.size() < 3) return {};
  Channels = bytes[1] == '5' ? 1 : 3;
  size_t pos = 2;
  // Width, height and maximum value follow the two-byte magic. Header comments are not handled
  // here, unlike in ExtractFirstImage.
  for (int fields = 3; fields > 0 && pos < bytes.size(); --fields) {
    while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
    while (pos < bytes.size() && !std::isspace(bytes[pos])) ++pos;
  }
  return std::vector<uint8_t>(bytes.begin() + long(pos) + 1, bytes.end());
}

}  // namespace

TEST_F(PdfWriterTest, JpegPagesTakeTheirColourSpaceFromTheImage) {
  struct Case {
    TIEPixelFormat pf;
    TIOJPEGColorspace recordSpace;  // what the last JPEG read left in the record
  };
  // The colour space left in the parameters often contradicts the image, such as CMYK with a grey
  // picture. The page must follow the image's pixel format.
  const Case cases[] = {{ie24RGB, ioJPEG_YCbCr}, {ie8g, ioJPEG_YCbCr},  {ie24RGB, ioJPEG_GRAYLEV},
                        {ie24RGB, ioJPEG_CMYK},  {ie24RGB, ioJPEG_YCbCrK}, {ie8g, ioJPEG_CMYK}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.pf << " record colour space " << c.recordSpace);
    TImageIO io;
    FillSmooth(*io.IEBitmap(), 61, 43, c.pf);
    io.Params().PDF_Compression = ioPDF_JPEG;
    io.Params().JPEG_ColorSpace = c.recordSpace;
    const std::string path = dir.File("jpeg" + std::to_string(++n) + ".pdf");
    io.SaveToFilePDF(path);
    ASSERT_FALSE(io.Aborting());
    // The parameter is the caller's and must come back unchanged, even though the page was coded
    // with another colour space.
    EXPECT_EQ(io.Params().JPEG_ColorSpace, c.recordSpace);
    EXPECT_EQ(testutil::QpdfCheck(path), "");
    const std::string pdf = FileText(path);
    const bool grey = c.pf == ie8g;
    EXPECT_NE(pdf.find("/Filter /DCTDecode"), std::string::npos);
    EXPECT_NE(pdf.find(grey ? "/ColorSpace /DeviceGray" : "/ColorSpace /DeviceRGB"), std::string::npos);
    // The DCT stream itself, decoded by djpeg: one component for grey, three for colour.
    const std::string prefix = dir.File("x" + std::to_string(n));
    // With -j the tool copies the JPEG data out of the PDF as they are, so djpeg sees exactly what
    // the writer embedded.
    auto r = testutil::RunCommand("pdfimages -j " + testutil::ShellQuote(path) + " " + testutil::ShellQuote(prefix));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    ASSERT_TRUE(std::filesystem::exists(prefix + "-000.jpg"));
    r = testutil::RunCommand("djpeg -pnm -outfile " + testutil::ShellQuote(prefix + ".pnm") + " " +
                             testutil::ShellQuote(prefix + "-000.jpg"));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    int32_t channels = 0;
    const auto decoded = PnmPixels(prefix + ".pnm", channels);
    EXPECT_EQ(channels, grey ? 1 : 3);
    EXPECT_GT(Psnr(decoded, SourcePixels(*io.IEBitmap())), 30);
  }
}

TEST_F(PdfWriterTest, JpegPageRendersCloseToTheSource) {
  TImageIO io;
  FillSmooth(*io.IEBitmap(), 72, 54, ie24RGB);
  io.Params().PDF_Compression = ioPDF_JPEG;
  io.Params().PDF_PaperWidth = 72;  // one point per pixel: a 72 dpi rendering shows the pixels
  io.Params().PDF_PaperHeight = 54;
  io.Params().JPEG_Quality = 95;
  const std::string path = dir.File("render.pdf");
  io.SaveToFilePDF(path);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(testutil::QpdfCheck(path), "");
  const std::string out = dir.File("render");
  // At 72 dpi the 72 x 54 point page becomes 72 x 54 pixels, the size of the source; at another
  // size Psnr would return 0. With -singlefile the output is render.ppm, without a page number.
  const auto r = testutil::RunCommand("pdftoppm -r 72 -singlefile " + testutil::ShellQuote(path) + " " +
                                      testutil::ShellQuote(out));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  int32_t channels = 0;
  const auto rendered = PnmPixels(out + ".ppm", channels);
  EXPECT_EQ(channels, 3);
  EXPECT_GT(Psnr(rendered, SourcePixels(*io.IEBitmap())), 30);
}

namespace {

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // The order in which a folder is listed is not defined, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(PdfWriterTest, KilledWhileTheDocumentIsOpenLeavesTheOldFileAndNoTemporaryFile) {
  const std::string path = dir.File("doc.pdf");
  testutil::WriteFileBytes(path, std::string("the old document"));
  const std::string temp = dir.File("temp");
  std::filesystem::create_directory(temp);
  // Killed after two pages, and killed while a page is being encoded.
  for (int killAt : {0, 1}) {
    SCOPED_TRACE(killAt);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child only; the parent's copy of the variable does not change.
      LibraryTempFolder = temp;
      TImageIO io;
      io.CreatePDFFile(path);
      io.Params().PDF_Compression = ioPDF_LZW;
      FillPattern(*io.IEBitmap(), 200, 200, ie24RGB, 7);
      io.SaveToPDF();
      // Installed after the first page, so the process dies with one page waiting and the second
      // past half of its work.
      if (killAt == 1) io.OnProgress = [](void*, int32_t per) {
          if (per > 50) raise(SIGKILL);
        };
      io.SaveToPDF();
      // SIGKILL cannot be caught and no destructor runs, so nothing can tidy up afterwards. The
      // waiting data must therefore have no name in any folder while the document is open.
      raise(SIGKILL);
      _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(FileText(path), "the old document");
    // The old document and the temporary folder are the only entries, so no half-written file lies
    // beside the document.
    EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"doc.pdf", "temp"}));
    EXPECT_TRUE(Names(temp).empty());
  }
}

TEST_F(PdfWriterTest, DocumentThatCannotBeWrittenKeepsTheFileItWouldReplace) {
  const std::string path = dir.File("big.pdf");
  testutil::WriteFileBytes(path, std::string("the old document"));
  EXPECT_EQ(WriteDocumentBeyondAFileSizeLimit(path), 0);
  EXPECT_EQ(FileText(path), "the old document");
  // The failed attempt must not leave its own partial file beside the old one either.
  EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"big.pdf"}));
  // A complete document replaces it, with its permissions kept.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TImageIO io;
  FillGolden(*io.IEBitmap());
  io.SaveToFile(path);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(testutil::QpdfCheck(path), "");
  // The new file takes over the owner-only permissions of the file it replaced.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"big.pdf"}));
}

TEST_F(PdfWriterTest, PageTooWideForJpegIsWrittenWithLzw) {
  TIEPDFHandle* h = PdfBeginDocument();
  TIEBitmap b;
  // One column more than the 65500 that libjpeg accepts for a side. Two rows keep the picture
  // small all the same.
  FillPattern(b, 65501, 2, ie24RGB, 3);
  TIOParamsVals params;
  params.PDF_Compression = ioPDF_JPEG;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  PdfAddImagePage(h, b, params, progress);
  EXPECT_FALSE(aborting);
  // Has to be read now, because PdfEndDocument takes the handle away.
  EXPECT_EQ(h->Pages.size(), 1u);
  TMemoryStream out;
  PdfEndDocument(h, out, params);
  const std::string text = Text(out);
  EXPECT_NE(text.find("/LZWDecode"), std::string::npos);
  EXPECT_EQ(text.find("/DCTDecode"), std::string::npos);
  testutil::WriteFileBytes(dir.File("wide.pdf"), out.Bytes());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("wide.pdf")), "");
}

}  // namespace

namespace {

// The places of a document's waiting data as a test wants them: the temporary folder and the
// document's folder each refuse the file (kRefuse), take any amount (kUnlimited), or take a given
// number of bytes and then no more, as a file system that fills up.
constexpr int64_t kRefuse = -2, kUnlimited = -1, kOnTheDisk = -3;

// Files on one small disk: what one takes, the others cannot have.
struct SmallDisk {
  // Shared by all files of the disk. A test sets the capacity and clears used before it makes the
  // first file.
  static inline int64_t capacity = 0, used = 0;
  class File : public TMemoryStream {
   public:
    // Deleting a file gives its room back to the others.
    ~File() override { used -= Size(); }
    int64_t Write(const void* Buffer, int64_t Count) override {
      // Only bytes past the present end need new room; overwriting costs nothing. With 10 bytes
      // free, a write of 30 at the end takes 10 and returns the short count.
      const int64_t growth = std::max<int64_t>(0, Position() + Count - Size());
      const int64_t take = Count - std::max<int64_t>(0, growth - (capacity - used));
      const int64_t before = Size();
      const int64_t n = TMemoryStream::Write(Buffer, std::max<int64_t>(take, 0));
      used += Size() - before;
      return n;
    }
    void SetSize(int64_t NewSize) override {
      // Shrinking a file frees room at once, without waiting for its destructor.
      const int64_t before = Size();
      TMemoryStream::SetSize(NewSize);
      used += Size() - before;
    }
  };
};

// Stands in for the function that makes the files for waiting data. Its settings and its record
// are static because Make has no object to keep them in.
struct SpillPlaces {
  static inline int64_t temp = kUnlimited, document = kUnlimited;
  static inline std::vector<std::string> made;
  static std::unique_ptr<TStream> Make(const std::string& Folder) {
    // Recorded before any refusal, so the list shows the attempts and not just the successes.
    made.push_back(Folder);
    const int64_t capacity = Folder == IETempFolder() ? temp : document;
    // Fails as the real maker might, with an exception that carries a system error code.
    if (capacity == kRefuse) throw EInOutError("Unable to create a temporary file in " + Folder, ENOSPC);
    if (capacity == kOnTheDisk) return std::make_unique<SmallDisk::File>();
    class Limited : public TMemoryStream {
     public:
      explicit Limited(int64_t Capacity) : fCapacity(Capacity) {}
      int64_t Write(const void* Buffer, int64_t Count) override {
        if (fCapacity < 0) return TMemoryStream::Write(Buffer, Count);
        // Writes up to the capacity and returns a short count: with a capacity of 10, a position
        // of 8 and 5 bytes to write, it takes 2.
        return TMemoryStream::Write(Buffer, std::clamp<int64_t>(fCapacity - Position(), 0, Count));
      }

     private:
      int64_t fCapacity;
    };
    return std::make_unique<Limited>(capacity);
  }
};

class SpillPlaceTest : public PdfWriterTest {
 protected:
  void SetUp() override {
    PdfWriterTest::SetUp();
    std::filesystem::create_directory(dir.File("temp"));
    std::filesystem::create_directory(dir.File("docs"));
    savedFolder = LibraryTempFolder;
    // The temporary folder is an existing folder within the test's own, separate from docs, so
    // that the two places can be told apart by name.
    LibraryTempFolder = dir.File("temp");
    savedMaker = PdfSpillMaker;
    PdfSpillMaker = SpillPlaces::Make;
    SpillPlaces::made.clear();
  }
  void TearDown() override {
    PdfSpillMaker = savedMaker;
    LibraryTempFolder = savedFolder;
    // The settings are static and would otherwise carry over into the next test.
    SpillPlaces::temp = SpillPlaces::document = kUnlimited;
    PdfWriterTest::TearDown();
  }
  // A document of four pages of the given kind in the folder docs, still open.
  TIEPDFHandle* FourPages(TIEPixelFormat pf, TIOPDFCompression compression, TIOParamsVals& params) {
    TIEPDFHandle* h = PdfBeginDocument(dir.File("docs"));
    for (uint32_t page = 0; page < 4; ++page) {
      // The bitmap is gone at the end of each round, so the document must keep all it needs of a
      // page in its waiting data.
      TIEBitmap b;
      FillPattern(b, 120, 90, pf, 40 + page);
      params.PDF_Compression = compression;
      std::atomic<bool> aborting{false};
      TProgressRec progress;
      progress.Aborting = &aborting;
      PdfAddImagePage(h, b, params, progress);
      EXPECT_FALSE(aborting) << page;
    }
    EXPECT_EQ(h->Pages.size(), 4u);
    // The caller owns the handle and must pass it to PdfEndDocument or delete it.
    return h;
  }
  // The same written out: its bytes, where its data waited at the end, and how many bytes they took.
  std::string Document(TIEPixelFormat pf, TIOPDFCompression compression, int32_t& place, int64_t& used) {
    TIOParamsVals params;
    TIEPDFHandle* h = FourPages(pf, compression, params);
    // Place and amount are read first, because PdfEndDocument finishes with the handle and sets it
    // to null.
    place = h->SpillPlace;
    used = h->SpillUsed;
    TMemoryStream out;
    PdfEndDocument(h, out, params);
    return Text(out);
  }
  std::string savedFolder;
  TPdfSpillMaker savedMaker = nullptr;
};

TEST_F(SpillPlaceTest, WaitingDataMoveOnWhenTheirPlaceCannotTakeThemAndTheDocumentStaysTheSame) {
  const PageKind kinds[] = {{ie24RGB, ioPDF_UNCOMPRESSED}, {ie24RGB, ioPDF_JPEG}, {ie8g, ioPDF_LZW},
                        {ie1g, ioPDF_G4FAX}, {ie1g, ioPDF_G3FAX2D}, {ie1g, ioPDF_RLE}};
  // Capacities in eighths of the four pages' data (a negative value: kRefuse or kUnlimited): three
  // eighths take the first page but not the second, five eighths the first two but not the third.
  struct Case {
    const char* name;
    int64_t temp, document;
    int32_t place;
  };
  // The last column is where the data must be after the fourth page. When both fill up, the first
  // page waits in the temporary folder, the second moves them to the document's folder and the
  // third moves them to memory.
  const Case cases[] = {{"temporary folder takes all", kUnlimited, kUnlimited, psTempFolder},
                        {"temporary folder missing or refusing", kRefuse, kUnlimited, psDocumentFolder},
                        {"temporary folder fills up", 3, kUnlimited, psDocumentFolder},
                        {"both refuse", kRefuse, kRefuse, psMemory},
                        {"both fill up", 3, 5, psMemory},
                        {"temporary folder fills, document folder refuses", 3, kRefuse, psMemory}};
  for (const PageKind& k : kinds) {
    SCOPED_TRACE(int(k.compression));
    // The reference is made with room for everything. Every other run has to give the same bytes,
    // wherever its data waited.
    SpillPlaces::temp = SpillPlaces::document = kUnlimited;
    int32_t place = 0;
    int64_t used = 0;
    const std::string reference = Document(k.pf, k.compression, place, used);
    ASSERT_EQ(place, psTempFolder);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // For the uncompressed colour pages the four take 4 * 32400 = 129600 bytes. Three eighths
      // are 48600, enough for one page; five eighths are 81000, enough for two pages but not
      // three.
      SpillPlaces::temp = c.temp < 0 ? c.temp : used * c.temp / 8;
      SpillPlaces::document = c.document < 0 ? c.document : used * c.document / 8;
      SpillPlaces::made.clear();
      EXPECT_EQ(Document(k.pf, k.compression, place, used), reference);
      EXPECT_EQ(place, c.place);
      // Each place is tried once, in order.
      std::vector<std::string> expected{IETempFolder()};
      // The document's folder reaches the maker with a slash at its end. It is expected only if
      // the temporary folder failed.
      if (c.place != psTempFolder) expected.push_back(dir.File("docs") + "/");
      EXPECT_EQ(SpillPlaces::made, expected);
    }
  }
}

TEST_F(SpillPlaceTest, WaitingDataBesideADocumentThatNeedsTheirRoomMoveToMemory) {
  // The reference, and the size of its data.
  int32_t place = 0;
  int64_t used = 0;
  const std::string reference = Document(ie24RGB, ioPDF_UNCOMPRESSED, place, used);
  // The document's folder has room for the document, but not for it and the waiting data too.
  SpillPlaces::temp = kRefuse;
  SpillPlaces::document = kOnTheDisk;
  // The reference is at least as large as its data, so the waiting data fit at first. The finished
  // document needs more than the half of that size left over, and can only be completed once the
  // waiting data have left the disk.
  SmallDisk::capacity = int64_t(reference.size()) + used / 2;
  SmallDisk::used = 0;
  TIOParamsVals params;
  TIEPDFHandle* h = FourPages(ie24RGB, ioPDF_UNCOMPRESSED, params);
  ASSERT_EQ(h->SpillPlace, psDocumentFolder);
  {
    // The output is on the same small disk as the waiting data and competes with them for room.
    // The scope ends before the count is checked, so its bytes are given back as well.
    SmallDisk::File out;
    PdfEndDocument(h, out, params);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Text(out), reference);
  }
  // Both files are gone: the waiting data with the handle and the output with its scope.
  EXPECT_EQ(SmallDisk::used, 0);
  // A disk that holds one page's data but not a document of it fails.
  SmallDisk::capacity = 120 * 90 * 3;
  h = PdfBeginDocument(dir.File("docs"));
  TIEBitmap b;
  FillPattern(b, 120, 90, ie24RGB, 40);
  TProgressRec progress;
  PdfAddImagePage(h, b, params, progress);
  // The page data of 32400 bytes fill the disk exactly. The document is larger than that, so it
  // cannot fit even after the data have moved to memory.
  SmallDisk::File out;
  EXPECT_THROW(PdfEndDocument(h, out, params), EWriteError);
}

TEST_F(SpillPlaceTest, ALargeEncodedPageWaitsInMemoryWhenTheTemporaryFolderCannotTakeIt) {
  // A grey page of more than 64 MiB of rows, uncompressed: its data are its rows.
  const int32_t side = 8200;
  TIEBitmap b;
  b.SetMinFileSize(int64_t(1) << 30);  // in memory: quicker to fill and read
  ASSERT_TRUE(b.Allocate(side, side, ie8g));
  // Neighbouring rows have different values, so a row that is lost, repeated or out of place when
  // the data move is found below.
  for (int32_t y = 0; y < side; ++y) std::memset(b.ScanLine(y), y * 7 % 251, size_t(side));
  // The real temporary file in a folder that is missing; a temporary folder that fills up in the
  // middle of the page.
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "full");
    if (missing) {
      // The maker saved by SetUp is the library's own, so this round meets a real failure to
      // create the file.
      PdfSpillMaker = savedMaker;
      LibraryTempFolder = dir.File("missing");
    } else {
      PdfSpillMaker = SpillPlaces::Make;
      LibraryTempFolder = dir.File("temp");
      // One MiB holds 127 rows of 8200 bytes and part of the next, so the file fills up in the
      // middle of a row and the bytes already written have to be kept.
      SpillPlaces::temp = int64_t(1) << 20;
    }
    TIOParamsVals params;
    params.PDF_Compression = ioPDF_UNCOMPRESSED;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIEPDFEncodedPage page;
    ASSERT_NO_THROW(PdfEncodePage(b, params, progress, page));
    EXPECT_FALSE(aborting);
    ASSERT_TRUE(page.Encoded());
    ASSERT_EQ(page.Length, int64_t(side) * side);
    if (!missing) {
      // This call is given no document folder, so memory comes directly after the temporary
      // folder.
      EXPECT_EQ(SpillPlaces::made, std::vector<std::string>{IETempFolder()});
    }
    std::vector<uint8_t> row(static_cast<size_t>(side));
    page.Data->SetPosition(0);
    int32_t differing = 0;
    // Counts the wrong rows instead of checking each one, which could print thousands of messages.
    for (int32_t y = 0; y < side; ++y) {
      page.Data->ReadBuffer(row.data(), side);
      differing += std::memcmp(row.data(), b.ScanLine(y), size_t(side)) != 0;
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST_F(SpillPlaceTest, TheDocumentFolderIsTriedOnlyWhenItIsAnotherFolder) {
  SpillPlaces::temp = kRefuse;
  SpillPlaces::document = kRefuse;
  // No document folder, and one that is the temporary folder itself. A second attempt in the same
  // place would be pointless, so the list must hold one entry.
  for (const std::string& folder : {std::string(), dir.File("temp")}) {
    SpillPlaces::made.clear();
    TIEPDFHandle* h = PdfBeginDocument(folder);
    TIEBitmap b;
    FillPattern(b, 20, 20, ie24RGB, 3);
    TIOParamsVals params;
    TProgressRec progress;
    PdfAddImagePage(h, b, params, progress);
    EXPECT_EQ(h->SpillPlace, psMemory);
    EXPECT_EQ(SpillPlaces::made, std::vector<std::string>{IETempFolder()});
    // Dropping a document without writing it takes no more than deleting its handle.
    delete h;
  }
}

TEST_F(SpillPlaceTest, OnePageFilesWaitBesideTheirFileWhenTheTemporaryFolderRefuses) {
  SpillPlaces::temp = kRefuse;
  TImageIO io;
  FillPattern(*io.IEBitmap(), 40, 30, ie24RGB, 9);
  // No folder is given explicitly: the component has to take it from the name of the file it is
  // saving.
  io.SaveToFile(dir.File("docs/one.pdf"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("docs/one.pdf")), "");
  EXPECT_EQ(SpillPlaces::made, (std::vector<std::string>{IETempFolder(), dir.File("docs") + "/"}));
}

TEST_F(PdfWriterTest, TheRealWaitingFileHasNoNameInItsFolder) {
  std::filesystem::create_directory(dir.File("temp"));
  // This test uses the plain fixture, so the library's own maker is in place and the folder has to
  // be restored by hand.
  const std::string saved = LibraryTempFolder;
  LibraryTempFolder = dir.File("temp");
  TIEPDFHandle* h = PdfBeginDocument(dir.Path().string());
  TIEBitmap b;
  FillPattern(b, 20, 20, ie24RGB, 3);
  TIOParamsVals params;
  TProgressRec progress;
  PdfAddImagePage(h, b, params, progress);
  EXPECT_EQ(h->SpillPlace, psTempFolder);
  // The data wait in this folder, as the place above shows, and yet a listing finds nothing.
  EXPECT_TRUE(Names(dir.File("temp")).empty());
  delete h;
  LibraryTempFolder = saved;
}

TEST_F(PdfWriterTest, ACommitThatMustNotReplaceLeavesATakenNameAlone) {
  const std::string taken = dir.File("taken.pdf"), free = dir.File("free.pdf");
  testutil::WriteFileBytes(taken, std::string("the old document"));
  for (const std::string& path : {taken, free}) {
    TIEReplacingFile file(path);
    file.Stream().WriteBuffer("new", 3);
    if (path == taken) {
      // The name was taken before the file was started. That is no error until the commit, and
      // then nothing may be changed.
      EXPECT_THROW(file.Commit(false), EFCreateError);
    } else {
      file.Commit(false);
    }
  }
  EXPECT_EQ(FileText(taken), "the old document");
  EXPECT_EQ(FileText(free), "new");
  // The refused file has removed its own data; only the old and the new document remain.
  EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"free.pdf", "taken.pdf"}));
  // Through the component: a document closed without replacing.
  TImageIO io;
  io.CreatePDFFile(taken);
  FillGolden(*io.IEBitmap());
  io.SaveToPDF();
  // The argument false forbids replacing. The name was already taken at CreatePDFFile, but the
  // refusal comes only here.
  EXPECT_THROW(io.ClosePDFFile(false), EFCreateError);
  EXPECT_EQ(FileText(taken), "the old document");
  EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"free.pdf", "taken.pdf"}));
}

// Names taken after the file was started (as by another program during a long job): a commit that
// must not replace asks for other names until one is free, with and without a nameless file; with no
// other name it fails and leaves nothing. A commit that replaces still replaces.
TEST_F(PdfWriterTest, ACommitThatMustNotReplaceTakesTheFirstFreeNameItIsGiven) {
  for (bool nameless : {true, false}) {
    SCOPED_TRACE(nameless);
    const std::string mine = dir.File("mine.pdf"), also = dir.File("also.pdf"), free = dir.File("free.pdf");
    {
      // Started while the name is still free; the next lines let others take it before the commit.
      TIEReplacingFile file(mine, nameless);
      file.Stream().WriteBuffer("new", 3);
      for (const std::string& path : {mine, also}) testutil::WriteFileBytes(path, std::string("theirs"));
      std::vector<std::string> asked;
      // Called with the name that turned out to be taken, and returns the next one to try. The
      // first answer is taken as well, so it is asked a second time.
      file.Commit(false, [&](const std::string& Taken) {
        asked.push_back(Taken);
        return asked.size() == 1 ? also : free;
      });
      EXPECT_EQ(asked, (std::vector<std::string>{mine, also}));
      EXPECT_EQ(file.FinalName(), free);
    }
    EXPECT_EQ(FileText(mine), "theirs");
    EXPECT_EQ(FileText(also), "theirs");
    EXPECT_EQ(FileText(free), "new");
    {
      TIEReplacingFile file(free, nameless);
      file.Stream().WriteBuffer("newer", 5);
      // The function has no other name to offer, so the commit gives up and raises.
      EXPECT_THROW(file.Commit(false, [](const std::string&) { return std::string(); }), EFCreateError);
    }
    EXPECT_EQ(FileText(free), "new");
    {
      TIEReplacingFile file(free, nameless);
      file.Stream().WriteBuffer("newest", 6);
      // Without arguments the commit replaces the file, even though a commit was refused for the
      // same name just before.
      file.Commit();
    }
    EXPECT_EQ(FileText(free), "newest");
    EXPECT_EQ(Names(dir.Path().string()), (std::vector<std::string>{"also.pdf", "free.pdf", "mine.pdf"}));
    // The second round needs the three names free again.
    for (const std::string& path : {mine, also, free}) std::filesystem::remove(path);
  }
}

// A file that takes the final name, before the new file is started or while it is written (a
// read-only one, a private one), lends its permissions only to a file that replaces it. Placed
// under another name, the new file has the permissions of any new file, and the other file keeps
// its own permissions and contents.
TEST_F(PdfWriterTest, OnlyTheReplacedFileLendsItsPermissions) {
  namespace fs = std::filesystem;
  auto perms = [](const std::string& path) { return unsigned(fs::status(path).permissions() & fs::perms::all); };
  const std::string name = dir.File("doc.pdf"), other = dir.File("other.pdf");
  // An ordinary new file shows which permissions the process's umask leaves, so the test does not
  // depend on the user's settings.
  testutil::WriteFileBytes(other, std::string());
  const unsigned fresh = perms(other);
  fs::remove(other);
  for (fs::perms theirs : {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                           fs::perms::owner_read | fs::perms::owner_write})
    for (bool before : {true, false})
      for (bool nameless : {true, false})
        for (bool replace : {false, true}) {
          SCOPED_TRACE(testing::Message() << std::oct << unsigned(theirs) << " before " << before << " nameless "
                                          << nameless << " replace " << replace);
          // Another program's file with the permissions under test. It appears either before the
          // new file is started or after it has been written, so permissions read too early would
          // show.
          auto takeTheName = [&] {
            testutil::WriteFileBytes(name, std::string("theirs"));
            fs::permissions(name, theirs);
          };
          if (before) takeTheName();
          {
            TIEReplacingFile file(name, nameless);
            file.Stream().WriteBuffer("new", 3);
            if (!before) takeTheName();
            // The function matters only when replacing is forbidden; it then sends the new file to
            // the other name.
            file.Commit(replace, [&](const std::string&) { return other; });
            EXPECT_EQ(file.FinalName(), replace ? name : other);
          }
          EXPECT_EQ(FileText(name), replace ? "new" : "theirs");
          // Holds in both cases: a replaced file has passed its permissions on, and one that was
          // left alone still has them.
          EXPECT_EQ(perms(name), unsigned(theirs));
          if (!replace) {
            EXPECT_EQ(FileText(other), "new");
            // The new file stands under another name and must not have picked up the permissions
            // of the file that kept it from its own.
            EXPECT_EQ(perms(other), fresh);
          }
          EXPECT_EQ(Names(dir.Path().string()).size(), replace ? 1u : 2u);
          // Clears both names for the next combination. Removing a name that does not exist is not
          // an error here.
          fs::remove(name);
          fs::remove(other);
        }
}

}  // namespace
