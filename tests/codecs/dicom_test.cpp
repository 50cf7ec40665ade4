// The DICOM reader against pydicom and dcmtk: every layout the fixture script writes (native,
// implicit and big-endian, RLE, lossless JPEG with each predictor, baseline JPEG) reads as the
// image the script computed; tags against dcmdump; the decoders' edge cases; and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "codecs/dicom.h"
#include "common/testutil.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"
#include "imaging/xmpdicom.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
  std::string Name, Format;
  int32_t Width = 0, Height = 0, Frame = 0, Tolerance = 0;
};

// The fixtures are written once per test run by the script into one folder.
class DicomFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const auto r = testutil::RunCommand(testutil::SystemPython() + " " +
                                        testutil::ShellQuote(testutil::DataFile("make_dicom_fixtures.py")) + " " +
                                        testutil::ShellQuote(dir->Path().string()));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::ifstream in(dir->File("manifest.txt"));
    Case c;
    while (in >> c.Name >> c.Format >> c.Width >> c.Height >> c.Frame >> c.Tolerance) cases.push_back(c);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
    cases.clear();
  }
  static std::string FileOf(const std::string& name) { return dir->File(name.substr(0, name.find('#'))); }

  static testutil::TempDir* dir;
  static std::vector<Case> cases;
};
testutil::TempDir* DicomFixtures::dir = nullptr;
std::vector<Case> DicomFixtures::cases;

struct ReadResult {
  bool Aborted = false;
  TIEBitmap Bitmap;
  TIOParamsVals Params;
};

void ReadBytes(const Bytes& data, ReadResult& r, int32_t frame = 0, bool preview = false) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  r.Params.SetImageIndex(frame);
  ReadDICOMStream(s, r.Params, &r.Bitmap, progress, preview);
  r.Aborted = aborting;
}

// The image's rows in the layout of the expected files.
Bytes Pixels(TIEBitmap& b, const std::string& format) {
  const int32_t per = format == "g8" ? 1 : format == "g16" ? 2 : format == "bgr24" ? 3 : 6;
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    out.insert(out.end(), row, row + size_t(b.Width()) * per);
  }
  return out;
}

TIEPixelFormat FormatOf(const std::string& f) {
  return f == "g8" ? ie8g : f == "g16" ? ie16g : f == "bgr24" ? ie24RGB : ie48RGB;
}

TEST_F(DicomFixtures, EveryLayoutReadsAsTheIndependentDecoderGives) {
  ASSERT_GE(cases.size(), 25u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ReadResult r;
    ReadBytes(testutil::ReadFileBytes(FileOf(c.Name)), r, c.Frame);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap.Width(), c.Width);
    ASSERT_EQ(r.Bitmap.Height(), c.Height);
    ASSERT_EQ(r.Bitmap.PixelFormat(), FormatOf(c.Format));
    const Bytes want = testutil::ReadFileBytes(dir->File(c.Name + ".expected"));
    const Bytes got = Pixels(r.Bitmap, c.Format);
    ASSERT_EQ(got.size(), want.size());
    int32_t worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int32_t(got[i]) - want[i]));
    EXPECT_LE(worst, c.Tolerance);
    EXPECT_EQ(r.Params.Width, c.Width);
    EXPECT_EQ(r.Params.ImageIndex(), c.Frame);
  }
}

// The reader decodes straight into an image kept in a platform bitmap. Such an image never loses
// pixels: a format the platform bitmap holds stays there, and one it cannot hold (16-bit grey,
// 48-bit colour) moves the image to memory. Every layout therefore ends up with the pixels and the
// format a memory image gets, at full depth.
TEST_F(DicomFixtures, PlatformBitmapTargetGetsTheSamePixelsAsMemory) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes data = testutil::ReadFileBytes(FileOf(c.Name));
    ReadResult mem, plat;
    ReadBytes(data, mem, c.Frame);
    plat.Bitmap.SetLocation(ieTBitmap);
    ASSERT_TRUE(plat.Bitmap.Allocate(3, 2, ie24RGB));
    ASSERT_EQ(plat.Bitmap.Location(), ieTBitmap);
    ReadBytes(data, plat, c.Frame);
    ASSERT_FALSE(plat.Aborted);
    ASSERT_EQ(plat.Bitmap.Width(), mem.Bitmap.Width());
    ASSERT_EQ(plat.Bitmap.Height(), mem.Bitmap.Height());
    ASSERT_EQ(plat.Bitmap.PixelFormat(), mem.Bitmap.PixelFormat());
    EXPECT_EQ(Pixels(plat.Bitmap, c.Format), Pixels(mem.Bitmap, c.Format));
    EXPECT_EQ(plat.Bitmap.Location() == ieTBitmap, IEPlatformBitmapHolds(plat.Bitmap.PixelFormat()));
  }
}

TEST_F(DicomFixtures, LoadsThroughContentDetectionAndTheLoadComponent) {
  TImageIO io;
  io.LoadFromFileAuto(FileOf("rgb_planar0"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioDICOM);
  EXPECT_EQ(io.IEBitmap()->Width(), 9);
  EXPECT_EQ(io.Params().ImageCount(), 1);
  EXPECT_GT(io.Params().DICOM_Tags().Count(), 10);
}

// Top-level elements as dcmdump lists them (group, element, VR, length) are the tags recorded at
// the top level, in order.
TEST_F(DicomFixtures, TopLevelTagsMatchDcmdump) {
  for (const char* name : {"gray16", "implicit16", "bigendian16", "palette8"}) {
    SCOPED_TRACE(name);
    const auto r = testutil::RunCommand("dcmdump -q +L " + testutil::ShellQuote(FileOf(name)));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::vector<std::string> want;
    std::istringstream lines(r.Output);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 14 || line[0] != '(') continue;
      const size_t hash = line.rfind("# ");
      std::istringstream len(line.substr(hash + 2));
      long n = 0;
      len >> n;
      std::string tag = line.substr(1, 9);
      for (char& ch : tag) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      want.push_back(tag + " " + line.substr(12, 2) + " " + std::to_string(n));
    }
    ReadResult rr;
    ReadBytes(testutil::ReadFileBytes(FileOf(name)), rr, 0, true);
    std::vector<std::string> got;
    TIEDICOMTags& tags = rr.Params.DICOM_Tags();
    for (int32_t i = 0; i < tags.Count(); ++i) {
      const TIEDICOMTag* t = tags.GetTag(i);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04X,%04X", t->Group, t->Element);
      std::string vr(t->DataType.data(), 2);
      got.push_back(std::string(buf) + " " + vr + " " + std::to_string(t->DataLen));
    }
    // dcmdump names the pixel data's VR and length from the data set; our walk stops at it.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      // An implicit file has no VR in it: only the dictionary's is compared where it is fixed.
      if (std::string(name) == "implicit16" && got[i].substr(10, 2) == "xs") continue;
      EXPECT_EQ(got[i], want[i]);
    }
    EXPECT_EQ(got.back().substr(0, 9), "7FE0,0010");
  }
}

TEST_F(DicomFixtures, FramesAreCountedAndAnIndexPastTheEndReadsTheLast) {
  EXPECT_EQ(DICOMFileFrameCount(FileOf("multiframe")), 3);
  EXPECT_EQ(DICOMFileFrameCount(FileOf("gray8")), 1);
  EXPECT_EQ(DICOMFileFrameCount(dir->File("no-such-file")), 0);
  ReadResult last, beyond;
  const Bytes data = testutil::ReadFileBytes(FileOf("multiframe"));
  ReadBytes(data, last, 2);
  ReadBytes(data, beyond, 7);
  ASSERT_FALSE(beyond.Aborted);
  EXPECT_EQ(beyond.Params.ImageIndex(), 2);
  EXPECT_EQ(Pixels(beyond.Bitmap, "g8"), Pixels(last.Bitmap, "g8"));
}

// Writes a file with the fixture's data set and one element changed by Edit.
Bytes Patched(const Bytes& data, const Bytes& find, const Bytes& replace) {
  Bytes out = data;
  auto it = std::search(out.begin(), out.end(), find.begin(), find.end());
  EXPECT_NE(it, out.end());
  if (it != out.end()) std::copy(replace.begin(), replace.end(), it);
  return out;
}

using namespace std::string_literals;
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(DicomFixtures, LayoutsThatCannotBeDecodedFailTheRead) {
  const Bytes gray8 = testutil::ReadFileBytes(FileOf("gray8"));
  const Bytes rle = testutil::ReadFileBytes(FileOf("rle_gray8"));
  const Bytes palette = testutil::ReadFileBytes(FileOf("palette8"));
  const Bytes lossless = testutil::ReadFileBytes(FileOf("lossless_sv1"));
  const Bytes losslessTS = Ascii("1.2.840.10008.1.2.4.57"s);
  struct Bad {
    const char* What;
    Bytes Data;
  };
  // Rows and Columns of 0x7FFF in a file of a few hundred bytes.
  Bytes huge = gray8;
  for (uint16_t tag : {0x0010, 0x0011}) {
    const Bytes find = {0x28, 0x00, uint8_t(tag), 0x00, 'U', 'S', 0x02, 0x00};
    auto it = std::search(huge.begin(), huge.end(), find.begin(), find.end());
    ASSERT_NE(it, huge.end());
    it[8] = 0xFF, it[9] = 0x7F;
  }
  // The RLE header's first segment offset pointing past the item.
  Bytes rleBad = rle;
  {
    const Bytes item = {0xFE, 0xFF, 0x00, 0xE0};
    auto it = std::search(rleBad.begin() + 132, rleBad.end(), item.begin(), item.end());  // offset table
    it = std::search(it + 4, rleBad.end(), item.begin(), item.end());                  // frame item
    ASSERT_NE(it, rleBad.end());
    it[12] = 0xFF, it[13] = 0xFF, it[14] = 0x00;
  }
  // The basic offset table pointing far beyond the data.
  Bytes offsetBad = lossless;
  {
    const Bytes item = {0xFE, 0xFF, 0x00, 0xE0, 0x04, 0x00, 0x00, 0x00};
    auto it = std::search(offsetBad.begin(), offsetBad.end(), item.begin(), item.end());
    ASSERT_NE(it, offsetBad.end());
    it[8] = 0xFF, it[9] = 0xFF, it[10] = 0xFF, it[11] = 0x7F;
  }
  const std::vector<Bad> bad = {
      {"JPEG-LS", Patched(lossless, losslessTS, Ascii("1.2.840.10008.1.2.4.80"s))},
      {"12-bit JPEG", Patched(lossless, losslessTS, Ascii("1.2.840.10008.1.2.4.51"s))},
      {"deflated", Patched(lossless, losslessTS, Ascii("1.2.840.10008.1.2.1.99"s))},
      {"encapsulated as native", Patched(rle, Ascii("1.2.840.10008.1.2.5\0"s), Ascii("1.2.840.10008.1.2\0\0\0"s))},
      {"native as encapsulated", Patched(gray8, Ascii("1.2.840.10008.1.2.1\0"s), Ascii("1.2.840.10008.1.2.5\0"s))},
      {"YBR native", Patched(testutil::ReadFileBytes(FileOf("rgb_planar0")), Ascii("RGB "s), Ascii("YBR "s))},
      {"palette without tables", Patched(palette, {0x28, 0x00, 0x01, 0x12}, {0x28, 0x00, 0x01, 0x13})},
      {"huge size", huge},
      {"RLE offset outside the item", rleBad},
      {"offset table pointing anywhere", offsetBad},
      {"no pixel data", Bytes(gray8.begin(), gray8.begin() + 300)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.What);
    ReadResult r;
    ReadBytes(b.Data, r);
    EXPECT_TRUE(r.Aborted);
  }
}

// Where the pixel data's value starts: after the (7FE0,0010) element's 12-byte explicit header.
size_t PixelDataStart(const Bytes& data) {
  const Bytes tag = {0xE0, 0x7F, 0x10, 0x00};
  auto it = std::find_end(data.begin() + 132, data.end(), tag.begin(), tag.end());
  EXPECT_NE(it, data.end());
  return size_t(it - data.begin()) + 12;
}

uint32_t LE32At(const Bytes& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}

// The encapsulated frame's item (after the offset table item): where its data starts, its length.
std::pair<size_t, size_t> FrameItem(const Bytes& data) {
  const size_t table = PixelDataStart(data);
  const size_t item = table + 8 + LE32At(data, table + 4);
  return {item + 8, LE32At(data, item + 4)};
}

// The number of leading rows of the image that equal the expected image's, when every row after
// them is zero; -1 otherwise.
int32_t WholeRowsThenZeros(TIEBitmap& b, const Bytes& want, int32_t perPixel) {
  const size_t rowBytes = size_t(b.Width()) * size_t(perPixel);
  int32_t y = 0;
  for (; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    if (!std::equal(row, row + rowBytes, want.begin() + long(size_t(y) * rowBytes))) break;
  }
  for (int32_t k = y; k < b.Height(); ++k) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(k));
    if (std::any_of(row, row + rowBytes, [](uint8_t v) { return v != 0; })) return -1;
  }
  return y;
}

// A file cut inside its pixel data keeps the rows that are whole and does not fail: native data
// gives an image of just those rows, compressed data the declared size with the rows it did not
// reach zero. Cut before the first whole row, the read fails.
TEST_F(DicomFixtures, CutPixelDataKeepsTheWholeRows) {
  struct Native {
    const char* Name;
    int64_t Cut;  // bytes of pixel data kept
    int32_t Rows;  // rows then read (0: the read fails)
  };
  const Native natives[] = {
      {"gray8", 3 * 13 + 12, 3},          {"gray8", 12, 0},
      {"palette16", 2 * 14 + 1, 2},       {"rgb_planar0", 4 * 27 + 26, 4},
      {"ybr_full", 27, 1},                {"ybr_full", 26, 0},
      {"rgb_planar1", 2 * 54 + 2 * 9 + 8, 2},  // the third plane holds two whole rows
      {"rgb_planar1", 2 * 54 - 1, 0},     {"ybr_full_422", 3 * 20 + 19, 3},
      {"ybr_full_422", 19, 0},
  };
  for (const Native& n : natives) {
    SCOPED_TRACE(std::string(n.Name) + " cut at " + std::to_string(n.Cut));
    const Bytes data = testutil::ReadFileBytes(FileOf(n.Name));
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (k.Name == n.Name) c = &k;
    ASSERT_NE(c, nullptr);
    ReadResult r;
    ReadBytes(Bytes(data.begin(), data.begin() + long(PixelDataStart(data) + size_t(n.Cut))), r);
    if (n.Rows == 0) {
      EXPECT_TRUE(r.Aborted);
      continue;
    }
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap.Width(), c->Width);
    ASSERT_EQ(r.Bitmap.Height(), n.Rows);
    const Bytes want = testutil::ReadFileBytes(dir->File(c->Name + ".expected"));
    const Bytes got = Pixels(r.Bitmap, c->Format);
    ASSERT_LE(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(int32_t(got[i]) - want[i]), c->Tolerance) << i;
  }

  // RLE (three segments, red, green, blue) and lossless JPEG colour, which are not windowed.
  struct Compressed {
    const char* Name;
    double Kept;  // share of the frame's item kept; for RLE, of the third segment
    bool Fails;
  };
  for (const Compressed& k : {Compressed{"rle_rgb", 0.5, false}, Compressed{"rle_rgb", -1, true},
                              Compressed{"lossless_rgb", 0.6, false}, Compressed{"lossless_rgb", 0.05, true}}) {
    SCOPED_TRACE(std::string(k.Name) + " " + std::to_string(k.Kept));
    const Bytes data = testutil::ReadFileBytes(FileOf(k.Name));
    const auto [start, length] = FrameItem(data);
    size_t cut;
    if (std::string(k.Name) == "rle_rgb") {
      auto offset = [&](int i) { return size_t(data[start + 4 + 4 * i] | data[start + 5 + 4 * i] << 8); };
      // Into the third segment, or (Kept < 0) into the first.
      cut = k.Kept < 0 ? start + offset(0) + 4 : start + offset(2) + size_t(double(length - offset(2)) * k.Kept);
    } else {
      cut = start + size_t(double(length) * k.Kept);
    }
    ReadResult r;
    ReadBytes(Bytes(data.begin(), data.begin() + long(cut)), r);
    if (k.Fails) {
      EXPECT_TRUE(r.Aborted);
      continue;
    }
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap.Height(), 6);
    const Bytes want = testutil::ReadFileBytes(dir->File(std::string(k.Name) + ".expected"));
    const int32_t rows = WholeRowsThenZeros(r.Bitmap, want, 3);
    EXPECT_GE(rows, 1);
    EXPECT_LT(rows, 6);
  }
}

// An RLE frame declaring more pixels than its item could hold at the best ratio (a 2-byte run
// gives 128 bytes) is refused before its image is allocated.
TEST_F(DicomFixtures, RleFrameLargerThanItsItemCouldHoldIsRefused) {
  Bytes data = testutil::ReadFileBytes(FileOf("rle_gray8"));
  const auto [start, length] = FrameItem(data);
  (void)start;
  // Columns 13: rows for just over (length - 64) x 64 samples, well within length x 128.
  const uint32_t rows = uint32_t((length - 64) * 64 / 13 + 1);
  ASSERT_LE(rows * 13, length * 128);
  const Bytes find = {0x28, 0x00, 0x10, 0x00, 'U', 'S', 0x02, 0x00};
  auto it = std::search(data.begin(), data.end(), find.begin(), find.end());
  ASSERT_NE(it, data.end());
  it[8] = uint8_t(rows), it[9] = uint8_t(rows >> 8);
  ReadResult r;
  ReadBytes(data, r);
  EXPECT_TRUE(r.Aborted);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
}

// An element with an undefined length where only a value fits, and every truncation and a seeded
// set of byte flips of every fixture: the reader ends, never crashes, and sets the abort flag
// whenever the image is not whole.
TEST_F(DicomFixtures, DamagedFilesNeverCrash) {
  std::mt19937 rng(1212);
  for (const Case& c : cases) {
    const Bytes data = testutil::ReadFileBytes(FileOf(c.Name));
    for (size_t cut = 0; cut < data.size(); cut += 1 + data.size() / 97) {
      ReadResult r;
      ReadBytes(Bytes(data.begin(), data.begin() + cut), r);
      if (!r.Aborted) {
        EXPECT_EQ(r.Bitmap.Width(), c.Width) << c.Name << " cut at " << cut;
      }
    }
    for (int i = 0; i < 60; ++i) {
      Bytes d = data;
      for (int k = 0; k < 4; ++k) d[rng() % d.size()] = uint8_t(rng());
      if (i % 3 == 0) {
        const size_t at = rng() % (d.size() - 4);
        std::memset(&d[at], 0xFF, 4);  // a length of FFFFFFFF somewhere
      }
      ReadResult r;
      ReadBytes(d, r);
    }
  }
}

TEST(DicomDictionary, FixedRowsReadAsTheReaderNeeds) {
  const std::vector<std::tuple<uint16_t, uint16_t, std::string>> rows = {
      {0x0002, 0x0000, "UL"}, {0x0002, 0x0001, "OB"}, {0x0002, 0x0010, "UI"}, {0x0002, 0x0013, "SH"},
      {0x0002, 0x0016, "AE"}, {0x0028, 0x0004, "CS"}, {0x0028, 0x0008, "IS"}, {0x0028, 0x0010, "US"},
      {0x0028, 0x1050, "DS"}, {0x0028, 0x1101, "xs"}, {0x0028, 0x1201, "OW"}, {0x7FE0, 0x0000, "UL"},
      {0x7FE0, 0x0010, "xs"}, {0xFFFC, 0xFFFC, "OB"}, {0xFFFE, 0xE000, "!!"}, {0xFFFE, 0xE0DD, "!!"},
      {0xFFFF, 0xFFFF, "xs"}, {0x0009, 0x0010, "xs"},  // a private tag no dictionary holds
  };
  for (const auto& [g, e, vr] : rows) EXPECT_EQ(DICOMDictionaryVR(g, e), vr) << std::hex << g << "," << e;
}

// A raw implicit data set (no preamble) holding a tag the dictionary lacks, with a 2-byte value:
// it is recorded as "xs" and counted in bytes, so it is not taken for a number.
TEST(DicomReader, ImplicitDataSetWithAnUnknownTag) {
  Bytes d;
  auto element = [&](uint16_t g, uint16_t e, const Bytes& v) {
    for (uint8_t b : {uint8_t(g), uint8_t(g >> 8), uint8_t(e), uint8_t(e >> 8)}) d.push_back(b);
    const uint32_t n = uint32_t(v.size());
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(n >> (8 * i)));
    d.insert(d.end(), v.begin(), v.end());
  };
  element(0x0009, 0x1001, {0x02, 0x00});
  element(0x0028, 0x0002, {1, 0});
  element(0x0028, 0x0010, {2, 0});
  element(0x0028, 0x0011, {2, 0});
  element(0x0028, 0x0100, {8, 0});
  element(0x7FE0, 0x0010, {10, 20, 30, 40});
  ReadResult r;
  ReadBytes(d, r);
  ASSERT_FALSE(r.Aborted);
  const TIEDICOMTag* t = r.Params.DICOM_Tags().GetTag(0);
  EXPECT_EQ(std::string(t->DataType.data(), 2), "xs");
  EXPECT_EQ(t->DataLen, 2);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie8g);
  EXPECT_EQ(Pixels(r.Bitmap, "g8"), (Bytes{10, 20, 30, 40}));
}

TEST(DicomDecoders, RleSegments) {
  struct Row {
    Bytes In;
    int64_t Count;
    Bytes Out;
    int64_t Consumed;
  };
  const std::vector<Row> rows = {
      {{2, 'a', 'b', 'c'}, 3, {'a', 'b', 'c'}, 4},
      {{0xFE, 'x'}, 3, {'x', 'x', 'x'}, 2},
      {{0x80, 0, 'y'}, 1, {'y'}, 3},                 // -128 is skipped
      {{0x81, 'z'}, 4, {'z', 'z', 'z', 'z'}, 2},     // a run clamped to the block
      {{5, 'q'}, 4, {'q', 0, 0, 0}, 2},              // a literal cut by the data's end
      {{0xFD}, 2, {0, 0}, 1},                        // a run without its byte
  };
  for (const Row& r : rows) {
    Bytes out(size_t(r.Count), 0);
    EXPECT_EQ(DecodeDICOMRLE(r.In.data(), int64_t(r.In.size()), out.data(), r.Count), r.Consumed);
    EXPECT_EQ(out, r.Out);
  }
}

TEST(DicomDecoders, RearrangeChannels) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(1, 1, ie24RGB));
  auto* p = static_cast<uint8_t*>(b.ScanLine(0));
  p[0] = 1, p[1] = 2, p[2] = 3;
  RearrangeChannels(b, "RGB");
  p = static_cast<uint8_t*>(b.ScanLine(0));
  EXPECT_EQ((Bytes{p[0], p[1], p[2]}), (Bytes{3, 2, 1}));
  RearrangeChannels(b, "g0b");
  p = static_cast<uint8_t*>(b.ScanLine(0));
  EXPECT_EQ((Bytes{p[0], p[1], p[2]}), (Bytes{2, 0, 3}));
}

// Both colour formats by a table of orders, other formats untouched, and the per cent of rows done
// reported as it grows, ending at 100.
TEST(DicomDecoders, RearrangeChannelsByFormatWithProgress) {
  const struct {
    TIEPixelFormat Format;
    const char* Order;
    std::vector<uint16_t> Want;  // the first pixel's samples in storage order, from 1, 2, 3
  } cases[] = {
      {ie24RGB, "RGB", {3, 2, 1}}, {ie24RGB, "bgr", {1, 2, 3}}, {ie24RGB, "RR0", {3, 3, 0}},
      {ie48RGB, "RGB", {1, 2, 3}}, {ie48RGB, "BGR", {3, 2, 1}}, {ie48RGB, "0GG", {0, 2, 2}},
      {ie8g, "RGB", {1}},          {ie16g, "BGR", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Order) + " on format " + std::to_string(int(c.Format)));
    TIEBitmap b;
    constexpr int32_t kRows = 250;
    ASSERT_TRUE(b.Allocate(2, kRows, c.Format));
    const int32_t samples = IEChannelsOf(c.Format) * 2;
    for (int32_t y = 0; y < kRows; ++y)
      for (int32_t i = 0; i < samples; ++i) {
        if (IEBitsOf(c.Format) / IEChannelsOf(c.Format) == 16) static_cast<uint16_t*>(b.ScanLine(y))[i] = uint16_t(i % 3 + 1);
        else static_cast<uint8_t*>(b.ScanLine(y))[i] = uint8_t(i % 3 + 1);
      }
    std::vector<int32_t> reported;
    int sender = 0;
    RearrangeChannels(b, c.Order, &sender, [&](void* Sender, int32_t per) {
      EXPECT_EQ(Sender, &sender);
      reported.push_back(per);
    });
    for (int32_t y : {0, kRows - 1}) {
      std::vector<uint16_t> got;
      for (size_t i = 0; i < c.Want.size(); ++i) {
        if (IEBitsOf(c.Format) / IEChannelsOf(c.Format) == 16) got.push_back(static_cast<uint16_t*>(b.ScanLine(y))[i]);
        else got.push_back(static_cast<uint8_t*>(b.ScanLine(y))[i]);
      }
      EXPECT_EQ(got, c.Want) << "row " << y;
    }
    if (c.Format != ie24RGB && c.Format != ie48RGB) {
      EXPECT_TRUE(reported.empty());
      continue;
    }
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 100);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());  // each value once
    EXPECT_GE(reported.size(), 90u);  // per row as it grows, not once at the end
  }
}

// Hand-made lossless frames: the first sample predicted from 2^(P-1), category 16, and the
// errors that end a decode.
Bytes LosslessFrame(const Bytes& huffmanCounts, const Bytes& values, const Bytes& scan, uint8_t sof = 0xC3,
                    uint8_t precision = 16) {
  Bytes d = {0xFF, 0xD8, 0xFF, sof, 0x00, 0x0B, precision, 0x00, 0x01, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};
  const uint16_t dhtLen = uint16_t(2 + 1 + 16 + values.size());
  for (uint8_t b : {uint8_t(0xFF), uint8_t(0xC4), uint8_t(dhtLen >> 8), uint8_t(dhtLen), uint8_t(0x00)}) d.push_back(b);
  d.insert(d.end(), huffmanCounts.begin(), huffmanCounts.end());
  d.insert(d.end(), values.begin(), values.end());
  for (uint8_t b : {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00}) d.push_back(b);
  d.insert(d.end(), scan.begin(), scan.end());
  d.push_back(0xFF);
  d.push_back(0xD9);
  return d;
}

TEST(DicomDecoders, LosslessJpegEdgeCases) {
  // One table: code "0" is category 0, "10" category 16, "11" category 2.
  Bytes counts(16, 0);
  counts[0] = 1, counts[1] = 2;
  const Bytes values = {0, 16, 2};
  // Sample 1: "10" -> +32768 on 32768 gives 0; sample 2: "11" "11" -> +3 from the left.
  const Bytes frame = LosslessFrame(counts, values, {0xBC, 0x00});
  TLosslessJpegFrame f;
  std::vector<uint16_t> samples;
  auto begin = [](const TLosslessJpegFrame&) { return true; };
  auto line = [&](int32_t, const uint16_t* s) { samples.assign(s, s + 2); };
  ASSERT_TRUE(DecodeLosslessJpeg(frame.data(), int64_t(frame.size()), f, begin, line));
  EXPECT_TRUE(f.Lossless);
  EXPECT_EQ(samples, (std::vector<uint16_t>{0, 3}));

  // A baseline frame header decodes nothing and says so.
  const Bytes baseline = LosslessFrame(counts, values, {0xBC, 0x00}, 0xC0, 8);
  ASSERT_TRUE(DecodeLosslessJpeg(baseline.data(), int64_t(baseline.size()), f, begin, line));
  EXPECT_FALSE(f.Lossless);

  const Bytes bad[] = {
      Bytes(20, 0xFF),                                             // under 32 bytes
      LosslessFrame(counts, {0, 17, 2}, {0xBC, 0x00}),            // a category above 16
      LosslessFrame(counts, values, {0xBC, 0x00}, 0xC3, 1),       // precision 1
      LosslessFrame(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0},
                    {0xFF, 0x00, 0xFF, 0x00}),                     // bits that form no code
  };
  for (const Bytes& b : bad) EXPECT_FALSE(DecodeLosslessJpeg(b.data(), int64_t(b.size()), f, begin, line));
}

}  // namespace
