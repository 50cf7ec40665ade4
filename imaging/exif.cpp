#include "imaging/exif.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "imageio/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/pixelops.h"

using namespace std::string_view_literals;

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

namespace {

// A maker note larger than this is not a maker note.
constexpr int64_t kMaxMakerNoteBytes = int64_t(64) << 20;
constexpr int32_t kMaxMakerNoteEntries = 256;
// Bytes searched for a TIFF header in front of a camera RAW file's structure.
constexpr int64_t kTIFFHeaderSearch = 0x20000;

void PutWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLong(uint8_t* p, uint32_t v) {
  PutWord(p, v);
  PutWord(p + 2, v >> 16);
}

// Bytes of one value of a field type; 0 and unknown types count one byte.
int32_t ValueSize(uint16_t Type) {
  static constexpr int8_t kSizes[13] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return Type < 13 ? kSizes[Type] : 1;
}

// Turns the values of a big-endian field little-endian in place: each number is reversed, a
// rational as its two 32-bit halves.
void SwapValues(uint8_t* p, int64_t Length, uint16_t Type) {
  int32_t unit = ValueSize(Type);
  if (Type == 5 || Type == 10) unit = 4;
  if (unit == 1) return;
  for (int64_t i = 0; i + unit <= Length; i += unit) std::reverse(p + i, p + i + unit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Maker note

TIETagsHandler::TIETagsHandler() { Clear(); }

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

void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  if (&Source == this) return;
  Clear();
  const std::vector<uint8_t>& d = Source.fData.Bytes();
  if (!d.empty()) fData.WriteBuffer(d.data(), int64_t(d.size()));
  Update();
  fUnparsedData = Source.fUnparsedData;
  fEXIFMakerInfo = Source.fEXIFMakerInfo;
}

void TIETagsHandler::SetUnparsedData(const uint8_t* Data, int32_t Length) {
  if (!Data || Length <= 0) fUnparsedData.clear();
  else fUnparsedData.assign(Data, Data + Length);
}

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
  bool intel = LittleEndian;
  if (info.headerType == iemnTIFF) {
    if (!fits(ofs, 8)) {
      Clear();
      return false;
    }
    headerPos = ofs;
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
    ofs = ofs + TIFFGet32(note + ofs, true) - 8;
  }
  switch (info.byteOrder) {
    case ieboFromTIFFHeader: intel = info.TIFFHeader.Id == 0x4949; break;
    case ieboLittleEndian: intel = true; break;
    case ieboBigEndian: intel = false; break;
    case ieboFromEXIF: intel = LittleEndian; break;
  }
  if (!fits(ofs, 2)) {
    Clear();
    return false;
  }
  const int32_t n = TIFFGet16(note + ofs, intel);
  ofs += 2;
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
    const int64_t byteLen = int64_t(count) * ValueSize(type);
    PutWord(&d[at], tag);
    PutWord(&d[at + 2], type);
    if (byteLen <= 4) {
      // Inline: the value bytes in file order, each number turned little-endian.
      std::memcpy(&d[at + 8], e + 8, 4);
      if (!intel) SwapValues(&d[at + 8], byteLen, type);
      PutLong(&d[at + 4], count);
      continue;
    }
    const uint32_t value = TIFFGet32(e + 8, intel);
    const int64_t valueOfs =
        info.base == iemnAbsolute ? int64_t(value) - (start - HeaderPos) : int64_t(value) + headerPos;
    uint32_t pos = 0;
    if (fits(valueOfs, byteLen) && byteLen <= Size - valueBytes) {
      pos = uint32_t(d.size());
      d.insert(d.end(), note + valueOfs, note + valueOfs + byteLen);
      if (!intel) SwapValues(d.data() + pos, byteLen, type);
      valueBytes += byteLen;
    } else {
      count = 0;
    }
    PutLong(&d[at + 4], count);
    PutLong(&d[at + 8], pos);
  }
  fData.WriteBuffer(d.data(), int64_t(d.size()));
  Update();
  return true;
}

// ---------------------------------------------------------------------------------------------
// EXIF blocks

void ExifCopyFields(const TIOParamsVals& Source, TIOParamsVals& Dest) {
  if (&Source == &Dest) return;
  Dest.fEXIF_Tags = Source.fEXIF_Tags;
  const bool hasData = Dest.EXIF_HasEXIFData;
  static_cast<TIOExifFields&>(Dest) = Source;
  Dest.EXIF_HasEXIFData = hasData;
  Dest.EXIF_ImageDescription = Source.TIFF_ImageDescription;
  Dest.SetEXIF_Orientation(Source.EXIF_Orientation());
  Dest.SetEXIF_XResolution(Source.EXIF_XResolution());
  Dest.SetEXIF_YResolution(Source.EXIF_YResolution());
  Dest.fTagged = Source.fTagged;
  Dest.EXIF_MakerNote().Assign(Source.EXIF_MakerNote());
}

namespace {

// A parameters-only read of page 0 of the TIFF structure at the stream's position into Scratch,
// whose EXIF fields then go to Params. The TIFF reader gives the resolution in dots per inch;
// the EXIF fields keep the block's own numbers, in its unit, as the callers expect.
void ReadExifPage0(TStream& Stream, TIOParamsVals& Scratch, TIOParamsVals& Params, TIEBitmap& Thumbnail) {
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEBitmap> alpha;
  int32_t pages = 0;
  const int64_t pos = Stream.Position();
  Scratch.SetImageIndex(0);
  try {
    ReadTIFFStream(&Thumbnail, Stream, pages, &Scratch, progress, true, alpha, true, true, false);
  } catch (const std::exception&) {
    // what was read stays; the block is no reason to fail the image
  }
  Stream.SetPosition(pos);
  ExifCopyFields(Scratch, Params);
  if (Scratch.EXIF_ResolutionUnit == 3) {
    Params.SetEXIF_XResolution(Scratch.EXIF_XResolution() / 2.54);
    Params.SetEXIF_YResolution(Scratch.EXIF_YResolution() / 2.54);
  }
  Params.EXIF_HasEXIFData = true;
}

// Reads page Index as a thumbnail (pixels, at most 400 pixels a side) into Bitmap; an image that
// could not be read whole is left empty.
void ReadThumbnailPage(TStream& Stream, int64_t Pos, TIOParamsVals& Scratch, int32_t Index, TIEBitmap& Bitmap) {
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEBitmap> alpha;
  int32_t pages = 0;
  Scratch.SetImageIndex(Index);
  Stream.SetPosition(Pos);
  try {
    ReadTIFFStream(&Bitmap, Stream, pages, &Scratch, progress, false, alpha, true, true, true);
  } catch (const std::exception&) {
    aborting = true;  // storage that could not be had
  }
  if (aborting) Bitmap.FreeImage(true);
}

}  // namespace

bool ExifLoadFromBuffer(const void* Payload, int32_t Length, TIOParamsVals& Params) {
  if (!IsExifPayload(Payload, Length)) return false;
  TIOParamsVals scratch;
  TMemoryStream stream;
  if (Length > 6) stream.WriteBuffer(static_cast<const uint8_t*>(Payload) + 6, Length - 6);
  stream.SetPosition(0);
  TIEBitmap& thumbnail = Params.CreateEXIF_Bitmap();
  thumbnail.FreeImage(true);
  ReadExifPage0(stream, scratch, Params, thumbnail);
  ReadThumbnailPage(stream, 0, scratch, 1, thumbnail);
  // Upright as the EXIF orientation says; formats without a turning rule become 24-bit first.
  if (!thumbnail.IsEmpty() && Params.TIFF_Orientation() > 1) {
    if (thumbnail.PixelFormat() != ie24RGB && !thumbnail.SetPixelFormat(ie24RGB)) thumbnail.FreeImage(true);
    else ApplyExifOrientation(thumbnail, Params.TIFF_Orientation());
  }
  return true;
}

void ExifTurnUpright(TIEBitmap* Bitmap, TIEBitmap* AlphaMask, TIOParamsVals& Params, int32_t Orientation) {
  if (Bitmap && !Bitmap->IsEmpty()) ApplyExifOrientation(*Bitmap, Orientation);
  if (AlphaMask && !AlphaMask->IsEmpty()) ApplyExifOrientation(*AlphaMask, Orientation);
  if (ExifOrientationSwapsSides(Orientation)) {
    std::swap(Params.Width, Params.Height);
    std::swap(Params.OriginalWidth, Params.OriginalHeight);
    // Equal resolutions are left alone: writing one also rounds its EXIF value to a whole number.
    const int32_t dpiX = Params.DpiX(), dpiY = Params.DpiY();
    if (dpiX != dpiY) {
      Params.SetDpiX(dpiY);
      Params.SetDpiY(dpiX);
    }
  }
  Params.SetEXIF_Orientation(1);
}

int64_t FindTIFFHeader(TStream& Stream) {
  const int64_t pos = Stream.Position();
  const int64_t size = Stream.Size();
  std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(size - pos, 0, kTIFFHeaderSearch)));
  const int64_t got = buf.empty() ? 0 : Stream.Read(buf.data(), int64_t(buf.size()));
  Stream.SetPosition(pos);
  for (int64_t i = 0; i + 8 <= got; ++i) {
    const uint8_t* p = buf.data() + i;
    if (!((p[0] == 'I' && p[1] == 'I') || (p[0] == 'M' && p[1] == 'M'))) continue;
    const bool intel = p[0] == 'I';
    const uint16_t ver = TIFFGet16(p + 2, intel);
    if (int64_t(TIFFGet32(p + 4, intel)) < size && (ver == 42 || ver == 0x4F52 || ver == 0x5352)) return i;
  }
  return -1;
}

bool ExifLoadFromRawStream(TStream& Stream, TIOParamsVals& Params) {
  const int64_t pos = Stream.Position();
  TIOParamsVals scratch;
  TIEBitmap& thumbnail = Params.CreateEXIF_Bitmap();
  thumbnail.FreeImage(true);
  ReadExifPage0(Stream, scratch, Params, thumbnail);
  TIEBitmap pages[2];
  for (int32_t i = 0; i < 2; ++i) ReadThumbnailPage(Stream, pos, scratch, i, pages[i]);
  // The narrower page that was read and is not all black (an all-black preview counts as none);
  // pages of equal width give no thumbnail.
  bool usable[2];
  for (int32_t i = 0; i < 2; ++i) usable[i] = pages[i].Width() > 0 && !pages[i].IsAllBlack();
  int32_t chosen = -1;
  if (usable[0] && (!usable[1] || pages[0].Width() < pages[1].Width())) chosen = 0;
  else if (usable[1] && (!usable[0] || pages[1].Width() < pages[0].Width())) chosen = 1;
  if (chosen >= 0) thumbnail.Assign(&pages[chosen]);
  Stream.SetPosition(pos);
  return true;
}
