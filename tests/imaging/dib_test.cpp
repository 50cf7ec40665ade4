// Packed DIBs read with Pillow as the independent decoder (a 14-byte file header put in front of
// the DIB), every rejected header field, the DIB writer, the in-memory DIB raster and its copies,
// the platform-bitmap helpers, and a seeded loop of truncated and corrupted DIBs under the
// sanitizers.
#include "imaging/dib.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/pixelops.h"
#include "imaging/tempfile.h"

namespace {

// Writes v at byte offset at, lowest byte first, whatever the host's byte order. The four bytes
// must already exist, since the vector is indexed and never grown here.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A packed DIB: header (biSize bytes), masks (after a 40-byte header, inside a longer one), colour
// table, rows.
struct DibShape {
  // Reported with a failed check, so that a mismatch can be traced to its shape.
  std::string Name;
  int32_t Width = 1, Height = 1;
  // BuildDib stores only the low byte of this, which is enough for the depths used here.
  uint16_t BitCount = 24;
  uint32_t Compression = BI_RGB;
  // Goes into the header as it stands and does not size the table. With 0 the table must hold the
  // full count for the depth, such as 16 entries at 4 bits; otherwise it must match the entries in
  // Table.
  uint32_t ClrUsed = 0;
  uint32_t HeaderSize = 40;
  std::vector<uint32_t> Masks;   // written when not empty
  // Each entry is blue, green, red and a spare byte, so {9, 8, 7, 0} is a pixel with blue 9 and
  // red 7.
  std::vector<uint8_t> Table;    // raw entries, 4 bytes each
  // 16-bit shapes need 7: the library shifts a 5-bit 31 up to 248, while Pillow stretches it to
  // 255.
  int32_t Tolerance = 0;         // per channel, against Pillow
};

DibShape Shape(std::string Name, int32_t Width, int32_t Height, uint16_t BitCount, uint32_t Compression = BI_RGB,
             uint32_t ClrUsed = 0, std::vector<uint8_t> Table = {}, std::vector<uint32_t> Masks = {},
             int32_t Tolerance = 0, uint32_t HeaderSize = 40) {
  DibShape s;
  s.Name = std::move(Name);
  s.Width = Width;
  s.Height = Height;
  s.BitCount = BitCount;
  s.Compression = Compression;
  s.ClrUsed = ClrUsed;
  s.Table = std::move(Table);
  s.Masks = std::move(Masks);
  s.Tolerance = Tolerance;
  s.HeaderSize = HeaderSize;
  return s;
}

struct Dib {
  std::vector<uint8_t> Bytes;
  // Length of everything before the rows: header, masks that follow it, and table. Tests use it to
  // overwrite chosen pixels and to split the block in two.
  size_t PixelOffset = 0;
};

// Rows are padded to 32 bits: 13 pixels at 1 bit take 4 bytes, and 5 pixels at 24 bits take 16
// rather than 15.
int64_t DibRowLen(const DibShape& s) { return RowByteLength(s.Width, s.BitCount, 32); }

// Fills the rows with seeded bytes; indexes stay below the table's length.
Dib BuildDib(const DibShape& s, std::mt19937& rng) {
  Dib d;
  // Fields that are not set below, such as the image size and the resolution, stay 0.
  d.Bytes.assign(s.HeaderSize, 0);
  Put32(d.Bytes, 0, s.HeaderSize);
  Put32(d.Bytes, 4, uint32_t(s.Width));
  // A negative height is stored as its two's complement, which marks the rows as top-down.
  Put32(d.Bytes, 8, uint32_t(s.Height));
  d.Bytes[12] = 1;
  d.Bytes[14] = uint8_t(s.BitCount);
  Put32(d.Bytes, 16, s.Compression);
  Put32(d.Bytes, 32, s.ClrUsed);
  if (!s.Masks.empty()) {
    // A header of 52 bytes or more has room for the masks at offset 40, so nothing is appended and
    // the table or rows start right at HeaderSize. After a 40-byte header the same masks add 4
    // bytes each to the block.
    if (s.HeaderSize >= 52) {
      for (size_t k = 0; k < s.Masks.size(); ++k) Put32(d.Bytes, 40 + 4 * k, s.Masks[k]);
    } else {
      for (uint32_t m : s.Masks) {
        const size_t at = d.Bytes.size();
        d.Bytes.resize(at + 4);
        Put32(d.Bytes, at, m);
      }
    }
  }
  d.Bytes.insert(d.Bytes.end(), s.Table.begin(), s.Table.end());
  // Must be taken here, after the masks and table and before the first row is appended.
  d.PixelOffset = d.Bytes.size();
  const int64_t rowLen = DibRowLen(s);
  const int32_t rows = s.Height < 0 ? -s.Height : s.Height;
  // Is 0 without a table, so a 4-bit or 8-bit shape must bring one: the remainders below would
  // otherwise divide by zero. At 1 bit no reduction is needed, as both bit values have an entry.
  const uint32_t entries = uint32_t(s.Table.size() / 4);
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(static_cast<size_t>(rowLen));
    // The padding gets random bytes as well, so a decoder that let padding into the picture would
    // be noticed.
    for (auto& b : row) b = uint8_t(rng());
    if (s.BitCount == 8)
      for (int32_t x = 0; x < s.Width; ++x) row[size_t(x)] = uint8_t(row[size_t(x)] % entries);
    // Both nibbles are reduced separately. With 5 entries, 0xE7 becomes 0x42, because 14 % 5 is 4
    // and 7 % 5 is 2. An odd width rounds up, so 3 pixels cover 2 bytes.
    if (s.BitCount == 4)
      for (int32_t x = 0; x < (s.Width + 1) / 2; ++x) {
        const uint8_t b = row[size_t(x)];
        row[size_t(x)] = uint8_t(((b >> 4) % entries) << 4 | ((b & 15) % entries));
      }
    d.Bytes.insert(d.Bytes.end(), row.begin(), row.end());
  }
  return d;
}

std::vector<uint8_t> GreyTable(int n) {
  std::vector<uint8_t> t;
  // An even ramp from 0 to 255: two entries give black and white, sixteen give steps of 17. The
  // max keeps a one-entry table from dividing by zero.
  for (int i = 0; i < n; ++i) t.insert(t.end(), {uint8_t(i * 255 / std::max(n - 1, 1)), uint8_t(i * 255 / std::max(n - 1, 1)), uint8_t(i * 255 / std::max(n - 1, 1)), 0});
  return t;
}
std::vector<uint8_t> ColourTable(int n, std::mt19937& rng) {
  std::vector<uint8_t> t;
  // The spare fourth byte is random too, so the comparison with Pillow also shows that it has no
  // effect on the colour.
  for (int i = 0; i < n; ++i) t.insert(t.end(), {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  return t;
}

// Pillow's pixels (red, green, blue, top row first) of each DIB given a 14-byte file header.
std::vector<std::vector<uint8_t>> PillowDecode(const std::vector<Dib>& Dibs) {
  testutil::TempDir dir;
  std::string names;
  for (size_t i = 0; i < Dibs.size(); ++i) {
    const Dib& d = Dibs[i];
    // Only the signature, the total size and the offset of the rows are filled in. Pillow finds
    // the rows by that offset, so a wrong PixelOffset would shift the whole picture.
    std::vector<uint8_t> file(14, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, uint32_t(14 + d.Bytes.size()));
    Put32(file, 10, uint32_t(14 + d.PixelOffset));
    file.insert(file.end(), d.Bytes.begin(), d.Bytes.end());
    const std::string name = dir.File("d" + std::to_string(i) + ".bmp");
    testutil::WriteFileBytes(name, file);
    // Each name brings its own leading space, as the list is appended directly to the script's
    // path in the command.
    names += " " + testutil::ShellQuote(name);
  }
  // One interpreter run decodes the whole batch. Converting to RGB turns palette and 1-bit images
  // into three bytes per pixel without row padding, the same form that ImageRgb gives.
  const std::string script =
      "import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n"
      "    open(f + '.rgb', 'wb').write(Image.open(f).convert('RGB').tobytes())\n";
  testutil::WriteFileBytes(dir.File("decode.py"), script);
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(dir.File("decode.py")) + names);
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The loop below
  // therefore has to cope with a failed run.
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < Dibs.size(); ++i) {
    const std::string name = dir.File("d" + std::to_string(i) + ".bmp.rgb");
    // After a failure each entry is empty, but there is still one per DIB, so callers can index
    // the result by DIB number.
    out.push_back(r.ExitCode == 0 ? testutil::ReadFileBytes(name) : std::vector<uint8_t>{});
  }
  return out;
}

// The image's pixels as red, green, blue, top row first.
std::vector<uint8_t> ImageRgb(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) {
      // Handles just the two formats that CopyDIBToBitmap produces. A set bit in ie1g is white;
      // any other format is read as three bytes per pixel in blue, green, red order and turned
      // round here to match Pillow.
      if (b.PixelFormat() == ie1g) {
        const uint8_t c = GetBit(row, x) ? 255 : 0;
        v.insert(v.end(), {c, c, c});
      } else {
        v.insert(v.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      }
    }
  }
  b.ReleaseRows();
  return v;
}

// The stored bytes of one pixel without reordering. The image must have three bytes per pixel.
std::vector<uint8_t> Bgr(TIEBitmap& b, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

std::vector<DibShape> OracleShapes(std::mt19937& rng) {
  std::vector<DibShape> v;
  auto add = [&](DibShape s) { v.push_back(std::move(s)); };
  add(Shape("1 bit", 13, 5, 1, BI_RGB, 0, GreyTable(2)));
  // Entry 0 is white and entry 1 black. As the result is ie1g, where a set bit is white, the
  // decoder has to invert the bits to agree with Pillow.
  add(Shape("1 bit inverted table", 9, 3, 1, BI_RGB, 0, {255, 255, 255, 0, 0, 0, 0, 0}));
  add(Shape("4 bit odd width", 3, 4, 4, BI_RGB, 0, ColourTable(16, rng)));
  // Five entries take 20 bytes, so the rows begin at 60. Assuming a full 16-entry table would look
  // for them at 104.
  add(Shape("4 bit 5 colours", 8, 2, 4, BI_RGB, 5, ColourTable(5, rng)));
  add(Shape("8 bit 20 colours", 7, 3, 8, BI_RGB, 20, ColourTable(20, rng)));
  add(Shape("8 bit top-down", 5, -3, 8, BI_RGB, 0, ColourTable(256, rng)));
  add(Shape("16 bit 555", 5, 3, 16, BI_RGB, 0, {}, {}, 7));
  add(Shape("16 bit 565", 6, 2, 16, BI_BITFIELDS, 0, {}, {0xF800, 0x07E0, 0x001F}, 7));
  add(Shape("24 bit", 5, 3, 24));
  add(Shape("24 bit top-down", 3, -2, 24));
  // The table plays no part in 24-bit colours, but its 12 bytes must still be skipped to reach the
  // rows.
  add(Shape("24 bit with a table", 4, 2, 24, BI_RGB, 3, ColourTable(3, rng)));
  add(Shape("32 bit", 3, 3, 32));
  add(Shape("32 bit bit fields", 2, 2, 32, BI_BITFIELDS, 0, {}, {0xFF0000, 0xFF00, 0xFF}));
  // Every channel sits 8 bits higher than usual and the lowest byte is random filler, so fixed
  // byte positions would give wrong colours.
  add(Shape("32 bit shifted fields", 3, 2, 32, BI_BITFIELDS, 0, {}, {0xFF000000, 0xFF0000, 0xFF00}));
  // The fourth mask, 0, fills offset 52 inside the header, and the rows start at 124 with no masks
  // in between.
  add(Shape("32 bit, masks in a long header", 3, 2, 32, BI_BITFIELDS, 0, {}, {0xFF0000, 0xFF00, 0xFF, 0}, 0, 124));
  return v;
}

}  // namespace

TEST(CopyDIBToBitmap, MatchesPillow) {
  // A fixed seed makes the tables and pixels the same on each run. The generator is shared, so
  // adding a shape changes the data of those that follow.
  std::mt19937 rng(1111);
  const auto shapes = OracleShapes(rng);
  std::vector<Dib> dibs;
  // The same order as shapes, which lets dibs, want and shapes share one index below.
  for (const auto& s : shapes) dibs.push_back(BuildDib(s, rng));
  const auto want = PillowDecode(dibs);
  ASSERT_EQ(want.size(), shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    const DibShape& s = shapes[i];
    for (const bool inFile : {false, true}) {
      TIEBitmap b;
      // A threshold of 0 bytes puts the rows in a file and one of 2^40 keeps them in memory, so
      // both kinds of storage go through the decoder. The Location check confirms that the switch
      // worked.
      if (inFile) b.SetMinFileSize(0);
      else b.SetMinFileSize(int64_t(1) << 40);
      // The return value is the DIB's bit count, with 0 reserved for a refused block.
      ASSERT_EQ(CopyDIBToBitmap(dibs[i].Bytes.data(), int64_t(dibs[i].Bytes.size()), b), s.BitCount) << s.Name;
      EXPECT_EQ(b.Location(), inFile ? ieFile : ieMemory);
      EXPECT_EQ(b.PixelFormat(), s.BitCount == 1 ? ie1g : ie24RGB) << s.Name;
      EXPECT_EQ(b.Width(), s.Width);
      EXPECT_EQ(b.Height(), std::abs(s.Height));
      const auto got = ImageRgb(b);
      // Must stop the test when it fails, since the loop below indexes both vectors by the same k.
      ASSERT_EQ(got.size(), want[i].size()) << s.Name;
      int worst = 0;
      for (size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::abs(int(got[k]) - int(want[i][k])));
      EXPECT_LE(worst, s.Tolerance) << s.Name;
    }
    // The pixel rows may come separately; the header, masks and table stay in the block.
    const auto& d = dibs[i];
    TIEBitmap whole, split;
    ASSERT_NE(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), whole), 0);
    const std::vector<uint8_t> info(d.Bytes.begin(), d.Bytes.begin() + std::ptrdiff_t(d.PixelOffset));
    const std::vector<uint8_t> rows(d.Bytes.begin() + std::ptrdiff_t(d.PixelOffset), d.Bytes.end());
    ASSERT_TRUE(CopyFromDIB(split, info.data(), int64_t(info.size()), rows.data(), int64_t(rows.size()))) << s.Name;
    EXPECT_EQ(ImageRgb(split), ImageRgb(whole)) << s.Name;
    // The length of the separate rows is checked on its own: one byte less than the header calls
    // for is refused.
    EXPECT_FALSE(CopyFromDIB(split, info.data(), int64_t(info.size()), rows.data(), int64_t(rows.size()) - 1));
  }
}

TEST(CopyDIBToBitmap, ExactPixels) {
  std::mt19937 rng(7);
  {  // 16 bits: 5-bit channels shifted up by 3, 6-bit by 2
    // The comparison with Pillow allows a difference of 7 here, so exact values are needed to pin
    // down the scaling. 0x7FFF sets all three 5-bit channels to 31, and 31 << 3 is 248.
    DibShape s = Shape("", 1, 1, 16);
    Dib d = BuildDib(s, rng);
    d.Bytes[d.PixelOffset] = 0xFF;
    d.Bytes[d.PixelOffset + 1] = 0x7F;
    TIEBitmap b;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 16);
    EXPECT_EQ(Bgr(b, 0, 0), (std::vector<uint8_t>{248, 248, 248}));
    s.Compression = BI_BITFIELDS;
    s.Masks = {0xF800, 0x07E0, 0x001F};
    d = BuildDib(s, rng);
    // 0xFFFF gives red and blue 31, hence 248, and the 6-bit green 63, hence 63 << 2 = 252.
    d.Bytes[d.PixelOffset] = 0xFF;
    d.Bytes[d.PixelOffset + 1] = 0xFF;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 16);
    EXPECT_EQ(Bgr(b, 0, 0), (std::vector<uint8_t>{248, 252, 248}));
    // Red in the low bits: each channel's shift comes from its own mask.
    s.Masks = {0x001F, 0x07E0, 0xF800};
    d = BuildDib(s, rng);
    d.Bytes[d.PixelOffset] = 0x1F;  // red only
    d.Bytes[d.PixelOffset + 1] = 0x00;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 16);
    EXPECT_EQ(Bgr(b, 0, 0), (std::vector<uint8_t>{0, 0, 248}));
  }
  {  // 4 bits, width 3: high and low nibble of byte 0, high nibble of byte 1
    DibShape s = Shape("", 3, 1, 4, BI_RGB, 0, GreyTable(16));
    Dib d = BuildDib(s, rng);
    // The grey table rises by 17, so nibbles 1, E and 5 become 17, 238 and 85. The last F lies
    // beyond the width of 3 and must not turn up in the result.
    d.Bytes[d.PixelOffset] = 0x1E;
    d.Bytes[d.PixelOffset + 1] = 0x5F;
    TIEBitmap b;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 4);
    EXPECT_EQ(ImageRgb(b), (std::vector<uint8_t>{17, 17, 17, 238, 238, 238, 85, 85, 85}));
  }
  {  // 8 bits: an index beyond the table is black
    DibShape s = Shape("", 2, 1, 8, BI_RGB, 2, {9, 8, 7, 0, 1, 2, 3, 0});
    Dib d = BuildDib(s, rng);
    d.Bytes[d.PixelOffset] = 0;
    // Written by hand because BuildDib keeps indexes inside the table, which has just two entries
    // here.
    d.Bytes[d.PixelOffset + 1] = 200;
    TIEBitmap b;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 8);
    EXPECT_EQ(Bgr(b, 0, 0), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(Bgr(b, 1, 0), (std::vector<uint8_t>{0, 0, 0}));
  }
  {  // bottom-up rows: the first DIB row is the last image row
    DibShape s = Shape("", 1, 2, 24);
    Dib d = BuildDib(s, rng);
    // Three bytes without the fourth, which is padding.
    const std::vector<uint8_t> first(d.Bytes.begin() + std::ptrdiff_t(d.PixelOffset),
                                     d.Bytes.begin() + std::ptrdiff_t(d.PixelOffset) + 3);
    TIEBitmap b;
    ASSERT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 24);
    EXPECT_EQ(Bgr(b, 0, 1), first);
  }
}

TEST(CopyDIBToBitmap, RejectsBadBlocksBeforeTouchingTheImage) {
  std::mt19937 rng(99);
  struct Case {
    const char* Name;
    DibShape Shape;
    // Changing a finished block leaves its other fields and its length as they were, so a refusal
    // comes from the spoiled part and not from a badly built DIB.
    std::function<void(Dib&)> Spoil;  // applied after building
  };
  // Rows of 12 bytes, 36 in all after the 40-byte header; the size cases below rely on this
  // length.
  const DibShape rgb = Shape("", 4, 3, 24);
  const DibShape pal = Shape("", 4, 3, 8, BI_RGB, 4, ColourTable(4, rng));
  const DibShape b16 = Shape("", 4, 3, 16, BI_BITFIELDS, 0, {}, {0xF800, 0x07E0, 0x001F});
  // The returned function keeps its own copies of at and v, as it is called long after set32 has
  // returned.
  auto set32 = [](size_t at, uint32_t v) { return [at, v](Dib& d) { Put32(d.Bytes, at, v); }; };
  auto masks = [](uint32_t r, uint32_t g, uint32_t b) {
    return [r, g, b](Dib& d) {
      // Offsets 40, 44 and 48 are where BuildDib appended the masks of b16, so these calls replace
      // existing bytes.
      Put32(d.Bytes, 40, r);
      Put32(d.Bytes, 44, g);
      Put32(d.Bytes, 48, b);
    };
  };
  // Some values are chosen closely. 0x0660 sets bits 5, 6, 9 and 10, leaving a gap; 0x0FE0 shares
  // bit 11 with 0xF800; 0x1F800 reaches bit 16. A height of 0x80000000 cannot be negated in 32
  // bits, while 0x80000001 can, so that one has to be refused for lack of data. A count of
  // 0xFFFFFFFF colours, at 4 bytes each, does not fit in 32 bits.
  const Case cases[] = {
      {"header size 12", rgb, set32(0, 12)},
      {"header size beyond the block", rgb, set32(0, 100000)},
      {"width 0", rgb, set32(4, 0)},
      {"negative width", rgb, set32(4, uint32_t(-4))},
      {"height 0", rgb, set32(8, 0)},
      {"most negative height", rgb, set32(8, 0x80000000u)},
      {"bit count 2", rgb, [](Dib& d) { d.Bytes[14] = 2; }},
      {"bit count 0", rgb, [](Dib& d) { d.Bytes[14] = 0; }},
      {"bit count 48", rgb, [](Dib& d) { d.Bytes[14] = 48; }},
      {"run-length 8", pal, set32(16, BI_RLE8)},
      {"run-length 4", pal, [](Dib& d) { d.Bytes[14] = 4; Put32(d.Bytes, 16, BI_RLE4); }},
      {"bit fields at 24 bits", rgb, set32(16, BI_BITFIELDS)},
      {"video layout with rows beyond the block", rgb, [](Dib& d) {
         Put32(d.Bytes, 16, 0x32595559);  // "YUY2": 7 pixels need 16 bytes a row, 48 in all; 36 are there
         Put32(d.Bytes, 4, 7);
       }},
      {"planar video layout without chroma", rgb, [](Dib& d) {
         Put32(d.Bytes, 16, 0x32315659);  // "YV12" 1 pixel wide: no chroma column
         Put32(d.Bytes, 4, 1);
       }},
      {"more colours than 8 bits allow", pal, set32(32, 257)},
      {"more colours than 1 bit allows", pal, [](Dib& d) { d.Bytes[14] = 1; Put32(d.Bytes, 32, 3); }},
      {"colour table beyond the block", rgb, set32(32, 0xFFFFFFFFu)},
      {"zero mask", b16, masks(0xF800, 0, 0x1F)},
      {"split mask", b16, masks(0xF800, 0x0660, 0x1F)},
      {"overlapping masks", b16, masks(0xF800, 0x0FE0, 0x1F)},
      {"mask beyond 16 bits", b16, masks(0x1F800, 0x07E0, 0x1F)},
      {"masks beyond the block", b16, [](Dib& d) { d.Bytes.resize(46); }},
      {"rows one byte short", rgb, [](Dib& d) { d.Bytes.pop_back(); }},
      {"huge width, tiny data", rgb, set32(4, 0x7FFFFFFF)},
      {"huge height, tiny data", rgb, set32(8, 0x7FFFFFFF)},
      {"huge top-down height", rgb, set32(8, 0x80000001u)},
      {"block shorter than a header", rgb, [](Dib& d) { d.Bytes.resize(39); }},
  };
  for (const auto& c : cases) {
    Dib d = BuildDib(c.Shape, rng);
    c.Spoil(d);
    // An image in a format and size that no decoded DIB here would have, with one marked pixel. If
    // any of the checks below fails, the decoder changed its target before it had finished
    // validating.
    TIEBitmap b(2, 2, ie8g);
    static_cast<uint8_t*>(b.ScanLine(1))[1] = 42;
    EXPECT_EQ(CopyDIBToBitmap(d.Bytes.data(), int64_t(d.Bytes.size()), b), 0) << c.Name;
    EXPECT_EQ(b.PixelFormat(), ie8g) << c.Name;
    EXPECT_EQ(b.Width(), 2) << c.Name;
    EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(1))[1], 42) << c.Name;
  }
  TIEBitmap b;
  // A null block with a positive length, and below a good block with a negative length, are
  // refused like the spoiled headers.
  EXPECT_EQ(CopyDIBToBitmap(nullptr, 100, b), 0);
  const Dib ok = BuildDib(rgb, rng);
  EXPECT_EQ(CopyDIBToBitmap(ok.Bytes.data(), -1, b), 0);
}

// The YUV layouts, each built from seeded bytes and read back: every pixel is YUVToRGBPixel of the
// samples that the layout's byte positions give, in the row order the height's sign chooses.
namespace {

uint32_t Code(const char* c) {
  // The first letter goes in the lowest byte, so Put32 writes the letters in reading order. The
  // string must have at least four characters.
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

std::vector<uint8_t> VideoHeader(int32_t Width, int32_t Height, const char* Fourcc, uint16_t BitCount) {
  // No masks and no table, so the samples follow directly at offset 40.
  std::vector<uint8_t> h(40, 0);
  Put32(h, 0, 40);
  Put32(h, 4, uint32_t(Width));
  Put32(h, 8, uint32_t(Height));
  h[12] = 1;
  h[14] = uint8_t(BitCount);
  Put32(h, 16, Code(Fourcc));
  return h;
}

// Calls the library's own conversion, so the layout tests check only which samples are picked for
// a pixel. The arithmetic itself is checked by the colour cases that follow.
TRGB Yuv(int32_t Y, int32_t U, int32_t V) {
  TRGB c;
  YUVToRGBPixel(Y, U, V, c);
  return c;
}

}  // namespace

TEST(YUVToRGBPixel, VideoRangeColours) {
  struct Case {
    int32_t y, u, v;
    TRGB expected;
  };
  // The remarks give the values before rounding to the nearest integer and clamping to 0..255. For
  // 100, 50, 200 the red is 1.164 x 84 + 1.596 x 72 = 97.776 + 114.912 = 212.688, hence 213, and
  // the negative blue becomes 0.
  const Case cases[] = {
      {16, 128, 128, CreateRGB(0, 0, 0)},
      {235, 128, 128, CreateRGB(255, 255, 255)},   // 219 x 1.164 = 254.9
      {128, 128, 128, CreateRGB(130, 130, 130)},   // 130.368
      {100, 50, 200, CreateRGB(213, 70, 0)},       // red 212.688, green 69.738, blue -59.6
      {82, 90, 240, CreateRGB(255, 1, 0)},         // red 255.576 is clamped; green 0.626, blue 0.14
      {0, 0, 0, CreateRGB(0, 135, 0)},             // green -18.624 + 104.064 + 50.048 = 135.488
      {255, 255, 255, CreateRGB(255, 125, 255)},   // green 278.2 - 103.251 - 49.657 = 125.292
  };
  for (const auto& c : cases) {
    const TRGB got = Yuv(c.y, c.u, c.v);
    EXPECT_EQ(got, c.expected) << c.y << " " << c.u << " " << c.v << " -> " << int(got.r) << "," << int(got.g) << ","
                               << int(got.b);
  }
}

TEST(CopyDIBToBitmap, PackedVideoLayouts) {
  struct Layout {
    const char* Fourcc;
    // A group is the smallest unit that carries its own chroma; the lists below have one entry for
    // each of its pixels.
    int32_t GroupPixels, GroupBytes;
    std::vector<int32_t> Y, U, V;  // byte of each pixel's samples within its group
    // True for layouts whose rows run bottom-up when the height is positive.
    bool RowsReversed;
    // A 0 tests a header without a bit count; the decoder then reports 16.
    uint16_t BitCount;
  };
  const Layout layouts[] = {
      {"UYVY", 2, 4, {1, 3}, {0, 0}, {2, 2}, false, 16},
      {"UYNV", 2, 4, {1, 3}, {0, 0}, {2, 2}, false, 16},
      {"cyuv", 2, 4, {1, 3}, {0, 0}, {2, 2}, true, 16},
      {"YUY2", 2, 4, {0, 2}, {1, 1}, {3, 3}, false, 16},
      {"YUNV", 2, 4, {0, 2}, {1, 1}, {3, 3}, false, 0},
      {"YVYU", 2, 4, {0, 2}, {3, 3}, {1, 1}, false, 16},
      {"IYU2", 1, 3, {1}, {0}, {2}, false, 24},
      {"IYU1", 4, 6, {1, 2, 4, 5}, {0, 0, 0, 0}, {3, 3, 3, 3}, false, 12},
      {"Y211", 4, 4, {0, 0, 2, 2}, {1, 1, 1, 1}, {3, 3, 3, 3}, false, 8},
      {"Y41P", 8, 12, {1, 3, 5, 7, 8, 9, 10, 11}, {0, 0, 0, 0, 4, 4, 4, 4}, {2, 2, 2, 2, 6, 6, 6, 6}, true, 12},
  };
  std::mt19937 rng(2024);
  for (const auto& l : layouts)
    for (int32_t sign : {1, -1}) {
      // Two whole groups and a group cut by the width (except for one-pixel groups).
      const int32_t w = 2 * l.GroupPixels + (l.GroupPixels > 1 ? 1 : 0), h = 3;
      const int32_t groups = (w + l.GroupPixels - 1) / l.GroupPixels;
      // These rows are not padded to 4 bytes: IYU1 at 9 pixels has 3 groups of 6 bytes, so a row
      // of 18.
      const size_t rowBytes = size_t(groups * l.GroupBytes);
      std::vector<uint8_t> data(rowBytes * h);
      for (auto& v : data) v = uint8_t(rng());
      std::vector<uint8_t> dib = VideoHeader(w, sign * h, l.Fourcc, l.BitCount);
      dib.insert(dib.end(), data.begin(), data.end());
      TIEBitmap b;
      SCOPED_TRACE(testing::Message() << l.Fourcc << " height " << sign * h);
      ASSERT_EQ(CopyDIBToBitmap(dib.data(), int64_t(dib.size()), b), l.BitCount ? l.BitCount : 16);
      ASSERT_EQ(b.PixelFormat(), ie24RGB);
      ASSERT_EQ(b.Width(), w);
      ASSERT_EQ(b.Height(), h);
      // The height's sign and the layout's own order cancel each other: a reversed layout with a
      // negative height starts at the top again.
      const bool fromTop = (sign > 0) != l.RowsReversed;
      for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x) {
          // Finds the group first and the pixel inside it next. In Y41P, pixel 9 is number 1 of
          // the group at byte 12, so its luma is byte 15 and its chroma bytes 12 and 14.
          const uint8_t* g = data.data() + rowBytes * size_t(r) + size_t(x / l.GroupPixels * l.GroupBytes);
          const size_t i = size_t(x % l.GroupPixels);
          ASSERT_EQ(b.Pixels(x, fromTop ? r : h - 1 - r), Yuv(g[l.Y[i]], g[l.U[i]], g[l.V[i]])) << x << "," << r;
        }
      // One byte short of the rows: refused, the image untouched.
      dib.pop_back();
      EXPECT_EQ(CopyDIBToBitmap(dib.data(), int64_t(dib.size()), b), 0);
      // The image still has the size it got from the complete block above.
      EXPECT_EQ(b.Width(), w);
    }
}

TEST(CopyDIBToBitmap, CLJRWordsAndSeparatePixelData) {
  // Five-bit luma and six-bit chroma, widened to eight bits by repeating their top bits.
  const int32_t w = 8, h = 2;
  std::mt19937 rng(5);
  // One 32-bit word holds four pixels, so each row is two words and the picture four.
  std::vector<uint32_t> words(size_t(w / 4 * h));
  for (auto& v : words) v = uint32_t(rng());
  // The two extremes are set by hand because random words are unlikely to hit them. They are
  // checked by value after the loop.
  words[0] = 0;            // all fields 0
  words[1] = 0xFFFFFFFFu;  // all fields at their largest
  std::vector<uint8_t> data(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) Put32(data, i * 4, words[i]);
  const std::vector<uint8_t> header = VideoHeader(w, h, "CLJR", 8);
  TIEBitmap b;
  // The pixel data apart from the header.
  ASSERT_EQ(CopyDIBToBitmap(header.data(), int64_t(header.size()), b, data.data(), int64_t(data.size())), 8);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = words[size_t(r * 2 + x / 4)];
      // Luma fields start at bit 12, the leftmost pixel lowest, and end at bit 31 for the fourth
      // pixel. The chroma pair in the low 12 bits is shared by all four.
      const uint32_t y5 = (v >> (12 + 5 * (x % 4))) & 31, u6 = (v >> 6) & 63, v6 = v & 63;
      // Repeating the top bits makes the range complete: 31 becomes 248 | 7 = 255 and 63 becomes
      // 252 | 3 = 255, while 0 stays 0. A plain shift would stop at 248 and 252.
      const TRGB expected = Yuv(int32_t(y5 << 3 | y5 >> 2), int32_t(u6 << 2 | u6 >> 4), int32_t(v6 << 2 | v6 >> 4));
      ASSERT_EQ(b.Pixels(x, r), expected) << x << "," << r;
    }
  EXPECT_EQ(b.Pixels(0, 0), Yuv(0, 0, 0));
  EXPECT_EQ(b.Pixels(4, 0), Yuv(255, 255, 255));
  EXPECT_EQ(CopyDIBToBitmap(header.data(), int64_t(header.size()), b, data.data(), int64_t(data.size()) - 1), 0);
}

TEST(CopyDIBToBitmap, PlanarVideoLayouts) {
  struct Layout {
    const char* Fourcc;
    // Chroma is reduced by this factor both across and down.
    int32_t Sub;
    // Tells which chroma plane follows the luma; YV12 and I420 differ in nothing else here.
    bool UFirst;
  };
  const Layout layouts[] = {{"YV12", 2, false}, {"I420", 2, true}, {"IYUV", 2, true}, {"YVU9", 4, false}};
  struct Size {
    int32_t w, h;
  };
  std::mt19937 rng(77);
  for (const auto& l : layouts)
    for (const Size sz : {Size{8, 8}, Size{9, 6}, Size{5, 11}})
      for (int32_t sign : {1, -1}) {
        // The chroma size rounds down, so 9 x 6 at a factor of 2 has planes of 4 x 3 and column 8
        // has no sample of its own.
        const int32_t w = sz.w, h = sz.h, cw = w / l.Sub, ch = h / l.Sub;
        SCOPED_TRACE(testing::Message() << l.Fourcc << " " << w << "x" << sign * h);
        // Three planes back to back with no row padding: 54 + 2 x 12 = 78 bytes for 9 x 6 at a
        // factor of 2.
        std::vector<uint8_t> data(size_t(w * h + 2 * cw * ch));
        for (auto& v : data) v = uint8_t(rng());
        const uint8_t* yPlane = data.data();
        const uint8_t* first = yPlane + w * h;
        const uint8_t* second = first + cw * ch;
        const uint8_t* uPlane = l.UFirst ? first : second;
        const uint8_t* vPlane = l.UFirst ? second : first;
        std::vector<uint8_t> dib = VideoHeader(w, sign * h, l.Fourcc, 12);
        dib.insert(dib.end(), data.begin(), data.end());
        TIEBitmap b;
        ASSERT_EQ(CopyDIBToBitmap(dib.data(), int64_t(dib.size()), b), 12);
        ASSERT_EQ(b.Width(), w);
        ASSERT_EQ(b.Height(), h);
        for (int32_t r = 0; r < h; ++r)
          for (int32_t x = 0; x < w; ++x) {
            // A column or row beyond the last whole chroma block takes the last chroma sample.
            const int32_t c = std::min(r / l.Sub, ch - 1) * cw + std::min(x / l.Sub, cw - 1);
            const TRGB expected = Yuv(yPlane[r * w + x], uPlane[c], vPlane[c]);
            // The sign works as for the unreversed packed layouts: a positive height means top row
            // first, the opposite of an RGB DIB.
            ASSERT_EQ(b.Pixels(x, sign > 0 ? r : h - 1 - r), expected) << x << "," << r;
          }
        dib.pop_back();
        EXPECT_EQ(CopyDIBToBitmap(dib.data(), int64_t(dib.size()), b), 0);
      }
}

// Seeded, bounded loop of truncations and byte flips (mostly in the header, table and masks) of
// valid DIBs: every result is either 0 or an image of the size the header gives.
TEST(CopyDIBToBitmap, MalformedBlocksLoop) {
  std::mt19937 rng(424242);
  auto shapes = OracleShapes(rng);
  shapes.push_back(Shape("16 bit fields", 3, 3, 16, BI_BITFIELDS, 0, {}, {0x7C00, 0x03E0, 0x001F}));
  std::vector<Dib> bases;
  for (const auto& s : shapes) bases.push_back(BuildDib(s, rng));
  int accepted = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::vector<uint8_t> bytes = bases[rng() % bases.size()].Bytes;
    // From 0 to 4 changes, so some blocks stay whole and the valid paths are exercised too.
    const int flips = int(rng() % 5);
    for (int f = 0; f < flips; ++f) {
      // About half of the changes fall in the first 64 bytes, which hold the header and the start
      // of what follows. Spread evenly, they would mostly hit pixels of the larger blocks, where
      // any value is acceptable.
      const size_t span = std::min<size_t>(bytes.size(), rng() % 2 ? 64 : bytes.size());
      const size_t at = rng() % span;
      // One change in three sets a random byte and the others flip a single bit, which often
      // leaves a field close to a valid value.
      bytes[at] = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t(bytes[at] ^ (1u << (rng() % 8)));
    }
    size_t len = bytes.size();
    // Half of the blocks are cut to a length between 0 and the full size, both included.
    if (rng() % 2) len = rng() % (bytes.size() + 1);
    // The block is copied to its exact length, so that any read beyond it is caught.
    std::vector<uint8_t> block(bytes.begin(), bytes.begin() + std::ptrdiff_t(len));
    TIEBitmap b;
    // An empty vector may still give a non-null pointer, so null is passed explicitly to cover
    // that input.
    const int32_t r = CopyDIBToBitmap(block.empty() ? nullptr : block.data(), int64_t(block.size()), b);
    if (r != 0) {
      ++accepted;
      // Has to come before the two reads below, which would go past the end of a shorter block.
      ASSERT_GE(block.size(), 40u);
      const int32_t w = int32_t(Get32(block, 4)), h = int32_t(Get32(block, 8));
      EXPECT_EQ(b.Width(), w);
      // The negation cannot overflow, because the most negative height is never accepted.
      EXPECT_EQ(b.Height(), h < 0 ? -h : h);
      EXPECT_EQ(b.PixelFormat(), r == 1 ? ie1g : ie24RGB);
    }
  }
  EXPECT_GT(accepted, 100);  // the loop also reaches the decoding paths
}

TEST(CopyBitmapToDIB, LayoutAndRows) {
  {  // 3 x 2 ie24RGB: 68 bytes, bottom row first, 4 spare bytes
    TIEBitmap b(3, 2, ie24RGB);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t i = 0; i < 9; ++i) static_cast<uint8_t*>(b.ScanLine(y))[i] = uint8_t(10 * y + i);
    // Zeros for the right and bottom edges mean the image's own edges, so this takes the whole
    // picture.
    const auto d = _CopyBitmaptoDIBEx(b, 0, 0, 0, 0, 300, 72);
    // 40 for the header, two rows of 9 bytes padded to 12, and the 4 spare bytes.
    ASSERT_EQ(d.size(), 68u);
    EXPECT_EQ(Get32(d, 0), 40u);
    EXPECT_EQ(Get32(d, 4), 3u);
    EXPECT_EQ(Get32(d, 8), 2u);
    EXPECT_EQ(d[12], 1);
    EXPECT_EQ(d[14], 24);
    EXPECT_EQ(Get32(d, 16), 0u);
    // Pixels per metre, cut and not rounded: 300 x 39.37 is 11811.02, and for the vertical 72 it
    // is 2834.6, stored as 2834.
    EXPECT_EQ(Get32(d, 24), 11811u);
    EXPECT_EQ(Get32(d, 28), 2834u);
    EXPECT_EQ(d[40], 10);  // image row 1 first
    EXPECT_EQ(d[48], 18);
    // Offset 52 is 40 + 12, the start of image row 0, and offset 60 is its last byte.
    EXPECT_EQ(d[52], 0);
    EXPECT_EQ(d[60], 8);
    TIEBitmap back;
    ASSERT_EQ(CopyDIBToBitmap(d.data(), int64_t(d.size()), back), 24);
    EXPECT_EQ(ImageRgb(back), ImageRgb(b));
  }
  {  // x1 = 3 on a 1-bit image: the DIB rows start with pixel 3; the table is black, white
    TIEBitmap b(20, 2, ie1g);
    for (int32_t x = 0; x < 20; x += 3) SetBit(static_cast<uint8_t*>(b.ScanLine(0)), x, true);
    // The right edge of 0 stands for the width, giving 20 - 3 = 17 pixels. The bottom edge of 1 is
    // exclusive, so only row 0 is taken.
    const auto d = _CopyBitmaptoDIBEx(b, 3, 0, 0, 1, 96, 96);
    // The table of 8, one row of 17 bits padded to 4 bytes, and 44 for the header and spare bytes.
    ASSERT_EQ(d.size(), 8u + 4 + 44);
    EXPECT_EQ(Get32(d, 4), 17u);
    EXPECT_EQ(Get32(d, 8), 1u);
    EXPECT_EQ(Get32(d, 40), 0u);
    EXPECT_EQ(Get32(d, 44), 0xFFFFFFFFu);
    const uint8_t* row = d.data() + 48;
    for (int32_t x = 0; x < 17; ++x) EXPECT_EQ(GetBit(row, x), (x + 3) % 3 == 0) << x;
    // Image pixels would not reach this far, so any set bit would be something left behind by the
    // 3-bit shift.
    for (int32_t x = 17; x < 32; ++x) EXPECT_FALSE(GetBit(row, x)) << x;  // padding clear
  }
  {  // another format goes out as 24 bits; the image keeps its format
    TIEBitmap b(2, 1, ie16g);
    auto* w = static_cast<uint16_t*>(b.ScanLine(0));
    w[0] = 0x1234;
    w[1] = 0xFF00;
    const auto d = _CopyBitmaptoDIBEx(b, 0, 0, 0, 0, 300, 300);
    ASSERT_EQ(d.size(), 8u + 44);
    EXPECT_EQ(d[14], 24);
    // Each 16-bit grey is reduced to its high byte and repeated for the three channels, so 0x1234
    // gives 0x12.
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 40, d.begin() + 46), (std::vector<uint8_t>{0x12, 0x12, 0x12, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(b.PixelFormat(), ie16g);
  }
  {  // an area beyond the image is cut to it; an empty area or image gives no block
    TIEBitmap b(4, 4, ie8g);
    // The edges at 100 are cut to 4, which leaves columns and rows 2 and 3.
    const auto d = _CopyBitmaptoDIBEx(b, 2, 2, 100, 100, 300, 300);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(Get32(d, 4), 2u);
    EXPECT_EQ(Get32(d, 8), 2u);
    // Left and right edges are both 3, and since the right one is exclusive no column remains.
    // Below, the left edge lies beyond the width of 4.
    EXPECT_TRUE(_CopyBitmaptoDIBEx(b, 3, 0, 3, 4, 300, 300).empty());
    EXPECT_TRUE(_CopyBitmaptoDIBEx(b, 5, 0, 0, 0, 300, 300).empty());
    TIEBitmap empty;
    EXPECT_TRUE(CreateDIB(empty).empty());
    const auto whole = CreateDIB(b);
    EXPECT_EQ(Get32(whole, 24), uint32_t(ClampTrunc(DefaultDpiX * 39.3700787L)));
  }
}

// DIBs written from every format that has a layout of its own, decoded by Pillow and read back.
TEST(CopyBitmapToDIB, PillowReadsWhatIsWritten) {
  std::mt19937 rng(5);
  std::vector<std::unique_ptr<TIEBitmap>> images;
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie24RGB, ie48RGB}) {
    auto b = std::make_unique<TIEBitmap>(11, 5, pf);
    for (int32_t y = 0; y < 5; ++y) {
      auto* row = static_cast<uint8_t*>(b->ScanLine(y));
      // RowLen includes the padding, so the unused bytes of the source rows are random as well.
      for (int32_t i = 0; i < b->RowLen(); ++i) row[i] = uint8_t(rng());
    }
    if (pf == ie8p)
      for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    images.push_back(std::move(b));
  }
  std::vector<Dib> dibs;
  for (auto& b : images) {
    Dib d;
    d.Bytes = CreateDIB(*b);
    ASSERT_FALSE(d.Bytes.empty());
    const uint32_t bits = d.Bytes[14];
    // The offset is worked out from the depth and not read from the writer: 2 table entries at 1
    // bit, 256 at 8 bits, none at 24. A table of another length would make Pillow's picture
    // differ.
    d.PixelOffset = 40 + (bits == 1 ? 8 : bits == 8 ? 1024 : 0);
    d.Bytes.resize(d.Bytes.size() - 4);  // the spare bytes are not part of the rows
    dibs.push_back(std::move(d));
  }
  const auto want = PillowDecode(dibs);
  for (size_t i = 0; i < images.size(); ++i) {
    TIEBitmap& src = *images[i];
    std::vector<uint8_t> expect;
    for (int32_t y = 0; y < 5; ++y) {
      const auto* row = static_cast<const uint8_t*>(src.ScanLine(y));
      for (int32_t x = 0; x < 11; ++x) {
        // The expected pixels are computed straight from the source rows, without the DIB code, so
        // they can judge both the writer and the reader.
        uint8_t r, g, b;
        switch (src.PixelFormat()) {
          case ie1g: r = g = b = GetBit(row, x) ? 255 : 0; break;
          case ie8p: {
            const TRGB c = src.Palette(row[x]);
            r = c.r, g = c.g, b = c.b;
            break;
          }
          case ie8g: r = g = b = row[x]; break;
          case ie24RGB: r = row[3 * x + 2], g = row[3 * x + 1], b = row[3 * x]; break;
          // This is ie48RGB: 16-bit channels in red, green, blue order, low byte first, so bytes
          // 1, 3 and 5 are the high halves. The 24-bit format above has its channels the other way
          // round.
          default: r = row[6 * x + 1], g = row[6 * x + 3], b = row[6 * x + 5]; break;
        }
        expect.insert(expect.end(), {r, g, b});
      }
    }
    src.ReleaseRows();
    EXPECT_EQ(want[i], expect) << "format " << int(src.PixelFormat());
    TIEBitmap back;
    ASSERT_NE(CopyDIBToBitmap(dibs[i].Bytes.data(), int64_t(dibs[i].Bytes.size()), back), 0);
    EXPECT_EQ(ImageRgb(back), expect);
  }
}

TEST(CopyBitmapToDIB, FileHeldImageWithLostRowsGivesNothing) {
  testutil::TempDir dir;
  const std::string savedFolder = LibraryTempFolder;
  // Sends the library's temporary files to a folder of this test, so that the last line can check
  // that none is left. The saved value is put back before that.
  LibraryTempFolder = dir.Path().string();
  for (const bool truncated : {false, true}) {
    TIEBitmap b;
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(30, 20, ie24RGB));
    ASSERT_EQ(b.Location(), ieFile);
    for (int32_t y = 0; y < 20; ++y) std::memset(b.ScanLine(y), 0x5A, 90);
    // The rows are given up before the file is cut, so the copies below have to fetch them from
    // the file again.
    b.ReleaseRows();
    if (truncated) {
      // Ten bytes are less than one row of 90, so not even the first row can be read back in full.
      ASSERT_EQ(::truncate(b.FileBuffer().FileName().c_str(), 10), 0);
    }
    EXPECT_EQ(_CopyBitmaptoDIBEx(b, 0, 0, 0, 0, 300, 300).empty(), truncated);
    TIEDibbitmap raster;
    EXPECT_EQ(CopyToTDibBitmap(b, raster, 0, 0, 30, 20), !truncated);
  }
  // Rows that the image's file cannot take (a file size limit here, as on a full disk) are lost.
  std::mt19937 rng(7);
  // Rows of 900 bytes, 180000 in all, far more than the 4096 that the limited child may write.
  const Dib dib = BuildDib(Shape("limit", 300, 200, 24), rng);
  for (const bool limited : {false, true}) {
    // A file size limit holds for the whole process, so it is set in a child and the test runner
    // keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stays 3 if the image could not be set up in a file, which the parent can tell from success
      // (0) and from a refused copy (1).
      int code = 3;
      {
        // Writing past the limit would otherwise kill the process by this signal; when it is
        // ignored, the write just fails and the library has to notice.
        signal(SIGXFSZ, SIG_IGN);
        // Lives in an inner block so that it is destroyed before _exit, which runs no destructors
        // for local objects. Its file would otherwise stay in the folder that is checked at the
        // end.
        TIEBitmap b;
        b.SetMinFileSize(0);
        if (b.Allocate(300, 200, ie24RGB) && b.Location() == ieFile) {  // kept by the copy
          if (limited) {
            rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
          }
          code = CopyDIBToBitmap(dib.Bytes.data(), int64_t(dib.Bytes.size()), b) == 24 ? 0 : 1;
        }
      }
      // Leaves without the parent's exit handlers or the rest of the tests, which would otherwise
      // run a second time in the child.
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, such as a crash while rows are lost, fails here and is not
    // mistaken for a refusal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), limited ? 1 : 0);
  }
  LibraryTempFolder = savedFolder;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(TIEDibbitmap, AllocationRowsAndCopies) {
  TIEDibbitmap d;
  EXPECT_EQ(d.Width(), 0);
  EXPECT_EQ(d.PixelFormat(), ienull);
  EXPECT_EQ(d.BitmapInfoHeader().bmiHeader.biSize, 40u);
  EXPECT_EQ(d.BitmapInfoHeader().bmiColors[1].rgbRed, 255);
  EXPECT_FALSE(d.Allocate(4, 4, ie8g));
  EXPECT_EQ(d.Bits(), nullptr);
  EXPECT_FALSE(d.AllocateBits(0, 4, 24));
  EXPECT_FALSE(d.AllocateBits(4, 4, 8));
  // A width that does not fit in a signed 32-bit integer, and next a size whose byte count is far
  // too large. After all of these refusals the raster is still empty.
  EXPECT_FALSE(d.AllocateBits(0x80000000u, 1, 1));
  EXPECT_FALSE(d.AllocateBits(0x7FFFFFFF, 0x7FFFFFFF, 24));
  EXPECT_EQ(d.Width(), 0);

  ASSERT_TRUE(d.Allocate(5, 3, ie24RGB));
  EXPECT_EQ(d.RowLen(), 16);
  EXPECT_EQ(d.PixelFormat(), ie24RGB);
  // Row 0 is stored last: two rows of 16 bytes come before it.
  EXPECT_EQ(d.ScanLine(0), d.Bits() + 32);  // bottom-up
  EXPECT_EQ(d.ScanLine(2), d.Bits());
  EXPECT_EQ(d.ScanLine(3), nullptr);
  EXPECT_EQ(d.BitmapInfoHeader().bmiHeader.biSizeImage, 48u);
  EXPECT_EQ(d.BitmapInfoHeader().bmiHeader.biHeight, 3);
  // Every byte equals its own offset, so image row 0 holds 32 to 47 and a row or column mix-up
  // shows in the comparisons below.
  for (int i = 0; i < 48; ++i) d.Bits()[i] = uint8_t(i);

  TIEDibbitmap c;
  c.Assign(&d);
  EXPECT_EQ(std::vector<uint8_t>(c.Bits(), c.Bits() + 48), std::vector<uint8_t>(d.Bits(), d.Bits() + 48));
  TIEBitmap notDib(2, 2, ie24RGB);
  // An image is not a raster, so the call has no effect and the earlier copy remains.
  c.Assign(&notDib);  // ignored
  EXPECT_EQ(c.Width(), 5);

  PlatformBitmap p;
  ASSERT_TRUE(d.CopyToTBitmap(p));
  EXPECT_EQ(p.PixelFormat(), pf24bit);
  EXPECT_EQ(p.Width(), 5);
  // Compares 15 bytes, the five pixels without the padding byte.
  EXPECT_EQ(std::memcmp(p.ScanLine(1), d.ScanLine(1), 15), 0);

  // Image <-> raster.
  TIEBitmap img;
  ASSERT_TRUE(CopyFromTDibBitmap(img, &d));
  EXPECT_EQ(img.PixelFormat(), ie24RGB);
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(img.ScanLine(y), d.ScanLine(y), 15), 0);
  EXPECT_FALSE(CopyFromTDibBitmap(img, nullptr));
  TIEBitmap onPlatform;
  ASSERT_TRUE(onPlatform.SetLocation(ieTBitmap));
  ASSERT_TRUE(CopyFromTDibBitmap(onPlatform, &d));
  // The image takes the new pixels but stays where it was placed before the copy.
  EXPECT_EQ(onPlatform.Location(), ieTBitmap);
  EXPECT_EQ(std::memcmp(onPlatform.ScanLine(2), d.ScanLine(2), 15), 0);

  TIEDibbitmap area;
  // The image is 5 x 3, so from column 3 and row 1 just 2 columns and 2 rows exist. They start at
  // byte 9 of their rows and fill 6 bytes of the raster's.
  ASSERT_TRUE(CopyToTDibBitmap(img, area, 3, 1, 4, 4));  // partly outside: the rest stays 0
  EXPECT_EQ(area.Width(), 4);
  EXPECT_EQ(std::memcmp(area.ScanLine(0), static_cast<uint8_t*>(img.ScanLine(1)) + 9, 6), 0);
  EXPECT_EQ(std::memcmp(area.ScanLine(1), static_cast<uint8_t*>(img.ScanLine(2)) + 9, 6), 0);
  EXPECT_EQ(static_cast<uint8_t*>(area.ScanLine(0))[6], 0);
  EXPECT_EQ(static_cast<uint8_t*>(area.ScanLine(2))[0], 0);

  TIEBitmap target(6, 6, ie24RGB);
  // Two columns fall off the left, so raster columns 2 to 4 land in target columns 0 to 2: 9 bytes
  // taken from offset 6. Raster row 2 would be target row 6 and is dropped.
  ASSERT_TRUE(MergeFromTDibBitmap(target, &d, -2, 4));  // cut on the left and at the bottom
  EXPECT_EQ(std::memcmp(target.ScanLine(4), static_cast<uint8_t*>(d.ScanLine(0)) + 6, 9), 0);
  EXPECT_EQ(std::memcmp(target.ScanLine(5), static_cast<uint8_t*>(d.ScanLine(1)) + 6, 9), 0);
  EXPECT_EQ(static_cast<uint8_t*>(target.ScanLine(3))[0], 0);
  TIEBitmap grey(6, 6, ie8g);
  EXPECT_FALSE(MergeFromTDibBitmap(grey, &d, 0, 0));  // depths differ

  // 1 bit at odd bit offsets.
  TIEDibbitmap one;
  ASSERT_TRUE(one.AllocateBits(10, 2, 1));
  SetBit(static_cast<uint8_t*>(one.ScanLine(0)), 0, true);
  SetBit(static_cast<uint8_t*>(one.ScanLine(0)), 9, true);
  TIEBitmap bw(16, 3, ie1g);
  // Placed 3 pixels in, bits 0 and 9 arrive at 3 and 12, which lie in different bytes. This needs
  // a real bit shift and not a byte copy.
  ASSERT_TRUE(MergeFromTDibBitmap(bw, &one, 3, 1));
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(bw.ScanLine(1)), 3));
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(bw.ScanLine(1)), 12));
  EXPECT_FALSE(GetBit(static_cast<uint8_t*>(bw.ScanLine(1)), 11));
  TIEDibbitmap back;
  // Takes the same area back out, so the shift is undone and the bits return to 0 and 9.
  ASSERT_TRUE(CopyToTDibBitmap(bw, back, 3, 1, 10, 1));
  EXPECT_EQ(back.BitCount(), 1);
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(back.ScanLine(0)), 0));
  EXPECT_TRUE(GetBit(static_cast<uint8_t*>(back.ScanLine(0)), 9));
  EXPECT_FALSE(GetBit(static_cast<uint8_t*>(back.ScanLine(0)), 8));
  EXPECT_FALSE(CopyToTDibBitmap(grey, back, 0, 0, 2, 2));
}

TEST(PlatformBitmapHelpers, CopiesAndColourTables) {
  PlatformBitmap src;
  src.SetPixelFormat(pf8bit);
  src.SetSize(3, 2);
  // Three 8-bit pixels are padded to 4 bytes, so two rows are exactly 8 bytes, padding included.
  for (int i = 0; i < 8; ++i) src.Bits()[i] = uint8_t(i + 1);
  auto clone = CloneTBitmap(src);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->PixelFormat(), pf8bit);
  EXPECT_EQ(clone->Width(), 3);
  EXPECT_EQ(std::memcmp(clone->Bits(), src.Bits(), 8), 0);

  PlatformBitmap empty, dest;
  empty.SetPixelFormat(pf24bit);
  // An empty source still gives a bitmap with its pixel format, and the result is 1 pixel wide.
  ASSERT_TRUE(CopyTBitmap(empty, dest));
  EXPECT_EQ(dest.Width(), 1);
  EXPECT_EQ(dest.PixelFormat(), pf24bit);

  // The fresh table is all black, and a grey palette has to be a ramp, as the next two lines show.
  EXPECT_FALSE(IsGrayPalette(src));  // 256 zero entries
  SetGrayPalette(src);
  EXPECT_TRUE(IsGrayPalette(src));
  PlatformBitmap rgb;
  rgb.SetPixelFormat(pf24bit);
  // A bitmap without a colour table counts as grey, so callers must not take this result as proof
  // of a grey image.
  EXPECT_TRUE(IsGrayPalette(rgb));  // no table

  const TRGB c{1, 2, 3};
  // Replaces only entry 7 of the grey ramp. The checks below then show both the changed entry and
  // an untouched one, 200, reaching the image.
  src.SetColorTable(7, 1, &c);
  TIEBitmap p8(2, 2, ie8p);
  PaletteFromTBitmap(src, p8);
  EXPECT_EQ(p8.Palette(7), c);
  EXPECT_EQ(p8.Palette(200), (TRGB{200, 200, 200}));
  TIEBitmap g8(2, 2, ie8g);
  PaletteFromTBitmap(src, g8);  // not ie8p: nothing
  EXPECT_EQ(g8.PaletteLength(), 0);
}
