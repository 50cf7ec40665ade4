#include "codecs/ccitt.h"

#include <gtest/gtest.h>

#include <random>

#include "codec_fixtures.h"
#include "common/testutil.h"

using namespace codectest;

namespace {

enum class Fax { G3, G4 };

struct Encoded {
  std::vector<uint8_t> Bytes;  // what the encoder wrote to the stream
  uint8_t PendingByte = 0;
  int32_t PendingBits = 0;
  bool Aborted = false;

  // Everything in reading order, pending bits included, as a bit string.
  std::string AllBits() const {
    std::string s = BytesToBits(Bytes);
    for (int32_t i = 0; i < PendingBits; ++i) s += (PendingByte >> (7 - i)) & 1 ? '1' : '0';
    return s;
  }
  // The stream bytes and a last partial byte, for files.
  std::vector<uint8_t> WithPending() const {
    std::vector<uint8_t> r = Bytes;
    if (PendingBits > 0) r.push_back(PendingByte);
    return r;
  }
};

// Codes the rows (0 bits white) and finishes, as the page writer does.
Encoded Encode(Fax fax, const BitImage& im, int32_t fillOrder = 1, bool finish = true) {
  TMemoryStream ms;
  Encoded e;
  std::vector<uint8_t> ref;
  std::atomic<bool> aborting{false};
  auto call = fax == Fax::G3 ? &CCITTEncodeG3Row : &CCITTEncodeG4Row;
  for (int32_t y = 0; y < im.Height; ++y)
    call(im.Row(y), im.Width, ms, e.PendingByte, e.PendingBits, ref, &aborting, fillOrder);
  if (finish) {
    call(nullptr, 0, ms, e.PendingByte, e.PendingBits, ref, &aborting, fillOrder);
    EXPECT_TRUE(ref.empty());
  }
  e.Bytes = ms.Bytes();
  e.Aborted = aborting;
  return e;
}

enum class Mode { Huffman, G3_1D, G3_2D, G4 };

// Decodes Height rows as the TIFF reader drives the decoders; rows come out 1 = white.
BitImage Decode(Mode mode, const std::vector<uint8_t>& data, int32_t width, int32_t height, int32_t fillOrder,
                bool eolFlagG4 = false) {
  BitImage im{width, height, std::vector<uint8_t>(size_t((int64_t(width) + 7) / 8 * height), 0)};
  std::vector<uint8_t> ref(size_t(im.RowBytes()), 0xFF);
  int64_t bitPos = 0;
  int64_t bytePos = 0;
  for (int32_t y = 0; y < height; ++y) {
    const int64_t left = int64_t(data.size()) - bytePos;
    switch (mode) {
      case Mode::Huffman: {
        // An exact-size copy, so that a read past the remaining bytes is caught.
        std::vector<uint8_t> rest(data.begin() + bytePos, data.end());
        const int64_t used = CCITTDecodeHuffmanRow(im.Row(y), rest.data(), left, fillOrder, width);
        EXPECT_GE(used, 0);
        EXPECT_LE(used, left);
        bytePos += used;
        break;
      }
      case Mode::G3_1D:
        bitPos = CCITTDecode1DRow(im.Row(y), data.data(), int64_t(data.size()), fillOrder, bitPos, width);
        break;
      case Mode::G3_2D:
        bitPos = CCITTDecodeRow(im.Row(y), data.data(), int64_t(data.size()), true, fillOrder, bitPos, ref.data(),
                                width);
        break;
      case Mode::G4:
        bitPos = CCITTDecodeRow(im.Row(y), data.data(), int64_t(data.size()), eolFlagG4, fillOrder, bitPos,
                                ref.data(), width);
        break;
    }
    EXPECT_LE(bitPos, int64_t(data.size()) * 8);
  }
  ClearPadding(im);
  return im;
}

BitImage Uniform(int32_t width, int32_t height, uint8_t value) {
  BitImage im{width, height, std::vector<uint8_t>(size_t((int64_t(width) + 7) / 8 * height), value)};
  ClearPadding(im);
  return im;
}

const std::string kEOL = "000000000001";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoders: exact bits

TEST(CCITTEncode, G4AllWhiteRowIsOneV0AndFinishingAddsEndOfBlock) {
  const BitImage white = Uniform(1728, 1, 0);
  const Encoded row = Encode(Fax::G4, white, 1, false);
  EXPECT_TRUE(row.Bytes.empty());
  EXPECT_EQ(row.AllBits(), "1");
  const Encoded all = Encode(Fax::G4, white);
  EXPECT_EQ(all.Bytes, (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
  EXPECT_EQ(all.PendingBits, 0);
}

TEST(CCITTEncode, G3RowsAndRunsGiveTheExpectedCodes) {
  struct Case {
    const char* Name;
    BitImage Image;
    std::string Bits;  // without the finishing end of line
  };
  BitImage blackFirst = Uniform(8, 1, 0);
  blackFirst.Set(0, 0, 1);
  const Case cases[] = {
      {"all white 1728: make-up 1728, terminating 0", Uniform(1728, 1, 0), kEOL + "1" + "010011011" + "00110101"},
      {"black first pixel: white 0, black 1, white 7", blackFirst, kEOL + "1" + "00110101" + "010" + "1111"},
      {"white run 3000: 2560, 384, 56", Uniform(3000, 1, 0),
       kEOL + "1" + "000000011111" + "00110111" + "01011001"},
      {"black run 3000: white 0, then 2560, 384, 56", Uniform(3000, 1, 0xFF),
       kEOL + "1" + "00110101" + "000000011111" + "000000110100" + "000000101000"},
      {"white run 2560 exactly: 2560 then 0", Uniform(2560, 1, 0), kEOL + "1" + "000000011111" + "00110101"},
      {"second row equal to the first: EOL, tag 0, V0", Uniform(1728, 2, 0),
       kEOL + "1" + "010011011" + "00110101" + kEOL + "0" + "1"},
  };
  for (const Case& c : cases) {
    const Encoded e = Encode(Fax::G3, c.Image);
    EXPECT_EQ(e.AllBits(), c.Bits + kEOL) << c.Name;
    // Only complete bytes reach the stream; the rest is pending.
    EXPECT_EQ(int64_t(e.Bytes.size()), int64_t(c.Bits.size() + 12) / 8) << c.Name;
    EXPECT_EQ(e.PendingBits, int32_t(c.Bits.size() + 12) % 8) << c.Name;
  }
}

TEST(CCITTEncode, TwoDimensionalModes) {
  // Reference row and coding row (0 white), width 16; the codes of the second row.
  struct Case {
    const char* Name;
    std::string Ref, Row, Codes;
  };
  const Case cases[] = {
      {"vertical right", "0011000011110000", "0001100000111100", "011 011 000011 000011 1"},
      {"vertical left", "0000111100000000", "0011100000000000", "000010 0000010 1"},
      {"pass, then horizontal from a0", "0110000000000000", "0000000011000000", "0001 001 1100 11 1"},
      {"horizontal when far from b1", "0000000000000000", "0000000011100000", "001 10011 10 1"},
      {"black at a0 = 0 after V0: the horizontal starts with the black run", "1000000000000000",
       "1111111111111100", "1 001 00000111 0111"},
  };
  for (const Case& c : cases) {
    BitImage im{16, 2, BitsToBytes(c.Ref + c.Row)};
    const Encoded e = Encode(Fax::G3, im);
    const std::string bits = e.AllBits();
    // The second row follows its EOL and tag 0; the finishing EOL ends the data.
    const size_t second = bits.find(kEOL + "0", 13);
    ASSERT_NE(second, std::string::npos) << c.Name;
    EXPECT_EQ(bits.substr(second + 13, bits.size() - second - 13 - 12), NoSpaces(c.Codes)) << c.Name;
    EXPECT_EQ(Decode(Mode::G3_2D, e.WithPending(), 16, 2, 1).Bits, Complement(im).Bits) << c.Name;
  }
}

TEST(CCITTEncode, PendingBitsCarryAcrossCallsAndFillOrderReversesBytes) {
  // Width 9, all white, G4: each row is V0, one bit; the bits continue without a gap.
  const BitImage im = Uniform(9, 2, 0);
  const Encoded g4 = Encode(Fax::G4, im);
  EXPECT_EQ(BytesToBits(g4.Bytes), "11" + kEOL + kEOL + "000000");
  // G3 of width 9: 18 bits for the first row, 14 for the second: the second row starts at bit 18.
  const Encoded g3 = Encode(Fax::G3, im);
  EXPECT_EQ(g3.AllBits(), kEOL + "1" + "10100" + kEOL + "0" + "1" + kEOL);
  // FillOrder 2 puts the same bits from the least significant bit on.
  for (Fax fax : {Fax::G3, Fax::G4}) {
    const BitImage rows = MakeTestImage(37, 9, 5);
    const Encoded msb = Encode(fax, rows, 1);
    const Encoded lsb = Encode(fax, rows, 2);
    ASSERT_EQ(msb.Bytes.size(), lsb.Bytes.size());
    for (size_t i = 0; i < msb.Bytes.size(); ++i) EXPECT_EQ(Reverse8(msb.Bytes[i]), lsb.Bytes[i]) << i;
    EXPECT_EQ(msb.PendingBits, lsb.PendingBits);
    EXPECT_EQ(Reverse8(msb.PendingByte), lsb.PendingByte);
  }
}

TEST(CCITTEncode, ShortWriteSetsAbortingAndCodingGoesOn) {
  // A stream that takes nothing.
  class FullStream : public TStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  } full;
  const BitImage im = MakeTestImage(100, 3, 1);
  uint8_t pendingByte = 0;
  int32_t pendingBits = 0;
  std::vector<uint8_t> ref;
  std::atomic<bool> aborting{false};
  for (int32_t y = 0; y < im.Height; ++y)
    CCITTEncodeG4Row(im.Row(y), im.Width, full, pendingByte, pendingBits, ref, &aborting, 1);
  CCITTEncodeG4Row(nullptr, 0, full, pendingByte, pendingBits, ref, &aborting, 1);
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(ref.empty());
}

// ---------------------------------------------------------------------------------------------
// Decoders: exact bits

TEST(CCITTDecode, ModifiedHuffmanRowsStartOnByteBoundariesAndSkipALeadingEOL) {
  // Row 1: white 8, padded to a byte. Row 2: EOL, white 2, black 6.
  const auto data = BitsToBytes("10011 000" + kEOL + "0111" + "0010");
  std::vector<uint8_t> row(1);
  EXPECT_EQ(CCITTDecodeHuffmanRow(row.data(), data.data(), int64_t(data.size()), 1, 8), 1);
  EXPECT_EQ(row[0], 0xFF);
  std::vector<uint8_t> rest(data.begin() + 1, data.end());
  EXPECT_EQ(CCITTDecodeHuffmanRow(row.data(), rest.data(), int64_t(rest.size()), 1, 8), 3);
  EXPECT_EQ(row[0], 0xC0);
}

TEST(CCITTDecode, Group3TagBitsChooseOneOrTwoDimensionalRows) {
  // Row 1: EOL 1, white 2, black 6. Row 2: EOL 0, V0, V0. Row 3: EOL 1, white 8.
  // Fill zeros before an EOL are allowed.
  const auto data = BitsToBytes(kEOL + "1" + "0111" + "0010" + "0000" + kEOL + "0" + "1" + "1" + kEOL + "1" + "10011");
  const BitImage im = Decode(Mode::G3_2D, data, 8, 3, 1);
  EXPECT_EQ(im.Bits, (std::vector<uint8_t>{0xC0, 0xC0, 0xFF}));
}

TEST(CCITTDecode, UncompressedModeCodes) {
  // Entry, then 1 | 01 | 001 | 0001 | 00001 (each ends with a black pixel), 000001 (five white),
  // exit 0000001 with 1 (black follows), then horizontal black 4, white 8.
  const std::string bits = "0000001111" + std::string("1") + "01" + "001" + "0001" + "00001" + "000001" +
                           "0000001" + "1" + "001" + "011" + "10011";
  const auto data = BitsToBytes(bits);
  const BitImage im = Decode(Mode::G4, data, 32, 1, 1);
  EXPECT_EQ(im.Bits, (std::vector<uint8_t>{0x5B, 0xBD, 0xF0, 0xFF}));
  // The exit code followed by 0: white follows; a horizontal then starts white.
  const auto white = BitsToBytes("0000001111" + std::string("00000001") + "0" + "001" + "0111" + "11" + "1");
  EXPECT_EQ(Decode(Mode::G4, white, 8, 1, 1).Bits, (std::vector<uint8_t>{0xE7}));
}

TEST(CCITTDecode, DataEndingInsideARow) {
  // One-dimensional: the end reads as an end of line, so the open black run reaches the row's end.
  const auto oneD = BitsToBytes("0111" + std::string("0000"));  // white 2, then nothing
  std::vector<uint8_t> row(2);
  const auto whiteOpen = BitsToBytes("0111" + std::string("010"));  // white 2, black 1: white is open
  EXPECT_LE(CCITTDecode1DRow(row.data(), oneD.data(), 1, 1, 0, 16), 8);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xC0, 0x00}));
  // Ending while white also ends the row (it must not loop forever).
  EXPECT_LE(CCITTDecode1DRow(row.data(), whiteOpen.data(), 1, 1, 0, 16), 8);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xDF, 0xFF}));
  // From the very end, and with no data at all.
  EXPECT_EQ(CCITTDecode1DRow(row.data(), oneD.data(), 1, 1, 8, 16), 8);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(CCITTDecodeHuffmanRow(row.data(), oneD.data(), 0, 1, 16), 0);
  // Two-dimensional: decoding stops and the rest of the row stays white.
  const auto twoD = BitsToBytes("001" + std::string("0111") + "10");  // horizontal white 2, black 3
  std::vector<uint8_t> ref(2, 0xFF);
  EXPECT_EQ(CCITTDecodeRow(row.data(), twoD.data(), int64_t(twoD.size()), false, 1, 0, ref.data(), 16), 16);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xC7, 0xFF}));
  EXPECT_EQ(ref, row);
}

TEST(CCITTDecode, AnEndOfLineAfterTheRowHasBegunEndsItAndIsLeftForTheNextRow) {
  // One-dimensional: white 2, black 1, EOL while white, then the next row's white 16.
  const auto data = BitsToBytes("0111" + std::string("010") + kEOL + "101010");
  std::vector<uint8_t> row(2);
  const int64_t pos = CCITTDecode1DRow(row.data(), data.data(), int64_t(data.size()), 1, 0, 16);
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xDF, 0xFF}));
  EXPECT_EQ(CCITTDecode1DRow(row.data(), data.data(), int64_t(data.size()), 1, pos, 16), 7 + 12 + 6);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xFF, 0xFF}));

  // Two-dimensional (Group 3): V0 while black, then an EOL: black to the end, and the EOL with its
  // tag starts the next row.
  std::vector<uint8_t> ref = {0x0F, 0xFF};  // black 0..3 in the reference row
  const auto g3 = BitsToBytes(kEOL + "0" + "1" + kEOL + "1" + "101010");
  const int64_t next = CCITTDecodeRow(row.data(), g3.data(), int64_t(g3.size()), true, 1, 0, ref.data(), 16);
  EXPECT_EQ(next, 14);
  EXPECT_EQ(row, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(CCITTDecodeRow(row.data(), g3.data(), int64_t(g3.size()), true, 1, next, ref.data(), 16), 14 + 13 + 6);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xFF, 0xFF}));

  // An EOL inside the runs of a horizontal mode ends the row the same way.
  const auto h = BitsToBytes("001" + std::string("0111") + kEOL + "1");
  ref = {0xFF, 0xFF};
  EXPECT_EQ(CCITTDecodeRow(row.data(), h.data(), int64_t(h.size()), false, 1, 0, ref.data(), 16), 7);
  EXPECT_EQ(row, (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(CCITTDecode, RunsBeforeTheFirstPixelAndLeftVerticalCodesStayInsideTheRow) {
  // Horizontal at the start of a row counts from pixel 0: white 3, black 2, then V0 to the end.
  std::vector<uint8_t> row(1), ref = {0xFF};
  auto data = BitsToBytes("001" + std::string("1000") + "11" + "1");
  CCITTDecodeRow(row.data(), data.data(), int64_t(data.size()), false, 1, 0, ref.data(), 8);
  EXPECT_EQ(row[0], 0xE7);
  // VL3 against a reference whose first changing element is 0: a1 is clamped to 0, then V0 paints
  // the row black.
  ref = {0x00};
  data = BitsToBytes("0000010" + std::string("1"));
  CCITTDecodeRow(row.data(), data.data(), int64_t(data.size()), false, 1, 0, ref.data(), 8);
  EXPECT_EQ(row[0], 0x00);
  // VL3 after a0 has moved: b1 - 3 lies before a0, and a1 stays at a0 (no run goes backwards), so
  // the horizontal that follows (white 0, black 1) paints pixel 7.
  ref = {0xFE};  // black 7
  data = BitsToBytes("1" /*V0: a0 = 7, black*/ + std::string("0000010") /*VL3: 8 - 3, held at 7*/ + "001" +
                     "00110101" + "010");
  CCITTDecodeRow(row.data(), data.data(), int64_t(data.size()), false, 1, 0, ref.data(), 8);
  EXPECT_EQ(row[0], 0xFE);
  // VL3 after a0 has moved, within reach: a1 = 5.
  ref = {0xF0};  // black 4..7
  data = BitsToBytes("1" /*V0: a0 = 4, black*/ + std::string("0000010") /*VL3 from b1 = 8: 5*/ + "1");
  CCITTDecodeRow(row.data(), data.data(), int64_t(data.size()), false, 1, 0, ref.data(), 8);
  EXPECT_EQ(row[0], 0xF7);
}

// ---------------------------------------------------------------------------------------------
// Round trips and independent decoders

TEST(CCITTRoundTrip, RandomRowsThroughEncoderAndDecoder) {
  for (int32_t width : {1, 7, 8, 9, 17, 1728, 2561, 3000}) {
    const BitImage im = MakeTestImage(width, 24, uint32_t(width));
    for (int32_t fillOrder : {1, 2}) {
      const Encoded g4 = Encode(Fax::G4, im, fillOrder);
      EXPECT_EQ(Decode(Mode::G4, g4.Bytes, width, im.Height, fillOrder).Bits, Complement(im).Bits)
          << "G4 width " << width << " fill order " << fillOrder;
      const Encoded g3 = Encode(Fax::G3, im, fillOrder);
      EXPECT_EQ(Decode(Mode::G3_2D, g3.Bytes, width, im.Height, fillOrder).Bits, Complement(im).Bits)
          << "G3 width " << width << " fill order " << fillOrder;
    }
  }
}

namespace {

// The rows as libtiff decodes them from a TIFF around our data (Photometric 0: 0 bits white).
BitImage LibtiffDecode(const testutil::TempDir& dir, const std::vector<uint8_t>& data, int32_t width,
                       int32_t height, uint32_t compression, uint32_t t4Options, uint32_t fillOrder) {
  TiffPage p;
  p.Width = uint32_t(width);
  p.Height = uint32_t(height);
  p.Compression = compression;
  p.Photometric = 0;
  p.FillOrder = fillOrder;
  p.T4Options = t4Options;
  p.Strip = data;
  const TiffPage plain = Tiffcp(dir, MakeTiff(p), "-c none -f msb2lsb");
  EXPECT_EQ(plain.Compression, 1u);
  EXPECT_EQ(plain.Photometric, 0u);
  BitImage im{width, height, plain.Strip};
  im.Bits.resize(size_t(im.RowBytes() * height), 0);
  ClearPadding(im);
  return im;
}

}  // namespace

TEST(CCITTRoundTrip, LibtiffDecodesOurGroup3AndGroup4Data) {
  testutil::TempDir dir;
  for (int32_t width : {9, 1728, 3000}) {
    const BitImage im = MakeTestImage(width, 40, uint32_t(width) * 7);
    for (uint32_t fillOrder : {1u, 2u}) {
      const Encoded g4 = Encode(Fax::G4, im, int32_t(fillOrder));
      EXPECT_EQ(LibtiffDecode(dir, g4.Bytes, width, im.Height, 4, 0, fillOrder).Bits, im.Bits)
          << "G4 width " << width << " fill order " << fillOrder;
      const Encoded g3 = Encode(Fax::G3, im, int32_t(fillOrder));
      EXPECT_EQ(LibtiffDecode(dir, g3.WithPending(), width, im.Height, 3, 1, fillOrder).Bits, im.Bits)
          << "G3 width " << width << " fill order " << fillOrder;
    }
  }
}

TEST(CCITTRoundTrip, PdfImagesWithOurDataDecodeAsTheSourceRows) {
  testutil::TempDir dir;
  const int32_t width = 203, height = 61;
  // Image rows as the page writer passes them: 1 = white.
  const BitImage im = MakeTestImage(width, height, 99);
  for (Fax fax : {Fax::G4, Fax::G3}) {
    const Encoded e = Encode(fax, im);
    const std::string parms = std::string("<< /K ") + (fax == Fax::G4 ? "-1" : "1") +
                              " /BlackIs1 true /Columns " + std::to_string(width) + " /Rows " +
                              std::to_string(height) +
                              " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >>";
    const std::string pdf = MakePdf(width, height,
                                    "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im0 Do Q",
                                    "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                        std::to_string(height) +
                                        " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                                        "/DecodeParms " + parms,
                                    e.Bytes);
    const std::string path = dir.File("page.pdf");
    testutil::WriteFileBytes(path, pdf);
    EXPECT_EQ(testutil::QpdfCheck(path), "");
    // poppler decodes the image (pdfimages writes 1-bit images as PBM).
    const auto r = testutil::RunCommand("pdfimages " + testutil::ShellQuote(path) + " " +
                                        testutil::ShellQuote(dir.File("img")));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    const BitImage shown = ReadPbm(testutil::ReadFileBytes(dir.File("img-000.pbm")));
    ASSERT_EQ(shown.Width, width);
    ASSERT_EQ(shown.Height, height);
    // PBM bits are 1 for black; the page shows the image's own bits (1 white).
    EXPECT_EQ(shown.Bits, Complement(im).Bits) << (fax == Fax::G4 ? "G4" : "G3");
  }
}

TEST(CCITTDecode, LibtiffFixturesDecodeAsTiffcpDecodesThem) {
  testutil::TempDir dir;
  const int32_t width = 1728, height = 48;
  // Source image with Photometric 0 (0 bits white).
  const BitImage im = MakeTestImage(width, height, 2024);
  TiffPage src;
  src.Width = width;
  src.Height = height;
  src.Photometric = 0;
  src.Strip = im.Bits;
  const auto srcFile = MakeTiff(src);
  for (const char* codec : {"g3", "g3:1d:fill", "g3:2d", "g3:2d:fill", "g4"}) {
    for (const char* order : {"msb2lsb", "lsb2msb"}) {
      const std::string what = std::string(codec) + " " + order;
      const TiffPage fax = Tiffcp(dir, srcFile, std::string("-c ") + codec + " -f " + order + " -r 100000");
      ASSERT_EQ(fax.StripCount, 1u) << what;
      const int32_t fo = int32_t(fax.FillOrder);
      EXPECT_EQ(fo, std::string(order) == "msb2lsb" ? 1 : 2) << what;
      BitImage ours;
      if (fax.Compression == 4)
        ours = Decode(Mode::G4, fax.Strip, width, height, fo, (fax.T4Options & 4) != 0);
      else if (fax.T4Options & 1)
        ours = Decode(Mode::G3_2D, fax.Strip, width, height, fo);
      else
        ours = Decode(Mode::G3_1D, fax.Strip, width, height, fo);
      // libtiff's own decoding of its fixture.
      const TiffPage plain = Tiffcp(dir, testutil::ReadFileBytes(dir.File("tiffcp-out.tif")), "-c none -f msb2lsb");
      BitImage ref{width, height, plain.Strip};
      ASSERT_EQ(int64_t(ref.Bits.size()), ref.RowBytes() * height) << what;
      ASSERT_EQ(plain.Photometric, 0u) << what;
      EXPECT_EQ(ours.Bits, Complement(ref).Bits) << what;
      EXPECT_EQ(ref.Bits, im.Bits) << what;
    }
  }
}

TEST(CCITTDecode, PillowModifiedHuffmanStripDecodes) {
  testutil::TempDir dir;
  const int32_t width = 333, height = 29;
  const BitImage im = MakeTestImage(width, height, 77);  // 1 = black here
  // Pillow writes compression 2 through libtiff; its mode "1" image has 1 = white.
  TiffPage src;
  src.Width = width;
  src.Height = height;
  src.Photometric = 1;
  src.Strip = Complement(im).Bits;
  testutil::WriteFileBytes(dir.File("src.tif"), MakeTiff(src));
  const std::string script = "from PIL import Image\nimport sys\nim = Image.open(sys.argv[1])\nim.load()\n"
                             "im.save(sys.argv[2], compression='tiff_ccitt')\n";
  testutil::WriteFileBytes(dir.File("mh.py"), script);
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(dir.File("mh.py")) + " " +
                                      testutil::ShellQuote(dir.File("src.tif")) + " " +
                                      testutil::ShellQuote(dir.File("mh.tif")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const TiffPage mh = ReadTiff(testutil::ReadFileBytes(dir.File("mh.tif")));
  ASSERT_EQ(mh.Compression, 2u);
  const TiffPage plain = Tiffcp(dir, testutil::ReadFileBytes(dir.File("mh.tif")), "-c none -f msb2lsb");
  BitImage ref{width, height, plain.Strip};
  ASSERT_EQ(int64_t(ref.Bits.size()), ref.RowBytes() * height);
  ASSERT_EQ(mh.StripCount, 1u);
  const BitImage ours = Decode(Mode::Huffman, mh.Strip, width, height, int32_t(mh.FillOrder));
  // The codec codes 0 bits as white runs whatever the Photometric says; ours come out 1 = white.
  EXPECT_EQ(ours.Bits, Complement(ref).Bits);
  EXPECT_EQ(mh.Photometric == 1 ? ref.Bits : Complement(ref).Bits, Complement(im).Bits);
}

TEST(CCITTDecode, TruncatedAndCorruptDataStayInsideTheBuffer) {
  // Exact-size heap copies let the address sanitizer catch any read past the data.
  const BitImage im = MakeTestImage(300, 30, 3);
  const Encoded g4 = Encode(Fax::G4, im);
  const Encoded g3 = Encode(Fax::G3, im);
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 300; ++iter) {
    const std::vector<uint8_t>& base = (iter & 1) ? g4.Bytes : g3.Bytes;
    std::vector<uint8_t> data(base.begin(), base.begin() + long(rng() % (base.size() + 1)));
    for (int flips = int(rng() % 4); flips > 0 && !data.empty(); --flips) data[rng() % data.size()] ^= uint8_t(1 << (rng() % 8));
    if (iter % 7 == 0)
      for (auto& b : data) b = uint8_t(rng());
    const int32_t fo = 1 + int32_t(rng() % 2);
    for (Mode mode : {Mode::Huffman, Mode::G3_1D, Mode::G3_2D, Mode::G4}) {
      const BitImage out = Decode(mode, data, 300, 30, fo, iter % 3 == 0);
      EXPECT_EQ(out.Bits.size(), im.Bits.size());
    }
  }
}
