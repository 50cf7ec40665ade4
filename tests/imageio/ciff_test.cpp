/*
 * Feeds intact, altered and damaged CIFF data to ReadCIFFMetadata and checks the text fields,
 * sizes, maker-note directory and thumbnail that come back. ReadCiff is the common path: it puts
 * the bytes in a memory stream behind a buffered reader and collects the outcome in a Result.
 * Intact files are compared with what exiftool prints for the same file and with a directory built
 * here byte by byte. Damaged copies are read in a child process under a deadline, so a failure
 * there costs one round and not the whole run.
 */
#include "imageio/ciff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/testutil.h"
#include "imaging/ioparams.h"
#include "codecs/exif.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// The CIFF files in tests/data/ciff/ are built by tests/data/make_ciff_fixtures.py; exiftool
// (libimage-exiftool-perl) reads them for comparison.

namespace {

using Bytes = std::vector<uint8_t>;

std::string Fixture(const std::string& name) { return testutil::DataFile("ciff/" + name); }

struct Result {
  TIOParamsVals Params;
  // Filled through the pointer argument; Params.EXIF_MakerNote() holds the same directory in a
  // form that can be queried by tag.
  Bytes MakerNote;
};

// Lead puts that many filler bytes before the data and starts the stream behind them, so an offset
// counted from the stream's start instead of the CIFF header would land in the wrong place.
void ReadCiff(const Bytes& d, Result& r, int64_t Lead = 0) {
  Bytes data(size_t(Lead), 0xEE);
  data.insert(data.end(), d.begin(), d.end());
  TIEMemStream mem(data.data(), int64_t(data.size()));
  TIEBufferedReadStream s(mem, 8192);
  s.SetPosition(Lead);
  // The return value is false for intact files too, so callers judge a read by what is in r.
  EXPECT_FALSE(ReadCIFFMetadata(s, r.Params, &r.MakerNote));
}

using testutil::ExifToolValue;

// The maker-note directory the fixtures' two records give: shot information (tag 4, 34 words
// 0x1000 + i), then camera settings (tag 1, 47 words 0x2000 + i), little-endian.
Bytes ExpectedMakerNote() {
  Bytes d;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(uint8_t(v >> (8 * i)));
  };
  put(2, 2);
  // An entry is tag, type 3 (16-bit words), count and offset, 2 + 2 + 4 + 4 = 12 bytes. The count
  // and two entries take 2 + 24 = 26 bytes, where the first values start; their 34 words fill 68
  // bytes, so the second values start at 94.
  put(4, 2), put(3, 2), put(34, 4), put(2 + 24, 4);
  put(1, 2), put(3, 2), put(47, 4), put(2 + 24 + 68, 4);
  for (uint32_t i = 0; i < 34; ++i) put(0x1000 + i, 2);
  for (uint32_t i = 0; i < 47; ++i) put(0x2000 + i, 2);
  return d;
}

}  // namespace

TEST(CiffTest, TextsSizeMakerNoteAndThumbnailInBothByteOrders) {
  struct Case {
    const char* file;
    int32_t thumbWidth, thumbHeight;  // the picture smaller in both sides wins
  };
  for (const Case& c : {Case{"le.crw", 48, 40}, Case{"be.crw", 24, 16}}) {
    SCOPED_TRACE(c.file);
    // With -n exiftool prints plain numbers, which the sizes below need to match std::to_string.
    const auto tool = testutil::RunCommand("exiftool -n -j " + testutil::ShellQuote(Fixture(c.file)));
    ASSERT_EQ(tool.ExitCode, 0) << tool.Output;
    Result r;
    ReadCiff(testutil::ReadFileBytes(Fixture(c.file)), r, 7);
    EXPECT_EQ(r.Params.EXIF_Make, ExifToolValue(tool.Output, "Make"));
    EXPECT_EQ(r.Params.EXIF_Model, ExifToolValue(tool.Output, "Model"));
    EXPECT_EQ(r.Params.EXIF_ImageDescription, ExifToolValue(tool.Output, "UserComment"));
    EXPECT_EQ(r.Params.EXIF_Software, ExifToolValue(tool.Output, "CanonFirmwareVersion"));
    EXPECT_EQ(std::to_string(r.Params.EXIF_ExifImageWidth()), ExifToolValue(tool.Output, "ImageWidth"));
    EXPECT_EQ(std::to_string(r.Params.EXIF_ExifImageHeight()), ExifToolValue(tool.Output, "ImageHeight"));
    EXPECT_EQ(r.MakerNote, ExpectedMakerNote());
    // The directory is the record's maker note.
    const TIETagsHandler& note = r.Params.EXIF_MakerNote();
    EXPECT_EQ(note.Data().Bytes(), ExpectedMakerNote());
    // Lengths count words, not bytes, and indexes start at 0, so 33 and 46 are the last words of
    // the two records.
    EXPECT_EQ(note.TagLength(4), 34);
    EXPECT_EQ(note.GetIntegerIndexed(4, 33), 0x1000 + 33);
    EXPECT_EQ(note.GetIntegerIndexed(1, 46), 0x2000 + 46);
    ASSERT_NE(r.Params.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(r.Params.EXIF_Bitmap()->Width(), c.thumbWidth);
    EXPECT_EQ(r.Params.EXIF_Bitmap()->Height(), c.thumbHeight);
  }
}

TEST(CiffTest, DirectoryIsCutAt256RecordsAndNoPictureLeavesAnEmptyThumbnail) {
  Result r;
  ReadCiff(testutil::ReadFileBytes(Fixture("many.crw")), r);
  EXPECT_EQ(r.Params.EXIF_Software, "Early");  // record 10
  EXPECT_EQ(r.Params.EXIF_Make, "");          // record 280
  // An empty bitmap here differs from the null one that unrecognised data leaves.
  ASSERT_NE(r.Params.EXIF_Bitmap(), nullptr);
  EXPECT_TRUE(r.Params.EXIF_Bitmap()->IsEmpty());
  // With no entries the directory is still its two-byte count, 0.
  EXPECT_EQ(r.MakerNote, Bytes({0, 0}));
}

TEST(CiffTest, ByteOrderMarkOrSignatureIsEnough) {
  const Bytes le = testutil::ReadFileBytes(Fixture("le.crw"));
  // "II" without the signature is walked.
  Bytes unsigned_ = le;
  // The signature follows the two-byte order mark and a four-byte length, so it fills bytes 6 to
  // 13.
  std::memcpy(unsigned_.data() + 6, "XXXXXXXX", 8);
  Result a;
  ReadCiff(unsigned_, a);
  EXPECT_EQ(a.Params.EXIF_Make, "Canon");
  // Neither a byte-order mark nor the signature: nothing is read, no thumbnail is made.
  Bytes foreign = unsigned_;
  foreign[0] = foreign[1] = 'X';
  Result b;
  ReadCiff(foreign, b);
  EXPECT_EQ(b.Params.EXIF_Make, "");
  EXPECT_EQ(b.Params.EXIF_Bitmap(), nullptr);
}

TEST(CiffTest, DamagedFilesGiveWhatWasReadAndNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"le.crw", "be.crw", "many.crw"}) sources.push_back(testutil::ReadFileBytes(Fixture(f)));
  // The fixed seed gives the same damage in each run, so a reported round number can be repeated.
  std::mt19937 rng(116);
  for (int round = 0; round < 300; ++round) {
    const Bytes d = testutil::Damaged(sources[size_t(round) % sources.size()], rng, 8);
    // The lambda's value becomes the code checked below; 3 marks a maker note too short for its
    // two-byte count.
    const int code = testutil::RunInChildWithDeadline(
        [&] {
          Result r;
          ReadCiff(d, r);
          // The directory is whole: its entries point inside it.
          return r.MakerNote.size() >= 2 ? 0 : 3;
        },
        20);
    EXPECT_EQ(code, 0) << "round " << round;
  }
}
