// Reading and writing an image through a temporary load/save component, the image read from a
// file name, and copying rows from a caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "common/testutil.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"
#include "imagetestutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// Seeded pixels; an ie8p image gets a palette of distinct colours.
std::unique_ptr<TIEBitmap> RandomImage(int32_t w, int32_t h, TIEPixelFormat pf, uint32_t seed) {
  auto b = imagetest::RandomImage(w, h, pf, seed);
  if (pf == ie8p)
    for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i * 7), uint8_t(255 - i), uint8_t(i ^ 0x5A)));
  return b;
}

void ExpectSameColours(TIEBitmap& a, TIEBitmap& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) ASSERT_EQ(a.Pixels(x, y), b.Pixels(x, y)) << x << "," << y;
}

// The first image of a PDF file, extracted losslessly as PNG by an independent tool.
std::string ExtractFirstImage(const testutil::TempDir& dir, const std::string& pdf) {
  const auto r = RunCommand("pdfimages -png " + ShellQuote(pdf) + " " + ShellQuote(dir.File("img")));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return dir.File("img-000.png");
}

// Write, then read back what was written: for every page format, the pixels come back equal. The
// PDF's own image is taken out by pdfimages (the library reads no PDF), so the reader, the writer
// and the parameter record all take part.
TEST(TIEBitmapFiles, WriteThenReadGivesThePixelsBack) {
  struct Case {
    TIEPixelFormat pf;
    TIOPDFCompression compression;
    bool native;  // asked of the reader through the parameter record
    TIEPixelFormat readBack;
  };
  const Case cases[] = {
      {ie24RGB, ioPDF_LZW, false, ie24RGB},
      {ie24RGB, ioPDF_UNCOMPRESSED, false, ie24RGB},
      {ie1g, ioPDF_G4FAX, false, ie1g},
      {ie8g, ioPDF_LZW, true, ie8g},
      {ie8g, ioPDF_LZW, false, ie24RGB},
      {ie8p, ioPDF_LZW, false, ie24RGB},  // written as colour, the image itself stays ie8p
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pf << " compression " << c.compression);
    testutil::TempDir dir;
    auto image = RandomImage(13, 7, c.pf, 11);
    TIOParamsVals params;
    params.PDF_Compression = c.compression;
    params.PDF_Title = "Round trip";
    const std::string pdf = dir.File("out.pdf");
    ASSERT_TRUE(image->Write(pdf, &params));
    EXPECT_EQ(image->PixelFormat(), c.pf);  // writing never converts the image
    EXPECT_EQ(testutil::QpdfCheck(pdf), "");
    const auto info = RunCommand("pdfinfo " + ShellQuote(pdf));
    EXPECT_NE(info.Output.find("Round trip"), std::string::npos) << info.Output;  // the record was used

    const std::string png = ExtractFirstImage(dir, pdf);
    TIOParamsVals readParams;
    readParams.IsNativePixelFormat = c.native;
    TIEBitmap back;
    ASSERT_TRUE(back.Read(png, &readParams));
    EXPECT_EQ(back.PixelFormat(), c.readBack);
    EXPECT_EQ(readParams.Width, 13);  // the record received what the read found
    EXPECT_EQ(readParams.Height, 7);
    ExpectSameColours(back, *image);

    // The same from a stream, and as a new image from the file name.
    TMemoryStream stream;
    const auto bytes = testutil::ReadFileBytes(png);
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    stream.SetPosition(0);
    TIEBitmap fromStream;
    ASSERT_TRUE(fromStream.Read(stream));
    ExpectSameColours(fromStream, *image);
    auto created = TIEBitmap::Create(png, nullptr);
    ASSERT_NE(created, nullptr);
    ExpectSameColours(*created, *image);
  }
}

TEST(TIEBitmapFiles, FailuresAreReportedNotRaised) {
  testutil::TempDir dir;
  TIEBitmap b(4, 4, ie24RGB);
  TIOParamsVals params;
  EXPECT_FALSE(b.Read(dir.File("missing.png"), &params));
  EXPECT_EQ(TIEBitmap::Create(dir.File("missing.png"), nullptr), nullptr);
  testutil::WriteFileBytes(dir.File("junk.png"), std::string("not a picture at all"));
  EXPECT_FALSE(b.Read(dir.File("junk.png")));
  EXPECT_EQ(TIEBitmap::Create(dir.File("junk.png"), &params), nullptr);
  // Only PDF is written; any other name writes nothing.
  EXPECT_FALSE(b.Write(dir.File("out.bmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp")));
  EXPECT_FALSE(b.Write(dir.File("no/such/folder/out.pdf")));
  TMemoryStream pdf, other;
  ASSERT_TRUE(b.Write(pdf, 18));
  ASSERT_GT(pdf.Size(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pdf.Memory()), 5), "%PDF-");
  EXPECT_FALSE(b.Write(other, 2));
  TIEBitmap empty;
  EXPECT_FALSE(empty.Write(dir.File("empty.pdf")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("empty.pdf")));
}

// Rows of a caller's buffer in either order, with padding between them, on memory and file storage.
TEST(TIEBitmapFiles, CopyFromMemoryTakesRowsInTheirOrder) {
  testutil::TempDir dir;
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB})
    for (TIEBitmapOrigin origin : {ieboTOPLEFT, ieboBOTTOMLEFT})
      for (bool inFile : {false, true})
        for (int32_t extra : {0, 5}) {
          SCOPED_TRACE(testing::Message() << pf << " origin " << origin << (inFile ? " file" : " memory") << " extra "
                                          << extra);
          const int32_t w = 9, h = 4;
          const int32_t pixelBytes = (w * IEBitsOf(pf) + 7) / 8;
          const int32_t natural = int32_t(RowByteLength(w, IEBitsOf(pf), 32));
          const int32_t srcRowLen = natural + extra;
          std::vector<uint8_t> buffer(size_t(srcRowLen * h));
          std::mt19937 rng(uint32_t(pf) * 31u + uint32_t(extra));
          for (auto& v : buffer) v = uint8_t(rng());
          TIEBitmap b;
          b.SetMinFileSize(inFile ? 0 : int64_t(1) << 40);
          b.SetFull(true);
          ASSERT_TRUE(b.CopyFromMemory(buffer.data(), w, h, pf, origin, srcRowLen));
          EXPECT_EQ(b.PixelFormat(), pf);
          EXPECT_EQ(b.Location(), inFile ? ieFile : ieMemory);
          EXPECT_FALSE(b.Full());
          for (int32_t y = 0; y < h; ++y) {
            const int32_t r = origin == ieboTOPLEFT ? y : h - 1 - y;
            ASSERT_EQ(std::memcmp(b.ScanLine(y), buffer.data() + r * srcRowLen, size_t(pixelBytes)), 0) << y;
          }
          if (extra == 0 && !inFile) {
            // The buffer wrapped in place shows the same picture.
            TIEBitmap view;
            view.EncapsulateMemory(buffer.data(), w, h, pf, true, origin);
            for (int32_t y = 0; y < h; ++y)
              for (int32_t x = 0; x < w; ++x) ASSERT_EQ(view.Pixels(x, y), b.Pixels(x, y)) << x << "," << y;
          }
          b.ReleaseRows();
        }
  TIEBitmap b(2, 2, ie8g);
  const uint8_t row[32] = {};
  EXPECT_FALSE(b.CopyFromMemory(nullptr, 2, 2, ie8g, ieboTOPLEFT, 4));
  EXPECT_FALSE(b.CopyFromMemory(row, 9, 1, ie24RGB, ieboTOPLEFT, 26));  // 27 bytes needed
  EXPECT_FALSE(b.CopyFromMemory(row, 2, 2, ie8g, ieboTOPLEFT, 0));
  EXPECT_EQ(b.Width(), 2);  // refused before anything changed
  EXPECT_TRUE(b.CopyFromMemory(row, 9, 1, ie24RGB, ieboTOPLEFT, 27));  // unpadded rows are enough
}

}  // namespace
