#include "codecs/jpeg2000.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "codec_fixtures.h"
#include "common/testutil.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// The fixtures in tests/data/jpeg2000/ are made by tests/data/make_jpeg2000_fixtures.py; opj_decompress
// (libopenjp2-tools) decodes them for comparison.

namespace {

using Bytes = std::vector<uint8_t>;

std::string Fixture(const std::string& name) { return testutil::DataFile("jpeg2000/" + name); }

// A decoded picture with its samples scaled to their top 8 bits, channels interleaved.
// Where the data of the first tile start: after the first start-of-data marker that follows the
// first tile-part marker.
size_t FirstTileData(const Bytes& b) {
  size_t sot = 0;
  while (sot + 1 < b.size() && !(b[sot] == 0xFF && b[sot + 1] == 0x90)) ++sot;
  size_t sod = sot;
  while (sod + 1 < b.size() && !(b[sod] == 0xFF && b[sod + 1] == 0x93)) ++sod;
  return sod + 2;
}

struct Picture {
  int32_t w = 0, h = 0, channels = 0;
  Bytes px;
};

// Reads the PGM, PPM or PAM that opj_decompress writes (maxval 2^precision - 1, 16-bit samples
// big-endian) and keeps the top 8 bits of every sample.
Picture ReadAnymap(const std::string& path) {
  const Bytes b = testutil::ReadFileBytes(path);
  Picture p;
  if (b.size() < 3 || b[0] != 'P') return p;
  size_t pos = 2;
  auto token = [&]() { return codectest::PnmToken(b, pos); };
  int64_t maxval = 0;
  if (b[1] == '7') {
    for (std::string t = token(); !t.empty() && t != "ENDHDR"; t = token()) {
      if (t == "WIDTH") p.w = std::stoi(token());
      else if (t == "HEIGHT") p.h = std::stoi(token());
      else if (t == "DEPTH") p.channels = std::stoi(token());
      else if (t == "MAXVAL") maxval = std::stoll(token());
      else if (t == "TUPLTYPE") token();
    }
  } else {
    p.channels = b[1] == '5' ? 1 : 3;
    p.w = std::stoi(token());
    p.h = std::stoi(token());
    maxval = std::stoll(token());
  }
  ++pos;  // the one white-space byte before the samples
  int prec = 0;
  while ((int64_t(1) << prec) <= maxval) ++prec;
  const size_t bytes = maxval > 255 ? 2 : 1;
  const size_t count = size_t(p.w) * size_t(p.h) * size_t(p.channels);
  if (b.size() < pos + count * bytes) return Picture{};
  p.px.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const int64_t v = bytes == 2 ? (b[pos + 2 * i] << 8 | b[pos + 2 * i + 1]) : b[pos + i];
    p.px[i] = uint8_t(prec >= 8 ? v >> (prec - 8) : v << (8 - prec));
  }
  return p;
}

struct ReadResult {
  bool Aborted = false;
  TIEBitmap Bitmap;
  TIOParamsVals Params;
};

void ReadStream(TStream& s, ReadResult& r, bool Preview = false, TProgressRec* progress = nullptr) {
  std::atomic<bool> aborting{false};
  TProgressRec local;
  TProgressRec& p = progress ? *progress : local;
  if (!p.Aborting) p.Aborting = &aborting;
  ReadJ2000Stream(s, r.Bitmap, r.Params, p, Preview);
  r.Aborted = *p.Aborting;
}

void ReadBytes(const Bytes& d, ReadResult& r, bool Preview = false) {
  TIEMemStream s(d.data(), int64_t(d.size()));
  ReadStream(s, r, Preview);
}

// The colour or grey samples of the image: red, green, blue for ie24RGB, 0 or 255 for ie1g.
Picture FromBitmap(TIEBitmap& b) {
  Picture p{b.Width(), b.Height(), b.PixelFormat() == ie1g ? 1 : 3, {}};
  for (int32_t y = 0; y < p.h; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < p.w; ++x) {
      if (p.channels == 1) {
        p.px.push_back((row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0);
      } else {
        p.px.insert(p.px.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      }
    }
  }
  return p;
}

class Jpeg2000Test : public ::testing::Test {
 protected:
  Picture OpjDecompress(const std::string& file) {
    const std::string out = dir.File("opj.pnm");
    std::filesystem::remove(out);
    const auto r = testutil::RunCommand("opj_decompress -i " + testutil::ShellQuote(file) + " -o " +
                                        testutil::ShellQuote(out));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return ReadAnymap(out);
  }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(Jpeg2000Test, DecodesLikeOpjDecompress) {
  struct Case {
    const char* file;
    TIEPixelFormat format;
    int32_t bits, samples;
    int tolerance;  // YCbCr: the reader's tables round otherwise than opj_decompress's conversion
    // The image's first row and column lie before the first chroma sample on the grid: the reader
    // takes the first sample, opj_decompress a chroma of 0 (a saturated colour). Not compared.
    bool skipFirstRowAndColumn = false;
  };
  const Case cases[] = {
      {"rgb.jp2", ie24RGB, 8, 3, 0},
      {"rgb.j2k", ie24RGB, 8, 3, 0},
      {"rgb-irreversible.j2k", ie24RGB, 8, 3, 0},
      {"rgb-tiles.jp2", ie24RGB, 8, 3, 0},
      {"rgb-layers.jp2", ie24RGB, 8, 3, 0},
      {"rgb-sop-eph.j2k", ie24RGB, 8, 3, 0},
      {"rgb-origin.jp2", ie24RGB, 8, 3, 0},
      {"grey1.j2k", ie1g, 1, 1, 0},
      {"grey8.jp2", ie24RGB, 8, 1, 0},
      {"grey12.j2k", ie24RGB, 12, 1, 0},
      {"grey16.jp2", ie24RGB, 16, 1, 0},
      {"grey12-signed.j2k", ie24RGB, 12, 1, 0},
      {"grey-alpha.jp2", ie24RGB, 8, 1, 0},  // the second component is left aside
      {"rgba.jp2", ie24RGB, 8, 3, 0},
      {"four.jp2", ie24RGB, 8, 3, 0},  // RGB and an extra component
      {"palette.jp2", ie24RGB, 8, 3, 0},
      {"ycc444.jp2", ie24RGB, 8, 3, 1},
      {"ycc420.jp2", ie24RGB, 8, 3, 1},
      {"ycc420-origin.jp2", ie24RGB, 8, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TIEWideFileStream file(Fixture(c.file), fmOpenRead);
    ReadResult r;
    ReadStream(file, r);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.Bitmap.PixelFormat(), c.format);
    EXPECT_EQ(r.Params.BitsPerSample, c.bits);
    EXPECT_EQ(r.Params.SamplesPerPixel, c.samples);
    EXPECT_EQ(r.Params.ImageCount(), 1);
    EXPECT_EQ(r.Params.Width, r.Bitmap.Width());
    EXPECT_EQ(r.Params.DpiX(), DefaultDpiX);
    const Picture expected = OpjDecompress(Fixture(c.file));
    ASSERT_EQ(r.Bitmap.Width(), expected.w);
    ASSERT_EQ(r.Bitmap.Height(), expected.h);
    const Picture got = FromBitmap(r.Bitmap);
    int worst = 0;
    for (int32_t i = 0; i < expected.w * expected.h; ++i)
      for (int32_t k = 0; k < got.channels; ++k) {
        if (c.skipFirstRowAndColumn && (i < expected.w || i % expected.w == 0)) continue;
        // Grey goes to the three bytes; extra components of the reference are not compared.
        const int want = expected.px[size_t(i) * size_t(expected.channels) + size_t(c.samples == 1 ? 0 : k)];
        const int have = got.px[size_t(i) * size_t(got.channels) + size_t(k)];
        // A 1-bit sample is 0 or 128 in its top 8 bits, a set bit of ie1g is white.
        const int diff = c.format == ie1g ? ((have != 0) != (want != 0)) * 255 : std::abs(want - have);
        worst = std::max(worst, diff);
      }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST_F(Jpeg2000Test, TablesRoundHalvesToEvenWithSinglePrecisionFactors) {
  const TJ2000Tables& t = J2000Tables();
  EXPECT_EQ(t.CrToR[128], 0);
  EXPECT_EQ(t.CrToR[255], 178);   // 127 x 1.402
  EXPECT_EQ(t.CrToR[0], -179);    // -128 x 1.402 = -179.456
  EXPECT_EQ(t.CbToB[0], -227);    // -128 x 1.772 = -226.816
  EXPECT_EQ(t.CbToB[255], 225);   // 127 x 1.772 = 225.044
  EXPECT_EQ(t.CrToG[0], 91);      // -(-128 x 0.714136)
  EXPECT_EQ(t.CbToG[255], -44);   // -(127 x 0.344136)
  EXPECT_EQ(t.CbToG[0], 44);
}

TEST_F(Jpeg2000Test, PreviewFillsTheParametersAndAllocatesNothing) {
  TIEWideFileStream file(Fixture("ycc420.jp2"), fmOpenRead);
  ReadResult r;
  ReadStream(file, r, true);
  EXPECT_FALSE(r.Aborted);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
  EXPECT_EQ(r.Params.Width, 44);
  EXPECT_EQ(r.Params.Height, 30);
  EXPECT_EQ(r.Params.OriginalWidth, 44);
  EXPECT_EQ(r.Params.OriginalHeight, 30);
  EXPECT_EQ(r.Params.SamplesPerPixel, 3);
  EXPECT_EQ(r.Params.BitsPerSample, 8);
  EXPECT_EQ(r.Params.ImageCount(), 1);
}

// Code stream headers (start of code stream, image and tile size: 8-bit samples, square tiles)
// with nothing after them.
Bytes CodeStreamHeader(uint32_t w, uint32_t h, uint32_t tile, uint16_t comps) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51, uint8_t((38 + 3 * comps) >> 8), uint8_t(38 + 3 * comps), 0, 0};
  for (uint32_t v : {w, h, 0u, 0u, tile, tile, 0u, 0u})
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  b.insert(b.end(), {uint8_t(comps >> 8), uint8_t(comps)});
  for (int c = 0; c < comps; ++c) b.insert(b.end(), {7, 1, 1});
  return b;
}

TEST_F(Jpeg2000Test, UndecodableInputAbortsBeforeAllocating) {
  const auto siz = CodeStreamHeader;
  const Bytes huge = siz(60000, 60000, 60000, 3);
  // The same inside a JP2 file: signature, file type and header boxes, then the code stream box.
  Bytes hugeJp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                   0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ',
                   0, 0, 0, 8, 'j', 'p', '2', 'h', 0, 0, 0, 0, 'j', 'p', '2', 'c'};
  hugeJp2.insert(hugeJp2.end(), huge.begin(), huge.end());
  // A whole main header (coding style, quantisation, a tile part) of a 200 x 200 image in tiles of
  // one pixel with 300 components: 12 million tile-components, gigabytes of header state in the
  // library.
  Bytes tiny = siz(200, 200, 1, 300);
  tiny.insert(tiny.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1, 0xFF, 0x5C, 0, 4, 0x40, 0x40,
                           0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});
  const Bytes rgb = testutil::ReadFileBytes(Fixture("rgb.jp2"));
  const Bytes j2k = testutil::ReadFileBytes(Fixture("rgb.j2k"));
  struct Case {
    const char* name;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"not JPEG 2000", Bytes(200, 0x41)},
      {"huge header", huge},
      {"huge header in a JP2 file", hugeJp2},
      {"a tile for each pixel of 300 components", tiny},
      {"CMYK", testutil::ReadFileBytes(Fixture("cmyk.jp2"))},
      {"code stream cut in the main header", Bytes(j2k.begin(), j2k.begin() + 60)},
      {"code stream cut before its first tile data", Bytes(j2k.begin(), j2k.begin() + long(FirstTileData(j2k)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    ReadBytes(c.data, r);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
}

// The library sets up the coding parameters of every tile of the grid, about 10 KB a tile and a
// kilobyte more for each of its components, when it reads the main header. A grid of tiles whose
// state neither the image nor the bytes of the code stream pay for is refused before the library
// reads the header, bare and as a DICOM frame; a grid of as many tiles that the image pays for is
// read. The code streams hold one tile-part, for the first tile (with a packet that holds data):
// the library decodes the tiles without one as blank.
TEST_F(Jpeg2000Test, TileGridsThatTheImageDoesNotPayForAreRefused) {
  struct Case {
    const char* name;
    uint32_t w, h, tile;
    uint16_t comps;
    bool refused;
  };
  const Case cases[] = {
      {"16384 tiles of one pixel", 16384, 1, 1, 1, true},
      {"4096 tiles of one pixel, 16 components", 4096, 1, 1, 16, true},
      {"16384 tiles of 16 x 16", 2048, 2048, 16, 1, true},
      {"2048 tiles of 64 x 64", 4096, 2048, 64, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = CodeStreamHeader(c.w, c.h, c.tile, c.comps);
    const Bytes packets = [&] {
      Bytes p(c.comps, 0);
      p[0] = 0x80;
      return p;
    }();
    d.insert(d.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1, 0xFF, 0x5C, 0, 4, 0x40, 0x40, 0xFF, 0x90, 0, 10, 0,
                       0, 0, 0, 0, uint8_t(14 + packets.size()), 0, 1, 0xFF, 0x93});
    d.insert(d.end(), packets.begin(), packets.end());
    d.insert(d.end(), {0xFF, 0xD9});
    ReadResult r;
    ReadBytes(d, r);
    EXPECT_EQ(r.Aborted, c.refused);
    EXPECT_EQ(r.Bitmap.IsEmpty(), c.refused);
    EXPECT_EQ(r.Params.ReadNote.empty(), !c.refused);  // a refusal says why
    if (!c.refused) {
      EXPECT_EQ(r.Bitmap.Width(), int32_t(c.w));
      EXPECT_EQ(r.Bitmap.Height(), int32_t(c.h));
      continue;
    }
    // The same code stream as the frame of a DICOM file of that size.
    const std::string stream = dir.File("grid.j2k"), dcm = dir.File("grid.dcm");
    testutil::WriteFileBytes(stream, d);
    const auto made = testutil::RunCommand(
        testutil::SystemPython() + " -c 'import sys; sys.path.insert(0, sys.argv[1]); from make_jpeg2000_empty " +
        "import dicom; dicom(sys.argv[2], " + std::to_string(c.w) + ", " + std::to_string(c.h) +
        ", open(sys.argv[3], \"rb\").read())' " + testutil::ShellQuote(testutil::DataFile("")) + " " +
        testutil::ShellQuote(dcm) + " " + testutil::ShellQuote(stream));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    TImageIO io;
    io.LoadFromFile(dcm);
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.Params().ReadNote.empty());
    EXPECT_EQ(io.IEBitmap()->Width() * io.IEBitmap()->Height(), 0);
  }
}

// Code streams that declare a large image but whose packets are all empty (made by
// tests/data/make_jpeg2000_empty.py): bare, in a JP2 file and as a DICOM frame, with SOP and EPH
// markers around the packets, and in several tiles. They decode to blank samples only and are
// refused before the library spends anything on the declared area, like a stream without tile data.
TEST_F(Jpeg2000Test, CodeStreamsWithoutCodedDataAreRefused) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testutil::DataFile("jpeg2000-empty")))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 9u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    if (file.ends_with(".dcm")) {
      TImageIO io;
      io.LoadFromFile(file);
      EXPECT_TRUE(io.Aborting());
      EXPECT_EQ(io.IEBitmap()->Width() * io.IEBitmap()->Height(), 0);
      continue;
    }
    ReadResult r;
    ReadBytes(testutil::ReadFileBytes(file), r);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
    // The parameters are still read: the header itself is sound.
    ReadResult preview;
    ReadBytes(testutil::ReadFileBytes(file), preview, true);
    EXPECT_FALSE(preview.Aborted);
    EXPECT_EQ(preview.Params.Width, 2048);
  }
}

// One byte of packet data cannot code a huge image: a stream whose bytes are far too few for the
// size it declares is refused before the library transforms the whole area, bare or in tiles.
TEST_F(Jpeg2000Test, CodeStreamsWithFarTooFewBytesForTheirSizeAreRefused) {
  for (const char* name : {"empty-2048.j2k", "empty-2048-tiles.j2k"}) {
    SCOPED_TRACE(name);
    Bytes d = testutil::ReadFileBytes(testutil::DataFile("jpeg2000-empty") + "/" + name);
    ASSERT_GT(d.size(), 60u);
    // Declare 16384 x 16384 (the image size in SIZ at offset 8; the tile size follows the image's
    // when it was the whole image), and make every packet's first byte say "not empty".
    auto put32 = [&](size_t At, uint32_t V) {
      for (int i = 0; i < 4; ++i) d[At + size_t(i)] = uint8_t(V >> (24 - 8 * i));
    };
    const bool oneTile = d[24] == d[8] && d[25] == d[9] && d[26] == d[10] && d[27] == d[11];
    put32(8, 16384);
    put32(12, 16384);
    if (oneTile) {
      put32(24, 16384);
      put32(28, 16384);
    }
    int patched = 0;
    for (size_t i = 0; i + 2 < d.size(); ++i)
      if (d[i] == 0xFF && d[i + 1] == 0x93 && d[i + 2] == 0x00) {
        d[i + 2] = 0x80;
        ++patched;
      }
    ASSERT_GT(patched, 0);
    ReadResult r;
    ReadBytes(d, r);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
    ReadResult preview;
    ReadBytes(d, preview, true);
    EXPECT_FALSE(preview.Aborted);
    EXPECT_EQ(preview.Params.Width, 16384);
  }
}

// A large image is decoded in bands of rows, each freed once its rows are in the image: bands of
// whole tile rows, and bands within a tile (one or two rows here), give the image of a decode in
// one step, subsampled chroma and an image origin off the sampling grid included.
TEST_F(Jpeg2000Test, BandsDecodeLikeOneStep) {
  struct ScopedStep {
    explicit ScopedStep(int64_t Samples) { J2000StepSamplesOverride = Samples; }
    ~ScopedStep() { J2000StepSamplesOverride = -1; }
  };
  for (const char* name : {"rgb.jp2", "rgb-tiles.jp2", "rgb-origin.jp2", "rgb-sop-eph.j2k", "grey1.j2k",
                           "grey12-signed.j2k", "palette.jp2", "rgba.jp2", "ycc420.jp2", "ycc420-origin.jp2"}) {
    const Bytes d = testutil::ReadFileBytes(Fixture(name));
    ReadResult whole;
    ReadBytes(d, whole);
    ASSERT_FALSE(whole.Aborted) << name;
    const Picture expected = FromBitmap(whole.Bitmap);
    // A tile row of rgb-tiles.jp2 (12 rows, 44 x 4 samples a row) fits 3000 samples; 200 fit no
    // tile row and no image row of any fixture.
    for (const int64_t step : {int64_t(3000), int64_t(200)}) {
      SCOPED_TRACE(std::string(name) + " in steps of " + std::to_string(step));
      const ScopedStep scoped(step);
      ReadResult r;
      ReadBytes(d, r);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(r.Params.Width, whole.Params.Width);
      EXPECT_EQ(r.Params.Height, whole.Params.Height);
      EXPECT_EQ(r.Params.BitsPerSample, whole.Params.BitsPerSample);
      EXPECT_EQ(r.Bitmap.PixelFormat(), whole.Bitmap.PixelFormat());
      EXPECT_TRUE(FromBitmap(r.Bitmap).px == expected.px);
    }
  }
}

// A code stream cut short within its tile data is refused cleanly (the library stays strict, since
// relaxed it lets a few crafted bytes ask for gigabytes), whatever the layout.
TEST_F(Jpeg2000Test, CutCodeStreamsAreRefusedCleanly) {
  for (const char* name : {"rgb.jp2", "rgb.j2k", "rgb-tiles.jp2", "rgb-sop-eph.j2k", "rgb-layers.jp2"}) {
    const Bytes full = testutil::ReadFileBytes(Fixture(name));
    const size_t start = FirstTileData(full);
    for (const size_t at : {start + (full.size() - start) / 3, full.size() * 2 / 3}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(at));
      ReadResult r;
      ReadBytes(Bytes(full.begin(), full.begin() + long(at)), r);
      EXPECT_TRUE(r.Aborted);
    }
  }
}

TEST_F(Jpeg2000Test, PixelLimitCountsEveryComponentAndPaletteColumn) {
  // 43 x 29 pixels of three components; of one component with a palette of three columns.
  for (const char* name : {"rgb.jp2", "palette.jp2"}) {
    const Bytes d = testutil::ReadFileBytes(Fixture(name));
    for (const auto& [limit, fits] : {std::pair{43 * 29 * 3 - 1, false}, std::pair{43 * 29 * 3, true}}) {
      const testutil::ScopedPixelLimit scoped(limit);
      ReadResult r;
      ReadBytes(d, r);
      EXPECT_EQ(r.Aborted, !fits) << name << " " << limit;
      EXPECT_EQ(r.Bitmap.IsEmpty(), !fits) << name << " " << limit;
    }
  }
}

TEST_F(Jpeg2000Test, CodeStreamIsReadUpToTheGivenEndOnly) {
  // A code stream inside a larger stream, as in a DICOM frame item: the reader starts at the
  // position and stops at the given end, whatever follows.
  const Bytes j2k = testutil::ReadFileBytes(Fixture("grey12.j2k"));
  Bytes d(100, 0xFF);
  d.insert(d.end(), j2k.begin(), j2k.end());
  d.insert(d.end(), 5000, 0xFF);
  TIEMemStream s(d.data(), int64_t(d.size()));
  ReadResult whole;
  ReadBytes(j2k, whole);
  ASSERT_FALSE(whole.Aborted);
  for (const int64_t cut : {int64_t(0), int64_t(-1)}) {
    s.SetPosition(100);
    std::atomic<bool> aborting{false};
    TProgressRec p;
    p.Aborting = &aborting;
    ReadResult r;
    ReadJ2000Stream(s, r.Bitmap, r.Params, p, false, 100 + int64_t(j2k.size()) + cut);
    EXPECT_EQ(aborting.load(), cut != 0) << cut;
    if (cut == 0) {
      const Picture a = FromBitmap(r.Bitmap), b = FromBitmap(whole.Bitmap);
      EXPECT_EQ(a.px, b.px);
    }
  }
}

TEST_F(Jpeg2000Test, ProgressHandlerCancelsTheRowLoop) {
  TIEWideFileStream file(Fixture("rgb.jp2"), fmOpenRead);
  std::atomic<bool> aborting{false};
  TProgressRec p;
  p.Aborting = &aborting;
  std::vector<int32_t> seen;
  p.fOnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (seen.size() == 10) aborting = true;
  };
  ReadResult r;
  ReadStream(file, r, false, &p);
  EXPECT_TRUE(r.Aborted);
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.back(), 10 * 100 / 29);

  // Uncancelled, the last row reports 100.
  TIEWideFileStream again(Fixture("rgb.jp2"), fmOpenRead);
  std::atomic<bool> ok{false};
  TProgressRec q;
  q.Aborting = &ok;
  seen.clear();
  q.fOnProgress = [&](void*, int32_t per) { seen.push_back(per); };
  ReadResult r2;
  ReadStream(again, r2, false, &q);
  EXPECT_FALSE(r2.Aborted);
  ASSERT_EQ(seen.size(), 29u);
  EXPECT_EQ(seen.back(), 100);
}

TEST_F(Jpeg2000Test, EightParallelDecodesGiveTheSameImage) {
  const Bytes d = testutil::ReadFileBytes(Fixture("ycc420-origin.jp2"));
  ReadResult first;
  ReadBytes(d, first);
  ASSERT_FALSE(first.Aborted);
  const Bytes expected = FromBitmap(first.Bitmap).px;
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        ReadResult r;
        ReadBytes(d, r);
        if (!r.Aborted && FromBitmap(r.Bitmap).px == expected) ++same;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 32);
}

TEST_F(Jpeg2000Test, LoadDispatchReadsBothTypesAndDetectsThem) {
  for (const char* name : {"rgb.jp2", "rgb.j2k"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    io.LoadFromFile(Fixture(name));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 43);
    EXPECT_EQ(io.IEBitmap()->Height(), 29);
    EXPECT_EQ(io.Params().FileType, std::string(name).ends_with("jp2") ? ioJP2 : ioJ2K);
    EXPECT_EQ(io.Params().DpiX(), DefaultDpiX);
    TImageIO params;
    TIEWideFileStream file(Fixture(name), fmOpenRead);
    params.ParamsFromStreamFormat(file, io.Params().FileType);
    EXPECT_FALSE(params.Aborting());
    EXPECT_EQ(params.Params().Width, 43);
    EXPECT_TRUE(params.IEBitmap()->IsEmpty());
  }
}

// Truncated and byte-flipped copies of every fixture, each decoded in a child process that must
// end within its time bound: no crash, no hang, and either the abort flag or a whole image.
TEST_F(Jpeg2000Test, DamagedCopiesNeverCrashOrHang) {
  std::vector<Bytes> sources;
  for (const auto& e : std::filesystem::directory_iterator(testutil::DataFile("jpeg2000")))
    sources.push_back(testutil::ReadFileBytes(e.path().string()));
  std::sort(sources.begin(), sources.end());
  ASSERT_GE(sources.size(), 19u);
  std::mt19937 rng(2025);
  int failures = 0;
  for (int round = 0; round < 180; ++round) {
    const Bytes d = testutil::Damaged(sources[size_t(round) % sources.size()], rng, 6);
    const int code = testutil::RunInChildWithDeadline(
        [&] {
          ReadResult r;
          ReadBytes(d, r);
          const bool whole = !r.Bitmap.IsEmpty() && r.Bitmap.Width() == r.Params.Width &&
                             r.Bitmap.Height() == r.Params.Height;
          return r.Aborted || whole ? 0 : 3;
        },
        20);
    if (code != 0) {
      ++failures;
      testutil::WriteFileBytes(dir.File("failed-" + std::to_string(round) + ".jp2"), d);
      ADD_FAILURE() << "round " << round << " ended with " << code;
    }
  }
  EXPECT_EQ(failures, 0);
}
