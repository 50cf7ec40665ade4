/*
 * Checks TIFF LZW coding and decoding and GIF LZW decoding with hand-packed codes, round trips,
 * damaged input, and the outside tools qpdf, libtiff and Pillow. The TIFF functions work in steps:
 * a void* that starts null carries the coder's state from call to call, and a closing call with
 * null data releases it and sets it back to null. The GIF decoder takes a whole frame from a
 * stream in one call, writing to a pixel buffer or a row sink. Two packers build raw input: TIFF
 * codes go most significant bit first and widen one code early, while GIF codes go least
 * significant bit first and widen only when the next free code reaches a power of two.
 */
#include "codecs/lzw.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "codec_fixtures.h"
#include "common/testutil.h"

using namespace codectest;

namespace {

// Codes the input in the given pieces and finishes.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& input, const std::vector<size_t>& pieces = {}) {
  // The null id makes the first call create the coder, and the later calls continue with it, so
  // the piece boundaries must not show in the output.
  TMemoryStream ms;
  void* id = nullptr;
  size_t at = 0;
  for (size_t len : pieces) {
    TIFFLZWCompress(input.data() + at, int64_t(len), ms, id);
    at += len;
  }
  // Codes what the pieces did not cover, which is everything when no pieces are given. The null
  // test also runs it for empty input, so that a coder exists before the closing call.
  if (at < input.size() || id == nullptr) TIFFLZWCompress(input.data() + at, int64_t(input.size() - at), ms, id);
  // A null pointer with count 0 ends the stream. A piece of 0 bytes still passes a pointer into
  // the input, so it does not end anything.
  TIFFLZWCompress(nullptr, 0, ms, id);
  EXPECT_EQ(id, nullptr);
  return ms.Bytes();
}

// Decodes rows of lineSize bytes from an exact-size copy of the strip; stops at the first nil.
std::vector<uint8_t> Decompress(const std::vector<uint8_t>& strip, int32_t lineSize, int32_t rows,
                                int32_t fillOrder = 1, bool* failed = nullptr) {
  const std::vector<uint8_t> data(strip);  // exact size: a read past it is caught
  void* id = nullptr;
  std::vector<uint8_t> out;
  if (failed) *failed = false;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = TIFFLZWDecompress(data.data(), int64_t(data.size()), lineSize, id, fillOrder);
    if (row == nullptr) {
      if (failed) *failed = true;
      break;
    }
    // The row is copied out before the decoder is called again, so the result does not depend on
    // how long the returned pointer stays valid.
    out.insert(out.end(), row, row + lineSize);
  }
  // The closing call is made after a failed row as well as after the last one, since the state in
  // id outlives a nil result. It returns nil by design, which is no decoding error.
  EXPECT_EQ(TIFFLZWDecompress(nullptr, 0, lineSize, id, fillOrder), nullptr);
  EXPECT_EQ(id, nullptr);
  return out;
}

// Packs codes most significant bit first, each at its width, the last byte padded with 0 bits.
std::vector<uint8_t> PackMsb(const std::vector<std::pair<int32_t, int32_t>>& codes) {
  std::string bits;
  // Only the low bits that fit the width are kept, highest first: {256, 9} becomes a 1 followed by
  // eight 0s. The caller must supply the widths that the decoder will expect at each position.
  for (auto [code, width] : codes)
    for (int32_t i = width - 1; i >= 0; --i) bits += (code >> i) & 1 ? '1' : '0';
  return BitsToBytes(bits);
}

// Reads the code of the given width at a bit offset (most significant bit first).
int32_t CodeAt(const std::vector<uint8_t>& data, int64_t offset, int32_t width) {
  // The whole range offset to offset + width - 1 must lie inside the data, as nothing checks it.
  // For 80 18 4C at offset 9 and width 9, the loop starts at bit 6 of the second byte, crosses
  // into 4C and gives 001100001, which is 97 or 'a'.
  int32_t v = 0;
  for (int32_t i = 0; i < width; ++i) {
    const int64_t p = offset + i;
    v = v << 1 | ((data[size_t(p >> 3)] >> (7 - (p & 7))) & 1);
  }
  return v;
}

// Values run from 0 to alphabet - 1. A fixed seed gives the same mt19937 sequence on each run, so
// a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng() % unsigned(alphabet));
  return v;
}

// Input whose every code is a single byte: all adjacent pairs differ (0,0 0,1 1,0 0,2 2,0 ...);
// up to 511 bytes.
std::vector<uint8_t> DistinctPairs(int32_t count) {
  // Each step k above 0 appends k and 0, giving the pairs (0,k) and (k,0), which no other step
  // produces. As no pair comes twice, the encoder never finds a two-byte string in its table and
  // has to write single bytes.
  std::vector<uint8_t> v = {0};
  for (int32_t k = 0; int32_t(v.size()) < count; ++k) {
    v.push_back(uint8_t(k == 0 ? 0 : k));
    if (k > 0) v.push_back(0);
  }
  // A step adds two bytes, so an odd count is overshot by one and cut back here.
  v.resize(size_t(count));
  return v;
}

// Varied data: random stretches, long runs and repeated text.
std::vector<uint8_t> MixedData(size_t n, uint32_t seed) {
  // The three kinds of stretch exercise different paths: random bytes fill the table fast, runs
  // use a code in the step that defines it, and text reuses longer strings. Tests compare results
  // with the same generated vector and do not rely on particular bytes.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    switch (rng() % 3) {
      case 0: for (int i = int(rng() % 3000); i > 0; --i) v.push_back(uint8_t(rng())); break;
      case 1: v.insert(v.end(), rng() % 5000, uint8_t(rng())); break;
      default: {
        const std::string t = "the quick brown fox jumps over the lazy dog ";
        for (int i = int(rng() % 40); i > 0; --i) v.insert(v.end(), t.begin(), t.end());
      }
    }
  }
  // The last stretch can go far past n, so the surplus is cut off.
  v.resize(n);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIFF LZW encoder

TEST(TIFFLZWCompress, ThreeBytesGiveClearCodesEndAtNineBits) {
  // The codes are 256, 97, 98, 99 and 257 at 9 bits each. These 45 bits fill six bytes with three
  // 0 bits of padding: 100000000 001100001 begins 80 18, and the last five bits of 257 give
  // 00001000, the final 08.
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(Compress(abc), (std::vector<uint8_t>{0x80, 0x18, 0x4C, 0x46, 0x38, 0x08}));
}

// The encoder adds one table entry for each code it writes after a Clear, starting at 258. After
// the 254th code the newest entry is 511, and the width goes to 10 at once although 511 would
// still fit in 9 bits; this is TIFF's early change. The 3,837th code brings the newest entry to
// 4094, where the Clear follows.
TEST(TIFFLZWCompress, CodesWidenAfterThe254thCodeAndClearAt4094) {
  // Every code a single byte: after Clear, codes 1..254 take 9 bits, the 255th and later 10 bits.
  const std::vector<uint8_t> in = DistinctPairs(500);
  const std::vector<uint8_t> out = Compress(in);
  EXPECT_EQ(CodeAt(out, 0, 9), 256);
  int64_t pos = 9;
  for (int32_t k = 1; k <= 500; ++k) {
    // 500 codes stay below the next change, which comes after 254 + 512 = 766 codes, so two widths
    // are enough here and the End code is also read at 10 bits.
    const int32_t width = k <= 254 ? 9 : 10;
    ASSERT_EQ(CodeAt(out, pos, width), in[size_t(k - 1)]) << "code " << k;
    pos += width;
  }
  EXPECT_EQ(CodeAt(out, pos, 10), 257);
  EXPECT_EQ(Decompress(out, 500, 1), in);

  // Random bytes: 3,837 codes after the first Clear (254 at 9 bits, 512 at 10, 1,024 at 11, 2,047
  // at 12), then Clear at 12 bits and 9-bit codes again.
  const std::vector<uint8_t> random = RandomBytes(30000, 7);
  const std::vector<uint8_t> coded = Compress(random);
  // The leading 9 is the first Clear. The sum is 43,243 bits and depends only on the number of
  // codes, not on how many bytes each one stands for, so it holds even where random data repeats a
  // pair.
  const int64_t secondClear = 9 + 254 * 9 + 512 * 10 + 1024 * 11 + 2047 * 12;
  EXPECT_EQ(CodeAt(coded, secondClear, 12), 256);
  EXPECT_LT(CodeAt(coded, secondClear + 12, 9), 256);  // first code after Clear: a single byte
  EXPECT_EQ(Decompress(coded, 1000, 30), random);
}

// A string being matched can span a piece boundary, and so can a partly filled output byte. Both
// have to survive in the state between calls, or the split output would differ from the output of
// one call.
TEST(TIFFLZWCompress, PiecesGiveTheSameBytesAsOneCall) {
  const std::vector<uint8_t> in = MixedData(50000, 3);
  const std::vector<uint8_t> whole = Compress(in);
  std::mt19937 rng(11);
  std::vector<size_t> pieces;
  for (size_t left = in.size(); left > 0;) {
    // Capping at what is left makes the pieces add up to exactly the input size, so the helper
    // never reads beyond it. A draw of 0 leaves the remainder unchanged and the loop draws again.
    const size_t n = std::min<size_t>(left, rng() % 700);  // pieces of 0 bytes included
    pieces.push_back(n);
    left -= n;
  }
  EXPECT_EQ(Compress(in, pieces), whole);
  // Rows of a page: equal pieces.
  EXPECT_EQ(Compress(in, std::vector<size_t>(50, 1000)), whole);
}

// A round trip alone would miss an error that encoder and decoder share, such as widening at the
// wrong code. Independent readers therefore decode the same bytes: qpdf as a PDF stream and
// libtiff as a TIFF strip.
TEST(TIFFLZWCompress, QpdfAndLibtiffDecodeOurStreams) {
  testutil::TempDir dir;
  struct Case {
    const char* Name;
    std::vector<uint8_t> Data;
  };
  const Case cases[] = {
      {"mixed", MixedData(200000, 1)},
      {"long run (code equal to the next free code)", std::vector<uint8_t>(100000, 0x41)},
      {"random (several Clears)", RandomBytes(60000, 2)},
      {"one byte", {0x7F}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> coded = Compress(c.Data);
    // The whole input is asked for as one row, so strings are not split over rows here.
    EXPECT_EQ(Decompress(coded, int32_t(c.Data.size()), 1), c.Data) << c.Name;
    // A PDF stream with /LZWDecode (early change 1 by default).
    const std::string pdf = MakePdf(10, 10, "", "/Filter /LZWDecode", coded);
    const std::string path = dir.File("lzw.pdf");
    testutil::WriteFileBytes(path, pdf);
    EXPECT_EQ(testutil::QpdfCheck(path), "") << c.Name;
    // Object 5 is the one whose filtered data is compared, so it has to be the stream that MakePdf
    // writes the coded bytes to.
    const auto r = testutil::RunCommand("qpdf --show-object=5 --filtered-stream-data " + testutil::ShellQuote(path) +
                                        " > " + testutil::ShellQuote(dir.File("out.bin")));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("out.bin")), c.Data) << c.Name;
    // A TIFF strip: an 8-bit grey page of 1,000-byte rows (the last row padded by the data).
    if (c.Data.size() % 1000 == 0) {
      TiffPage p;
      p.Width = 1000;
      p.Height = uint32_t(c.Data.size() / 1000);
      p.BitsPerSample = 8;
      p.Compression = 5;
      p.Photometric = 1;
      p.Strip = coded;
      EXPECT_EQ(Tiffcp(dir, MakeTiff(p), "-c none").Strip, c.Data) << c.Name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TIFF LZW decoder

TEST(TIFFLZWDecompress, LibtiffStripsDecodeRowByRowInBothFillOrders) {
  // The width of 517 bears no relation to the lengths of the coded strings, so strings run over
  // row ends and the decoder must hold the rest for the next call.
  testutil::TempDir dir;
  const int32_t width = 517, height = 90;
  TiffPage src;
  src.Width = width;
  src.Height = height;
  src.BitsPerSample = 8;
  src.Photometric = 1;
  src.Strip = MixedData(size_t(width) * height, 9);
  // Asking for 100,000 rows per strip, far more than the 90 present, puts the page into one strip.
  // The assertions below confirm this, since the helper decodes a single strip with a single
  // state.
  const TiffPage lzw = Tiffcp(dir, MakeTiff(src), "-c lzw -r 100000");
  ASSERT_EQ(lzw.Compression, 5u);
  ASSERT_EQ(lzw.StripCount, 1u);
  EXPECT_EQ(Decompress(lzw.Strip, width, height), src.Strip);
  // The bit-reversed strip read with fill order 2 gives the same rows.
  std::vector<uint8_t> reversed(lzw.Strip);
  for (auto& b : reversed) b = Reverse8(b);
  EXPECT_EQ(Decompress(reversed, width, height, 2), src.Strip);
}

// Entries start at 258 and the first code after a Clear adds none. In the carried-over case, a and
// b define 258 = "ab", then 258 defines 259 = "ba", and 260 is used while it is being defined:
// "ab" plus its own first byte, "aba". That makes seven bytes; the two rows "aba" and "bab" take
// six and the last one is never asked for.
TEST(TIFFLZWDecompress, HandMadeStreams) {
  struct Case {
    const char* Name;
    std::vector<std::pair<int32_t, int32_t>> Codes;
    int32_t LineSize, Rows;
    std::string Expected;  // "!" at the end: the last row call fails
  };
  const Case cases[] = {
      {"repeated Clear codes are skipped", {{256, 9}, {256, 9}, {256, 9}, {'a', 9}, {'b', 9}, {257, 9}}, 2, 1, "ab"},
      {"no Clear at the start", {{'a', 9}, {'b', 9}, {258, 9}, {257, 9}}, 4, 1, "abab"},
      {"code equal to the next free code", {{256, 9}, {'x', 9}, {258, 9}, {259, 9}, {257, 9}}, 6, 1, "xxxxxx"},
      {"strings carried over to the next row", {{256, 9}, {'a', 9}, {'b', 9}, {258, 9}, {260, 9}, {257, 9}}, 3, 2,
       "ababab"},
      {"Clear followed by an undefined code fails", {{256, 9}, {'a', 9}, {256, 9}, {300, 9}}, 1, 3, "a!"},
      {"the end of the strip reads as End", {{256, 9}, {'a', 9}, {'b', 9}}, 4, 1, "ab"},
  };
  for (const Case& c : cases) {
    // The undefined-code case asks for three rows but gets one: the first holds "a", the second
    // returns nil and the helper stops. The trailing "!" is turned into this flag and removed
    // before the bytes are compared.
    bool failed = false;
    const std::vector<uint8_t> out = Decompress(PackMsb(c.Codes), c.LineSize, c.Rows, 1, &failed);
    std::string expected = c.Expected;
    const bool wantFail = !expected.empty() && expected.back() == '!';
    if (wantFail) expected.pop_back();
    EXPECT_EQ(failed, wantFail) << c.Name;
    // Only the expected prefix is compared, because a row is always copied at full length. When
    // the strip ends after "ab" in a row of 4, the last two bytes are not checked. Output that is
    // too short still fails, as the strings then differ.
    EXPECT_EQ(std::string(out.begin(), out.begin() + long(std::min(out.size(), expected.size()))), expected)
        << c.Name;
  }
}

// Entries 258 to 4095 number 3,838, and the first code adds none, so 3,839 codes fill the table.
// The 500 after that must be read at 12 bits without adding entries.
TEST(TIFFLZWDecompress, AFullTableWithoutClearGoesOnAt12Bits) {
  // Literal codes with the early-change widths; no Clear once the table is full.
  std::vector<std::pair<int32_t, int32_t>> codes = {{256, 9}};
  std::vector<uint8_t> expected;
  int32_t next = 258, width = 9;
  std::mt19937 rng(5);
  for (int32_t k = 0; k < 3839 + 500; ++k) {
    const int32_t c = int32_t(rng() % 256);
    codes.push_back({c, width});
    expected.push_back(uint8_t(c));
    // The model follows the decoder, which can define an entry only once it has a previous code,
    // hence k > 0. The width rises when the next free code is 511, 1023 or 2047, one before the
    // power of two, and stays at 12 once next stops at 4096.
    if (k > 0 && next < 4096) {
      ++next;
      width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    }
  }
  codes.push_back({257, width});
  EXPECT_EQ(next, 4096);
  bool failed = false;
  EXPECT_EQ(Decompress(PackMsb(codes), int32_t(expected.size()), 1, 1, &failed), expected);
  EXPECT_FALSE(failed);
}

// In a run, the k-th code after the Clear stands for k bytes. 1,094 codes cover 598,965 bytes, so
// strings grow to 1,094 bytes, over 150 rows from a single code, and the table never fills.
TEST(TIFFLZWDecompress, OutputGrowsUntilALongStringFits) {
  // A run of 600,000 equal bytes holds strings of over 1,000 bytes; rows of 7 bytes.
  const std::vector<uint8_t> in(600000 / 7 * 7, 0x5A);
  const std::vector<uint8_t> coded = Compress(in);
  EXPECT_EQ(Decompress(coded, 7, int32_t(in.size() / 7)), in);
}

// Damaged data may decode to anything or fail, so the rows are ignored. What is checked, through
// the helper, is that the closing call still resets the state; the exact-size copy lets a memory
// checker notice reads past the end.
TEST(TIFFLZWDecompress, TruncatedAndCorruptStripsStayInsideTheBuffer) {
  const std::vector<uint8_t> coded = Compress(MixedData(20000, 4));
  std::mt19937 rng(99);
  for (int iter = 0; iter < 300; ++iter) {
    // The modulus of size + 1 allows cuts from nothing up to the whole strip, so some rounds have
    // only flipped bits.
    std::vector<uint8_t> data(coded.begin(), coded.begin() + long(rng() % (coded.size() + 1)));
    for (int flips = int(rng() % 5); flips > 0 && !data.empty(); --flips) data[rng() % data.size()] ^= uint8_t(1 << (rng() % 8));
    // An empty vector may hand out a null pointer, and null with size 0 is the closing call. One
    // zero byte keeps this a decoding call.
    if (data.empty()) data.push_back(0);
    Decompress(data, 1 + int32_t(rng() % 3000), 40, 1 + int32_t(rng() % 2));
  }
}

// ---------------------------------------------------------------------------------------------
// GIF decoder

namespace {

// One frame written by the Python script, with its reference pixels. Indexes are in display order,
// top row first, even for an interlaced frame.
struct GifCase {
  std::string Name;
  int64_t Offset = 0;  // of the minimum-code-size byte
  int64_t After = 0;   // after the terminating empty sub-block
  int32_t Width = 0, Height = 0;
  bool Interlaced = false;
  std::vector<uint8_t> File, Indexes;
};

// Pillow writes the GIFs and decodes them; interlaced ones are written with their rows in pass order
// and the descriptor's interlace bit set afterwards. The deferred-clear frame is coded by hand.
const char* kGifScript = R"PY(
import random, struct, sys
from PIL import Image
out = sys.argv[1]
random.seed(1)

def frame_info(data):
    pos = 13
    flags = data[10]
    if flags & 0x80:
        pos += 3 << ((flags & 7) + 1)
    while data[pos] == 0x21:
        pos += 2
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
    assert data[pos] == 0x2C
    desc = pos
    pos += 10
    if data[desc + 9] & 0x80:
        pos += 3 << ((data[desc + 9] & 7) + 1)
    start = pos
    pos += 1
    while data[pos]:
        pos += data[pos] + 1
    return desc, start, pos + 1

def emit(name, data, w, h, inter):
    desc, start, after = frame_info(data)
    with open(out + "/" + name + ".gif", "wb") as f:
        f.write(data)
    im = Image.open(out + "/" + name + ".gif")
    assert im.mode in ("P", "L"), im.mode
    idx = bytes(im.getdata())
    with open(out + "/" + name + ".idx", "wb") as f:
        f.write(idx)
    with open(out + "/list.txt", "a") as f:
        f.write("%s %d %d %d %d %d\n" % (name, start, after, w, h, inter))
    return idx

def pillow_gif(w, h, colours, inter):
    im = Image.new("P", (w, h))
    im.putpalette([random.randrange(256) for _ in range(768)])
    px = [random.randrange(colours) if random.random() < 0.7 else (x // 5) % colours
          for y in range(h) for x in range(w)]
    source = bytes(px)
    if inter:
        order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
        rows = [px[y * w:(y + 1) * w] for y in range(h)]
        px = [v for y in order for v in rows[y]]
    im.putdata(px)
    import io
    b = io.BytesIO()
    im.save(b, "GIF", interlace=False, optimize=False)
    data = bytearray(b.getvalue())
    if inter:
        desc, _, _ = frame_info(data)
        data[desc + 9] |= 0x40
    return bytes(data), source

# Pillow must give back the rows in display order (it is the reference for the decoder).
for h in range(1, 10):
    data, source = pillow_gif(7, h, 16, True)
    assert emit("interlaced%d" % h, data, 7, h, 1) == source
for (w, h, c) in [(1, 1, 2), (13, 11, 4), (200, 150, 256), (640, 40, 3)]:
    data, source = pillow_gif(w, h, c, False)
    assert emit("plain%dx%d" % (w, h), data, w, h, 0) == source
data, source = pillow_gif(61, 77, 200, True)
assert emit("interlaced_big", data, 61, 77, 1) == source

# Deferred clear: min code size 8, literal codes until the table is full, then 12-bit codes with no
# Clear, then End.
codes, widths = [256], [9]
nxt, width = 258, 9
lits = []
for k in range(64 * 71):
    c = random.randrange(256)
    codes.append(c); widths.append(width); lits.append(c)
    if k > 0 and nxt < 4096:
        nxt += 1
        if nxt == (1 << width) and width < 12:
            width += 1
codes.append(257); widths.append(width)
acc = nbits = 0
raw = bytearray()
for c, wd in zip(codes, widths):
    acc |= c << nbits; nbits += wd
    while nbits >= 8:
        raw.append(acc & 255); acc >>= 8; nbits -= 8
if nbits:
    raw.append(acc & 255)
w = 64
h = len(lits) // w
body = bytearray()
for i in range(0, len(raw), 255):
    chunk = raw[i:i + 255]
    body += bytes([len(chunk)]) + chunk
gif = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0) + bytes(random.randrange(256) for _ in range(768))
gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x08" + bytes(body) + b"\x00\x3B"
assert emit("deferred_clear", gif, w, h, 0) == bytes(lits)
)PY";

// Runs the script in the given directory, then reads list.txt, where each line holds the name, two
// offsets, the size and the interlace flag. The script checks Pillow's decoding against its own
// source pixels, so a wrong reference stops it with a failing exit code. The directory must be
// fresh, because the script appends to the list.
std::vector<GifCase> MakeGifCases(const testutil::TempDir& dir) {
  testutil::WriteFileBytes(dir.File("gifs.py"), std::string(kGifScript));
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(dir.File("gifs.py")) + " " +
                                      testutil::ShellQuote(dir.Path().string()));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::vector<GifCase> cases;
  std::ifstream list(dir.File("list.txt"));
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    GifCase c;
    int inter = 0;
    in >> c.Name >> c.Offset >> c.After >> c.Width >> c.Height >> inter;
    c.Interlaced = inter != 0;
    c.File = testutil::ReadFileBytes(dir.File(c.Name + ".gif"));
    c.Indexes = testutil::ReadFileBytes(dir.File(c.Name + ".idx"));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Decodes from an exact-size copy; returns the indexes and the stream position afterwards.
std::vector<uint8_t> DecodeGif(const std::vector<uint8_t>& file, int64_t offset, int32_t width, int32_t height,
                               bool interlaced, int64_t* after, uint8_t fill = 0xEE) {
  const std::vector<uint8_t> copy(file);
  TIEMemStream s(copy.data(), int64_t(copy.size()));
  s.Seek(offset, soBeginning);
  // The buffer holds exactly width x height bytes. The fill value remains wherever the decoder
  // writes nothing, which lets tests tell an untouched pixel from a decoded 0.
  std::vector<uint8_t> out(size_t(int64_t(width) * height), fill);
  GIFLZWDecompress(s, height, width, interlaced, out.data());
  if (after) *after = s.Position();
  return out;
}

// GIF data from codes (least significant bit first) in sub-blocks, with the terminator.
std::vector<uint8_t> GifData(int32_t minCodeSize, const std::vector<std::pair<int32_t, int32_t>>& codes) {
  // For minimum code size 2 and the codes 4, 1, 2, 5 at 3 bits, the accumulator yields 8C and then
  // 0A from the last four bits. The result is 02, the sub-block length 02, 8C 0A and the
  // terminator 00.
  std::vector<uint8_t> raw;
  uint32_t acc = 0;
  int32_t nbits = 0;
  for (auto [code, width] : codes) {
    acc |= uint32_t(code) << nbits;
    nbits += width;
    // Fewer than 8 bits are left over before each code, so even a 13-bit code needs at most 20
    // bits of the 32-bit accumulator.
    while (nbits >= 8) {
      raw.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
  }
  if (nbits) raw.push_back(uint8_t(acc));
  std::vector<uint8_t> out = {uint8_t(minCodeSize)};
  // A sub-block's length is one byte, so the data is cut every 255 bytes. Codes may run across
  // these cuts.
  for (size_t i = 0; i < raw.size(); i += 255) {
    const size_t n = std::min<size_t>(255, raw.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), raw.begin() + long(i), raw.begin() + long(i + n));
  }
  out.push_back(0);
  return out;
}

}  // namespace

TEST(GIFLZWDecompress, PillowFramesDecodeAsPillowDecodesThem) {
  testutil::TempDir dir;
  const std::vector<GifCase> cases = MakeGifCases(dir);
  // Nine small interlaced heights, four plain frames, one larger interlaced frame and the
  // deferred-clear frame make 15. A script that stopped early would otherwise pass with fewer
  // frames.
  ASSERT_EQ(cases.size(), 15u);
  for (const GifCase& c : cases) {
    int64_t after = -1;
    const std::vector<uint8_t> out = DecodeGif(c.File, c.Offset, c.Width, c.Height, c.Interlaced, &after);
    EXPECT_EQ(out, c.Indexes) << c.Name;
    // The decoder must consume the terminating empty sub-block too, so that a reader of the file
    // can go on with the next block.
    EXPECT_EQ(after, c.After) << c.Name;
  }
}

TEST(GIFLZWDecompress, InterlacedRowsArriveInPassOrder) {
  // Notes the row numbers asked for and hands out the same 3-byte buffer each time, which is
  // enough because the frames are 3 pixels wide and only the order is tested.
  class Recorder : public TIEGIFRowSink {
   public:
    std::vector<int32_t> Order;
    std::vector<uint8_t> Row = std::vector<uint8_t>(3);
    uint8_t* GIFRow(int32_t r) override {
      Order.push_back(r);
      return Row.data();
    }
  };
  for (int32_t height : {1, 2, 3, 5, 8, 9, 20}) {
    // Clear, then literal codes (min code size 8) for 3 x height pixels, then End.
    std::vector<std::pair<int32_t, int32_t>> codes = {{256, 9}};
    int32_t next = 258, width = 9;
    for (int32_t i = 0; i < 3 * height; ++i) {
      codes.push_back({i % 200, width});
      // GIF has no early change: the width grows when the next free code equals 1 << width. With
      // at most 60 literals next reaches 317, so these streams stay at 9 bits.
      if (i > 0 && ++next == (1 << width)) ++width;
    }
    codes.push_back({257, width});
    const std::vector<uint8_t> data = GifData(8, codes);
    TIEMemStream s(data.data(), int64_t(data.size()));
    Recorder rec;
    GIFLZWDecompress(s, height, 3, true, rec);
    std::vector<int32_t> expected;
    // The passes start at rows 0, 4, 2 and 1 with steps 8, 8, 4 and 2. Height 5 gives 0, 4, 2, 1,
    // 3; at height 1 the last three passes are empty and must be skipped.
    for (int32_t start : {0, 4, 2, 1}) {
      const int32_t step = start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2;
      for (int32_t y = start; y < height; y += step) expected.push_back(y);
    }
    // Once the last row is complete, a row beyond the frame is asked for (and dropped).
    ASSERT_FALSE(rec.Order.empty());
    EXPECT_GE(rec.Order.back(), height);
    rec.Order.pop_back();
    EXPECT_EQ(rec.Order, expected) << "height " << height;
    EXPECT_EQ(s.Position(), int64_t(data.size()));
  }
}

// Two outcomes are told apart. Bad code sizes, an undefined code, or End straight after Clear with
// data left put the stream back at the size byte, though pixels already decoded stay written. End
// after at least one pixel is a normal finish: the stream moves past the terminator and the
// remaining pixels are untouched.
TEST(GIFLZWDecompress, BadDataLeavesTheStreamWhereItWas) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Data;
    bool SetBack;
    std::vector<uint8_t> Pixels;  // 4 x 1; 0xEE: not written
  };
  const Case cases[] = {
      {"minimum code size 1", GifData(1, {{4, 3}, {1, 3}, {5, 3}}), true, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"minimum code size 12", GifData(12, {{4096, 13}, {1, 13}, {4097, 13}}), true, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"a code beyond the table", GifData(2, {{4, 3}, {1, 3}, {7, 3}, {3, 3}}), true, {1, 0xEE, 0xEE, 0xEE}},
      {"End right after Clear with data left", GifData(2, {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}), true,
       {0xEE, 0xEE, 0xEE, 0xEE}},
      {"End in the middle stays after the data", GifData(2, {{4, 3}, {1, 3}, {5, 3}, {2, 3}, {2, 3}}), false,
       {1, 0xEE, 0xEE, 0xEE}},
      {"a code at or above the next free code after Clear reads as 0",
       GifData(2, {{4, 3}, {7, 3}, {1, 3}, {5, 3}}), false, {0, 1, 0xEE, 0xEE}},
      {"code equal to the next free code", GifData(2, {{4, 3}, {3, 3}, {6, 3}, {5, 3}}), false, {3, 3, 3, 0xEE}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = {0xAA};  // something before, so that position 1 is not the start
    file.insert(file.end(), c.Data.begin(), c.Data.end());
    int64_t after = -1;
    const std::vector<uint8_t> out = DecodeGif(file, 1, 4, 1, false, &after);
    // Position 1 is the minimum-code-size byte behind the 0xAA, and the file size is the position
    // just after the terminator.
    EXPECT_EQ(after, c.SetBack ? 1 : int64_t(file.size())) << c.Name;
    EXPECT_EQ(out, c.Pixels) << c.Name;
  }
}

// Minimum code sizes 3 to 11: Clear, literal codes, a string code and End, all at n + 1 bits.
TEST(GIFLZWDecompress, MinimumCodeSizesUpToElevenDecode) {
  // Three literals and a string add few entries, so the width stays put: for n = 3 the next free
  // code only reaches 13, below 16. At size 2 the entries 6 and 7 would already force 4 bits
  // before the string code.
  for (int32_t n = 3; n <= 11; ++n) {
    const int32_t clear = 1 << n, end = clear + 1, w = n + 1;
    // Literals 1, 2, 3, then the first table code (1 followed by 2), then End.
    const std::vector<uint8_t> data = GifData(n, {{clear, w}, {1, w}, {2, w}, {3, w}, {end + 1, w}, {end, w}});
    std::vector<uint8_t> file = {0xAA};
    file.insert(file.end(), data.begin(), data.end());
    int64_t after = -1;
    // The string code adds 1, 2 to the literals 1, 2, 3, five pixels in all. The sixth keeps its
    // fill value and shows that End stops the output.
    EXPECT_EQ(DecodeGif(file, 1, 6, 1, false, &after), (std::vector<uint8_t>{1, 2, 3, 1, 2, 0xEE})) << n;
    EXPECT_EQ(after, int64_t(file.size())) << n;
  }
}

TEST(GIFLZWDecompress, TruncatedAndCorruptDataStayInsideTheBuffer) {
  testutil::TempDir dir;
  const std::vector<GifCase> cases = MakeGifCases(dir);
  std::mt19937 rng(2);
  for (int iter = 0; iter < 300; ++iter) {
    const GifCase& c = cases[rng() % cases.size()];
    // The cut falls between the size byte's offset and the end of the file, so the headers stay
    // whole. If it falls right at the offset, the decoder starts at the end of the stream with
    // nothing to read.
    std::vector<uint8_t> file(c.File.begin(), c.File.begin() + long(c.Offset + int64_t(rng() % uint32_t(c.File.size() - c.Offset + 1))));
    for (int flips = int(rng() % 4); flips > 0 && file.size() > size_t(c.Offset); --flips)
      file[size_t(c.Offset) + rng() % (file.size() - size_t(c.Offset))] ^= uint8_t(1 << (rng() % 8));
    int64_t after = -1;
    // The interlace flag is drawn independently of the frame, so the row order is also tried on
    // data not made for it. Width and height remain those of the frame, and the pixels are not
    // compared.
    DecodeGif(file, std::min<int64_t>(c.Offset, int64_t(file.size())), c.Width, c.Height, rng() % 2 == 0, &after);
    EXPECT_GE(after, 0);
    EXPECT_LE(after, int64_t(file.size()));
  }
}

// The hooks are global function pointers that must be set before the test body runs, since nothing
// here installs them. The GIF hook is also called, to show that it decodes into a plain buffer.
TEST(LZWHooks, StartupInstallsTheCoders) {
  EXPECT_EQ(DefaultTIFFLZWDecompFunc, &TIFFLZWDecompress);
  EXPECT_EQ(DefaultTIFFLZWCompFunc, &TIFFLZWCompress);
  EXPECT_NE(DefaultGIFLZWDecompFunc, nullptr);
  // Through the hook: a GIF frame of two pixels.
  const std::vector<uint8_t> data = GifData(2, {{4, 3}, {1, 3}, {2, 3}, {5, 3}});
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::vector<uint8_t> px(2, 0);
  DefaultGIFLZWDecompFunc(s, 1, 2, false, px.data());
  EXPECT_EQ(px, (std::vector<uint8_t>{1, 2}));
}

namespace {

TEST(TiffLzwEncoder, AFailedWriteLeavesTheCoderInBoundsAndItCanBeFreedWithoutWriting) {
  // A stream that takes 100 bytes and then fails, as a full disk does.
  class Full : public TMemoryStream {
   public:
    int64_t Write(const void* Buffer, int64_t Count) override {
      // Takes only what still fits under 100 bytes and returns that smaller count, never a
      // negative one. The short count is what turns into EWriteError for the coder.
      return TMemoryStream::Write(Buffer, std::min<int64_t>(Count, std::max<int64_t>(0, 100 - Size())));
    }
  };
  std::mt19937 rng(9);
  std::vector<uint8_t> noise(20000);
  for (uint8_t& b : noise) b = uint8_t(rng());
  {
    Full out;
    void* id = nullptr;
    EXPECT_THROW(TIFFLZWCompress(noise.data(), int64_t(noise.size()), out, id), EWriteError);
    // After the exception the state still belongs to the caller, who has to release it with one of
    // the two closing calls tried here.
    ASSERT_NE(id, nullptr);
    // Finishing into the failed stream fails again, inside the coder's buffer.
    EXPECT_THROW(TIFFLZWCompress(nullptr, 0, out, id), EWriteError);
    EXPECT_EQ(id, nullptr);
  }
  Full out;
  void* id = nullptr;
  EXPECT_THROW(TIFFLZWCompress(noise.data(), int64_t(noise.size()), out, id), EWriteError);
  const int64_t written = out.Size();
  // A count of -1 with null data discards the state instead of finishing. It must not throw on a
  // stream that is still full, and the unchanged size shows that no pending codes were written.
  TIFFLZWCompress(nullptr, -1, out, id);  // given up: freed, nothing written
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(out.Size(), written);
}

}  // namespace
