// Files cut short, loaded through the load/save component as the conversion and the thumbnail list
// load them: a file cut after some of its rows gives an image whose rows present are those of the
// whole file's decode, without the abort flag; a file cut before its first row fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/raster_fixtures.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"

namespace {

using rastertest::Bytes;
using rastertest::Rgba;

uint32_t LE16(const Bytes& b, size_t at) { return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8; }
uint32_t LE32(const Bytes& b, size_t at) { return LE16(b, at) | LE16(b, at + 2) << 16; }
uint32_t BE16(const Bytes& b, size_t at) { return uint32_t(b.at(at)) << 8 | b.at(at + 1); }
uint32_t BE32(const Bytes& b, size_t at) { return BE16(b, at) << 16 | BE16(b, at + 2); }

// The position of the first occurrence of Pattern at or after From (npos when absent).
size_t Find(const Bytes& b, const std::vector<uint8_t>& Pattern, size_t From = 0) {
  if (b.size() < Pattern.size()) return std::string::npos;
  for (size_t i = From; i + Pattern.size() <= b.size(); ++i)
    if (std::memcmp(b.data() + i, Pattern.data(), Pattern.size()) == 0) return i;
  return std::string::npos;
}

// Where the pixel data of each layout start.
size_t BmpData(const Bytes& b) { return LE32(b, 10); }
size_t IconData(const Bytes& b) {
  const size_t at = LE32(b, 18);
  const uint32_t bits = LE16(b, at + 14), used = LE32(b, at + 32);
  return at + 40 + (bits <= 8 ? 4 * (used ? used : 1u << bits) : 0);
}
// After the magic number, the sizes and (except for bitmaps) the maximum value, and one separator.
size_t PnmData(const Bytes& b) {
  const int tokens = (b[1] == '1' || b[1] == '4') ? 3 : 4;
  size_t i = 0;
  for (int t = 0; t < tokens; ++t) {
    while (std::isspace(b[i]) || b[i] == '#') {
      if (b[i] == '#')
        while (b[i] != '\n') ++i;
      ++i;
    }
    while (!std::isspace(b[i])) ++i;
  }
  return i + 1;
}
size_t WbmpData(const Bytes& b) {
  size_t i = 2;
  for (int n = 0; n < 2; ++n)
    while (b[i++] & 0x80) {
    }
  return i;
}
size_t PcxData(const Bytes&) { return 128; }
size_t DcxData(const Bytes& b) { return LE32(b, 4) + 128; }
size_t DcxFirstPageEnd(const Bytes& b) { return LE32(b, 8); }
size_t TgaData(const Bytes& b) { return 18 + b[0] + (b[1] ? LE16(b, 5) * ((b[7] + 7) / 8) : 0); }
size_t PngData(const Bytes& b) { return Find(b, {'I', 'D', 'A', 'T'}) + 4; }
size_t PsdData(const Bytes& b) {
  size_t at = 26;
  for (int section = 0; section < 3; ++section) at += 4 + BE32(b, at);
  const uint32_t compression = BE16(b, at), channels = BE16(b, 12), height = BE32(b, 14);
  return at + 2 + (compression == 1 ? size_t(channels) * height * 2 : 0);
}
size_t JpegData(const Bytes& b) {
  const size_t sos = Find(b, {0xFF, 0xDA});
  return sos + 2 + BE16(b, sos + 2);
}

struct TCutCase {
  const char* Name;
  std::string File;
  std::function<size_t(const Bytes&)> DataStart;
  bool BottomUp;  // rows stored bottom first: those present are the bottom rows
  std::function<size_t(const Bytes&)> DataEnd = nullptr;  // the file's end when not given
};

Rgba Load(const std::string& File, bool& Aborted) {
  TImageIO io;
  io.LoadFromFile(File);
  Aborted = io.Aborting();
  return rastertest::FromBitmap(*io.IEBitmap());
}

// The rows of Part that equal the same rows of Whole, counted from the first stored row (the top,
// or the bottom of a bottom-up file whose image may hold only its bottom rows).
int32_t RowsAsWhole(const Rgba& Part, const Rgba& Whole, bool BottomUp) {
  const size_t rowBytes = size_t(Whole.W) * 4;
  int32_t n = 0;
  for (; n < Part.H && n < Whole.H; ++n) {
    const int32_t p = BottomUp ? Part.H - 1 - n : n, w = BottomUp ? Whole.H - 1 - n : n;
    if (std::memcmp(Part.Px.data() + rowBytes * size_t(p), Whole.Px.data() + rowBytes * size_t(w), rowBytes) != 0) break;
  }
  return n;
}

// Fixtures Pillow makes here: a baseline JPEG and a PNG, both a ramp with detail so that every row
// has data of its own.
std::string MakeFixtures(const testutil::TempDir& Dir) {
  const std::string script =
      "import sys\nfrom PIL import Image\n"
      "im = Image.new('RGB', (64, 48))\n"
      "im.putdata([((x * 4) & 255, (y * 5) & 255, (x * y * 7) & 255) for y in range(48) for x in range(64)])\n"
      "im.save(sys.argv[1] + '/ramp.jpg', quality=90)\n"
      "im.save(sys.argv[1] + '/ramp.png')\n";
  testutil::WriteFileBytes(Dir.File("make.py"), script);
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(Dir.File("make.py")) + " " +
                                      testutil::ShellQuote(Dir.File("")));
  return r.ExitCode == 0 ? "" : r.Output;
}

TEST(TruncatedFiles, KeepTheRowsTheyHoldAndFailWithoutAny) {
  testutil::TempDir dir;
  ASSERT_EQ(MakeFixtures(dir), "");
  auto bmppcx = [](const char* f) { return rastertest::Fixture(f); };
  auto tgapsd = [](const char* f) { return testutil::DataFile(std::string("tgapsd/") + f); };
  const TCutCase cases[] = {
      {"BMP 24-bit bottom-up", bmppcx("bmp_nb24.bmp"), BmpData, true},
      {"BMP 24-bit top-down", bmppcx("bmp_topdown24.bmp"), BmpData, false},
      {"BMP 1-bit", bmppcx("bmp_nb1.bmp"), BmpData, true},
      {"BMP RLE8", bmppcx("bmp_im3_rle8.bmp"), BmpData, true},
      {"BMP RLE4", bmppcx("bmp_rle4.bmp"), BmpData, true},
      {"ICO 24-bit", bmppcx("ico_24.ico"), IconData, true},
      {"ICO 8-bit", bmppcx("ico_8.ico"), IconData, true},
      {"CUR 8-bit", bmppcx("cur_8.cur"), IconData, true},
      {"PBM plain (P1)", bmppcx("pnm_9_P1_1.pbm"), PnmData, false},
      {"PGM plain (P2)", bmppcx("pnm_9_P2_255.pgm"), PnmData, false},
      {"PPM plain (P3)", bmppcx("pnm_9_P3_65535.ppm"), PnmData, false},
      {"PBM (P4)", bmppcx("pnm_9_P4_1.pbm"), PnmData, false},
      {"PGM (P5)", bmppcx("pnm_9_P5_255.pgm"), PnmData, false},
      {"PPM (P6) 16-bit", bmppcx("pnm_9_P6_65535.ppm"), PnmData, false},
      {"WBMP", bmppcx("wbmp_9.wbmp"), WbmpData, false},
      {"PCX 24-bit", bmppcx("pcx_24.pcx"), PcxData, false},
      {"PCX 1-bit", bmppcx("pcx_1.pcx"), PcxData, false},
      {"DCX first page", bmppcx("dcx_3.dcx"), DcxData, false, DcxFirstPageEnd},
      {"TGA 24-bit bottom-up", tgapsd("rgb24.tga"), TgaData, true},
      {"TGA 32-bit top-down", tgapsd("rgba32_top.tga"), TgaData, false},
      {"TGA 1-bit", tgapsd("bits1.tga"), TgaData, true},
      {"TGA run-length top-down", tgapsd("rgb24_rle_top.tga"), TgaData, false},
      {"TGA run-length bottom-up", tgapsd("rgba32_rle.tga"), TgaData, true},
      {"PSD PackBits", tgapsd("grey8.psd"), PsdData, false},
      {"PSD raw", tgapsd("grey16_raw.psd"), PsdData, false},
      {"PNG", dir.File("ramp.png"), PngData, false},
      {"JPEG", dir.File("ramp.jpg"), JpegData, false},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes full = testutil::ReadFileBytes(c.File);
    ASSERT_FALSE(full.empty());
    const std::string ext = c.File.substr(c.File.rfind('.'));
    const size_t start = c.DataStart(full), end = c.DataEnd ? c.DataEnd(full) : full.size();
    ASSERT_LT(start, end);
    bool aborted = true;
    const Rgba whole = Load(c.File, aborted);
    ASSERT_FALSE(aborted);

    const std::string part = dir.File(std::string("part") + ext);
    testutil::WriteFileBytes(part, Bytes(full.begin(), full.begin() + long(start + (end - start) / 2)));
    const Rgba got = Load(part, aborted);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(got.W, whole.W);
    EXPECT_LE(got.H, whole.H);
    const int32_t same = RowsAsWhole(got, whole, c.BottomUp);
    EXPECT_GE(same, 1);
    EXPECT_LT(same, whole.H);

    const std::string none = dir.File(std::string("none") + ext);
    testutil::WriteFileBytes(none, Bytes(full.begin(), full.begin() + long(start)));
    Load(none, aborted);
    EXPECT_TRUE(aborted);
  }
}

}  // namespace
