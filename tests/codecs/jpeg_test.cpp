/*
 * Runs a JPEG reader and writer on freshly made, hand-assembled and damaged files, and compares
 * pixels, parameters and abort flags with independent decoders or with values worked out in the
 * tests. Pixels travel as Picture values: MakePicture makes one, Cjpeg encodes it through a PNM
 * file, ReadBytes or ReadFile decodes it into a bitmap, and FromBitmap turns that back into a
 * Picture to be held against Djpeg's. The writing tests go the other way, from ToBitmap through
 * Write to Djpeg or to the segment parsers. Decode counters, the CMYK conversion switch and the
 * memory hooks are global, so tests reset them before use or put them back afterwards.
 */
#include "codecs/jpeg.h"
#include "codecs/detect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "common/testutil.h"
#include "imaging/ioparams.h"
#include "imaging/rowcolor.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Fixtures are made at test time: PNM pictures written here, JPEG files made from them by cjpeg
// (libjpeg-turbo-progs), ImageMagick and Pillow, and decoded for comparison by djpeg and Pillow.

namespace {

using Bytes = std::vector<uint8_t>;

// A picture with 1, 3 or 4 interleaved channels (PNM order: red, green, blue).
struct Picture {
  // Rows run from the top without padding: sample c of pixel (x, y) is px[(y * w + x) * channels +
  // c], and px holds w * h * channels bytes.
  int32_t w = 0, h = 0, channels = 0;
  Bytes px;
  // The comparison is exact and includes the channel count, so a grey picture differs from the
  // same picture stored as three equal bytes. Tests that read grey as 24-bit have to reduce it to
  // one channel first.
  bool operator==(const Picture& o) const { return w == o.w && h == o.h && channels == o.channels && px == o.px; }
};

// Smooth gradients with a few edges and a little noise: what photographs look like to a JPEG coder.
Picture MakePicture(int32_t w, int32_t h, int32_t channels, uint32_t seed) {
  Picture p{w, h, channels, Bytes(size_t(w) * h * channels)};
  // The sequence of std::mt19937 is fixed by the C++ standard, so the same size, channel count and
  // seed give the same picture on each run and each machine.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < channels; ++c) {
        // Each channel has its own slopes: channel 0 rises by up to 60 across and 170 down,
        // channel 1 by 110 and 130, channel 2 by 160 and 90. Exchanged channels therefore show up
        // clearly in a comparison.
        int v = (x * (60 + 50 * c)) / std::max(w, 1) + (y * (170 - 40 * c)) / std::max(h, 1);
        // The edges come from cells of 9 by 7 pixels. One cell in five along each row of cells is
        // 40 brighter, and adding c moves the pattern by a cell from channel to channel, so the
        // edges are coloured.
        if ((x / 9 + y / 7 + c) % 5 == 0) v += 40;
        // The noise lies between -4 and 4. The remainder is converted to int before 4 is taken
        // off, because the generator's values are unsigned and 0 - 4 would wrap around.
        v += int(rng() % 9) - 4;
        p.px[(size_t(y) * w + x) * channels + c] = uint8_t(std::clamp(v, 0, 255));
      }
  return p;
}

void WritePnm(const std::string& path, const Picture& p) {
  // Binary PNM with 255 as the maximum: P5 for one channel, P6 otherwise. Pictures passed here
  // must have 1 or 3 channels, since P6 readers expect three bytes per pixel.
  const std::string head = (p.channels == 1 ? "P5\n" : "P6\n") + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
  Bytes b(head.begin(), head.end());
  b.insert(b.end(), p.px.begin(), p.px.end());
  testutil::WriteFileBytes(path, b);
}

Picture ReadPnm(const std::string& path) {
  const Bytes b = testutil::ReadFileBytes(path);
  Picture p;
  // A file too short for a header gives an empty picture, which compares unequal to any picture
  // with pixels, so the calling test fails instead of reading past the data.
  if (b.size() < 3) return p;
  size_t pos = 2;
  int fields[3] = {0, 0, 0};
  // Reads width, height and maximum as decimal numbers with white space in front. Header comments
  // are not understood, and the maximum is read just to get past it: samples are taken as 8-bit.
  for (int& f : fields) {
    while (pos < b.size() && std::isspace(b[pos])) ++pos;
    while (pos < b.size() && std::isdigit(b[pos])) f = f * 10 + (b[pos++] - '0');
  }
  // Exactly one white-space byte separates the maximum from the pixels. Skipping more would eat
  // samples whose value happens to be a space or a line feed, such as 32 or 10.
  ++pos;
  p.w = fields[0];
  p.h = fields[1];
  p.channels = b[1] == '5' ? 1 : 3;
  p.px.assign(b.begin() + long(pos), b.end());
  return p;
}

// The image's pixels as a picture: ie24RGB in red, green, blue order, ie8g and ieCMYK as stored.
Picture FromBitmap(TIEBitmap& b) {
  Picture p;
  p.w = b.Width();
  p.h = b.Height();
  // Any format other than ie8g and ieCMYK is read as three bytes per pixel, so the bitmap must be
  // in one of those two or in ie24RGB.
  p.channels = b.PixelFormat() == ie8g ? 1 : b.PixelFormat() == ieCMYK ? 4 : 3;
  for (int32_t y = 0; y < p.h; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < p.w; ++x) {
      // A 24-bit row stores blue first, so the bytes are picked in the order 2, 1, 0 to get the
      // PNM order that the other pictures use.
      if (p.channels == 3) p.px.insert(p.px.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      else p.px.insert(p.px.end(), row + p.channels * x, row + p.channels * (x + 1));
    }
  }
  return p;
}

// Fills an image from a picture (3 channels become ie24RGB, 1 ie8g, 4 ieCMYK as stored).
void ToBitmap(const Picture& p, TIEBitmap& b) {
  // A failed ASSERT leaves this helper and not the test that called it. It also needs a function
  // returning void, which is why the bitmap is passed in to be filled instead of being returned.
  ASSERT_TRUE(b.Allocate(p.w, p.h, p.channels == 1 ? ie8g : p.channels == 4 ? ieCMYK : ie24RGB));
  for (int32_t y = 0; y < p.h; ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < p.w; ++x) {
      const uint8_t* s = &p.px[(size_t(y) * p.w + x) * p.channels];
      if (p.channels == 3) {
        row[3 * x] = s[2];
        row[3 * x + 1] = s[1];
        row[3 * x + 2] = s[0];
      } else {
        std::memcpy(row + p.channels * x, s, size_t(p.channels));
      }
    }
  }
}

// Peak signal-to-noise ratio in decibels; higher means closer. A mean squared error of 100 gives
// 10 * log10(65025 / 100), about 28.1, so the bound of 28 used below allows samples to be off by
// about 10 on a root-mean-square average.
double Psnr(const Bytes& a, const Bytes& b) {
  // Buffers of different size, or empty ones, score 0, which fails each lower bound the tests set.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Identical buffers would divide by zero, so they get a fixed score above the bounds in use.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

std::string Q(const std::string& s) { return testutil::ShellQuote(s); }

// GoogleTest builds a new fixture object for each test, so each test works in its own directory.
// Within one test the helpers reuse names: a later Cjpeg call with the same name, or any later
// Djpeg or Python call, overwrites the earlier file.
class JpegTest : public ::testing::Test {
 protected:
  // A JPEG file made by cjpeg from the picture.
  std::string Cjpeg(const std::string& name, const Picture& p, const std::string& args) {
    const std::string pnm = dir.File(name + ".pnm"), jpg = dir.File(name + ".jpg");
    WritePnm(pnm, p);
    const auto r = testutil::RunCommand("cjpeg " + args + " -outfile " + Q(jpg) + " " + Q(pnm));
    // EXPECT instead of ASSERT, because a function that returns a value cannot hold a fatal
    // assertion. After a failure the path is still returned, and the test goes on with a file that
    // may be absent.
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return jpg;
  }
  // djpeg's decoding of a file (PPM or PGM); it may warn about damaged data.
  Picture Djpeg(const std::string& jpg, const std::string& args = "") {
    const std::string out = dir.File("djpeg-out.pnm");
    // An output left by an earlier call is removed first. Its existence after the run then proves
    // that this run wrote it, and a failing djpeg cannot pass off the previous picture as its
    // result.
    std::filesystem::remove(out);
    const auto r = testutil::RunCommand("djpeg " + args + " -pnm -outfile " + Q(out) + " " + Q(jpg));
    // Success is judged by the output file and not by the exit status, since djpeg exits with a
    // non-zero status after mere warnings and the tests with cut files depend on its output all
    // the same.
    EXPECT_TRUE(std::filesystem::exists(out)) << r.Output;
    return std::filesystem::exists(out) ? ReadPnm(out) : Picture{};
  }
  // Runs a Python script with Pillow; fails the test when it does.
  void Python(const std::string& script) {
    const std::string py = dir.File("script.py");
    testutil::WriteFileBytes(py, script);
    const auto r = testutil::RunCommand(testutil::SystemPython() + " " + Q(py));
    // As in ToBitmap, the fatal assertion ends just this helper. The calling test carries on and
    // then fails on the files the script did not write.
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  testutil::TempDir dir;
};

// The arguments of ReadJpegStream that tests vary, with the defaults of an ordinary 24-bit read of
// the whole image.
struct ReadOptions {
  // A separate datastream that holds the tables of an abbreviated image; null when the image
  // carries its own. The caller keeps ownership.
  TStream* Table = nullptr;
  bool Preview = false;
  // Leaves the three samples as luma, blue chroma and red chroma, in that order, instead of
  // converting them to blue, green and red.
  bool KeepYCbCr = false;
  bool ReadMetadata = true;
  bool InvertCMYK = false;
  bool ReadICC = true;
  // Upper bound on the rows to decode. -1 stands for all of them, and a bound above the height has
  // the same effect.
  int32_t MaxRows = -1;
  // Keeps grey images as ie8g and four-component ones as ieCMYK; without it both arrive as
  // ie24RGB.
  bool Native = false;
};

// What one read produced: the returned row count, the state of the abort flag afterwards, and a
// bitmap made anew for this result. The bitmap is held by pointer, so the result can be moved out
// of a function without the bitmap itself being moved.
struct ReadResult {
  int32_t Rows = 0;
  bool Aborted = false;
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
};

// params works both ways: the caller sets scale and DCT method in it, and the reader stores sizes,
// colour space, markers and warnings there. A test that reuses one object for several reads sees
// the values of the last read and hands the earlier ones in as settings.
ReadResult ReadBytes(const Bytes& data, TIOParamsVals& params, const ReadOptions& o = {}) {
  ReadResult r;
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  // The reader reports failure through this flag, not through its return value, so the flag starts
  // out false for each read and is copied into the result afterwards.
  progress.Aborting = &aborting;
  r.Rows = ReadJpegStream(s, o.Table, *r.Bitmap, params, progress, o.Preview, o.KeepYCbCr, o.ReadMetadata,
                          o.InvertCMYK, true, o.ReadICC, o.MaxRows, o.Native);
  r.Aborted = aborting;
  return r;
}

ReadResult ReadFile(const std::string& path, TIOParamsVals& params, const ReadOptions& o = {}) {
  return ReadBytes(testutil::ReadFileBytes(path), params, o);
}

// One marker segment: FF, code, big-endian length, payload.
Bytes Segment(uint8_t code, const Bytes& payload) {
  // The length field counts its own two bytes but not the marker. The 7-byte payload "comment"
  // with code FE becomes FF FE 00 09 and the text. A payload can have at most 65533 bytes, or the
  // length no longer fits 16 bits.
  const size_t len = payload.size() + 2;
  Bytes b{0xFF, code, uint8_t(len >> 8), uint8_t(len)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// With zero set, the terminating byte that marker identifiers such as "Exif" and "ICC_PROFILE"
// need is added; std::string does not include it when its characters are copied.
Bytes Text(const std::string& s, bool zero = false) {
  Bytes b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The segments in front of the first scan (code and payload), SOI excluded.
std::vector<std::pair<uint8_t, Bytes>> HeaderSegments(const Bytes& jpg) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  // Skips the start-of-image marker, which has no length field.
  size_t pos = 2;
  while (pos + 4 <= jpg.size() && jpg[pos] == 0xFF) {
    const uint8_t code = jpg[pos + 1];
    const size_t len = size_t(jpg[pos + 2]) << 8 | jpg[pos + 3];
    // The payload starts behind marker and length and ends len bytes after the marker. For a JFIF
    // segment at 2 with length 16 that is bytes 6 to 19, and the next segment starts at 20. The
    // input has to be well formed: a length must be at least 2 and stay within the data.
    out.emplace_back(code, Bytes(jpg.begin() + long(pos + 4), jpg.begin() + long(pos + 2 + len)));
    // The scan header is the last entry. Entropy-coded data follow it without a length, so the
    // walk from segment to segment cannot go on.
    if (code == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

// Payload of the first segment with this code; empty when there is none.
Bytes FirstSegment(const Bytes& jpg, uint8_t code) {
  for (auto& [c, p] : HeaderSegments(jpg))
    if (c == code) return p;
  // A segment that is present with an empty payload gives the same answer as a missing one.
  return {};
}

// Inserts segments right after the start of image (and after the JFIF segment when AfterJfif).
Bytes InsertSegments(const Bytes& jpg, const Bytes& segments, bool AfterJfif) {
  size_t at = 2;
  // The JFIF marker is at bytes 2 and 3 and its length at 4 and 5, so 4 plus the length is the end
  // of the segment: 4 + 16 = 20. JFIF wants its segment directly after the start of image, which
  // is why additions normally go behind it. If another segment comes first, the insertion stays at
  // 2.
  if (AfterJfif && jpg[2] == 0xFF && jpg[3] == 0xE0) at = 4 + (size_t(jpg[4]) << 8 | jpg[5]);
  Bytes out(jpg.begin(), jpg.begin() + long(at));
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpg.begin() + long(at), jpg.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoding against djpeg

TEST_F(JpegTest, DecodesLikeDjpegByteForByte) {
  // The cjpeg arguments shape the file, while dct and scale configure the reader. The djpeg
  // arguments must ask for the same DCT method and scale, or the two decodings differ in their
  // bytes.
  struct Case {
    const char* name;
    int32_t w, h, channels;
    const char* cjpeg;
    TIOJPEGDctMethod dct;
    TIOJPEGScale scale;
    const char* djpeg;
    TIOJPEGColorspace space;
    bool progressive;
  };
  // Sizes such as 37 x 23 and 33 x 17 are no multiple of a block, so the decoders also have to cut
  // off the padding at the right and bottom edges. The restart cases put a marker after each row
  // of MCUs ("1") or after each single MCU ("1b").
  const Case cases[] = {
      {"baseline", 64, 48, 3, "-quality 85", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"odd size 4:2:0", 37, 23, 3, "-quality 90 -sample 2x2", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"4:2:2", 41, 19, 3, "-sample 2x1", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"no subsampling", 30, 30, 3, "-sample 1x1", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"progressive", 64, 48, 3, "-progressive", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, true},
      {"grey", 40, 30, 1, "-grayscale", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_GRAYLEV, false},
      {"grey progressive", 33, 17, 1, "-grayscale -progressive", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_GRAYLEV, true},
      {"RGB-tagged", 48, 32, 3, "-rgb", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_RGB, false},
      {"restart markers", 64, 48, 3, "-restart 1", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"restart every block", 40, 24, 3, "-restart 1b", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"arithmetic", 64, 48, 3, "-arithmetic", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, false},
      {"arithmetic progressive", 64, 48, 3, "-arithmetic -progressive", ioJPEG_ISLOW, ioJPEG_FULLSIZE, "", ioJPEG_YCbCr, true},
      {"fast integer DCT", 64, 48, 3, "", ioJPEG_IFAST, ioJPEG_FULLSIZE, "-dct fast", ioJPEG_YCbCr, false},
      {"floating DCT", 64, 48, 3, "", ioJPEG_FLOAT, ioJPEG_FULLSIZE, "-dct float", ioJPEG_YCbCr, false},
      {"half", 70, 50, 3, "", ioJPEG_ISLOW, ioJPEG_HALF, "-scale 1/2", ioJPEG_YCbCr, false},
      {"quarter progressive", 70, 50, 3, "-progressive", ioJPEG_ISLOW, ioJPEG_QUARTER, "-scale 1/4", ioJPEG_YCbCr, true},
      {"eighth grey", 70, 50, 1, "-grayscale", ioJPEG_ISLOW, ioJPEG_EIGHTH, "-scale 1/8", ioJPEG_GRAYLEV, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter serves as seed and as file name, so each case has a picture of its own and a
    // mix-up of files would show.
    const Picture src = MakePicture(c.w, c.h, c.channels, uint32_t(++n));
    const std::string jpg = Cjpeg("case" + std::to_string(n), src, c.cjpeg);
    const Picture expected = Djpeg(jpg, c.djpeg);
    // For colour files both settings must give the same 24-bit result; the native setting changes
    // the format of the grey cases alone.
    for (bool native : {false, true}) {
      SCOPED_TRACE(native ? "native" : "24-bit");
      TIOParamsVals params;
      params.JPEG_DCTMethod = c.dct;
      params.JPEG_Scale = c.scale;
      ReadOptions o;
      o.Native = native;
      ReadResult r = ReadFile(jpg, params, o);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(r.Rows, expected.h);
      EXPECT_EQ(r.Bitmap->PixelFormat(), native && c.channels == 1 ? ie8g : ie24RGB);
      Picture got = FromBitmap(*r.Bitmap);
      // The comparison below includes the channel count, so a grey image delivered as 24-bit is
      // first reduced to one channel, after checking that the three bytes of each pixel agree.
      if (got.channels == 3 && expected.channels == 1) {  // grey as three equal bytes
        Picture grey{got.w, got.h, 1, {}};
        for (size_t i = 0; i < got.px.size(); i += 3) {
          ASSERT_TRUE(got.px[i] == got.px[i + 1] && got.px[i] == got.px[i + 2]);
          grey.px.push_back(got.px[i]);
        }
        got = grey;
      }
      EXPECT_TRUE(got == expected);
      EXPECT_EQ(params.JPEG_ColorSpace, c.space);
      EXPECT_EQ(params.SamplesPerPixel, c.channels);
      EXPECT_EQ(params.BitsPerSample, 8);
      EXPECT_EQ(params.ImageCount(), 1);
      EXPECT_EQ(params.JPEG_Progressive, c.progressive);
      // The original size is that of the frame header, whatever the scale; Width and Height below
      // are the size after scaling, which the library rounds up. At 1/4 the 70 x 50 picture gives
      // 18 x 13, at 1/8 it gives 9 x 7.
      EXPECT_EQ(params.OriginalWidth, c.w);
      EXPECT_EQ(params.OriginalHeight, c.h);
      EXPECT_EQ(params.Width, expected.w);
      EXPECT_EQ(params.Height, expected.h);
      // The scale used is reported as its denominator, with 1 for full size.
      EXPECT_EQ(params.JPEG_Scale_Used, c.scale == ioJPEG_HALF ? 2 : c.scale == ioJPEG_QUARTER ? 4 : c.scale == ioJPEG_EIGHTH ? 8 : 1);
      EXPECT_EQ(params.JPEG_WarningTot, 0);
    }
    // The decoded colours are the picture's (not red and blue exchanged).
    if (c.scale == ioJPEG_FULLSIZE && c.channels == 3) {
      // Psnr needs equal sizes, so scaled cases are left out. The reader's pixels were already
      // found equal to djpeg's, so measuring djpeg's against the source covers both.
      EXPECT_GT(Psnr(expected.px, src.px), 28);
    }
  }
}

TEST_F(JpegTest, CmykAndYcckMatchPillow) {
  const int32_t w = 45, h = 27;
  const Picture ink = MakePicture(w, h, 4, 11);  // ink amounts, as Pillow's CMYK mode holds them
  testutil::WriteFileBytes(dir.File("ink.raw"), ink.px);
  WritePnm(dir.File("rgb.ppm"), MakePicture(w, h, 3, 12));
  // Pillow writes CMYK (Adobe transform 0); ImageMagick writes YCCK (Adobe transform 2).
  Python("from PIL import Image\n"
         "d = '" + dir.Path().string() + "/'\n"
         "Image.frombytes('CMYK', (" + std::to_string(w) + ", " + std::to_string(h) + "), open(d + 'ink.raw', 'rb').read())"
         ".save(d + 'cmyk.jpg', quality=92)\n");
  auto r = testutil::RunCommand("convert " + Q(dir.File("rgb.ppm")) + " -colorspace CMYK -define jpeg:colorspace=5 " +
                                Q(dir.File("ycck.jpg")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const Bytes adobe = FirstSegment(testutil::ReadFileBytes(dir.File("ycck.jpg")), 0xEE);
  // The payload is "Adobe", a version and two flag fields, then the colour transform in byte 11.
  // Without this check, an ImageMagick that wrote plain CMYK would turn the second case into a
  // repeat of the first.
  ASSERT_EQ(adobe.size(), 12u);
  ASSERT_EQ(adobe[11], 2);  // YCCK
  // Pillow's own decoding serves as the reference. The mode check makes sure that the dumped files
  // hold four bytes per pixel.
  Python("from PIL import Image\n"
         "d = '" + dir.Path().string() + "/'\n"
         "for n in ('cmyk', 'ycck'):\n"
         "    im = Image.open(d + n + '.jpg')\n"
         "    assert im.mode == 'CMYK'\n"
         "    open(d + n + '.pillow', 'wb').write(im.tobytes())\n");

  const struct {
    const char* name;
    TIOJPEGColorspace space;
  } files[] = {{"cmyk", ioJPEG_CMYK}, {"ycck", ioJPEG_YCbCrK}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string jpg = dir.File(std::string(f.name) + ".jpg");
    const Bytes pillow = testutil::ReadFileBytes(dir.File(std::string(f.name) + ".pillow"));
    // Pillow reports ink amounts; the image keeps the datastream's complemented samples.
    Bytes complemented(pillow.size());
    for (size_t i = 0; i < pillow.size(); ++i) complemented[i] = uint8_t(255 - pillow[i]);
    TIOParamsVals params;
    ReadOptions o;
    o.Native = true;
    ReadResult native = ReadFile(jpg, params, o);
    ASSERT_FALSE(native.Aborted);
    ASSERT_EQ(native.Bitmap->PixelFormat(), ieCMYK);
    // The comparison is exact, so the native path may neither convert nor reorder the four
    // samples.
    EXPECT_EQ(FromBitmap(*native.Bitmap).px, complemented);
    EXPECT_EQ(params.JPEG_ColorSpace, f.space);
    EXPECT_EQ(params.SamplesPerPixel, 4);
    // Samples stored as ink amounts are complemented on the way in.
    o.InvertCMYK = true;
    // The same options object is used again, so this read is native and inverted: 255 - (255 -
    // ink) gives back Pillow's ink amounts.
    ReadResult inverted = ReadFile(jpg, params, o);
    EXPECT_EQ(FromBitmap(*inverted.Bitmap).px, pillow);
    // 24-bit: the CMYK rows through the row-colour conversion.
    ReadResult colour = ReadFile(jpg, params);
    ASSERT_FALSE(colour.Aborted);
    ASSERT_EQ(colour.Bitmap->PixelFormat(), ie24RGB);
    for (int32_t y = 0; y < h; ++y) {
      uint8_t expected[3 * w];
      // In these tests code 1 goes with blue-green-red rows and code 2 with CMYK rows. The
      // expected row is made from the native read of the same file, so a difference points to the
      // colour step and not to the decoding.
      ConvertRowColors(native.Bitmap->ScanLine(y), 2, expected, nullptr, w, 1);
      // The size of expected is 3 * 45 = 135 bytes, which leaves out any padding at the end of the
      // bitmap's row.
      ASSERT_EQ(std::memcmp(colour.Bitmap->ScanLine(y), expected, sizeof expected), 0) << "row " << y;
    }
  }
}

TEST_F(JpegTest, KeepYCbCrDeliversSamplesUnconvertedExceptFromAnRgbDatastream) {
  const Picture src = MakePicture(32, 16, 3, 5);
  // Without chroma subsampling each pixel has its own chroma samples, so the plain formula below
  // can reproduce djpeg's colours without an upsampling step in between.
  const std::string ycc = Cjpeg("ycc", src, "-sample 1x1");
  const std::string rgb = Cjpeg("rgb", src, "-rgb");
  // djpeg's YCbCr output is not available; the kept samples converted back must give the colours.
  TIOParamsVals params;
  ReadOptions o;
  o.KeepYCbCr = true;
  ReadResult kept = ReadFile(ycc, params, o);
  ASSERT_FALSE(kept.Aborted);
  const Picture colour = Djpeg(ycc);
  Bytes back;
  for (int32_t y = 0; y < 16; ++y) {
    const auto* row = static_cast<const uint8_t*>(kept.Bitmap->ScanLine(y));
    for (int32_t x = 0; x < 32; ++x) {
      // Kept samples lie in the row as luma, blue chroma, red chroma, with both chroma values
      // centred on 128.
      const double Y = row[3 * x], cb = row[3 * x + 1] - 128.0, cr = row[3 * x + 2] - 128.0;
      for (double v : {Y + 1.402 * cr, Y - 0.344136 * cb - 0.714136 * cr, Y + 1.772 * cb})
        back.push_back(uint8_t(std::clamp(std::lround(v), 0L, 255L)));
    }
  }
  // 45 dB allows a mean squared error of about 2, enough for the rounding differences between this
  // formula and the library's conversion but not for swapped or converted samples.
  EXPECT_GT(Psnr(back, colour.px), 45);
  ReadResult fromRgb = ReadFile(rgb, params, o);
  ASSERT_FALSE(fromRgb.Aborted);
  // An RGB datastream has no YCbCr samples to keep, so the option must leave it alone: the row
  // still has blue first, and FromBitmap gives djpeg's picture.
  EXPECT_TRUE(FromBitmap(*fromRgb.Bitmap) == Djpeg(rgb));
}

TEST_F(JpegTest, AbbreviatedDatastreamWithSeparateTables) {
  const Picture src = MakePicture(40, 24, 3, 8);
  const std::string full = Cjpeg("full", src, "-quality 80");
  // jpegtran cannot split tables; split by hand: tables (DQT, DHT) in their own datastream.
  const Bytes f = testutil::ReadFileBytes(full);
  // Both halves begin with a start of image, since each has to be a datastream in its own right.
  Bytes tables{0xFF, 0xD8}, image{0xFF, 0xD8};
  size_t pos = 2;
  while (pos < f.size()) {
    const uint8_t code = f[pos + 1];
    // The scan header is taken together with everything behind it, the end marker included,
    // because scan data have no length. That ends the loop and works for this file because it is
    // sequential with a single scan.
    const size_t len = code == 0xDA ? f.size() - pos : 2 + (size_t(f[pos + 2]) << 8 | f[pos + 3]);
    Bytes& to = (code == 0xDB || code == 0xC4) ? tables : image;
    to.insert(to.end(), f.begin() + long(pos), f.begin() + long(pos + len));
    pos += len;
  }
  // The tables end with their own end-of-image marker; the image half already has the one from the
  // original file.
  tables.insert(tables.end(), {0xFF, 0xD9});
  TIEMemStream tableStream(tables.data(), int64_t(tables.size()));
  TIOParamsVals params;
  ReadOptions o;
  o.Table = &tableStream;
  ReadResult r = ReadBytes(image, params, o);
  ASSERT_FALSE(r.Aborted);
  EXPECT_TRUE(FromBitmap(*r.Bitmap) == Djpeg(full));
  // Without the tables the image cannot be decoded.
  EXPECT_TRUE(ReadBytes(image, params).Aborted);
}

// ---------------------------------------------------------------------------------------------
// The reader's edge cases

TEST_F(JpegTest, StartOfImageIsFoundWithin150Bytes) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("small", MakePicture(16, 16, 3, 1), ""));
  // Offsets 0 to 149 are searched. 149 is thus the last prefix that still finds the image and 150
  // the first that does not.
  for (size_t prefix : {0u, 1u, 149u, 150u}) {
    SCOPED_TRACE(prefix);
    // The last prefix byte and the image's own marker form FF FF D8. The search has to report the
    // second FF, so a byte that fails as the start of a marker must not take its successor with
    // it.
    Bytes data(prefix, 0xFF);  // 0xFF bytes that do not start an image
    data.insert(data.end(), jpg.begin(), jpg.end());
    TIEMemStream s(data.data(), int64_t(data.size()));
    EXPECT_EQ(FindJpegStart(s, true), prefix < 150 ? int64_t(prefix) : -1);
    EXPECT_EQ(s.Position(), 0);
    TIOParamsVals params;
    // A count left over from an earlier read has to be cleared, also when no image is found at
    // all.
    params.JPEG_WarningTot = 5;
    ReadResult r = ReadBytes(data, params);
    EXPECT_EQ(r.Aborted, prefix >= 150);
    EXPECT_EQ(r.Rows, prefix < 150 ? 16 : 0);
    EXPECT_EQ(params.JPEG_WarningTot, 0);
  }
  TIEMemStream empty(nullptr, 0);
  EXPECT_EQ(FindJpegStart(empty, true), -1);
}

TEST_F(JpegTest, ResolutionFromTheJfifDensity) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("d", MakePicture(16, 8, 3, 2), ""));
  // Fixes the layout that the patches below rely on: the identifier at bytes 6 to 10, the unit at
  // 13, then the two densities as big-endian pairs at 14 and 16. The length 5 is given because the
  // literal contains a zero byte.
  ASSERT_EQ(std::string(jpg.begin() + 6, jpg.begin() + 11), std::string("JFIF\0", 5));
  // Unit 2 is dots per centimetre and the result is truncated: 28 * 2.54 = 71.12 gives 71, and 40
  // * 2.54 = 101.6 gives 101. Unit 1 is dots per inch, and unit 0 passes the two numbers on as
  // they are. The unknown unit 3 leaves the 7 and 9 that were set before the read.
  const struct {
    uint8_t unit;
    uint16_t x, y;
    int32_t dpiX, dpiY;
  } cases[] = {{2, 28, 40, 71, 101}, {1, 72, 72, 72, 72}, {0, 1, 1, 1, 1}, {1, 300, 150, 300, 150}, {3, 72, 72, 7, 9}};
  for (const auto& c : cases) {
    Bytes data = jpg;
    data[13] = c.unit;
    data[14] = uint8_t(c.x >> 8);
    data[15] = uint8_t(c.x);
    data[16] = uint8_t(c.y >> 8);
    data[17] = uint8_t(c.y);
    TIOParamsVals params;
    params.SetDpiX(7);
    params.SetDpiY(9);
    ReadResult r = ReadBytes(data, params);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.DpiX(), c.dpiX) << int(c.unit);
    EXPECT_EQ(params.DpiY(), c.dpiY) << int(c.unit);
  }
  // No JFIF segment: unit 0, densities 1 and 1.
  const Bytes bare = Concat({{0xFF, 0xD8}, Bytes(jpg.begin() + 20, jpg.end())});
  TIOParamsVals params;
  ASSERT_FALSE(ReadBytes(bare, params).Aborted);
  EXPECT_EQ(params.DpiX(), 1);
  EXPECT_EQ(params.DpiY(), 1);
}

TEST_F(JpegTest, AutomaticScaleFromTheWantedSize) {
  const std::string jpg = Cjpeg("big", MakePicture(1600, 1200, 1, 3), "-grayscale -quality 50");
  // The largest reduction that still covers the wanted size in both directions is chosen. 300 x
  // 200 takes 1/4 (400 x 300) because 1/8 (200 x 150) is too small, and 201 x 150 misses 1/8 by a
  // single column. A wanted size of 0 x 0, or one beyond the image, gives full size.
  const struct {
    int32_t wantW, wantH, denom, w, h;
  } cases[] = {{300, 200, 4, 400, 300}, {0, 0, 1, 1600, 1200}, {200, 150, 8, 200, 150},
               {201, 150, 4, 400, 300}, {1600, 1200, 1, 1600, 1200}, {5000, 10, 1, 1600, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wantW << "x" << c.wantH);
    TIOParamsVals params;
    params.JPEG_Scale = ioJPEG_AUTOCALC;
    // With the automatic scale, Width and Height are input first, the wanted size, and output
    // afterwards, the decoded size. They have to be set again before another read.
    params.Width = c.wantW;
    params.Height = c.wantH;
    ReadResult r = ReadFile(jpg, params);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.JPEG_Scale_Used, c.denom);
    EXPECT_EQ(r.Bitmap->Width(), c.w);
    EXPECT_EQ(r.Bitmap->Height(), c.h);
    EXPECT_EQ(params.Width, c.w);
    EXPECT_EQ(params.OriginalWidth, 1600);
  }
  // A preview reads the header only and reports the stored size.
  TIOParamsVals params;
  params.JPEG_Scale = ioJPEG_QUARTER;
  ReadOptions o;
  o.Preview = true;
  ReadResult r = ReadFile(jpg, params, o);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Rows, 0);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
  // The size stays that of the file although a quarter was requested; the scale that would apply
  // is still reported as 4.
  EXPECT_EQ(params.Width, 1600);
  EXPECT_EQ(params.Height, 1200);
  EXPECT_EQ(params.JPEG_Scale_Used, 4);
}

TEST_F(JpegTest, MarkersAreKeptInOrderWithoutTheJfifSegmentAndMetadataIsRead) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("m", MakePicture(16, 16, 3, 4), ""));
  const Bytes jfxx = Concat({Text("JFXX", true), {0x13}});
  // The IPTC block is an image resource with one dataset: 1C, record 2, dataset 0x78 (120), a
  // length of 5 and the text "hello". The checks below look for exactly that number and length.
  const Bytes iptc = Concat({Text("Photoshop 3.0", true), Text("8BIM"), {0x04, 0x04, 0, 0, 0, 0, 0, 12},
                             {0x1C, 0x02, 0x78, 0x00, 0x05}, Text("hello"), {0}});
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  const Bytes xmp = Concat({Text("http://ns.adobe.com/xap/1.0/", true), Text(packet)});
  // An Exif segment that stops after its byte-order mark. There is nothing to interpret in it, yet
  // the read has to succeed and the marker has to stay in the list.
  const Bytes exif = Concat({Text("Exif", true), {0}, Text("MM")});
  // The codes are deliberately out of numerical order, with E1 occurring twice and apart, so a
  // list that sorts or merges markers fails the comparison.
  const Bytes segments = Concat({Segment(0xFE, Text("comment")), Segment(0xE1, exif), Segment(0xE0, jfxx),
                                 Segment(0xED, iptc), Segment(0xE1, xmp), Segment(0xEF, {1, 2, 3})});
  const Bytes data = InsertSegments(jpg, segments, true);
  TIOParamsVals params;
  // The new packet must replace this text instead of being added to it.
  params.XMP_Info = "old";
  ReadResult r = ReadBytes(data, params);
  ASSERT_FALSE(r.Aborted);
  const TIEMarkerList& m = params.JPEG_MarkerList();
  ASSERT_EQ(m.Count(), 6);
  const uint8_t types[] = {0xFE, 0xE1, 0xE0, 0xED, 0xE1, 0xEF};
  // A null entry stands for a marker whose type is checked but whose payload is not compared.
  const Bytes* payloads[] = {nullptr, &exif, &jfxx, &iptc, &xmp, nullptr};
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(m.MarkerType(i), types[i]) << i;
    if (payloads[i]) {
      EXPECT_EQ(Bytes(m.MarkerData(i), m.MarkerData(i) + m.MarkerLength(i)), *payloads[i]) << i;
    }
  }
  // The packet comes without the namespace identifier and its zero byte, which stay in the
  // marker's data.
  EXPECT_EQ(params.XMP_Info, packet);
  ASSERT_EQ(params.IPTC_Info().Count(), 1);
  EXPECT_EQ(params.IPTC_Info().DataSet(0), 120);
  EXPECT_EQ(params.IPTC_Info().GetItemLength(0), 5);
  // Without ReadMetadata the markers are listed but not interpreted.
  TIOParamsVals plain;
  ReadOptions o;
  o.ReadMetadata = false;
  ReadBytes(data, plain, o);
  EXPECT_EQ(plain.JPEG_MarkerList().Count(), 6);
  EXPECT_EQ(plain.XMP_Info, "");
  EXPECT_EQ(plain.IPTC_Info().Count(), 0);
}

TEST_F(JpegTest, MaxRowsDecodesTheFirstRowsOnly) {
  // In a progressive file even the first row is spread over the scans, so the bound limits the
  // rows delivered and not the scans that have to be read.
  const std::string jpg = Cjpeg("rows", MakePicture(20, 100, 3, 6), "-progressive");
  const Picture all = Djpeg(jpg);
  const struct {
    int32_t maxRows, rows;
  } cases[] = {{16, 16}, {1, 1}, {100, 100}, {150, 100}, {-1, 100}};
  for (const auto& c : cases) {
    TIOParamsVals params;
    ReadOptions o;
    o.MaxRows = c.maxRows;
    ReadResult r = ReadFile(jpg, params, o);
    EXPECT_FALSE(r.Aborted) << c.maxRows;
    EXPECT_EQ(r.Rows, c.rows) << c.maxRows;
    Picture got = FromBitmap(*r.Bitmap);
    // The bitmap may be taller than the rows decoded, so both sides are cut to the same number of
    // bytes, 60 per row, before they are compared.
    got.px.resize(size_t(c.rows) * 20 * 3);
    EXPECT_EQ(got.px, Bytes(all.px.begin(), all.px.begin() + long(got.px.size()))) << c.maxRows;
  }
}

TEST_F(JpegTest, IccProfileChunksAreAssembledAndCheckedAndTheEarlyExitIsTaken) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("icc", MakePicture(16, 16, 3, 9), ""));
  Bytes profile(300);
  // Steps of 7, modulo 256, make the two chunks start differently: byte 100 is 700 mod 256 = 188.
  // Chunks joined in the wrong order therefore give other bytes.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
  // A chunk is the 12-byte identifier, a sequence number counted from 1, the total number of
  // chunks, and the profile bytes from `from` up to but not including `to`.
  auto chunk = [&](int seq, int count, size_t from, size_t to) {
    return Segment(0xE2, Concat({Text("ICC_PROFILE", true), {uint8_t(seq), uint8_t(count)},
                                 Bytes(profile.begin() + long(from), profile.begin() + long(to))}));
  };
  const Bytes one = chunk(1, 2, 0, 100), two = chunk(2, 2, 100, 300);
  // The sequence numbers decide the order, not the place in the file. A missing, repeated or
  // misnumbered chunk, or totals that disagree, drops the whole profile while the image itself
  // still decodes. Other APP2 segments, and one too short to hold the two numbers, are passed
  // over.
  const struct {
    const char* name;
    Bytes segments;
    bool loaded;
  } cases[] = {
      {"in order", Concat({one, two}), true},
      {"2 of 2 before 1 of 2", Concat({two, one}), true},
      {"other APP2 between", Concat({two, Segment(0xE2, Text("FPXR", true)), one}), true},
      {"single chunk", chunk(1, 1, 0, 300), true},
      {"missing chunk", one, false},
      {"repeated chunk", Concat({one, one, two}), false},
      {"counts differ", Concat({one, chunk(2, 3, 100, 300)}), false},
      {"sequence 0", Concat({chunk(0, 2, 0, 100), two}), false},
      {"sequence above count", Concat({one, chunk(3, 2, 100, 300)}), false},
      {"header cut short", Concat({Segment(0xE2, Text("ICC_PROFILE", true)), one, two}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = InsertSegments(jpg, c.segments, true);
    TIOParamsVals params;
    ReadResult r = ReadBytes(data, params);
    EXPECT_FALSE(r.Aborted);
    if (c.loaded) {
      ASSERT_TRUE(params.HasInputICCProfile());
      EXPECT_EQ(Bytes(params.InputICCProfile().Raw(), params.InputICCProfile().Raw() + params.InputICCProfile().RawLength()),
                profile);
    } else {
      // Both outcomes count as not loaded: no profile object at all, or one without data.
      EXPECT_FALSE(params.HasInputICCProfile() && params.InputICCProfile().RawLength() > 0);
    }
    // The scanner leaves the stream where it was.
    TIEMemStream s(data.data(), int64_t(data.size()));
    // A position other than 0 makes the check meaningful, because a scanner that merely rewinds to
    // the start would otherwise pass.
    s.SetPosition(1);
    TIOParamsVals other;
    ReadJpegIccProfile(s, other);
    EXPECT_EQ(s.Position(), 1);
  }
  // ReadICC off: no profile.
  TIOParamsVals params;
  ReadOptions o;
  o.ReadICC = false;
  ReadBytes(InsertSegments(jpg, Concat({one, two}), true), params, o);
  EXPECT_FALSE(params.HasInputICCProfile());
}

TEST_F(JpegTest, StreamLengthStopsAfterTheEndOfImage) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("len", MakePicture(24, 24, 3, 10), "-progressive"));
  ASSERT_EQ(jpg[jpg.size() - 2], 0xFF);
  ASSERT_EQ(jpg[jpg.size() - 1], 0xD9);
  // A marker may be preceded by any number of FF fill bytes. They belong to the datastream, so the
  // expected length is two more than the plain file's.
  const Bytes filled = Concat({Bytes(jpg.begin(), jpg.end() - 2), {0xFF, 0xFF, 0xFF, 0xD9}});
  // A segment length of 0 must not stall the walk: the end marker close behind it is still found,
  // and all ten bytes count. The length 0x7000 claims 28672 bytes, far more than there are; its -1
  // stands for everything up to the end of the stream.
  const struct {
    const char* name;
    Bytes data;
    int32_t length;
  } cases[] = {
      {"plain", jpg, int32_t(jpg.size())},
      {"fill bytes before the end of image", filled, int32_t(filled.size())},
      {"no end of image", Bytes(jpg.begin(), jpg.end() - 2), int32_t(jpg.size() - 2)},
      {"segment length 0", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0x12, 0x34, 0xFF, 0xD9}, 10},
      {"segment longer than the data", {0xFF, 0xD8, 0xFF, 0xE0, 0x70, 0x00, 0x12, 0xFF, 0xD9}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bytes in front show that the length is counted from the current position. The tail
    // ends in another FF D9, so a walk that misses the image's own end marker returns too much in
    // the plain cases.
    Bytes data = Concat({Text("xyz"), c.data, Text("trailing data"), {0xFF, 0xD9}});
    TIEMemStream s(data.data(), int64_t(data.size()));
    s.SetPosition(3);
    // Without an end of image (or past a segment that runs over the end) the length is the rest.
    const bool toTheEnd = c.length < 0 || std::string(c.name) == "no end of image";
    const int32_t expected = toTheEnd ? int32_t(data.size() - 3) : c.length;
    EXPECT_EQ(JpegStreamLength(s), expected);
    EXPECT_EQ(s.Position(), 3);
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged and unusual input

TEST_F(JpegTest, TruncatedFileDecodesWhatItCan) {
  for (const char* args : {"", "-progressive", "-arithmetic"}) {
    const std::string jpg = Cjpeg("full", MakePicture(64, 64, 3, 13), args);
    const Bytes full = testutil::ReadFileBytes(jpg);
    // Cut in the middle of the entropy-coded data of the middle scan (the only one of a sequential
    // file): the scans before it are complete, the rest is missing.
    std::vector<size_t> scans;  // where the data of each scan start and end
    for (size_t i = 2; i + 1 < full.size(); ++i) {
      // Inside scan data FF 00 is a data byte and FF D0 to FF D7 are restart markers; neither ends
      // a scan.
      if (full[i] != 0xFF || full[i + 1] == 0 || (full[i + 1] >= 0xD0 && full[i + 1] <= 0xD7)) continue;
      // Starts and ends alternate in the list. An odd size means that a scan is open, and this
      // marker closes it. The same marker may open the next scan in the line below.
      if (!scans.empty() && scans.size() % 2 == 1) scans.push_back(i);
      if (full[i + 1] == 0xDA && i + 3 < full.size()) scans.push_back(i + 2 + (size_t(full[i + 2]) << 8 | full[i + 3]));
    }
    ASSERT_EQ(scans.size() % 2, 0u);
    // Half the number of scans gives the index of the middle one: 0 for a single scan, 5 for ten.
    // Entries 2 * scan and 2 * scan + 1 are then its start and end.
    const size_t scan = (scans.size() / 2) / 2;
    const size_t at = (scans[2 * scan] + scans[2 * scan + 1]) / 2;
    const std::string cut = dir.File("cut.jpg");
    testutil::WriteFileBytes(cut, Bytes(full.begin(), full.begin() + long(at)));
    TIOParamsVals params;
    ReadResult r = ReadFile(cut, params);
    EXPECT_FALSE(r.Aborted) << args;
    // The full height is reported although part of the data is missing; the loss shows in the
    // warnings checked next, not in the row count.
    EXPECT_EQ(r.Rows, 64) << args;
    EXPECT_GT(params.JPEG_WarningTot, 0) << args;
    EXPECT_NE(params.JPEG_WarningCode, 0) << args;
    EXPECT_TRUE(FromBitmap(*r.Bitmap) == Djpeg(cut)) << args;
    // Cut where the data of the first scan start, or inside its first row of blocks: no row was
    // decoded, and the read fails (the library would fill every row with grey).
    for (const size_t end : {scans[0], scans[0] + 3}) {
      testutil::WriteFileBytes(cut, Bytes(full.begin(), full.begin() + long(end)));
      TIOParamsVals none;
      EXPECT_TRUE(ReadFile(cut, none).Aborted) << args << " " << end;
    }
  }
}

// Where the entropy-coded data of the first scan start and end (at the first marker other than a
// restart marker).
std::pair<size_t, size_t> FirstScanData(const Bytes& jpg) {
  size_t sos = 2;
  while (sos + 3 < jpg.size() && !(jpg[sos] == 0xFF && jpg[sos + 1] == 0xDA)) ++sos;
  // The data begin behind the scan header, whose length does not count the marker. The minimum
  // keeps the result inside a file that was cut within the header.
  const size_t data = std::min(jpg.size(), sos + 2 + (size_t(jpg[sos + 2]) << 8 | jpg[sos + 3]));
  size_t end = data;
  // Stuffed zeros and restart markers count as data. When no other marker follows, the loop stops
  // on the last byte of the file and not one past it.
  while (end + 1 < jpg.size() && !(jpg[end] == 0xFF && jpg[end + 1] != 0 && !(jpg[end + 1] >= 0xD0 && jpg[end + 1] <= 0xD7)))
    ++end;
  return {data, end};
}

// A datastream whose data hold every block is decoded in full whether or not its end-of-image
// marker follows, also when all its blocks lie in one row (the decoder reads past the data while
// that row is decoded); one whose data end inside its first row of blocks fails. The stream
// reader and the block decoder of TIFF pages agree, and both give djpeg's pixels.
TEST_F(JpegTest, DataThatHoldTheFirstRowOfBlocksAreDecodedWithOrWithoutTheEndOfImage) {
  const struct {
    const char* name;
    int32_t channels;
    const char* cjpeg;
  } kinds[] = {
      {"4:4:4", 3, "-sample 1x1"},
      {"4:2:2", 3, "-sample 2x1"},
      {"4:2:0", 3, "-sample 2x2"},
      {"grey", 1, "-grayscale"},
      {"4:2:0 progressive", 3, "-sample 2x2 -progressive"},
      {"4:2:0, a restart marker after each row of blocks", 3, "-sample 2x2 -restart 1"},
  };
  // Both decoders deliver 24-bit pixels here, so djpeg's grey pictures are widened to three equal
  // bytes before the comparison.
  auto asRgb = [](Picture p) {
    if (p.channels != 1) return p;
    Bytes rgb;
    for (uint8_t g : p.px) rgb.insert(rgb.end(), {g, g, g});
    return Picture{p.w, p.h, 3, rgb};
  };
  // Both decoders on the same bytes: rows decoded and pixels when they succeed.
  auto check = [&](const Bytes& jpg, bool expectFailure, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string path = dir.File("rows.jpg");
    testutil::WriteFileBytes(path, jpg);
    TIOParamsVals params;
    ReadResult r = ReadBytes(jpg, params);
    EXPECT_EQ(r.Aborted, expectFailure);
    TIEBitmap page;
    // The block decoder draws into a page that exists beforehand. Its size comes from the header
    // values the stream reader stored, and the failing cases supply them too, since the header is
    // read before the scan fails.
    ASSERT_TRUE(page.Allocate(params.OriginalWidth, params.OriginalHeight, ie24RGB));
    TIOParamsVals colors;
    TJpegBlockDecoder decoder({}, false, false, false, colors);
    // The whole file is handed over as one part that points into jpg, so jpg has to stay alive
    // during the call.
    const TJpegBytes part{jpg.data(), jpg.size()};
    const TJpegBlockDecoder::TResult b = decoder.Decode(&part, 1, page, 0, 0, -1, page.Height());
    EXPECT_EQ(b.Failed, expectFailure);
    if (expectFailure) return;
    const Picture expected = asRgb(Djpeg(path));
    EXPECT_EQ(r.Rows, expected.h);
    EXPECT_TRUE(FromBitmap(*r.Bitmap) == expected);
    EXPECT_EQ(b.Rows, expected.h);
    EXPECT_TRUE(FromBitmap(page) == expected);
  };
  int n = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // A row of blocks is 16 lines high for 4:2:0 and 8 for the other kinds. The heights 8, 16 and
    // 24 thus give one, one and two rows for 4:2:0, and one, two and three for the rest.
    for (const int32_t h : {8, 16, 24}) {
      SCOPED_TRACE(h);
      ++n;
      const Bytes full = testutil::ReadFileBytes(Cjpeg("rows" + std::to_string(n), MakePicture(40, h, k.channels, uint32_t(60 + n)), k.cjpeg));
      ASSERT_TRUE(full.size() > 4 && full[full.size() - 2] == 0xFF && full[full.size() - 1] == 0xD9);
      check(full, false, "with the end of image");
      check(Bytes(full.begin(), full.end() - 2), false, "without the end of image");
      // Data that end where the first scan's start or inside its first row of blocks: nothing of
      // that row was decoded.
      const auto [start, end] = FirstScanData(full);
      // At 8 lines each kind has a single row of blocks, so half of the scan data is sure to end
      // inside it. In taller pictures the same cut could lie behind a complete first row.
      if (h <= 8) {
        check(Bytes(full.begin(), full.begin() + long(start)), true, "cut where the scan data start");
        check(Bytes(full.begin(), full.begin() + long((start + end) / 2)), true, "cut inside the only row of blocks");
      }
      // Cut right after the data of the first row of blocks, before its restart marker: that row
      // is decoded, the rest is the library's filler.
      const Bytes rst0{0xFF, 0xD0};
      // FF D0 cannot occur inside coded data, where an FF is followed by a zero, so a match is the
      // first restart marker. It exists just for the last kind at 24 lines, the one picture with a
      // second row to restart before.
      const auto rst = std::search(full.begin() + long(start), full.begin() + long(end), rst0.begin(), rst0.end());
      if (rst != full.begin() + long(end))
        check(Bytes(full.begin(), rst), false, "cut after the first row of blocks");
    }
  }
}

// The file with the frame header's height and width replaced.
Bytes WithFrameSize(Bytes jpg, int32_t w, int32_t h) {
  // Counted from the FF, the frame header has its length at 2, the precision at 4, the height at 5
  // and the width at 7, both big-endian. Sizes have to fit 16 bits; 2048 becomes 08 00. The scan
  // data keep the size they had.
  for (size_t i = 2; i + 9 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && (jpg[i + 1] == 0xC0 || jpg[i + 1] == 0xC1 || jpg[i + 1] == 0xC2 || jpg[i + 1] == 0xC9)) {
      jpg[i + 5] = uint8_t(h >> 8);
      jpg[i + 6] = uint8_t(h);
      jpg[i + 7] = uint8_t(w >> 8);
      jpg[i + 8] = uint8_t(w);
      return jpg;
    }
  // A non-fatal failure marks the test as failed and lets the unchanged file be returned.
  ADD_FAILURE() << "no frame header";
  return jpg;
}

// A frame declared far larger than its data can hold one row of is refused before anything is
// decoded or allocated, with or without an end of image.
TEST_F(JpegTest, FrameWhoseDataCannotHoldOneRowIsRefusedAtOnce) {
  const struct {
    const char* name;
    int32_t channels;
    const char* cjpeg;
    bool endMarker;
  } cases[] = {
      {"baseline", 3, "", true},
      {"baseline without an end of image", 3, "", false},
      {"grey", 1, "-grayscale", true},
      {"progressive", 3, "-progressive", true},
      {"progressive without an end of image", 3, "-progressive", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flat 16 x 16 picture: a few bytes of scan data.
    Picture flat{16, 16, c.channels, Bytes(size_t(16 * 16 * c.channels), 90)};
    // One 4:2:0 row at this width has 1024 MCUs of six blocks. A baseline block takes at least two
    // bits, one for each of its two codes, so the row needs 1536 bytes or more, while the flat
    // picture's data are those of a single MCU.
    Bytes jpg = WithFrameSize(testutil::ReadFileBytes(Cjpeg("flat" + std::to_string(++n), flat, c.cjpeg)), 16384, 1024);
    if (!c.endMarker) jpg.resize(jpg.size() - 2);
    // The counters are global and keep the values of earlier decodings, so they are cleared right
    // before the read that is measured.
    JpegDecodeCounters() = {};
    TIOParamsVals params;
    ReadResult r = ReadBytes(jpg, params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_EQ(r.Rows, 0);
    // No row was asked of the library, and the bitmap below has not taken the declared size, yet
    // the original width is known: the refusal falls between reading the header and decoding.
    EXPECT_EQ(JpegDecodeCounters().LibraryRows, 0);
    EXPECT_EQ(r.Bitmap->Width() == 16384 && r.Bitmap->Height() == 1024, false);
    EXPECT_EQ(params.OriginalWidth, 16384);
  }
}

// Once the scan data have ended for good (an end of image, or the end of the file, in the middle
// of the only scan read), the rows not reached are the library's uniform filler, as djpeg gives
// them; they are repeated from the first filler row instead of being decoded one by one.
TEST_F(JpegTest, RowsPastTheEndOfTheDataAreNotDecodedOneByOne) {
  const struct {
    const char* name;
    int32_t channels;
    const char* cjpeg;
    TIOJPEGScale scale;
    const char* djpeg;
    bool cutInScan;   // cut in the middle of the first scan's data, else the height is enlarged
    bool bounded;     // Huffman-coded: the decoding stops early
  } cases[] = {
      {"4:2:0, height enlarged", 3, "", ioJPEG_FULLSIZE, "", false, true},
      {"4:4:4, cut", 3, "-sample 1x1", ioJPEG_FULLSIZE, "", true, true},
      {"grey, height enlarged", 1, "-grayscale", ioJPEG_FULLSIZE, "", false, true},
      {"restart markers, height enlarged", 3, "-restart 1", ioJPEG_FULLSIZE, "", false, true},
      {"half size, height enlarged", 3, "", ioJPEG_HALF, "-scale 1/2", false, true},
      {"progressive, cut in the first scan", 3, "-progressive", ioJPEG_FULLSIZE, "", true, true},
      {"arithmetic, height enlarged", 3, "-arithmetic", ioJPEG_FULLSIZE, "", false, false},
  };
  // The scan data describe 64 lines, so about 1/32 of the declared height has real content.
  const int32_t h = 2048;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes jpg = testutil::ReadFileBytes(Cjpeg("part" + std::to_string(++n), MakePicture(64, 64, c.channels, 40), c.cjpeg));
    // The height is enlarged for each case, the cut ones included, so that nearly all rows lie
    // past the data.
    jpg = WithFrameSize(jpg, 64, h);
    if (c.cutInScan) {
      const auto [data, end] = FirstScanData(jpg);
      jpg.resize(data + (end - data) / 2);
    }
    const std::string path = dir.File("part.jpg");
    testutil::WriteFileBytes(path, jpg);
    JpegDecodeCounters() = {};
    TIOParamsVals params;
    params.JPEG_Scale = c.scale;
    ReadResult r = ReadFile(path, params);
    const int32_t outH = c.scale == ioJPEG_HALF ? h / 2 : h;
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(r.Rows, outH);
    Picture got = FromBitmap(*r.Bitmap);
    if (c.channels == 1) {
      Picture grey{got.w, got.h, 1, {}};
      for (size_t i = 0; i < got.px.size(); i += 3) grey.px.push_back(got.px[i]);
      got = grey;
    }
    EXPECT_TRUE(got == Djpeg(path, c.djpeg));
    if (c.bounded) {
      EXPECT_GT(params.JPEG_WarningTot, 0);
      // A quarter of the output height leaves room for the real rows and some filler: under 512
      // rows of 2048, or under 256 of 1024 at half size. Decoding row by row would count the full
      // height.
      EXPECT_LT(JpegDecodeCounters().LibraryRows, outH / 4);
    }
  }
}

TEST_F(JpegTest, UndecodableInputSetsTheAbortFlagAndReturns) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("ok", MakePicture(16, 16, 3, 14), ""));
  // The patches below count from this position: code at 1, length at 2, precision at 4, height at
  // 5, width at 7, component count at 9, and the first component's id, sampling and quantisation
  // table at 10, 11 and 12.
  size_t sof = 2;
  while (!(jpg[sof] == 0xFF && jpg[sof + 1] == 0xC0)) ++sof;
  // Overwrites bytes in a copy and leaves the size as it is, so each case differs from the valid
  // file in just the fields it names.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes d = jpg;
    std::copy(bytes.begin(), bytes.end(), d.begin() + long(at));
    return d;
  };
  // A two-component frame, complete and valid: one quantisation table, Huffman tables of a single
  // code, one MCU whose blocks are all zero.
  Bytes dht;
  // Class 0x00 is a DC table and 0x10 an AC table. Each has 16 counts, a single code of length 1
  // and none longer, followed by that code's symbol 0, which means no difference for DC and end of
  // block for AC.
  for (uint8_t cls : {0x00, 0x10}) {
    Bytes t{cls, 1};
    t.resize(17, 0);
    t.push_back(0);
    dht = Concat({dht, Segment(0xC4, t)});
  }
  // The scan data are the single byte 0x0F: two blocks with one DC and one AC bit each make four
  // zero bits, and the rest of the byte is filled with ones.
  const Bytes twoComponents =
      Concat({{0xFF, 0xD8}, Segment(0xDB, Concat({{0}, Bytes(64, 1)})),
              Segment(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0, 2, 0x11, 0}), dht,
              Segment(0xDA, {2, 1, 0x00, 2, 0x00, 0, 63, 0}), {0x0F, 0xFF, 0xD9}});
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"two components", twoComponents},
      {"12-bit samples", patched(sof + 1, {0xC1, 0x00, 0x11, 12})},
      {"zero width", patched(sof + 7, {0, 0})},
      {"start of image only", {0xFF, 0xD8, 0xFF}},
      {"end of image before the frame", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"frame header cut", Bytes(jpg.begin(), jpg.begin() + long(sof + 6))},
      {"component count 0", patched(sof + 9, {0})},
      {"quantisation table missing", patched(sof + 12, {3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child process with a time limit, so an endless loop or a crash costs one
    // case and not the test run. The lambda answers with an exit code because a failed EXPECT
    // would stay in the child.
    const int rc = testutil::InChildWithDeadline([&] {
      TIOParamsVals params;
      ReadResult r = ReadBytes(c.data, params);
      return r.Aborted ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
  }
  // The two-component stream is a header the library accepts: the parameters are read first.
  TIOParamsVals params;
  ReadOptions o;
  o.Native = true;
  ReadResult r = ReadBytes(twoComponents, params, o);
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(r.Rows, 0);
  EXPECT_EQ(params.OriginalWidth, 8);
}

TEST_F(JpegTest, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  int n = 0;
  for (const char* args : {"-quality 70", "-progressive", "-arithmetic -restart 1", "-grayscale -progressive"}) {
    ++n;
    const std::string jpg = Cjpeg("fz" + std::to_string(n), MakePicture(24, 16, 3, uint32_t(20 + n)), args);
    Bytes b = testutil::ReadFileBytes(jpg);
    // A profile segment is added so that the damage can also hit the chunk parsing. It lies near
    // the start, where cjpeg's files would otherwise have little but tables.
    b = InsertSegments(b, Segment(0xE2, Concat({Text("ICC_PROFILE", true), {1, 1}, Bytes(40, 7)})), true);
    sources.push_back(b);
  }
  // With a fixed seed the 400 rounds damage the same bytes on each run, so a failure can be
  // repeated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; ++round) {
    Bytes d = sources[size_t(round) % sources.size()];
    const int kind = int(rng() % 3);
    if (kind == 0) {
      // The new size is between 0 and one less than the old one, so empty input and cuts inside
      // the first marker can occur.
      d.resize(rng() % d.size());
    } else {
      const int flips = 1 + int(rng() % 4);
      // The value for the exclusive-or is between 1 and 255 and therefore changes the byte it
      // hits.
      for (int i = 0; i < flips; ++i) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
    }
    TIOParamsVals params;
    ReadOptions o;
    // The bit changes every four rounds while the source changes every round, so each of the four
    // sources is read in both modes.
    o.Native = (round & 4) != 0;
    ReadResult r = ReadBytes(d, params, o);
    // Success and failure are both acceptable for damaged data. What has to hold is that a
    // successful read reports no more rows than the bitmap has.
    if (!r.Aborted) {
      EXPECT_LE(r.Rows, r.Bitmap->Height());
    }
    TIEMemStream s(d.data(), int64_t(d.size()));
    EXPECT_LE(JpegStreamLength(s), int32_t(d.size()));
  }
}

TEST_F(JpegTest, TwoThreadsDecodeAtOnce) {
  const std::string a = Cjpeg("a", MakePicture(120, 90, 3, 30), "-progressive");
  const std::string b = Cjpeg("b", MakePicture(90, 120, 1, 31), "-grayscale -arithmetic");
  // The references are made before the threads start, because Djpeg writes to one fixed file name
  // and could not run twice at the same time.
  const Picture expectA = Djpeg(a), expectB = Djpeg(b);
  const Bytes da = testutil::ReadFileBytes(a), db = testutil::ReadFileBytes(b);
  std::atomic<int> good{0};
  // The work is done without assertions: each thread counts its exact matches in the shared
  // atomic, and the main thread checks the sum, 2 * 15 = 30, after both have ended.
  auto work = [&](const Bytes& data, const Picture& expected, bool native) {
    for (int i = 0; i < 15; ++i) {
      TIOParamsVals params;
      ReadOptions o;
      o.Native = native;
      ReadResult r = ReadBytes(data, params, o);
      if (!r.Aborted && FromBitmap(*r.Bitmap) == expected) ++good;
    }
  };
  // std::cref saves the copies that std::thread would otherwise make of its arguments. The
  // referenced objects live until after both joins.
  std::thread t1(work, std::cref(da), std::cref(expectA), false);
  std::thread t2(work, std::cref(db), std::cref(expectB), true);
  t1.join();
  t2.join();
  EXPECT_EQ(good, 30);
}

TEST_F(JpegTest, ProgressIsReportedWhenThePerCentValueChanges) {
  const std::string jpg = Cjpeg("p", MakePicture(10, 300, 3, 40), "");
  const Bytes data = testutil::ReadFileBytes(jpg);
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::vector<int32_t> seen;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  // The event is called during the read, so setting the flag here is the same as a user cancelling
  // in the middle of decoding.
  progress.fOnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (per >= 50) aborting = true;  // cancel half-way
  };
  TIEBitmap bmp;
  TIOParamsVals params;
  const int32_t rows = ReadJpegStream(s, nullptr, bmp, params, progress, false, false, true, false, true, true, -1, false);
  EXPECT_TRUE(aborting);
  // 50 per cent of 300 rows is row 150, and the flag is noticed before another row is decoded.
  EXPECT_EQ(rows, 150);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 50);
  // Three rows share each per-cent value, so a strictly rising list shows that repeated values are
  // held back.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST_F(JpegTest, ExifThumbnailRequestWithoutThumbnailReadsTheImage) {
  const std::string jpg = Cjpeg("t", MakePicture(30, 20, 3, 41), "");
  TIOParamsVals params;
  params.SetJPEG_GetExifThumbnail(true);
  ReadResult r = ReadFile(jpg, params);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Rows, 20);
  EXPECT_TRUE(FromBitmap(*r.Bitmap) == Djpeg(jpg));
  // The read falls back to the main image but leaves the request set for the next file.
  EXPECT_TRUE(params.JPEG_GetExifThumbnail());
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

struct Written {
  Bytes data;
  bool aborted = false;
};

// Encodes into memory with the settings in params. After an abort, data holds whatever had been
// written up to then; an exception from the writer passes through to the test.
Written Write(TIEBitmap& b, TIOParamsVals& params) {
  TMemoryStream out;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  WriteJpegStream(out, b, params, progress);
  return {out.Bytes(), aborting};
}

// Components and sampling factors of the frame header: {id, h, v} each.
std::vector<std::array<int, 3>> FrameComponents(const Bytes& jpg, uint8_t* sofCode = nullptr) {
  for (auto& [code, p] : HeaderSegments(jpg)) {
    // The frame headers are C0 to CF except C4, C8 and CC, which define Huffman tables, a reserved
    // extension and arithmetic conditioning. They would otherwise be parsed as frames.
    if (code < 0xC0 || code > 0xCF || code == 0xC4 || code == 0xC8 || code == 0xCC) continue;
    if (sofCode) *sofCode = code;
    std::vector<std::array<int, 3>> out;
    // Byte 5 of the payload is the component count, after the precision and the two sizes. Three
    // bytes per component follow: id, sampling and table. The sampling byte 0x22 splits into 2
    // horizontally and 2 vertically.
    for (int i = 0; i < p[5]; ++i) out.push_back({p[6 + 3 * i], p[7 + 3 * i] >> 4, p[7 + 3 * i] & 15});
    return out;
  }
  return {};
}

}  // namespace

TEST_F(JpegTest, WrittenFilesDecodeWithDjpegCloseToTheSource) {
  struct Case {
    const char* name;
    TIOJPEGColorspace space;
    TIOJPEGCromaSubsampling sub;
    bool progressive;
    int components;
    int hs, vs;
    uint8_t sof;
  };
  // The RGB and grey cases also ask for the strongest subsampling, yet expect factors of 1 x 1:
  // the setting applies to the chroma of YCbCr files.
  const Case cases[] = {
      {"YCbCr 4:2:0", ioJPEG_YCbCr, ioJPEG_HIGH, false, 3, 2, 2, 0xC0},
      {"YCbCr 4:2:2 progressive", ioJPEG_YCbCr, ioJPEG_MEDIUM, true, 3, 2, 1, 0xC2},
      {"YCbCr 4:4:4", ioJPEG_YCbCr, ioJPEG_NONE, false, 3, 1, 1, 0xC0},
      {"RGB", ioJPEG_RGB, ioJPEG_HIGH, false, 3, 1, 1, 0xC0},
      {"grey", ioJPEG_GRAYLEV, ioJPEG_HIGH, false, 1, 1, 1, 0xC0},
  };
  const Picture src = MakePicture(53, 37, 3, 50);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    ToBitmap(src, b);
    TIOParamsVals params;
    params.JPEG_ColorSpace = c.space;
    params.JPEG_CromaSubsampling = c.sub;
    params.JPEG_Progressive = c.progressive;
    params.JPEG_Quality = 92;
    const Written w = Write(b, params);
    ASSERT_FALSE(w.aborted);
    uint8_t sof = 0;
    const auto comps = FrameComponents(w.data, &sof);
    ASSERT_EQ(int(comps.size()), c.components);
    EXPECT_EQ(sof, c.sof);
    // The first component's factors tell the subsampling, since the reduced chroma components are
    // coded relative to it: 2 x 2 is 4:2:0 and 2 x 1 is 4:2:2.
    EXPECT_EQ(comps[0][1], c.hs);
    EXPECT_EQ(comps[0][2], c.vs);
    const std::string path = dir.File("w" + std::to_string(++n) + ".jpg");
    testutil::WriteFileBytes(path, w.data);
    const Picture back = Djpeg(path);
    ASSERT_EQ(back.w, 53);
    ASSERT_EQ(back.h, 37);
    Bytes expected = src.px;
    if (c.components == 1) {  // the library's own grey weights
      expected.clear();
      // The pixel (100, 50, 200) gives 29.9 + 29.35 + 22.8 = 82.05, so 82.
      for (size_t i = 0; i < src.px.size(); i += 3)
        expected.push_back(uint8_t(std::lround(0.299 * src.px[i] + 0.587 * src.px[i + 1] + 0.114 * src.px[i + 2])));
    }
    EXPECT_GT(Psnr(back.px, expected), 28);
  }
}

TEST_F(JpegTest, OtherPixelFormatsAreWrittenAsTheirColours) {
  const Picture src = MakePicture(40, 24, 3, 51);
  TIEBitmap colour;
  ToBitmap(src, colour);
  const struct {
    const char* name;
    TIEPixelFormat pf;
  } cases[] = {{"grey", ie8g}, {"black and white", ie1g}, {"palette", ie8p}, {"32-bit", ie32RGB}, {"CMYK", ieCMYK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(40, 24, c.pf));
    // The colours are collected after each format has reduced them, so the score below measures
    // the loss of the JPEG coding and not that of going to grey, two colours or CMYK.
    Bytes expected;
    for (int32_t y = 0; y < 24; ++y) {
      auto* row = static_cast<uint8_t*>(b.ScanLine(y));
      for (int32_t x = 0; x < 40; ++x) {
        const uint8_t* s = &src.px[(size_t(y) * 40 + x) * 3];
        uint8_t bgr[3] = {s[2], s[1], s[0]};
        switch (c.pf) {
          case ie8g: row[x] = s[1]; bgr[0] = bgr[1] = bgr[2] = s[1]; break;
          case ie1g:
            // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1. Bits
            // are set but not cleared, so the row has to start out as zeros.
            if (s[0] > 100) row[x / 8] |= uint8_t(0x80 >> (x % 8));
            bgr[0] = bgr[1] = bgr[2] = s[0] > 100 ? 255 : 0;
            break;
          case ie8p:
            // The index is the column, and the 40 palette entries are taken from the first row.
            // Each further row therefore shows the first row's colours again, and the expected
            // pixel is read back from the palette.
            row[x] = uint8_t(x);
            if (y == 0) b.SetPalette(x, TRGB{s[2], s[1], s[0]});
            bgr[0] = b.Palette(x).b;
            bgr[1] = b.Palette(x).g;
            bgr[2] = b.Palette(x).r;
            break;
          // The fourth byte gets a value of its own that must not show up in the written colours.
          case ie32RGB: std::memcpy(row + 4 * x, bgr, 3); row[4 * x + 3] = 9; break;
          // The colour is converted to CMYK and back, so that the expected pixel includes what
          // this round trip changes.
          case ieCMYK: ConvertRowColors(bgr, 1, row + 4 * x, nullptr, 1, 2); ConvertRowColors(row + 4 * x, 2, bgr, nullptr, 1, 1); break;
          default: break;
        }
        expected.insert(expected.end(), {bgr[2], bgr[1], bgr[0]});
      }
    }
    TIOParamsVals params;
    params.JPEG_Quality = 95;
    params.JPEG_CromaSubsampling = ioJPEG_NONE;
    const Written w = Write(b, params);
    ASSERT_FALSE(w.aborted);
    EXPECT_EQ(FrameComponents(w.data).size(), 3u);
    testutil::WriteFileBytes(dir.File("o.jpg"), w.data);
    // Black and white pixels have hard edges of full contrast, which lose more in the coding than
    // smooth pictures do, so they get the lower bound.
    EXPECT_GT(Psnr(Djpeg(dir.File("o.jpg")).px, expected), c.pf == ie1g ? 25 : 33);
  }
}

TEST_F(JpegTest, CmykAndYcckAreWrittenWithTheirMarkers) {
  // The plain CMYK formulas: the separations of a CMYK profile (its black generation) carry more
  // fine detail than the loss bound below was set for.
  CmykThroughICC = false;
  // The switch is global and would change later tests. The destructor turns it on again on each
  // way out of the test, also when a failed ASSERT returns early.
  struct Restore {
    ~Restore() { CmykThroughICC = true; }
  } restore;
  const Picture src = MakePicture(32, 24, 3, 52);
  TIEBitmap b;
  ToBitmap(src, b);
  for (TIOJPEGColorspace space : {ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    SCOPED_TRACE(space);
    TIOParamsVals params;
    params.JPEG_ColorSpace = space;
    params.JPEG_Quality = 95;
    const Written w = Write(b, params);
    ASSERT_FALSE(w.aborted);
    EXPECT_EQ(FrameComponents(w.data).size(), 4u);
    const Bytes adobe = FirstSegment(w.data, 0xEE);
    ASSERT_EQ(adobe.size(), 12u);
    // Byte 11 of the Adobe payload is the colour transform: 0 for plain CMYK and 2 for YCCK.
    // Readers need it to tell the two apart, as both have four components.
    EXPECT_EQ(adobe[11], space == ioJPEG_CMYK ? 0 : 2);
    EXPECT_EQ(FirstSegment(w.data, 0xE0).empty(), space != ioJPEG_CMYK);  // JFIF only for CMYK
    // Read back: the complemented CMYK of the picture's colours.
    TIOParamsVals readParams;
    ReadOptions o;
    o.Native = true;
    ReadResult r = ReadBytes(w.data, readParams, o);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(readParams.JPEG_ColorSpace, space);
    Bytes expected(size_t(32) * 24 * 4);
    for (int32_t y = 0; y < 24; ++y) ConvertRowColors(b.ScanLine(y), 1, &expected[size_t(y) * 32 * 4], nullptr, 32, 2);
    EXPECT_GT(Psnr(FromBitmap(*r.Bitmap).px, expected), 27);
  }
}

TEST_F(JpegTest, DensityIsTheResolutionWithTheDefaultForZero) {
  TIEBitmap b;
  ToBitmap(MakePicture(8, 8, 3, 53), b);
  // A resolution of 0 is replaced by 300 on each axis by itself, so 150 and 0 give 150 and 300.
  // The JFIF fields have 16 bits, which leaves 70000 - 65536 = 4464 of the last case.
  const struct {
    int32_t dpiX, dpiY;
    int x, y;
  } cases[] = {{150, 0, 150, 300}, {0, 0, 300, 300}, {70000, 72, 70000 & 0xFFFF, 72}};
  for (const auto& c : cases) {
    TIOParamsVals params;
    params.SetDpiX(c.dpiX);
    params.SetDpiY(c.dpiY);
    const Bytes jfif = FirstSegment(Write(b, params).data, 0xE0);
    ASSERT_EQ(jfif.size(), 14u);
    // The payload is the identifier, two version bytes, the unit at 7 and the big-endian densities
    // at 8 and 10. Unit 1 says dots per inch.
    EXPECT_EQ(jfif[7], 1);
    EXPECT_EQ(jfif[8] << 8 | jfif[9], c.x);
    EXPECT_EQ(jfif[10] << 8 | jfif[11], c.y);
  }
}

TEST_F(JpegTest, RecordMarkersAreWrittenSortedWithoutApp14AndForeignProfiles) {
  TIEBitmap b;
  ToBitmap(MakePicture(8, 8, 3, 54), b);
  auto iccChunk = [](int seq, int count, const char* space) {
    Bytes p = Concat({Text("ICC_PROFILE", true), {uint8_t(seq), uint8_t(count)}, Bytes(128, 0)});
    // The chunk data start at byte 14, behind the identifier and the two numbers, and an ICC
    // header has its colour space at offset 16, so the four letters go to byte 30.
    std::memcpy(&p[14 + 16], space, 4);
    return p;
  };
  const Bytes xmp = Concat({Text("http://ns.adobe.com/xap/1.0/", true), Text("<x/>")});
  const Bytes exif = Concat({Text("Exif", true), {0}, Text("II")});
  const struct {
    const char* name;
    TIOJPEGColorspace space;
    const char* profileSpace;
    bool profileWritten;
  } cases[] = {{"RGB profile, YCbCr", ioJPEG_YCbCr, "RGB ", true},
               {"CMYK profile, YCbCr", ioJPEG_YCbCr, "CMYK", false},
               {"CMYK profile, CMYK", ioJPEG_CMYK, "CMYK", true},
               {"grey profile, grey", ioJPEG_GRAYLEV, "GRAY", true},
               {"RGB profile, grey", ioJPEG_GRAYLEV, "RGB ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals params;
    params.JPEG_ColorSpace = c.space;
    TIEMarkerList& m = params.JPEG_MarkerList();
    // The second chunk has no valid colour space in that place. A continuation chunk has no header
    // there, so the decision must come from chunk 1, and both chunks are kept or dropped together.
    const Bytes chunk1 = iccChunk(1, 2, c.profileSpace), chunk2 = iccChunk(2, 2, "????");
    // XMP goes in before Exif and chunk 2 before chunk 1. The expected list then shows the order
    // of the output: by marker code, Exif before XMP, and profile chunks by sequence number.
    m.AddMarker(0xE1, xmp.data(), uint16_t(xmp.size()));
    // This marker from the record must not reach the file. For CMYK the library writes its own
    // Adobe segment, and a second one could contradict it about the colour transform.
    m.AddMarker(0xEE, "Adobe", 5);
    m.AddMarker(0xFE, "note", 4);
    m.AddMarker(0xE2, chunk2.data(), uint16_t(chunk2.size()));
    m.AddMarker(0xE1, exif.data(), uint16_t(exif.size()));
    m.AddMarker(0xE2, chunk1.data(), uint16_t(chunk1.size()));
    const Written w = Write(b, params);
    ASSERT_FALSE(w.aborted);
    std::vector<std::pair<uint8_t, Bytes>> app;
    for (auto& s : HeaderSegments(w.data))
      if ((s.first >= 0xE0 && s.first <= 0xEF) || s.first == 0xFE) app.push_back(s);
    // An empty payload in this list means that the type alone is compared, as the contents of the
    // library's own segments are not the subject here.
    std::vector<std::pair<uint8_t, Bytes>> expected{{0xE0, {}}};  // the library's JFIF segment
    if (c.space == ioJPEG_CMYK) expected.push_back({0xEE, {}});      // and its own Adobe segment
    expected.push_back({0xE1, exif});
    expected.push_back({0xE1, xmp});
    if (c.profileWritten) {
      expected.push_back({0xE2, chunk1});
      expected.push_back({0xE2, chunk2});
    }
    expected.push_back({0xFE, Text("note")});
    ASSERT_EQ(app.size(), expected.size());
    for (size_t i = 0; i < app.size(); ++i) {
      EXPECT_EQ(app[i].first, expected[i].first) << i;
      if (!expected[i].second.empty()) {
        EXPECT_EQ(app[i].second, expected[i].second) << i;
      }
    }
  }
}

TEST_F(JpegTest, WriterFailures) {
  TIOParamsVals params;
  // An empty image: nothing written.
  TIEBitmap empty;
  Written w = Write(empty, params);
  EXPECT_TRUE(w.aborted);
  EXPECT_TRUE(w.data.empty());
  // A short write stops the encoder without an exception.
  TIEBitmap b;
  ToBitmap(MakePicture(300, 300, 3, 55), b);
  class Short : public TMemoryStream {
   public:
    int64_t Write(const void* Buffer, int64_t Count) override {
      // Takes 1000 bytes in all and then accepts nothing more, like a full disk: at size 900 a
      // write of 400 stores 100 and returns 100.
      return TMemoryStream::Write(Buffer, std::min<int64_t>(Count, std::max<int64_t>(0, 1000 - Size())));
    }
  } shortStream;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  // The highest quality on a noisy 300 x 300 picture makes far more than 1000 bytes, so the limit
  // is reached during the encoding.
  params.JPEG_Quality = 100;
  EXPECT_NO_THROW(WriteJpegStream(shortStream, b, params, progress));
  EXPECT_TRUE(aborting);
  // A library error raises its message after the object is released.
  TIEBitmap wide;
  ASSERT_TRUE(wide.Allocate(70000, 1, ie8g));
  // The flag is still set from the short write and has to be cleared, or the check after the
  // exception would prove nothing.
  aborting = false;
  TMemoryStream out;
  try {
    WriteJpegStream(out, wide, params, progress, ioJPEG_GRAYLEV);
    ADD_FAILURE() << "no exception";
  } catch (const EIEJpegException& e) {
    EXPECT_EQ(e.Message(), "Maximum supported image dimension is ? pixels");
  }
  EXPECT_TRUE(aborting);
  // The page encoder reports both as false.
  aborting = false;
  // The same over-wide image that made WriteJpegStream throw gives a return value of false here,
  // and the flag is set as well.
  EXPECT_FALSE(WriteJpegPage(out, wide, params, progress, ioJPEG_GRAYLEV));
  EXPECT_TRUE(aborting);
  // Without a flag to set, the failure must still come back as the return value, and the pointer
  // must be null again after the call. The stream used next is already at its limit of 1000 bytes.
  progress.Aborting = nullptr;
  EXPECT_FALSE(WriteJpegPage(shortStream, b, params, progress, ioJPEG_YCbCr));
  EXPECT_EQ(progress.Aborting, nullptr);
  TMemoryStream fine;
  // The same picture on an ordinary stream succeeds, which ties the failure before it to the
  // stream.
  EXPECT_TRUE(WriteJpegPage(fine, b, params, progress, ioJPEG_YCbCr));
}

// Errors of the library are reported with the text of their code, values left out.
TEST_F(JpegTest, LibraryErrorsAreReportedWithTheTextOfTheirCode) {
  // Each value that the library would print into a message appears as a question mark. Code 123
  // still has a text of its own, and the codes outside the table, on either side, share the text
  // "Corrupted".
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Bogus message code ?"},
      {1, "Sorry, there are legal restrictions on arithmetic coding"},
      {11, "Bogus marker length"},
      {16, "Invalid progressive parameters Ss=? Se=? Ah=? Al=?"},
      {41, "Maximum supported image dimension is ? pixels"},
      {47, "Not implemented yet"},
      {53, "Not a JPEG file: starts with 0x? 0x?"},
      {67, "Application transferred too few scanlines"},
      {72, "Write to XMS failed"},
      {73, ""},
      {74, ""},
      {75, "Caution: quantization tables are too coarse for baseline JPEG"},
      {87, "JFIF APP0 marker: version ?.?, density ?x?  ?"},
      {93, "        ? ? ? ? ? ? ? ?"},
      {123, "Application transferred too many scanlines"},
      {124, "Corrupted"},
      {-1, "Corrupted"},
      {1000, "Corrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(JpegMessageText(c.code), c.text) << c.code;
}

TEST_F(JpegTest, FileHeldImagesWhoseRowsAreLostFailTheReadAndTheWrite) {
  // Writing: rows that cannot be read back from the temporary file are not coded as zeros.
  for (const bool truncated : {false, true}) {
    TIEBitmap b;
    b.SetMinFileSize(0);  // the pixels live in a temporary file
    ToBitmap(MakePicture(64, 64, 3, 57), b);
    ASSERT_EQ(b.Location(), ieFile);
    // Once the rows are released the writer has to fetch them from the file. Cutting that to 10
    // bytes takes away nearly all of the 64 * 64 * 3 = 12288 bytes of pixels.
    b.ReleaseRows();
    if (truncated) {
      ASSERT_EQ(::truncate(b.FileBuffer().FileName().c_str(), 10), 0);
    }
    TIOParamsVals params;
    const Written w = Write(b, params);
    EXPECT_EQ(w.aborted, truncated);
    // The writer has to leave the bitmap open for reading and writing, whether or not it
    // succeeded.
    EXPECT_EQ(b.Access(), iedRead | iedWrite);
  }
  // Reading: rows that cannot be stored in the temporary file (past a file size limit here, as on
  // a full disk) are lost, so the read fails.
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("held", MakePicture(256, 256, 3, 58), ""));
  for (const bool limited : {false, true}) {
    // A file size limit holds for the whole process and could hinder later tests, so it is set in
    // a child. Exit code 3 marks a failed setup and is distinct from 0, a good read, and 1, an
    // aborted one.
    const int code = testutil::InChildWithDeadline([&] {
      // By default the signal for exceeding the file size limit ends the process. When it is
      // ignored, the write call fails instead and the code under test gets to handle the error.
      signal(SIGXFSZ, SIG_IGN);
      TIEBitmap b;
      b.SetMinFileSize(0);
      // The image gets its file first; the reader keeps an image of the right size.
      if (!b.Allocate(256, 256, ie24RGB) || b.Location() != ieFile) return 3;
      if (limited) {
        // 4096 bytes against the 256 * 256 * 3 = 196608 that the image needs, so most rows cannot
        // be stored.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      TIEMemStream s(jpg.data(), int64_t(jpg.size()));
      std::atomic<bool> aborting{false};
      TProgressRec progress;
      progress.Aborting = &aborting;
      TIOParamsVals params;
      ReadJpegStream(s, nullptr, b, params, progress, false, false, true, false, true, true, -1, false);
      return aborting ? 1 : 0;
    });
    EXPECT_EQ(code, limited ? 1 : 0);
  }
}

TEST_F(JpegTest, ExceptionFromTheProgressEventReleasesTheCodec) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("thrown", MakePicture(40, 200, 3, 59), ""));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  // Thrown out of the middle of the row loop, while the library's objects are alive. The exception
  // has to reach the caller, and those objects must still be released on the way.
  progress.fOnProgress = [](void*, int32_t per) {
    if (per >= 50) throw std::runtime_error("cancelled");
  };
  TIOParamsVals params;
  TIEBitmap b;
  TIEMemStream s(jpg.data(), int64_t(jpg.size()));
  EXPECT_THROW(ReadJpegStream(s, nullptr, b, params, progress, false, false, true, false, true, true, -1, false),
               std::runtime_error);
  // The interrupted read leaves the bitmap at its full size, so it can serve as the source for the
  // writer's turn.
  ASSERT_EQ(b.Height(), 200);
  TMemoryStream out;
  EXPECT_THROW(WriteJpegStream(out, b, params, progress), std::runtime_error);
#if defined(__SANITIZE_ADDRESS__)
  // The recoverable check reports leaks found so far without ending the process, so it can stand
  // in the middle of a test run. It exists just in builds with the address sanitizer.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the codec objects were not released";
#endif
}

TEST_F(JpegTest, WriterProgressEndsAtOneHundred) {
  TIEBitmap b;
  ToBitmap(MakePicture(16, 250, 3, 56), b);
  TIOParamsVals params;
  std::vector<int32_t> seen;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.fOnProgress = [&](void*, int32_t per) { seen.push_back(per); };
  TMemoryStream out;
  WriteJpegStream(out, b, params, progress);
  EXPECT_FALSE(aborting);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted and without equal neighbours together mean strictly rising, so no value is reported
  // twice.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

namespace {

// Where the data of each scan of a datastream end: at the next marker that is not a restart marker.
std::vector<size_t> ScanEnds(const Bytes& jpg) {
  std::vector<size_t> ends;
  bool inScan = false;
  for (size_t i = 2; i + 1 < jpg.size(); ++i) {
    // Stuffed zeros, fill bytes and restart markers do not end a scan; any other marker does.
    if (jpg[i] != 0xFF || jpg[i + 1] == 0 || jpg[i + 1] == 0xFF || (jpg[i + 1] >= 0xD0 && jpg[i + 1] <= 0xD7)) continue;
    if (inScan) ends.push_back(i);
    inScan = jpg[i + 1] == 0xDA;
    // Jumps over the scan header so that its bytes are not taken for markers. With the marker at
    // 600 and a length of 12, i becomes 613, and the loop's own step moves it to 614, the first
    // data byte.
    if (inScan) i += 2 + (size_t(jpg[i + 2]) << 8 | jpg[i + 3]) - 1;
  }
  return ends;
}

// The datastream with its last scan, and the tables in front of it, repeated: each repetition
// refines nothing more.
Bytes WithLastScanRepeated(const Bytes& jpg, const std::vector<size_t>& ends, int repeats) {
  // The piece runs from the end of the scan before the last to the end of the last, which includes
  // the tables between them. At least two scans are needed; the tests check for three before they
  // call this.
  const Bytes last(jpg.begin() + long(ends[ends.size() - 2]), jpg.begin() + long(ends.back()));
  Bytes data(jpg.begin(), jpg.begin() + long(ends.back()));
  for (int i = 0; i < repeats; ++i) data.insert(data.end(), last.begin(), last.end());
  // The copy stopped in front of the original end-of-image marker, so a new one closes the file
  // after the repetitions.
  data.insert(data.end(), {0xFF, 0xD9});
  return data;
}

}  // namespace

TEST_F(JpegTest, ProgressiveDatastreamWithEndlessScansIsRefused) {
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("scans", MakePicture(16, 16, 1, 60), "-grayscale -progressive"));
  const std::vector<size_t> ends = ScanEnds(jpg);
  ASSERT_GE(ends.size(), 3u);
  // The limit on the number of scans lies between these totals, to which the file's own scans are
  // added. The picture has four blocks, and each repetition brings ten or more header bytes, so
  // the limit on blocks tested next stays out of play.
  for (int repeats : {900, 1200}) {
    const Bytes data = WithLastScanRepeated(jpg, ends, repeats);
    TIOParamsVals params;
    ReadResult r = ReadBytes(data, params);
    EXPECT_EQ(r.Aborted, repeats > 1000) << repeats;
  }
}

// A scan costs the decoder the blocks it covers, whatever its bytes: the last scan of a flat
// picture passes over all of them in a few bytes. The scans of a datastream may cover every block
// of the frame a hundred times, and eight blocks more for each of its bytes; a datastream whose
// scans go beyond is refused, its blocks counted no further than that.
TEST_F(JpegTest, ScansThatPassOverTheBlocksTooOftenAreRefused) {
  const Picture flat{512, 512, 1, Bytes(512 * 512, 100)};
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("flat", flat, "-grayscale -progressive"));
  const std::vector<size_t> ends = ScanEnds(jpg);
  ASSERT_GE(ends.size(), 3u);
  const int64_t blocks = 64 * 64;
  // A scan covers all 4096 blocks, so 60 repetitions and the file's own few scans stay below a
  // hundred passes, while 300 go far beyond what the passes and the bytes allow together.
  for (const auto& [repeats, refused] : {std::pair{60, false}, std::pair{300, true}}) {
    SCOPED_TRACE(repeats);
    const Bytes data = WithLastScanRepeated(jpg, ends, repeats);
    JpegDecodeCounters() = {};
    TIOParamsVals params;
    ReadResult r = ReadBytes(data, params);
    EXPECT_EQ(r.Aborted, refused);
    EXPECT_EQ(params.ReadNote.empty(), !refused);  // a refusal says why
    const int64_t scanned = JpegDecodeCounters().ScanBlocks;
    // A refused file may be counted up to its allowance of 409600 blocks and eight per byte, plus
    // at most one further pass. For an accepted file the count is exact: each scan, original or
    // repeated, adds 4096.
    if (refused) EXPECT_LE(scanned, 100 * blocks + 8 * int64_t(data.size()) + blocks);
    else EXPECT_EQ(scanned, int64_t(ends.size() + size_t(repeats)) * blocks);
  }
}

namespace {

// A memory stream that counts the bytes read from it.
class CountingStream : public TIEMemStream {
 public:
  using TIEMemStream::TIEMemStream;
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = TIEMemStream::Read(Buffer, Count);
    // Adds the bytes really delivered and not those requested, so a large buffer near the end of
    // the file does not inflate the total.
    Total += n;
    return n;
  }
  int64_t Total = 0;
};

TEST_F(JpegTest, TooLargeSizesAreRefusedBeforeTheDecoderSetsUpItsBuffers) {
  // A progressive file: the decoder would read (and buffer the coefficients of) every scan when it
  // starts decompressing.
  const Bytes jpg = testutil::ReadFileBytes(Cjpeg("big", MakePicture(1024, 1024, 3, 70), "-progressive -quality 100"));
  // Makes sure that the file is more than twice the bound on bytes read below, so that a full read
  // cannot be mistaken for one that stopped at the header.
  ASSERT_GT(jpg.size(), 300000u);
  struct Case {
    int64_t pixelLimit;
    int64_t physicalMemory;  // -1: the machine's
    bool refused;
  };
  // The first limit is one row short of the 1024 * 1024 pixels. The second case keeps the normal
  // pixel limit but reports 1 MiB of memory, less than the 3 MiB of 24-bit pixels. The third has
  // neither restriction and shows that the file itself is fine.
  for (Case c : {Case{1024 * 1023, -1, true}, Case{IEMaxPixels, int64_t(1) << 20, true},
                 Case{IEMaxPixels, -1, false}}) {
    SCOPED_TRACE(c.pixelLimit);
    SCOPED_TRACE(c.physicalMemory);
    const testutil::ScopedPixelLimit limit(c.pixelLimit);
    TIEMemoryHooks hooks;
    hooks.PhysicalMemory = c.physicalMemory;
    SetIEMemoryHooks(&hooks);
    CountingStream s(jpg.data(), int64_t(jpg.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIEBitmap bmp;
    TIOParamsVals params;
    ReadJpegStream(s, nullptr, bmp, params, progress, false, false, true, false, true, true, -1, false);
    // The hooks are global and point to a local object, so they have to be taken out before the
    // iteration ends. There is no ASSERT in between that could leave them in place.
    SetIEMemoryHooks(nullptr);
    EXPECT_EQ(bool(aborting), c.refused);
    // A refused read leaves the bitmap without a size, so nothing was allocated for it.
    EXPECT_EQ(bmp.Width(), c.refused ? 0 : 1024);
    // A size beyond the pixel limit stops the read at the header.
    if (c.pixelLimit < IEMaxPixels) {
      EXPECT_LT(s.Total, 150000);
    }
  }
}

TEST_F(JpegTest, RowsNotReachedOfAReusedImageAreCleared) {
  const Bytes data = testutil::ReadFileBytes(Cjpeg("p", MakePicture(10, 300, 3, 41), ""));
  // The image already has the size and format of the file, so the reader can keep it, and whatever
  // it does not overwrite would stay visible.
  TIEBitmap bmp(10, 300, ie24RGB);
  for (int32_t y = 0; y < 300; ++y) std::memset(bmp.ScanLine(y), 0xAB, 30);  // an earlier image
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.fOnProgress = [&](void*, int32_t per) {
    if (per >= 50) aborting = true;
  };
  TIOParamsVals params;
  const int32_t rows = ReadJpegStream(s, nullptr, bmp, params, progress, false, false, true, false, true, true, -1, false);
  ASSERT_TRUE(aborting);
  ASSERT_EQ(rows, 150);
  // Rows 150 to 299 were not decoded because of the cancellation. They have to be zero and not
  // 0xAB, or the lower half would show the earlier image. The 30 bytes checked are the 10 pixels
  // of a row.
  for (int32_t y = rows; y < 300; ++y) {
    const auto* row = static_cast<const uint8_t*>(bmp.ScanLine(y));
    ASSERT_TRUE(std::all_of(row, row + 30, [](uint8_t v) { return v == 0; })) << "row " << y;
  }
}

}  // namespace
