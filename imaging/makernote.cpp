// The container of a camera's maker note.
#include "imaging/makernote.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "imaging/fieldbytes.h"

using namespace std::string_view_literals;

// The sv literals carry their embedded zero bytes in the length, so those bytes take part in the
// comparison. IdentifyMakerNote takes the first match from entry 1 on, so a signature that begins
// with another one must stand before the shorter one.
const TIEEXIFMakerNoteDeviceInfo MakerNoteDevices[9] = {
    {""sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"SONY CAM \0\0\0"sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"SONY DSC \0\0\0"sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Nikon\0\x02\x10\0\0"sv, iemnTIFFHeader, iemnTIFF, {}, ieboFromTIFFHeader},
    {"QVC\0\0\0"sv, iemnAbsolute, iemnNONE, {}, ieboBigEndian},
    {"EPSON\0\x01\0"sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Nikon\0\x01\0"sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Panasonic\0\0\0"sv, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"FUJIFILM"sv, iemnTIFFHeader, iemnIFDOFFSET, {}, ieboLittleEndian},
};

// Keeps the low 16 bits and drops the rest, which lets PutLong and the writers pass a whole 32-bit
// number for its low half.
void PutWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLong(uint8_t* p, uint32_t v) {
  PutWord(p, v);
  PutWord(p + 2, v >> 16);
}

// Bytes per value for a TIFF data type; a type of 13 or more counts as single bytes. The reader
// and the writer both multiply this by the count to decide between inline and offset storage, so
// they must share one table.
int32_t ValueSize(uint16_t Type) {
  static constexpr int8_t kSizes[13] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return Type < 13 ? kSizes[Type] : 1;
}

namespace {

// A maker note larger than this is not a maker note.
constexpr int64_t kMaxMakerNoteBytes = int64_t(64) << 20;
constexpr int32_t kMaxMakerNoteEntries = 256;

// Turns the values of a big-endian field little-endian in place: each number is reversed, a
// rational as its two 32-bit halves.
void SwapValues(uint8_t* p, int64_t Length, uint16_t Type) {
  // A rational is 8 bytes but is swapped in units of 4: 00 00 00 01 00 00 00 0A becomes 01 00 00
  // 00 0A 00 00 00. Reversing all 8 at once would also exchange numerator and denominator.
  int32_t unit = ValueSize(Type);
  if (Type == 5 || Type == 10) unit = 4;
  if (unit == 1) return;
  for (int64_t i = 0; i + unit <= Length; i += unit) std::reverse(p + i, p + i + unit);
}

// Whether the note's numbers are little-endian: as its layout says, else as the EXIF block's
// (LittleEndian).
bool NoteIsIntel(const TIEEXIFMakerNoteDeviceInfo& Info, bool LittleEndian) {
  // For a layout with its own header, the Id must already be filled in; anything other than 0x4949
  // then counts as big-endian.
  switch (Info.byteOrder) {
    case ieboFromTIFFHeader: return Info.TIFFHeader.Id == 0x4949;
    case ieboLittleEndian: return true;
    case ieboBigEndian: return false;
    case ieboFromEXIF: break;
  }
  return LittleEndian;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Maker note

TIETagsHandler::TIETagsHandler() { Clear(); }

// The tag context points at this object's own fData and is marked little-endian, because the
// rebuilt directory has that order whatever the camera wrote.
void TIETagsHandler::Clear() {
  fTIFFEnv.IFD.clear();
  fTIFFEnv.Intel = true;
  fTIFFEnv.Stream = &fData;
  fTIFFEnv.StreamBase = 0;
  fTIFFEnv.StreamSize = 0;
  fUnparsedData.clear();
  fUnparsedData.shrink_to_fit();
  fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo{};
  fData.Clear();
}

// Rebuilds the tag context from the copied bytes instead of copying it, since the source's context
// points at the source's own stream. The self check comes first because Clear would wipe the data
// about to be copied.
void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  if (&Source == this) return;
  Clear();
  const std::vector<uint8_t>& d = Source.fData.Bytes();
  if (!d.empty()) fData.WriteBuffer(d.data(), int64_t(d.size()));
  Update();
  fUnparsedData = Source.fUnparsedData;
  fEXIFMakerInfo = Source.fEXIFMakerInfo;
}

// Changes the raw bytes alone: the directory and the layout stay as they were, and WriteToStream,
// which works from fData, does not see the new bytes.
void TIETagsHandler::SetUnparsedData(const uint8_t* Data, int32_t Length) {
  if (!Data || Length <= 0) fUnparsedData.clear();
  else fUnparsedData.assign(Data, Data + Length);
}

// Must run after fData changes, because the tag getters look at the entry list built here. The
// stored count is limited to the entries that fit: 30 bytes claiming 5 entries give (30 - 2) / 12
// = 2.
void TIETagsHandler::Update() {
  fTIFFEnv.IFD.clear();
  fTIFFEnv.StreamSize = fData.Size();
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.size() < 2) return;
  const size_t n = std::min<size_t>(TIFFGet16(d.data(), true), (d.size() - 2) / 12);
  fTIFFEnv.IFD.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = d.data() + 2 + 12 * i;
    TTIFFTAG& t = fTIFFEnv.IFD[i];
    t.IdTag = TIFFGet16(e, true);
    t.DataType = TIFFGet16(e + 2, true);
    t.DataNum = int32_t(TIFFGet32(e + 4, true));
    t.DataPos = TIFFGet32(e + 8, true);
  }
}

std::string TIETagsHandler::GetString(uint16_t Tag) const {
  std::string s;
  TIFFGetString(fTIFFEnv, Tag, true, s);
  return s;
}

std::string TIETagsHandler::GetMiniString(uint16_t Tag) const {
  std::string s;
  TIFFGetMiniString(fTIFFEnv, Tag, s);
  return s;
}

// Stores a copy of the table entry, so that ReadFromStream can put the note's own header into it
// without touching the shared table.
void TIETagsHandler::IdentifyMakerNote() {
  fEXIFMakerInfo = MakerNoteDevices[0];
  const std::string_view note(reinterpret_cast<const char*>(fUnparsedData.data()), fUnparsedData.size());
  for (size_t i = 1; i < std::size(MakerNoteDevices); ++i)
    if (note.starts_with(MakerNoteDevices[i].signature)) {
      fEXIFMakerInfo = MakerNoteDevices[i];
      return;
    }
}

bool TIETagsHandler::ReadFromStream(TStream& Stream, int64_t Size, bool LittleEndian, int64_t HeaderPos) {
  Clear();
  const int64_t start = Stream.Position();
  // Tested before the buffer is sized, so a wild length costs no memory. Clear has already run,
  // hence the plain return.
  if (Size < 2 || Size > kMaxMakerNoteBytes || Size > Stream.Size() - start) return false;
  fUnparsedData.resize(size_t(Size));
  if (Stream.Read(fUnparsedData.data(), Size) != Size) {
    Clear();
    return false;
  }
  IdentifyMakerNote();
  const uint8_t* note = fUnparsedData.data();
  // Whether Length bytes at At lie inside the note (At may have been computed negative).
  auto fits = [&](int64_t At, int64_t Length) { return At >= 0 && Length >= 0 && At <= Size && Length <= Size - At; };
  TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  int64_t ofs = int64_t(info.signature.size()), headerPos = 0;
  if (info.headerType == iemnTIFF) {
    if (!fits(ofs, 8)) {
      Clear();
      return false;
    }
    headerPos = ofs;
    // The two Id bytes are equal in either order, so reading them as little-endian is unambiguous;
    // the rest of the header follows the order they name.
    const bool headerIntel = note[ofs] == 'I' && note[ofs + 1] == 'I';
    info.TIFFHeader.Id = TIFFGet16(note + ofs, true);
    info.TIFFHeader.Ver = TIFFGet16(note + ofs + 2, headerIntel);
    info.TIFFHeader.PosIFD = TIFFGet32(note + ofs + 4, headerIntel);
    ofs += 8;  // the directory follows the header
  } else if (info.headerType == iemnIFDOFFSET) {
    if (!fits(ofs, 4)) {
      Clear();
      return false;
    }
    // With the 8-byte signature of this layout, a stored 12 gives 8 + 12 - 8 = 12, so the offset
    // in effect counts from the note's first byte.
    ofs = ofs + TIFFGet32(note + ofs, true) - 8;
  }
  const bool intel = NoteIsIntel(info, LittleEndian);
  if (!fits(ofs, 2)) {
    Clear();
    return false;
  }
  const int32_t n = TIFFGet16(note + ofs, intel);
  ofs += 2;
  // A count of 0 passes and yields an empty directory with a true result.
  if (n > kMaxMakerNoteEntries || !fits(ofs, int64_t(n) * 12)) {
    Clear();
    return false;
  }

  // The rebuilt directory. Values are taken once each up to the note's own size: the values of a
  // real note are disjoint parts of it, while entries that all name the whole note would multiply it.
  std::vector<uint8_t> d(2 + size_t(n) * 12);
  PutWord(d.data(), uint32_t(n));
  int64_t valueBytes = 0;
  for (int32_t i = 0; i < n; ++i, ofs += 12) {
    const uint8_t* e = note + ofs;
    const size_t at = 2 + 12 * size_t(i);  // the entry in d (whose storage moves as values are added)
    const uint16_t tag = TIFFGet16(e, intel), type = TIFFGet16(e + 2, intel);
    uint32_t count = TIFFGet32(e + 4, intel);
    // Widened to 64 bits first, so that a count near 2^32 times 8 cannot wrap round to a small
    // length.
    const int64_t byteLen = int64_t(count) * ValueSize(type);
    PutWord(&d[at], tag);
    PutWord(&d[at + 2], type);
    if (byteLen <= 4) {
      // Inline: the value bytes in file order, each number turned little-endian.
      std::memcpy(&d[at + 8], e + 8, 4);
      // A big-endian 16-bit 5 stored as 00 05 00 00 becomes 05 00 00 00; the bytes past byteLen
      // stay as read.
      if (!intel) SwapValues(&d[at + 8], byteLen, type);
      PutLong(&d[at + 4], count);
      continue;
    }
    const uint32_t value = TIFFGet32(e + 8, intel);
    // Turns the stored offset into an index within the note. With the TIFF header at 12 and the
    // note at 212, a stored 260 becomes 260 - 200 = 60.
    const int64_t valueOfs =
        info.base == iemnAbsolute ? int64_t(value) - (start - HeaderPos) : int64_t(value) + headerPos;
    uint32_t pos = 0;
    if (fits(valueOfs, byteLen) && byteLen <= Size - valueBytes) {
      pos = uint32_t(d.size());
      d.insert(d.end(), note + valueOfs, note + valueOfs + byteLen);
      if (!intel) SwapValues(d.data() + pos, byteLen, type);
      valueBytes += byteLen;
    } else {
      // The value lies outside the note or exceeds the total allowed, so the entry keeps its tag
      // and type but holds no values.
      count = 0;
    }
    PutLong(&d[at + 4], count);
    PutLong(&d[at + 8], pos);
  }
  fData.WriteBuffer(d.data(), int64_t(d.size()));
  Update();
  return true;
}

// Reverses ReadFromStream, working from the little-endian directory. The whole note is built in
// memory first, so a refusal on size leaves the stream untouched.
int32_t TIETagsHandler::WriteToStream(TStream& Stream, bool LittleEndian, int64_t HeaderPos) const {
  constexpr size_t kMaxNoteBytes = 65000;
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.size() < 2) return 0;
  const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  const bool intel = NoteIsIntel(info, LittleEndian);
  auto put16 = [intel](std::vector<uint8_t>& v, size_t At, uint32_t x) {
    if (intel) PutWord(&v[At], x);
    else v[At] = uint8_t(x >> 8), v[At + 1] = uint8_t(x);
  };
  // Places the low half second for big-endian: 0x01020304 is stored as 01 02 03 04.
  auto put32 = [&](std::vector<uint8_t>& v, size_t At, uint32_t x) {
    put16(v, At + (intel ? 0 : 2), x);
    put16(v, At + (intel ? 2 : 0), x >> 16);
  };

  std::vector<uint8_t> out(info.signature.begin(), info.signature.end());
  size_t headerPos = 0;  // where offsets of the own-header layouts count from
  if (info.headerType == iemnTIFF) {
    headerPos = out.size();
    out.resize(out.size() + 8);
    PutWord(&out[headerPos], info.TIFFHeader.Id);  // "II" or "MM" as read
    put16(out, headerPos + 2, info.TIFFHeader.Ver);
  } else if (info.headerType == iemnIFDOFFSET) {
    // The directory follows the offset, which counts from 8 bytes before the note's first byte.
    out.resize(out.size() + 4);
    PutLong(&out[out.size() - 4], 12);
  }
  const size_t dirPos = out.size();
  const size_t n = std::min<size_t>(TIFFGet16(d.data(), true), (d.size() - 2) / 12);
  if (dirPos + 2 + 12 * n + 4 > kMaxNoteBytes) return 0;
  out.resize(dirPos + 2 + 12 * n + 4);  // the entries and a zero next-directory offset
  put16(out, dirPos, uint32_t(n));
  // Offsets of an absolute layout count from the enclosing TIFF header.
  const int64_t base = info.base == iemnAbsolute ? Stream.Position() - HeaderPos : -int64_t(headerPos);
  if (info.headerType == iemnTIFF)
    put32(out, headerPos + 4, uint32_t(info.base == iemnTIFFHeader ? 8 : int64_t(dirPos) + base));
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = d.data() + 2 + 12 * i;
    const size_t at = dirPos + 2 + 12 * i;
    const uint16_t type = TIFFGet16(e + 2, true);
    uint32_t count = TIFFGet32(e + 4, true);
    const int64_t byteLen = int64_t(count) * ValueSize(type);
    put16(out, at, TIFFGet16(e, true));
    put16(out, at + 2, type);
    if (byteLen <= 4) {
      std::memcpy(&out[at + 8], e + 8, 4);
      if (!intel) SwapValues(&out[at + 8], byteLen, type);
      put32(out, at + 4, count);
      continue;
    }
    const uint32_t pos = TIFFGet32(e + 8, true);
    uint32_t value = 0;
    if (pos <= d.size() && uint64_t(byteLen) <= d.size() - pos) {
      if (out.size() + size_t(byteLen) > kMaxNoteBytes) return 0;
      // With a 10-byte signature, an own header and two entries, the first value lands at 10 + 8 +
      // 2 + 24 + 4 = 48 and is stored as 48 - 10 = 38; the reader adds the 10 back.
      value = uint32_t(int64_t(out.size()) + base);
      out.insert(out.end(), d.begin() + pos, d.begin() + pos + byteLen);
      if (!intel) SwapValues(&out[out.size() - size_t(byteLen)], byteLen, type);
      // The padding byte is not part of the entry's count; it only keeps the next value at an even
      // place in the note.
      if (out.size() % 2) out.push_back(0);
    } else {
      count = 0;  // a value that Data does not hold
    }
    put32(out, at + 4, count);
    put32(out, at + 8, value);
  }
  if (out.size() > kMaxNoteBytes) return 0;
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
  return int32_t(out.size());
}
