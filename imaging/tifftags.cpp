// TIFF directories: the directory chain and the access to tag values.
#include "imaging/tifftags.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "imaging/streams.h"

// Types not listed here, the one-byte ones and unknown ones alike, give 1, so the size is never 0
// and TagData can multiply a count of any type by it.
int32_t TypeSize(uint16_t Type) {
  switch (Type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 1;
  }
}

// The pointer leads into Env.IFD, so it is valid only until the next load clears or resizes that
// vector.
const TTIFFTAG* FindTag(const TTIFFEnv& Env, uint16_t Tag) {
  const int32_t i = TIFFTagIndex(Env, Tag);
  return i < 0 ? nullptr : &Env.IFD[size_t(i)];
}

namespace {

// Bounds the buffer that the text readers allocate from the file's count before ReadAt has checked
// that the bytes exist.
constexpr int32_t kMaxTextCount = 1048575;

// The value field's four bytes in file order.
void ValueBytes(const TTIFFEnv& Env, const TTIFFTAG& t, uint8_t* b) {
  // Undoes the byte-order conversion made when the entry was loaded: with Intel false, DataPos
  // 0x41420000 gives back 41 42 00 00, the order in the file.
  const uint32_t v = t.DataPos;
  if (Env.Intel) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
  } else {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
  }
}

// Reads Length bytes at Offset (relative to the base) when they lie wholly inside the stream.
bool ReadAt(const TTIFFEnv& Env, int64_t Offset, void* Buffer, int64_t Length) {
  if (Length < 0 || Offset < 0) return false;
  const int64_t at = Env.StreamBase + Offset;
  // The first test keeps the subtraction from going negative, and subtracting avoids a sum that
  // could overflow. With StreamSize 100 and at 96, a Length of 4 passes and 5 fails.
  if (at > Env.StreamSize || Length > Env.StreamSize - at) return false;
  if (Length == 0) return true;
  Env.Stream->SetPosition(at);
  return Env.Stream->Read(Buffer, Length) == Length;
}

// The tag's data (count x type size bytes): inline, or read at the offset; false when it does not fit.
bool TagData(const TTIFFEnv& Env, const TTIFFTAG& t, std::vector<uint8_t>& Out) {
  // Counts of 2^31 and above became negative when the entry was loaded, and are refused here.
  if (t.DataNum < 0) return false;
  const int64_t len = int64_t(t.DataNum) * TypeSize(t.DataType);
  // Must come before the resize below: a damaged count could otherwise ask for gigabytes that the
  // stream cannot hold.
  if (len > Env.StreamSize) return false;
  // Up to four bytes sit in the value field itself. Two SHORTs (4 bytes) are inline; three (6
  // bytes) make DataPos an offset.
  if (len <= 4) {
    uint8_t b[4];
    ValueBytes(Env, t, b);
    Out.assign(b, b + len);
    return true;
  }
  Out.resize(size_t(len));
  if (!ReadAt(Env, t.DataPos, Out.data(), len)) {
    Out.clear();
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tag access

int32_t TIFFTagIndex(const TTIFFEnv& Env, uint16_t Tag) {
  // With duplicate entries of one tag the first in directory order wins.
  for (size_t i = 0; i < Env.IFD.size(); ++i)
    if (Env.IFD[i].IdTag == Tag) return int32_t(i);
  return -1;
}

int32_t TIFFGetInteger(const TTIFFEnv& Env, uint16_t Tag, int32_t Default) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t) return Default;
  if (t->DataType == 1) return int32_t(Env.Intel ? t->DataPos & 0xFF : t->DataPos >> 24);
  // An inline SHORT fills the first two bytes of the field. In a big-endian file the value 1 is
  // stored as 00 01 00 00, loaded as 0x00010000, and the shift by 16 gives 1.
  if (t->DataType == 3) return int32_t(Env.Intel ? t->DataPos & 0xFFFF : t->DataPos >> 16);
  return int32_t(t->DataPos);
}

int32_t TIFFGetIntegerIndexed(const TTIFFEnv& Env, uint16_t Tag, int32_t Index, int32_t Default) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || Index < 0 || Index >= t->DataNum) return Default;
  uint8_t b[4];
  if (t->DataType == 3) {
    // Two SHORTs just fill the four-byte field; from three on, DataPos is the offset of the array.
    if (t->DataNum <= 2) {
      ValueBytes(Env, *t, b);
      return TIFFGet16(b + 2 * Index, Env.Intel);
    }
    if (!ReadAt(Env, int64_t(t->DataPos) + 2 * int64_t(Index), b, 2)) return Default;
    return TIFFGet16(b, Env.Intel);
  }
  if (t->DataType == 4) {
    // Only a single LONG fits inline, and DataPos already holds it in the right byte order.
    if (t->DataNum == 1) return int32_t(t->DataPos);
    if (!ReadAt(Env, int64_t(t->DataPos) + 4 * int64_t(Index), b, 4)) return Default;
    return int32_t(TIFFGet32(b, Env.Intel));
  }
  return Default;
}

double TIFFGetRationalIndexed(const TTIFFEnv& Env, uint16_t Tag, int32_t Index, double Default) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || Index < 0 || Index >= t->DataNum) return Default;
  uint8_t b[8];
  // A value takes 8 bytes and so never fits inline; DataPos is an offset even for one value. With
  // DataPos 200, Index 2 reads at 216.
  if (!ReadAt(Env, int64_t(t->DataPos) + 8 * int64_t(Index), b, 8)) return Default;
  const int32_t num = int32_t(TIFFGet32(b, Env.Intel));
  int32_t den = int32_t(TIFFGet32(b + 4, Env.Intel));
  if (den == 0) den = 1;
  return double(num) / double(den);
}

double TIFFGetRational(const TTIFFEnv& Env, uint16_t Tag, double Default) {
  return TIFFGetRationalIndexed(Env, Tag, 0, Default);
}

std::vector<uint32_t> TIFFGetIntegerArray(const TTIFFEnv& Env, uint16_t Tag) {
  std::vector<uint32_t> out;
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || (t->DataType != 3 && t->DataType != 4) || t->DataNum <= 0) return out;
  std::vector<uint8_t> raw;
  // TagData settles whether the values are inline or at the offset, so the loop below decodes both
  // cases from raw in file order.
  if (!TagData(Env, *t, raw)) return out;
  const size_t n = size_t(t->DataNum);
  out.resize(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = t->DataType == 3 ? TIFFGet16(raw.data() + 2 * i, Env.Intel) : TIFFGet32(raw.data() + 4 * i, Env.Intel);
  return out;
}

std::vector<uint8_t> TIFFGetRawData(const TTIFFEnv& Env, uint16_t Tag) {
  std::vector<uint8_t> out;
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (t) TagData(Env, *t, out);
  return out;
}

void TIFFGetMiniString(const TTIFFEnv& Env, uint16_t Tag, std::string& Text) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || t->DataNum < 1 || t->DataNum > 4) return;
  uint8_t b[4];
  ValueBytes(Env, *t, b);
  Text.assign(reinterpret_cast<const char*>(b), size_t(t->DataNum));
}

void TIFFGetString(const TTIFFEnv& Env, uint16_t Tag, bool CutAtZero, std::string& Text) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || t->DataNum > kMaxTextCount || t->DataNum < 0) return;
  if (t->DataNum <= 4) {
    TIFFGetMiniString(Env, Tag, Text);
  } else {
    // Read into a local string first, so that a failed read leaves the caller's Text untouched.
    std::string s(size_t(t->DataNum), '\0');
    if (!ReadAt(Env, t->DataPos, s.data(), t->DataNum)) return;
    Text = std::move(s);
  }
  if (CutAtZero) {
    const size_t z = Text.find('\0');
    if (z != std::string::npos) Text.resize(z);
  }
}

void TIFFGetWideString(const TTIFFEnv& Env, uint16_t Tag, std::u16string& Text) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  if (!t || t->DataNum < 0) return;
  if (t->DataNum <= 4) {
    uint8_t b[4];
    ValueBytes(Env, *t, b);
    const char16_t c = char16_t(b[0] | b[1] << 8);
    Text = c ? std::u16string(1, c) : std::u16string();
    return;
  }
  if (t->DataNum > kMaxTextCount) return;
  // The count is in bytes, and the last two, the place of a terminating zero character, are left
  // out: a count of 10 gives 4 characters.
  const int32_t chars = (t->DataNum - 2) / 2;
  std::vector<uint8_t> b(size_t(chars) * 2);
  if (!ReadAt(Env, t->DataPos, b.data(), int64_t(b.size()))) return;
  Text.resize(size_t(chars));
  for (int32_t i = 0; i < chars; ++i) Text[size_t(i)] = char16_t(b[size_t(2 * i)] | b[size_t(2 * i + 1)] << 8);
}

int32_t TIFFTagLength(const TTIFFEnv& Env, uint16_t Tag) {
  const TTIFFTAG* t = FindTag(Env, Tag);
  return t ? t->DataNum : 0;
}

// ---------------------------------------------------------------------------------------------
// Directory chain

std::atomic<int64_t> TIFFDirectoriesRead{0};

// Follows the links without loading entries: each step reads only the two-byte entry count and the
// four-byte link behind the entries. Offsets is filled as far as the walk gets, and a broken link
// is no error to the caller.
void TIFFDirectoryChain(int64_t FirstOffset, const TTIFFEnv& Env, std::vector<int64_t>& Offsets) {
  Offsets.clear();
  std::unordered_set<int64_t> visited;
  int64_t o = FirstOffset;
  while (o != 0) {
    const int64_t at = Env.StreamBase + o;
    // The insert comes last, so only offsets inside the stream enter visited. It fails for an
    // offset already there, which stops a chain that loops back on itself.
    if (o < 0 || at + 2 > Env.StreamSize || !visited.insert(o).second) break;
    uint8_t b[4];
    Env.Stream->SetPosition(at);
    if (Env.Stream->Read(b, 2) != 2) break;
    const uint32_t n = TIFFGet16(b, Env.Intel);
    if (n == 0) break;
    // Recorded before the link is read, so a directory whose link is cut off or invalid still
    // counts as the last of the chain.
    Offsets.push_back(o);
    // The link follows the count and the 12-byte entries: a directory at 8 with 3 entries has its
    // link at 8 + 2 + 36 = 46.
    const int64_t nextAt = at + 2 + int64_t(n) * 12;
    if (nextAt + 4 > Env.StreamSize) break;
    Env.Stream->SetPosition(nextAt);
    if (Env.Stream->Read(b, 4) != 4) break;
    const int64_t next = TIFFGet32(b, Env.Intel);
    // Offsets below 8 would point into the file header. The usual end mark 0 also leaves here; the
    // loop condition matters only for a FirstOffset of 0.
    if (next < 8 || Env.StreamBase + next >= Env.StreamSize) break;
    o = next;
  }
  // Uses visited rather than Offsets, so a directory that was visited but proved empty or
  // unreadable is counted too.
  TIFFDirectoriesRead.fetch_add(int64_t(visited.size()), std::memory_order_relaxed);
}

bool LoadTIFFIFD(int64_t Offset, TTIFFEnv& Env) {
  // Cleared before any check, so that a failed load cannot leave entries of the previous directory
  // for the tag lookups.
  Env.IFD.clear();
  const int64_t at = Env.StreamBase + Offset;
  if (Offset < 0 || at + 2 > Env.StreamSize) return false;
  TIFFDirectoriesRead.fetch_add(1, std::memory_order_relaxed);
  uint8_t b[12];
  Env.Stream->SetPosition(at);
  if (Env.Stream->Read(b, 2) != 2) return false;
  const uint32_t n = TIFFGet16(b, Env.Intel);
  if (n == 0) return false;
  // Only the entries that lie inside the stream.
  const int64_t fit = std::min<int64_t>(n, (Env.StreamSize - at - 2) / 12);
  // For example, 10 declared entries with 50 bytes left after the count give 50 / 12 = 4 entries.
  Env.IFD.resize(size_t(fit));
  for (int64_t i = 0; i < fit; ++i) {
    if (Env.Stream->Read(b, 12) != 12) {
      // Drops the entries not filled, keeping the i complete ones; the load still succeeds.
      Env.IFD.resize(size_t(i));
      break;
    }
    TTIFFTAG& e = Env.IFD[size_t(i)];
    e.IdTag = TIFFGet16(b, Env.Intel);
    e.DataType = TIFFGet16(b + 2, Env.Intel);
    e.DataNum = int32_t(TIFFGet32(b + 4, Env.Intel));
    // Kept as a plain number, because whether it is a value or an offset depends on type and
    // count, which the accessors work out.
    e.DataPos = TIFFGet32(b + 8, Env.Intel);
  }
  return true;
}

bool ReadTIFFIFD(int32_t Index, int64_t FirstOffset, TTIFFEnv& Env, int32_t& Count) {
  std::vector<int64_t> offsets;
  TIFFDirectoryChain(FirstOffset, Env, offsets);
  // Set before Index is checked, so a caller can pass -1 just to count the directories; Env.IFD is
  // then left empty.
  Count = int32_t(offsets.size());
  Env.IFD.clear();
  return Index >= 0 && Index < Count && LoadTIFFIFD(offsets[size_t(Index)], Env);
}
