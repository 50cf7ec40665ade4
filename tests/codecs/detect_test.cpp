/*
 * Exercises the functions that recognise image formats by content, feeding them headers built in
 * memory. Small byte builders are joined with operator+ into well-formed or damaged headers, and
 * Probe writes each one to a memory stream, runs a test on it and checks that the stream position
 * is unchanged. Most checks come from one table of cases, each run at two start positions. The
 * remaining tests cover size limits, the tokens of portable anymaps, the search window for a JPEG
 * start, streams that raise, and how much of a very large stream is read.
 */
#include "codecs/detect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left operand is taken by value and extended, so neither argument changes. Chains evaluate
// from left to right, so every header below reads in file order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// Bits above the low 16 are dropped, here and in BE16, so callers can pass wider values without a
// cast.
Bytes LE16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes BE16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Value is held as a plain number; MakeTiff decides from Type and Count how its four bytes are
// laid out.
struct TagEntry {
  uint16_t Tag, Type;
  uint32_t Count, Value;
};

// A TIFF structure with one directory at offset 8. Inline values are left-aligned in the file's
// byte order, as TIFF stores them.
Bytes MakeTiff(bool Intel, const std::vector<TagEntry>& Entries, Bytes After = {}) {
  // These two lambdas carry the byte order for the whole structure, so the same entries give
  // matching little-endian and big-endian files.
  auto u16 = [&](uint32_t v) { return Intel ? LE16(v) : BE16(v); };
  auto u32 = [&](uint32_t v) { return Intel ? LE32(v) : BE32(v); };
  // The header takes 8 bytes and the entry count 2, so the first entry starts at offset 10 and
  // each one adds 12 bytes.
  Bytes b = Text(Intel ? "II" : "MM") + u16(42) + u32(8) + u16(uint32_t(Entries.size()));
  for (const TagEntry& e : Entries) {
    b = b + u16(e.Tag) + u16(e.Type) + u32(e.Count);
    // A single SHORT fills the first two bytes of the value field. In big-endian order 640 becomes
    // 02 80 00 00, where a LONG would be 00 00 02 80, so a reader that takes four bytes regardless
    // of type gets the wrong number. BYTE values are written from the top byte down in both
    // orders: 0x01010000 gives 1, 1, 0, 0.
    if (e.Type == 3 && e.Count == 1)
      b = b + u16(e.Value) + Zeros(2);
    else if (e.Type == 1)
      b = b + Bytes{uint8_t(e.Value >> 24), uint8_t(e.Value >> 16), uint8_t(e.Value >> 8), uint8_t(e.Value)};
    else
      b = b + u32(e.Value);
  }
  // The zero LONG is the offset of the next directory and ends the chain. With n entries, After
  // begins at offset 14 + 12n, which is 50 for three entries.
  return b + u32(0) + After;
}

// Serves both as the valid TIFF and as the counterexample that the RAW tests must refuse. It comes
// to 50 bytes, so the case cut to 20 bytes ends inside the first entry, which spans offsets 10 to
// 21.
const std::vector<TagEntry> kPlainTiff = {{256, 3, 1, 640}, {257, 3, 1, 480}, {259, 3, 1, 1}};

// Runs Test with Data placed after Lead filler bytes and the stream positioned at Data; the
// position must be the same afterwards.
bool Probe(const std::function<bool(TStream&)>& Test, const Bytes& Data, size_t Lead = 0) {
  // The filler puts unrelated bytes before the data. A test that counted offsets from the start of
  // the stream would read a wrong place: with a lead of 5, a directory offset of 8 means stream
  // position 13.
  TMemoryStream m;
  const Bytes filler(Lead, 0x55);
  if (Lead) m.WriteBuffer(filler.data(), int64_t(Lead));
  if (!Data.empty()) m.WriteBuffer(Data.data(), int64_t(Data.size()));
  m.SetPosition(int64_t(Lead));
  const bool r = Test(m);
  // A moved position is reported as a failure of its own, and the verdict is still returned for
  // the caller to compare.
  EXPECT_EQ(m.Position(), int64_t(Lead));
  return r;
}

// The directory is 6 header bytes plus one 16-byte entry, 22 in all, followed by 40 bytes of data.
// DataOffset 22 is therefore the first valid place and 21 still lies inside the directory;
// DataSize 40 ends exactly at the end of the 62 bytes.
Bytes IconDirectory(uint16_t Type, uint8_t Reserved, uint32_t DataSize, uint32_t DataOffset) {
  return LE16(0) + LE16(Type) + LE16(1) + Bytes{16, 16, 0, Reserved} + LE16(1) + LE16(32) + LE32(DataSize) +
         LE32(DataOffset) + Zeros(40);
}

// The nine zeros fill bytes 3 to 11, which puts Width at 12, Height at 14 and Depth at 16. The
// header proper is 18 bytes, so the case cut to 17 lacks just its last byte.
Bytes TgaHeader(uint8_t MapType, uint8_t Type, uint16_t Width, uint16_t Height, uint8_t Depth) {
  return Bytes{0, MapType, Type} + Zeros(9) + LE16(Width) + LE16(Height) + Bytes{Depth, 0} + Zeros(16);
}

// The fields up to Mode take 26 bytes, and width and height are fixed at 10. Each caller changes
// one argument from the accepted set 1, 3, 8, 3, so a refusal points to that field.
Bytes PsdHeader(uint32_t Version, uint32_t Channels, uint32_t Depth, uint32_t Mode) {
  return Text("8BPS") + BE16(Version) + Zeros(6) + BE16(Channels) + BE32(10) + BE32(10) + BE16(Depth) +
         BE16(Mode) + Zeros(8);
}

// The header is 18 bytes long, which is the 9 words that the valid cases pass as HeaderSize. In
// the placeable cases it follows a 22-byte prefix: the 4-byte magic and 18 zeros.
Bytes WmfHeader(uint16_t Type, uint16_t HeaderSize, uint16_t Params) {
  return LE16(Type) + LE16(HeaderSize) + LE16(0x300) + LE32(100) + LE16(0) + LE32(10) + LE16(Params) + Zeros(4);
}

// The 13 characters and three LONGs make 25 bytes, a length the offset in the ALL case depends on.
Bytes LyrHeader(int32_t Version) { return Text("IMGLAYERSFILE") + LE32(uint32_t(Version)) + LE32(8) + LE32(0); }

// The table fills this by position, so the order of the fields must stay as it is. Name appears
// only in failure messages.
struct Case {
  const char* Name;
  std::function<bool(TStream&)> Test;
  Bytes Data;
  bool Expected;
};

}  // namespace

// Every test on well-formed and broken headers, at the start of a stream and further in (where
// the structure's offsets count from the test's position).
TEST(ContentTests, AcceptAndRefuseAtAnyStartPosition) {
  const Bytes ico = IconDirectory(1, 0, 40, 22);
  const Bytes tiff = MakeTiff(true, kPlainTiff);
  const Bytes tga = TgaHeader(0, 2, 4, 4, 24);
  // Differs from a plain TIFF by the version tag, whose four BYTE values are 1, 1, 0, 0.
  const Bytes dng = MakeTiff(true, {{256, 3, 1, 256}, {257, 3, 1, 200}, {50706, 1, 4, 0x01010000}});
  const Bytes ep = MakeTiff(true, {{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 100}, {37398, 1, 4, 0x01000000}});
  // Has the same tags as ep and differs only in its dimensions, 3000 x 2000 against 160 x 120. The
  // pair shows that the size of the main image decides the verdict.
  const Bytes epLarge =
      MakeTiff(true, {{256, 3, 1, 3000}, {257, 3, 1, 2000}, {330, 4, 1, 100}, {37398, 1, 4, 0x01000000}});
  // All five tags are needed: the case that passes only the first four must be refused. MakeTiff
  // writes 42 as the version number, so the accepted case also shows that 42 is allowed there.
  const std::vector<TagEntry> hdpTags = {{48256, 4, 1, 1}, {48257, 4, 1, 1}, {48129, 4, 1, 1}, {48320, 4, 1, 1},
                                         {48321, 4, 1, 1}};
  const Bytes iev = Text("IEV5") + Zeros(20);
  const Bytes lyr = LyrHeader(6);
  // The leading LONG is the offset of the IEV part, counted from the start of the data: 4 bytes
  // for itself plus 25 for the layers gives 29, where iev begins. The refused cases use 5000,
  // which is past the end, and 0xFFFFFFF0, which is -16 as a signed number.
  const Bytes all = LE32(uint32_t(4 + lyr.size())) + lyr + iev;
  // The stream is 40 bytes long and both page offsets, 20 and 30, fall inside it; the zero ends
  // the list. Moving the first offset to 400 must be refused, while moving only the second is
  // still accepted.
  const Bytes dcx = LE32(987654321) + LE32(20) + LE32(30) + LE32(0) + Zeros(24);
  // Many refused entries differ from an accepted neighbour in one detail. Keep that when adding
  // cases, or a refusal may come from a different check than the one its name gives.
  const std::vector<Case> cases = {
      {"TIFF little-endian", IsTIFFStream, MakeTiff(true, kPlainTiff), true},
      {"TIFF big-endian", IsTIFFStream, MakeTiff(false, kPlainTiff), true},
      {"TIFF big-endian, 0xBA after the header", IsTIFFStream,
       Text("MM") + BE16(42) + BE32(8) + Bytes{0xBA} + Zeros(40), false},
      {"TIFF without the length tag", IsTIFFStream, MakeTiff(true, {{256, 3, 1, 640}, {259, 3, 1, 1}}), false},
      {"TIFF directory cut short", IsTIFFStream, Bytes(tiff.begin(), tiff.begin() + 20), false},
      {"TIFF directory offset past the end", IsTIFFStream, Text("II") + LE16(42) + LE32(4000) + Zeros(20), false},
      {"TIFF unknown byte order", IsTIFFStream, Text("IM") + LE16(42) + LE32(8) + Zeros(40), false},
      {"RAW TIFF: DNG version", IsRAWTIFFStream, dng, true},
      {"RAW TIFF: colour filter array, big-endian SHORT", IsRAWTIFFStream,
       MakeTiff(false, {{256, 3, 1, 640}, {257, 3, 1, 480}, {262, 3, 1, 32803}}), true},
      {"RAW TIFF: linear raw", IsRAWTIFFStream,
       MakeTiff(true, {{256, 3, 1, 640}, {257, 3, 1, 480}, {262, 3, 1, 34892}}), true},
      {"RAW TIFF: TIFF/EP with a small main image", IsRAWTIFFStream, ep, true},
      {"RAW TIFF: TIFF/EP with a large main image", IsRAWTIFFStream, epLarge, false},
      {"RAW TIFF: plain TIFF", IsRAWTIFFStream, MakeTiff(true, kPlainTiff), false},
      {"HD Photo", IsHDPStream, MakeTiff(true, hdpTags), true},
      {"HD Photo big-endian", IsHDPStream, MakeTiff(false, hdpTags), false},
      {"HD Photo missing a tag", IsHDPStream,
       MakeTiff(true, {hdpTags[0], hdpTags[1], hdpTags[2], hdpTags[3]}), false},
      {"PNG", IsPNGStream, Bytes{137, 80, 78, 71, 13, 10, 26, 10}, true},
      {"PNG first four bytes only", IsPNGStream, Bytes{137, 80, 78, 71}, true},
      {"PNG three bytes", IsPNGStream, Bytes{137, 80, 78}, false},
      {"DICOM", IsDICOMStream, Zeros(128) + Text("DICM") + Zeros(8), true},
      {"DICOM signature one byte early", IsDICOMStream, Zeros(127) + Text("DICM") + Zeros(8), false},
      {"DICOM cut inside the signature", IsDICOMStream, Zeros(128) + Text("DIC"), false},
      {"ICO", IsICOStream, ico, true},
      {"ICO as cursor", IsCURStream, ico, false},
      {"CUR", IsCURStream, IconDirectory(2, 0, 40, 22), true},
      {"ICO reserved byte set", IsICOStream, IconDirectory(1, 1, 40, 22), false},
      {"ICO empty entry", IsICOStream, IconDirectory(1, 0, 0, 22), false},
      {"ICO data inside the directory", IsICOStream, IconDirectory(1, 0, 40, 21), false},
      {"ICO no entries", IsICOStream, LE16(0) + LE16(1) + LE16(0) + Zeros(40), false},
      {"ICO directory cut short", IsICOStream, LE16(0) + LE16(1) + LE16(3) + Zeros(16 + 4), false},
      {"TGA", IsTGAStream, TgaHeader(0, 2, 4, 4, 24), true},
      {"TGA run-length grey", IsTGAStream, TgaHeader(0, 11, 4, 4, 8), true},
      {"TGA depth 15", IsTGAStream, TgaHeader(0, 2, 4, 4, 15), false},
      {"TGA image type 4", IsTGAStream, TgaHeader(0, 4, 4, 4, 24), false},
      {"TGA colour-map type 2", IsTGAStream, TgaHeader(2, 1, 4, 4, 8), false},
      {"TGA width 0", IsTGAStream, TgaHeader(0, 2, 0, 4, 24), false},
      {"TGA header cut short", IsTGAStream, Bytes(tga.begin(), tga.begin() + 17), false},
      {"PPM", IsPXMStream, Text("P6\n3 2\n255\n") + Zeros(18), true},
      {"PBM without a maxval", IsPXMStream, Text("P1 1 1 0"), true},
      {"PGM with comments everywhere", IsPXMStream, Text("P2\n# made by hand \n3 # w\n#h\n2 15\n0"), true},
      {"PXM magic P7", IsPXMStream, Text("P7 1 1 255"), false},
      {"PXM width 0", IsPXMStream, Text("P5 0 5 255"), false},
      {"PXM width no number", IsPXMStream, Text("P5 1x 5 255"), false},
      {"PXM cut before the height", IsPXMStream, Text("P5 10"), false},
      {"JP2", IsJP2Stream, BE32(12) + BE32(0x6A502020) + BE32(0x0D0A870A) + Zeros(8), true},
      {"JP2 wrong content", IsJP2Stream, BE32(12) + BE32(0x6A502020) + BE32(0x0D0A870B) + Zeros(8), false},
      {"J2K", IsJ2KStream, Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0}, true},
      {"J2K without SIZ", IsJ2KStream, Bytes{0xFF, 0x4F, 0xFF, 0x52, 0, 0}, false},
      {"AVI", IsAviStream, Text("RIFF") + LE32(100) + Text("AVI LIST"), true},
      {"RIFF sound", IsAviStream, Text("RIFF") + LE32(100) + Text("WAVEfmt "), false},
      {"AVI cut short", IsAviStream, Text("RIFF") + LE32(100) + Text("AVI"), false},
      {"DCX", IsDCXStream, dcx, true},
      {"DCX first page outside", IsDCXStream, LE32(987654321) + LE32(400) + LE32(20) + LE32(0) + Zeros(24), false},
      {"DCX cut in its first page", IsDCXStream, LE32(987654321) + LE32(20) + LE32(400) + LE32(0) + Zeros(24), true},
      {"DCX magic only", IsDCXStream, LE32(987654321), true},
      {"DCX wrong magic", IsDCXStream, LE32(987654320) + LE32(8) + LE32(0), false},
      {"WMF", IsWMFStream, WmfHeader(1, 9, 0), true},
      {"WMF placeable", IsWMFStream, LE32(0x9AC6CDD7) + Zeros(18) + WmfHeader(1, 9, 0), true},
      {"WMF disk type", IsWMFStream, WmfHeader(2, 9, 0), false},
      {"WMF placeable cut short", IsWMFStream, LE32(0x9AC6CDD7) + Zeros(18) + Bytes{1, 0, 9, 0}, false},
      {"EMF", IsEMFStream, LE32(1) + Zeros(36) + LE32(0x464D4520) + Zeros(56), true},
      {"EMF cut before the signature", IsEMFStream, LE32(1) + Zeros(36) + Bytes{0x20, 0x45, 0x4D}, false},
      {"PSD", IsPSDStream, PsdHeader(1, 3, 8, 3), true},
      {"PSD 25 channels", IsPSDStream, PsdHeader(1, 25, 8, 3), false},
      {"PSD depth 0", IsPSDStream, PsdHeader(1, 3, 0, 3), false},
      {"PSD colour mode 10", IsPSDStream, PsdHeader(1, 3, 8, 10), false},
      {"PSD version 2", IsPSDStream, PsdHeader(2, 3, 8, 3), false},
      {"IEV", IsIEVStream, iev, true},
      {"IEV version S", IsIEVStream, Text("IEVS"), false},
      {"IEV version 0", IsIEVStream, Text("IEV0"), false},
      {"LYR", IsLYRStream, lyr, true},
      {"LYR version 0", IsLYRStream, LyrHeader(0), false},
      {"LYR cut inside the version", IsLYRStream, Text("IMGLAYERSFILE") + Bytes{6, 0, 0}, false},
      {"ALL", IsALLStream, all, true},
      {"ALL offset past the end", IsALLStream, LE32(5000) + lyr + iev, false},
      {"ALL negative offset", IsALLStream, LE32(0xFFFFFFF0) + lyr + iev, false},
      {"ALL without the objects", IsALLStream, LE32(uint32_t(4 + lyr.size())) + lyr + Text("XXXX"), false},
      {"RAW: CIFF heap", IsRAWStream, Text("II") + LE32(26) + Text("HEAPCCDR") + Zeros(20), true},
      {"RAW: Fuji", IsRAWStream, Text("FUJIFILMCCD-RAW ") + Zeros(20), true},
      {"RAW: DNG", IsRAWStream, dng, true},
      {"RAW: plain TIFF", IsRAWStream, MakeTiff(true, kPlainTiff), false},
  };
  for (const Case& c : cases) {
    // The odd lead of 5 also leaves the structures unaligned in the stream.
    for (size_t lead : {size_t(0), size_t(5)}) {
      // The trace is active inside Probe as well, so a failed position check there also names the
      // case and its lead.
      SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(lead));
      EXPECT_EQ(Probe(c.Test, c.Data, lead), c.Expected);
    }
  }
}

TEST(ContentTests, SizeLimits) {
  // Icons and cursors need more than 22 bytes in the stream.
  const Bytes icon22 = LE16(0) + LE16(1) + LE16(1) + Bytes{16, 16, 0, 0} + LE16(1) + LE16(32) + LE32(1) + LE32(22);
  // The limit is tested to the byte, so this stops the test if an edit to the literal changes its
  // length.
  ASSERT_EQ(icon22.size(), 22u);
  EXPECT_FALSE(Probe(IsICOStream, icon22));
  // The added byte lifts the stream above the limit and is also the one data byte that the entry
  // declares at offset 22.
  EXPECT_TRUE(Probe(IsICOStream, icon22 + Zeros(1)));
  // A TIFF needs more than the 8 header bytes; an HD Photo too.
  EXPECT_FALSE(Probe(IsTIFFStream, Text("II") + LE16(42) + LE32(0)));
  // Exactly 8 bytes with 0xBC in place of 42, so there is a header but no room for a directory.
  EXPECT_FALSE(Probe(IsHDPStream, Text("II") + Bytes{0xBC, 1} + LE32(0)));
  // An empty stream is nothing.
  for (auto test : {IsTIFFStream, IsPNGStream, IsDICOMStream, IsICOStream, IsTGAStream, IsPXMStream, IsJP2Stream,
                    IsAviStream, IsDCXStream, IsWMFStream, IsEMFStream, IsPSDStream, IsALLStream, IsRAWStream})
    EXPECT_FALSE(Probe(test, {}));
}

// The content test reads at most 501 tokens, comments included.
TEST(ContentTests, PortableAnymapTokenLimit) {
  // The comments sit between width and height, and each counts as one token. With 498 of them the
  // height is token 2 + 498 + 1 = 501, the last one read, and the header is accepted although 255
  // would be token 502. One more comment pushes the height itself out of reach.
  auto withComments = [](int n) {
    std::string s = "P5 10\n";
    for (int i = 0; i < n; ++i) s += "#c\n";
    return Text(s + "20 255\n");
  };
  EXPECT_TRUE(Probe(IsPXMStream, withComments(498)));
  EXPECT_FALSE(Probe(IsPXMStream, withComments(499)));
}

TEST(ContentTests, PortableAnymapTokens) {
  TMemoryStream m;
  // The byte that ends a token is consumed, so a "#" right after a token starts no comment.
  const Bytes b = Text("  P2 #  a comment  \r\n12x,#\nP5#x");
  m.WriteBuffer(b.data(), int64_t(b.size()));
  m.SetPosition(0);
  std::string t;
  std::vector<std::string> tokens;
  // An empty token marks the end of the stream. A comment is never empty because it keeps its "#",
  // so the bare "#" in the data does not end the loop early.
  for (ReadPXMToken(m, t); !t.empty(); ReadPXMToken(m, t)) tokens.push_back(t);
  // The space ends "P2", so the "#" after it opens a comment, which loses its surrounding white
  // space. The comma ends "12x" and is consumed, so the next "#" opens a comment with no text. The
  // "#" after "P5" is itself the ending byte, which leaves "x" as an ordinary token.
  EXPECT_EQ(tokens, (std::vector<std::string>{"P2", "#a comment", "12x", "#", "P5", "x"}));
}

// The start of image within the first 150 bytes; a JPEG marker at the 151st byte is too far.
TEST(ContentTests, FindJpegStartWindow) {
  const Bytes soi = {0xFF, 0xD8, 0xFF, 0xE0};
  for (size_t lead : {size_t(0), size_t(9)}) {
    SCOPED_TRACE(lead);
    // 149 and 150 lie on either side of the limit. At 149 only the first marker byte is inside the
    // 150-byte window, which is enough: the window limits where a start may begin, not where it
    // ends.
    for (size_t skip : {size_t(0), size_t(1), size_t(149), size_t(150)}) {
      const Bytes data = Bytes(skip, 0x20) + soi;
      // The result is an absolute stream position, not a distance from where the search began:
      // lead 9 and skip 149 give 158.
      const int64_t expected = skip < 150 ? int64_t(lead + skip) : -1;
      TMemoryStream m;
      const Bytes filler(lead, 0x55);
      if (lead) m.WriteBuffer(filler.data(), int64_t(lead));
      m.WriteBuffer(data.data(), int64_t(data.size()));
      m.SetPosition(int64_t(lead));
      EXPECT_EQ(FindJpegStart(m, true), expected) << skip;
      EXPECT_EQ(m.Position(), int64_t(lead));
    }
  }
  // The last candidate needs its three bytes: FF D8 at the very end is no start.
  TMemoryStream m;
  // The marker begins at offset 10 of 12 bytes, so there is no third byte to confirm it.
  const Bytes end = Bytes(10, 0) + Bytes{0xFF, 0xD8};
  m.WriteBuffer(end.data(), int64_t(end.size()));
  m.SetPosition(0);
  EXPECT_EQ(FindJpegStart(m, true), -1);
}

namespace {
// A stream that raises on every read after the first Budget bytes.
class TFailingStream : public TMemoryStream {
 public:
  explicit TFailingStream(int64_t Budget) : fBudget(Budget) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // The check comes before the inherited read, so a failing read does not move the position
    // itself. A read that begins with some budget left runs in full, even when Count is larger
    // than what remains.
    if (fBudget <= 0) throw EReadError("read failed");
    // Charges the number of bytes asked for, not the number delivered, so a short read at the end
    // of the stream uses up budget too.
    fBudget -= Count;
    return TMemoryStream::Read(Buffer, Count);
  }

 private:
  int64_t fBudget;
};
}  // namespace

// A format test must not swallow a read error and answer false: the exception has to reach the
// caller, with the position put back on the way out.
TEST(ContentTests, PositionRestoredWhenTheStreamRaises) {
  const Bytes data = MakeTiff(true, kPlainTiff) + Zeros(200);
  for (auto test : {IsTIFFStream, IsRAWTIFFStream, IsICOStream, IsPXMStream, IsALLStream}) {
    // A budget of 0 makes the first read raise. Writing and positioning do not go through Read, so
    // the stream can still be filled and set up as usual.
    TFailingStream m(0);
    m.WriteBuffer(data.data(), int64_t(data.size()));
    m.SetPosition(3);
    EXPECT_THROW(test(m), EReadError);
    EXPECT_EQ(m.Position(), 3);
  }
}

namespace {

// A large stream of one repeated byte that is generated as it is read, counting the bytes read.
class RepeatedByteStream : public TStream {
 public:
  RepeatedByteStream(uint8_t Value, int64_t Size) : fValue(Value), fSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // The inner minimum shortens a read at the end of the stream, and the outer maximum turns a
    // position past the end into a read of 0 bytes instead of a negative length for memset.
    const int64_t n = std::max<int64_t>(0, std::min(Count, fSize - fPos));
    std::memset(Buffer, fValue, size_t(n));
    fPos += n;
    // Counts bytes delivered over the life of the stream and is not reset by Seek, so bytes read
    // twice count twice.
    Total += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // Any other origin counts from the end, so moving back from there takes a negative Offset. The
    // result is not limited to the stream; Read deals with positions past the end.
    fPos = Origin == soBeginning ? Offset : Origin == soCurrent ? fPos + Offset : fSize + Offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }
  int64_t Total = 0;

 private:
  uint8_t fValue;
  int64_t fSize;
  int64_t fPos = 0;
};

TEST(PxmDetection, LooksForTheHeaderInTheFirstBytesOnly) {
  // A run of "7" is one token that never ends, so a limit on the number of tokens alone would not
  // stop the reading. The zero bytes check the same bound with data that holds no digits.
  for (uint8_t value : {uint8_t(0), uint8_t('7')}) {
    RepeatedByteStream s(value, int64_t(256) << 20);
    EXPECT_FALSE(IsPXMStream(s)) << int(value);
    // The stream is 256 MiB, but the verdict may cost at most 131072 bytes of reading.
    EXPECT_LE(s.Total, 1 << 17) << int(value);
    EXPECT_EQ(s.Position(), 0);
  }
}

}  // namespace
