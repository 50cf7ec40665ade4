/*
 * Recognises image and video formats by their leading bytes, taking the stream's current position
 * as the start of the data. Each stream test records that position in a TPositionKeeper, reads
 * what it needs, compares signatures or field ranges, and leaves the stream where it found it, so
 * tests can be run one after another in any order. The TIFF-based tests share one path: ProbeTIFF
 * reads the header and loads the first directory into a TTIFFProbe, and the caller then decides by
 * the tags it finds there. Short data makes a test answer no instead of raising an error, because
 * the size that arrived is checked before bytes are used.
 */
#include "codecs/detect.h"

#include <cstring>
#include <vector>

#include "imaging/helpers.h"

namespace {

// Puts the stream back where it was when the test began, also when a read raises.
class TPositionKeeper {
 public:
  explicit TPositionKeeper(TStream& Stream) : fStream(Stream), fPosition(Stream.Position()) {}
  // The seek is wrapped because a destructor that lets an exception out, above all while another
  // one is unwinding the stack, ends the program.
  ~TPositionKeeper() {
    try {
      fStream.SetPosition(fPosition);
    } catch (...) {
      // A stream that cannot seek back has nothing more to lose here.
    }
  }
  // A copy would seek the stream a second time, at the end of its own scope.
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;
  int64_t Start() const { return fPosition; }

 private:
  TStream& fStream;
  int64_t fPosition;
};

// Reads up to Count bytes into Buffer (resized to what arrived).
void ReadUpTo(TStream& Stream, std::vector<uint8_t>& Buffer, int64_t Count) {
  Buffer.resize(size_t(Count));
  const int64_t got = Stream.Read(Buffer.data(), Count);
  Buffer.resize(size_t(got < 0 ? 0 : got));
}

// The bytes are widened to uint32_t before shifting, so a high byte of 0x80 or more cannot run
// into the sign bit of an int. The bytes 2A 00 give 42 here and 10752 in BE16.
uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t LE32(const uint8_t* p) { return LE16(p) | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t BE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }
uint32_t BE32(const uint8_t* p) { return BE16(p) << 16 | BE16(p + 2); }

bool StartsWith(const std::vector<uint8_t>& Buffer, const char* Text) {
  const size_t n = std::strlen(Text);
  return Buffer.size() >= n && std::memcmp(Buffer.data(), Text, n) == 0;
}

// ---------------------------------------------------------------------------------------------
// TIFF directories

struct TTIFFProbeEntry {
  uint16_t Tag;
  uint16_t Type;
  uint32_t Count;
  uint8_t Value[4];  // as stored, in the file's byte order
};

// Intel must be set before U16 or U32 is used, since both pick the byte order from it.
struct TTIFFProbe {
  bool Intel = true;
  uint32_t FirstIFD = 0;
  std::vector<TTIFFProbeEntry> Entries;

  uint32_t U16(const uint8_t* p) const { return Intel ? LE16(p) : BE16(p); }
  uint32_t U32(const uint8_t* p) const { return Intel ? LE32(p) : BE32(p); }

  // Returns the first entry with the tag if there are duplicates. The pointer goes into Entries
  // and is valid only while that vector is unchanged.
  const TTIFFProbeEntry* Find(uint16_t Tag) const {
    for (const auto& e : Entries)
      if (e.Tag == Tag) return &e;
    return nullptr;
  }
  // The value field read as the tag's type: a BYTE is its first byte, a SHORT its first 16 bits,
  // anything else the whole 32 bits.
  uint32_t Integer(uint16_t Tag, uint32_t Default) const {
    const TTIFFProbeEntry* e = Find(Tag);
    if (!e) return Default;
    if (e->Type == 1) return e->Value[0];
    if (e->Type == 3) return U16(e->Value);
    return U32(e->Value);
  }
};

// Reads the 8-byte header at the current position: byte order and first-directory offset.
bool ReadTIFFHeader(TStream& Stream, TTIFFProbe& Probe, bool& BigEndian) {
  uint8_t h[8];
  if (Stream.Read(h, 8) != 8) return false;
  if (h[0] == 'I' && h[1] == 'I') {
    BigEndian = false;
  } else if (h[0] == 'M' && h[1] == 'M') {
    BigEndian = true;
  } else {
    return false;
  }
  // This has to come before the next line, because U32 depends on it.
  Probe.Intel = !BigEndian;
  Probe.FirstIFD = Probe.U32(h + 4);
  return true;
}

// Loads the directory at Base + Probe.FirstIFD: its entry count and every entry must be there.
bool LoadFirstIFD(TStream& Stream, int64_t Base, TTIFFProbe& Probe) {
  Stream.SetPosition(Base + int64_t(Probe.FirstIFD));
  uint8_t c[2];
  if (Stream.Read(c, 2) != 2) return false;
  const uint32_t count = Probe.U16(c);
  std::vector<uint8_t> raw;
  ReadUpTo(Stream, raw, int64_t(count) * 12);
  if (raw.size() != size_t(count) * 12) return false;
  Probe.Entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + size_t(i) * 12;
    TTIFFProbeEntry& e = Probe.Entries[i];
    e.Tag = uint16_t(Probe.U16(p));
    e.Type = uint16_t(Probe.U16(p + 2));
    e.Count = Probe.U32(p + 4);
    // Copied without conversion, as the right way to read these bytes depends on the entry's type.
    std::memcpy(e.Value, p + 8, 4);
  }
  return true;
}

// Header and first directory. NeedMoreThan8: the stream must hold more than the header. Strict: the
// first-directory offset must lie inside the stream, and a big-endian header must not be followed by
// the byte 0xBA.
bool ProbeTIFF(TStream& Stream, bool NeedMoreThan8, bool Strict, bool LittleEndianOnly, TTIFFProbe& Probe) {
  // The tests read a few bytes here and there: a small buffer makes that one or two file reads.
  TIEBufferedReadStream b(Stream, 1024);
  // Directory offsets count from here, not from the start of the stream, so a TIFF that begins
  // further in is probed correctly. Reading through the buffer may move the underlying stream; the
  // callers' TPositionKeeper puts it back after the buffer is gone.
  const int64_t base = b.Position();
  const int64_t size = b.Size();
  if (NeedMoreThan8 && size - base <= 8) return false;
  bool bigEndian = false;
  if (!ReadTIFFHeader(b, Probe, bigEndian)) return false;
  if (LittleEndianOnly && bigEndian) return false;
  if (Strict) {
    // The sum is made in 64 bits, so an offset near 4 GB cannot wrap round and pass as a small
    // one.
    if (base + int64_t(Probe.FirstIFD) >= size) return false;
    if (bigEndian) {
      uint8_t mark = 0;
      b.SetPosition(base + 8);
      if (b.Read(&mark, 1) != 1 || mark == 0xBA) return false;
    }
  }
  return LoadFirstIFD(b, base, Probe);
}

bool IsLetterOrDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The two formats share one layout and differ only in the type word. With so weak a signature,
// every directory entry is checked as well.
bool IsIcoOrCur(TStream& Stream, uint32_t WantedType) {
  TPositionKeeper keep(Stream);
  // 22 bytes are the 6-byte header plus one 16-byte entry, so a file with image data must be
  // longer.
  if (Stream.Size() <= 22) return false;
  std::vector<uint8_t> h;
  ReadUpTo(Stream, h, 6);
  if (h.size() != 6 || LE16(h.data()) != 0 || LE16(h.data() + 2) != WantedType) return false;
  const uint32_t count = LE16(h.data() + 4);
  if (count == 0) return false;
  std::vector<uint8_t> dir;
  ReadUpTo(Stream, dir, int64_t(count) * 16);
  if (dir.size() != size_t(count) * 16) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = dir.data() + size_t(i) * 16;
    // Image data cannot begin before the end of the entry that points to it: the first entry needs
    // an offset of at least 22, the second at least 38.
    const int64_t afterEntry = 6 + int64_t(i + 1) * 16;  // relative to the directory's start
    if (e[3] != 0 || LE32(e + 8) == 0 || int64_t(LE32(e + 12)) < afterEntry) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int64_t PXMNumber(const std::string& Token) {
  // Ten digits are enough for INT32_MAX and keep the sum far inside 64 bits. "2147483647" is
  // accepted, "2147483648" gives -1, and so does an eleven-character number with leading zeros.
  if (Token.empty() || Token.size() > 10) return -1;
  int64_t v = 0;
  for (char c : Token) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? -1 : v;
}

bool IsTIFFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TTIFFProbe probe;
  if (!ProbeTIFF(Stream, true, true, false, probe)) return false;
  return probe.Find(256) && probe.Find(257);
}

bool IsRAWTIFFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TTIFFProbe probe;
  if (!ProbeTIFF(Stream, false, false, false, probe)) return false;
  const TTIFFProbeEntry* dng = probe.Find(50706);
  if (dng && dng->Type == 1 && dng->Count == 4) return true;
  const TTIFFProbeEntry* photometric = probe.Find(262);
  if (photometric && photometric->Type == 3 && photometric->Count == 1) {
    const uint32_t v = probe.U16(photometric->Value);
    if (v == 32803 || v == 34892) return true;
  }
  // A missing tag 256 or 257 counts as 0 and so passes the limit of 200.
  return probe.Find(330) && probe.Find(37398) && probe.Integer(256, 0) < 200 && probe.Integer(257, 0) < 200;
}

bool IsHDPStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TTIFFProbe probe;
  if (!ProbeTIFF(Stream, true, false, true, probe)) return false;
  // All five tags must be present; their types and values are not checked.
  for (uint16_t tag : {uint16_t(48256), uint16_t(48257), uint16_t(48129), uint16_t(48320), uint16_t(48321)})
    if (!probe.Find(tag)) return false;
  return true;
}

bool IsPNGStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 8);
  return b.size() >= 4 && b[0] == 137 && b[1] == 80 && b[2] == 78 && b[3] == 71;
}

bool IsDICOMStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  // On a stream too short for this the read brings fewer than four bytes, and StartsWith then
  // fails on the length.
  Stream.Seek(128, soCurrent);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 4);
  return StartsWith(b, "DICM");
}

bool IsICOStream(TStream& Stream) { return IsIcoOrCur(Stream, 1); }
bool IsCURStream(TStream& Stream) { return IsIcoOrCur(Stream, 2); }

// There is no signature to compare, so the test rests on several header fields all having
// plausible values at once.
bool IsTGAStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> h;
  ReadUpTo(Stream, h, 18);
  if (h.size() != 18) return false;
  const uint8_t type = h[2], depth = h[16], mapType = h[1];
  const bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && mapType <= 1 && LE16(h.data() + 12) != 0 && LE16(h.data() + 14) != 0;
}

// Skips bytes that are neither letters nor digits, then returns a word or a whole comment line
// with '#' in front. An empty Token means the data has ended; an empty comment still gives "#", so
// the two cannot be confused. Characters beyond MaxLength are read but dropped, so the rest of a
// long word does not come back as the next token. The byte that ends a token is consumed.
void ReadPXMToken(TStream& Stream, std::string& Token, size_t MaxLength) {
  Token.clear();
  uint8_t c = 0;
  for (;;) {
    if (Stream.Read(&c, 1) != 1) return;
    if (IsLetterOrDigit(c)) break;
    if (c == '#') {
      std::string text;
      while (Stream.Read(&c, 1) == 1 && c != 13 && c != 10)
        if (text.size() < MaxLength) text += char(c);
      Token = TrimA(text);
      Token.insert(Token.begin(), '#');
      return;
    }
  }
  Token += char(c);
  while (Stream.Read(&c, 1) == 1 && IsLetterOrDigit(c))
    if (Token.size() < MaxLength) Token += char(c);
}

bool IsPXMStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  // The test runs on every file that no earlier test recognised: the header is looked for in its
  // first bytes only, so a large file of zeros or digits is not read to its end.
  constexpr int64_t kHeaderWindow = 65536;
  std::vector<uint8_t> head;
  ReadUpTo(Stream, head, kHeaderWindow);
  TIEMemStream b(head.data(), int64_t(head.size()));
  std::string token;
  int32_t stage = 0;  // 0 magic, 1 width, 2 height, 3 maxval
  bool twoNumbers = false;
  int64_t width = 0, height = 0;
  // Comments use up the token limit too, which bounds the work on a file made of comments. For "P5
  // 640 480 255" the stage goes 0, 1, 2, 3, 4; for "P4 640 480" it goes from 2 straight to 4.
  for (int32_t tokens = 0; tokens < 501 && stage < 4; ++tokens) {
    ReadPXMToken(b, token, 64);
    if (token.empty()) break;  // end of the stream
    if (token[0] == '#') continue;
    switch (stage) {
      case 0:
        if (token.size() != 2 || token[0] != 'P' || token[1] < '1' || token[1] > '6') return false;
        twoNumbers = token[1] == '1' || token[1] == '4';
        stage = 1;
        break;
      case 1:
        width = PXMNumber(token);
        stage = 2;
        break;
      case 2:
        height = PXMNumber(token);
        stage = twoNumbers ? 4 : 3;
        break;
      default:
        stage = 4;  // the maxval, not checked
        break;
    }
  }
  // Data that ends before the maxval still passes, since only the two sizes count. Both start at
  // 0, so a header cut before the height fails.
  return width > 0 && height > 0;
}

bool IsJP2Stream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 12);
  return b.size() == 12 && BE32(b.data()) == 12 && BE32(b.data() + 4) == 0x6A502020 &&
         BE32(b.data() + 8) == 0x0D0A870A;
}

bool IsJ2KStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 4);
  return b.size() == 4 && BE16(b.data()) == 0xFF4F && BE16(b.data() + 2) == 0xFF51;
}

bool IsAviStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 12);
  return b.size() == 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "AVI ", 4) == 0;
}

bool IsDCXStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  const int64_t left = Stream.Size() - keep.Start();
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 4 + 1024 * 4);
  if (b.size() < 4 || LE32(b.data()) != 987654321u) return false;
  // The first page must lie in the stream; later ones may lie beyond the end of a file cut short.
  const uint32_t first = b.size() >= 8 ? LE32(b.data() + 4) : 0;
  return first == 0 || int64_t(first) < left;
}

bool IsWMFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 22 + 18);
  if (b.size() < 4) return false;
  // The optional 22-byte block in front shifts the standard header; 40 bytes are read so that
  // either form fits.
  const size_t header = LE32(b.data()) == 0x9AC6CDD7u ? 22 : 0;
  if (b.size() < header + 18) return false;
  const uint8_t* h = b.data() + header;
  return LE16(h) == 1 && LE16(h + 2) == 9 && LE16(h + 16) == 0;
}

bool IsEMFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 100);
  return b.size() >= 44 && LE32(b.data()) == 1 && LE32(b.data() + 40) == 0x464D4520u;
}

bool IsPSDStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 26);
  if (b.size() != 26 || !StartsWith(b, "8BPS")) return false;
  const uint32_t version = BE16(b.data() + 4), channels = BE16(b.data() + 12), depth = BE16(b.data() + 22),
                 mode = BE16(b.data() + 24);
  return version == 1 && channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 && mode < 10;
}

bool IsIEVStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 4);
  return b.size() == 4 && StartsWith(b, "IEV") && b[3] >= '1' && b[3] <= 'R';
}

bool IsLYRStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 25);
  // The 13-byte signature is followed directly by a 32-bit number, hence the minimum of 17 bytes.
  // It is compared as signed, so values from 0x80000000 up are refused along with 0.
  return b.size() >= 17 && StartsWith(b, "IMGLAYERSFILE") && int32_t(LE32(b.data() + 13)) > 0;
}

bool IsALLStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b;
  ReadUpTo(Stream, b, 4);
  if (b.size() != 4) return false;
  const int32_t offset = int32_t(LE32(b.data()));
  // The offset is checked before it is used for seeking below; it counts from the start of the
  // data, not from the end of this field.
  if (offset < 0 || keep.Start() + offset > Stream.Size()) return false;
  // The stream now stands just after the 4-byte offset, which is where the layer signature must
  // be. The nested test restores that position itself.
  if (!IsLYRStream(Stream)) return false;
  Stream.SetPosition(keep.Start() + offset);
  return IsIEVStream(Stream);
}

bool IsRAWStream(TStream& Stream) {
  {
    TPositionKeeper keep(Stream);
    std::vector<uint8_t> b;
    ReadUpTo(Stream, b, 14);
    if (b.size() == 14 && (StartsWith(b, "II") || StartsWith(b, "MM")) &&
        std::memcmp(b.data() + 6, "HEAPCCDR", 8) == 0)
      return true;
    // The signature with a leading zero byte is compared by explicit length: StartsWith measures
    // its text with strlen, would get 0, and would match any data.
    if (StartsWith(b, "FUJIFILM") || (b.size() >= 4 && std::memcmp(b.data(), "\0MRM", 4) == 0) ||
        StartsWith(b, "FOVb"))
      return true;
  }
  return IsRAWTIFFStream(Stream);
}

// Returns an absolute stream position, or -1. Without Search only the current position is tried;
// with it, the first 150 positions.
int64_t FindJpegStart(TStream& Stream, bool Search) {
  TPositionKeeper keep(Stream);
  const int32_t candidates = Search ? 150 : 1;
  std::vector<uint8_t> b;
  // The two extra bytes let the last candidate be tested in full: candidate 149 needs bytes 149 to
  // 151, which makes 152 in all.
  ReadUpTo(Stream, b, candidates + 2);
  for (size_t c = 0; c < size_t(candidates) && c + 2 < b.size(); ++c)
    if (b[c] == 0xFF && b[c + 1] == 0xD8 && b[c + 2] == 0xFF) return keep.Start() + int64_t(c);
  return -1;
}
