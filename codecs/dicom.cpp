#include "codecs/dicom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/jpeg.h"
#include "codecs/jpeg2000.h"
#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"
#include "imaging/xmpdicom.h"

namespace {

struct TVRRow {
  uint16_t Group;
  uint16_t Element;
  char VR[3];
};
constexpr TVRRow kVRTable[] = {
#include "codecs/dicom_vr.inc"
};

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimiter = 0xE00D;
constexpr uint16_t kSequenceDelimiter = 0xE0DD;

// The transfer syntaxes the reader tells apart.
constexpr std::string_view kImplicitLittle = "1.2.840.10008.1.2";
constexpr std::string_view kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr std::string_view kExplicitBig = "1.2.840.10008.1.2.2";
constexpr std::string_view kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr std::string_view kJpegExtended = "1.2.840.10008.1.2.4.51";
constexpr std::string_view kJpegLossless = "1.2.840.10008.1.2.4.57";
constexpr std::string_view kJpegLosslessFirstOrder = "1.2.840.10008.1.2.4.70";
constexpr std::string_view kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";
constexpr std::string_view kJpeg2000 = "1.2.840.10008.1.2.4.91";
constexpr std::string_view kRle = "1.2.840.10008.1.2.5";

// Explicit VRs whose length field has 4 bytes (after 2 reserved ones).
bool HasLongLength(std::string_view vr) {
  static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                               "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::find(std::begin(kLong), std::end(kLong), vr) != std::end(kLong);
}

int32_t ItemSizeOf(std::string_view vr) {
  if (vr == "SS" || vr == "US") return 2;
  if (vr == "UL" || vr == "SL" || vr == "FL") return 4;
  if (vr == "FD") return 8;
  return 1;
}

uint16_t Swap16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text value up to its first zero byte, without trailing spaces and zero bytes.
std::string ValueText(const std::vector<uint8_t>& v) {
  std::string s(v.begin(), std::find(v.begin(), v.end(), uint8_t(0)));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The first value of a multi-valued decimal text.
double FirstValue(const std::string& s, double Default) {
  const std::string first = TrimA(s.substr(0, s.find('\\')));
  const long double v = StrToFloatDefSep(first, Default);
  return std::isfinite(double(v)) ? double(v) : Default;
}

void ReportRow(TProgressRec& Progress, int32_t Row, int32_t Rows, int32_t& Last) {
  if (!Progress.fOnProgress || Rows <= 0) return;
  const int32_t p = int32_t(int64_t(Row + 1) * 100 / Rows);
  if (p != Last) {
    Last = p;
    Progress.fOnProgress(Progress.Sender, p);
  }
}

// The working state of one read.
struct TDICOMContext {
  TIOParamsVals& IOParams;
  TIEBitmap* Bitmap;
  TProgressRec& Progress;
  std::atomic<bool>& Aborting;
  TIEBufferedReadStream Stream;
  int64_t StreamSize;
  bool LittleEndian = true;
  std::string TransferSyntax;
  int32_t SamplesPerPixel = 1;
  std::string PhotometricInterpretation;
  int32_t PlanarConfiguration = 0;
  int32_t FrameCount = 1;
  int32_t PixelRepresentation = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsAllocated = 0;
  int32_t BitsStored = 0;
  int32_t BytesPerChannel = 0;
  std::vector<uint16_t> RMap, GMap, BMap;
  double WindowCenter = -1;
  double WindowWidth = -1;
  double RescaleIntercept = 0;
  double RescaleSlope = 1;

  TDICOMContext(TStream& Source, TIOParamsVals& Params, TIEBitmap* Image, TProgressRec& Prog,
                std::atomic<bool>& Abort)
      : IOParams(Params),
        Bitmap(Image),
        Progress(Prog),
        Aborting(Abort),
        Stream(Source, 8192),
        StreamSize(Source.Size()) {}

  int64_t Left() { return std::max<int64_t>(StreamSize - Stream.Position(), 0); }
  bool ReadExact(void* Buffer, int64_t Count) { return Count >= 0 && Stream.Read(Buffer, Count) == Count; }
  // A 16- or 32-bit field of the data set (the file meta group is always little endian).
  uint16_t Word(const uint8_t* p, bool Swap) const { return Swap ? Swap16(LE16(p)) : LE16(p); }
  uint32_t DWord(const uint8_t* p, bool Swap) const { return Swap ? Swap32(LE32(p)) : LE32(p); }
  std::string Photometric() const { return UpperCaseA(TrimA(PhotometricInterpretation)); }
};

// ---------------------------------------------------------------------------------------------
// The element walk

// Palette data: the value's 16-bit words (at most 2^16), swapped for a big-endian data set.
std::vector<uint16_t> PaletteOf(const std::vector<uint8_t>& Value, int64_t Length, bool Swap) {
  const int64_t n = std::min<int64_t>(std::min<int64_t>(Length, int64_t(Value.size())) / 2, 65536);
  std::vector<uint16_t> map(size_t(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t w = LE16(&Value[size_t(2 * i)]);
    map[size_t(i)] = Swap ? Swap16(w) : w;
  }
  return map;
}

void Interpret(TDICOMContext& c, uint16_t Group, uint16_t Element, const std::vector<uint8_t>& Value,
               int64_t Length, uint32_t Number) {
  const auto n = int32_t(std::min<uint32_t>(Number, uint32_t(std::numeric_limits<int32_t>::max())));
  if (Group == 0x0002 && Element == 0x0010) {
    c.TransferSyntax = ValueText(Value);
    if (c.TransferSyntax == kExplicitBig) c.LittleEndian = false;
    return;
  }
  if (Group != 0x0028) return;
  switch (Element) {
    case 0x0002: c.SamplesPerPixel = n; break;
    case 0x0004: c.PhotometricInterpretation = ValueText(Value); break;
    case 0x0006: c.PlanarConfiguration = n; break;
    case 0x0008: {
      const std::string s = TrimA(ValueText(Value));
      const int64_t frames = StrToIntDefA(s, 1);
      c.FrameCount = frames < 1 ? 1 : int32_t(std::min<int64_t>(frames, std::numeric_limits<int32_t>::max()));
      break;
    }
    case 0x0010: c.Height = n; break;
    case 0x0011: c.Width = n; break;
    case 0x0100:
      c.BitsAllocated = n;
      c.BytesPerChannel = std::max(c.BytesPerChannel, (n + 7) / 8);
      if (c.BitsStored == 0) c.BitsStored = n;
      break;
    case 0x0101:
      c.BitsStored = n;
      c.BytesPerChannel = std::max(c.BytesPerChannel, (n + 7) / 8);
      if (c.BitsAllocated == 0) c.BitsAllocated = n;
      break;
    case 0x0103: c.PixelRepresentation = n; break;
    case 0x1050:
      c.WindowCenter = FirstValue(ValueText(Value), -1);
      if (c.WindowCenter == 0) c.WindowCenter = -1;
      break;
    case 0x1051: c.WindowWidth = FirstValue(ValueText(Value), -1); break;
    case 0x1052: c.RescaleIntercept = FirstValue(ValueText(Value), 0); break;
    case 0x1053: c.RescaleSlope = FirstValue(ValueText(Value), 1); break;
    case 0x1201: c.RMap = PaletteOf(Value, Length, !c.LittleEndian); break;
    case 0x1202: c.GMap = PaletteOf(Value, Length, !c.LittleEndian); break;
    case 0x1203: c.BMap = PaletteOf(Value, Length, !c.LittleEndian); break;
    default: break;
  }
}

// Where the walk stopped: at the top-level pixel data (its position), or at a JPEG datastream
// stored as the pixel data's value without encapsulation.
struct TWalkResult {
  int64_t PixelData = -1;
  int64_t JpegStart = -1;
  int64_t JpegLength = 0;
};

TWalkResult WalkElements(TDICOMContext& c) {
  TWalkResult r;
  // Nesting inside sequences and items of undefined length: only top-level elements describe the
  // image; the elements inside are recorded all the same.
  int32_t depth = 0;
  TIEDICOMTags& tags = c.IOParams.DICOM_Tags();
  uint8_t b[8];
  while (c.Stream.Position() < c.StreamSize) {
    if (!c.ReadExact(b, 4)) break;
    uint16_t group = LE16(b), element = LE16(b + 2);
    // After the file meta group a big-endian data set has every field byte-swapped.
    const bool swap = group != 0x0002 && !c.LittleEndian;
    if (swap) {
      group = Swap16(group);
      element = Swap16(element);
    }
    const std::string_view dictVR = DICOMDictionaryVR(group, element);
    if (!c.ReadExact(b, 2)) break;
    const bool explicitVR = group == 0x0002 || (b[0] >= 'A' && b[0] <= 'Z' && b[1] >= 'A' && b[1] <= 'Z');
    std::string vr(dictVR);
    bool longLength = true;
    if (explicitVR) {
      const std::string candidate{char(b[0]), char(b[1])};
      if (dictVR == "!!") {
        c.Stream.Seek(-2, soCurrent);
      } else {
        if (dictVR == "xs") vr = candidate;
        if (HasLongLength(candidate)) {
          if (!c.ReadExact(b, 2)) break;
        } else {
          longLength = false;
        }
      }
    } else {
      c.Stream.Seek(-2, soCurrent);
    }
    int64_t length;
    if (longLength) {
      if (!c.ReadExact(b, 4)) break;
      length = int32_t(c.DWord(b, swap));  // FFFFFFFF, the undefined length, is -1
    } else {
      if (!c.ReadExact(b, 2)) break;
      length = c.Word(b, swap);
    }
    const int32_t itemSize = length <= 0 ? 0 : ItemSizeOf(vr);
    const int64_t count = length < 0 ? 0 : length == 0 ? 1 : length / itemSize;

    if (group == 0x7FE0 && element == 0x0010 && depth == 0) {
      const int64_t here = c.Stream.Position();
      uint8_t m[4] = {};
      const bool jpeg = c.ReadExact(m, 4) && m[0] == 0xFF && m[1] == 0xD8 && m[2] == 0xFF && m[3] == 0xE0;
      c.Stream.SetPosition(here);
      if (!jpeg) {
        tags.AddTag(group, element, vr, {}, int32_t(std::clamp<int64_t>(length, -1, INT32_MAX)));
        r.PixelData = here;
        return r;
      }
      r.JpegStart = here;
      r.JpegLength = length > 0 ? std::min(length, c.Left()) : c.Left();
    }

    std::vector<uint8_t> value;
    uint32_t number = 0;
    bool ended = false;
    if (length > 0) {
      // A value running past the end keeps what is there and ends the walk.
      value.resize(size_t(std::min(length, c.Left())));
      value.resize(size_t(c.Stream.Read(value.data(), int64_t(value.size()))));
      ended = int64_t(value.size()) < length;
      if (count == 1 && (itemSize == 1 || itemSize == 2 || itemSize == 4) && int64_t(value.size()) >= itemSize) {
        if (itemSize == 1) number = value[0];
        else if (itemSize == 2) number = c.Word(value.data(), swap);
        else number = c.DWord(value.data(), swap);
      }
      tags.AddTag(group, element, vr, value, int32_t(value.size()));
    } else {
      tags.AddTag(group, element, vr, {}, int32_t(std::max<int64_t>(length, -1)));
    }
    if (group == kItemGroup && (element == kItemDelimiter || element == kSequenceDelimiter)) {
      depth = std::max(depth - 1, 0);
    } else if (length == -1) {
      ++depth;  // a sequence, item or encapsulated value of undefined length opens
    } else if (depth == 0) {
      Interpret(c, group, element, value, length, number);
    }
    if (ended) break;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Rescale, window and stretch

// The samples of a decoded grey frame, rescaled and windowed into 0..Max, then stretched over the
// whole range. The shift that lifts negative values is taken from the whole frame first, so the
// result does not depend on the order of the samples. Every stored value maps to one result, so
// the rules run once per value that occurs and the frame is rewritten through a table.
// Only the first Rows rows are decoded samples (the rest of a cut frame stays zero).
template <typename T>
void WindowSamples(TDICOMContext& c, TIEBitmap& Bitmap, int32_t PerRow, int32_t Max, bool Signed, int32_t Rows) {
  constexpr size_t kValues = size_t(1) << (8 * sizeof(T));
  const bool window = c.WindowCenter != -1 && c.WindowWidth != -1;
  const double C = c.WindowCenter, Wd = c.WindowWidth;
  const double lo = std::trunc(C - 0.5 - (Wd - 1) / 2), hi = std::trunc(C - 0.5 + (Wd - 1) / 2);
  auto valueOf = [&](size_t raw) {
    double s;
    if constexpr (sizeof(T) == 2) s = Signed ? double(int16_t(raw)) : double(raw);
    else s = Signed ? double(int8_t(raw)) : double(raw);
    double v = s * c.RescaleSlope + c.RescaleIntercept;
    if (window) {
      if (v <= lo) v = 0;
      else if (v >= hi) v = Max;
      else v = ((v - (C - 0.5)) / (Wd - 1) + 0.5) * Max;
    }
    return v;
  };
  const int32_t h = std::min(Rows, Bitmap.Height());
  std::vector<uint8_t> used(kValues, 0);
  for (int32_t y = 0; y < h; ++y) {
    const T* row = static_cast<const T*>(Bitmap.ScanLine(y));
    if (!row) return;
    for (int32_t x = 0; x < PerRow; ++x) used[row[x]] = 1;
  }
  double offset = 0;
  for (size_t raw = 0; raw < kValues; ++raw)
    if (used[raw]) offset = std::max(offset, -valueOf(raw));
  std::vector<T> map(kValues, 0);
  T least = std::numeric_limits<T>::max(), greatest = 0;
  for (size_t raw = 0; raw < kValues; ++raw) {
    if (!used[raw]) continue;
    // Beyond the range the value is clamped: wrapping would turn the brightest parts dark.
    map[raw] = T(std::clamp(std::trunc(valueOf(raw) + offset), 0.0, double(Max)));
    least = std::min(least, map[raw]);
    greatest = std::max(greatest, map[raw]);
  }
  if (greatest > least) {  // a flat frame has nothing to stretch
    const double range = double(greatest) - double(least);
    for (size_t raw = 0; raw < kValues; ++raw)
      if (used[raw]) map[raw] = T(std::trunc((double(map[raw]) - least) / range * Max));
  }
  for (int32_t y = 0; y < h; ++y) {
    T* row = static_cast<T*>(Bitmap.ScanLine(y));
    for (int32_t x = 0; x < PerRow; ++x) row[x] = map[row[x]];
  }
  Bitmap.ReleaseRows();
}

void Window16(TDICOMContext& c, TIEBitmap& Bitmap, int32_t Rows = INT32_MAX) {
  WindowSamples<uint16_t>(c, Bitmap, Bitmap.Width(), 65535, c.PixelRepresentation == 1, Rows);
}
void Window8(TDICOMContext& c, TIEBitmap& Bitmap, int32_t Rows = INT32_MAX) {
  const int32_t samples = Bitmap.PixelFormat() == ie24RGB ? 3 : 1;
  WindowSamples<uint8_t>(c, Bitmap, Bitmap.Width() * samples, 255, c.PixelRepresentation == 1, Rows);
}

void InvertMonochrome1(TDICOMContext& c, TIEBitmap& Bitmap, int32_t Rows = INT32_MAX) {
  if (c.Photometric() != "MONOCHROME1") return;
  const int32_t bytes = Bitmap.PixelFormat() == ie16g ? 2 * Bitmap.Width()
                        : Bitmap.PixelFormat() == ie24RGB ? 3 * Bitmap.Width()
                                                          : Bitmap.Width();
  for (int32_t y = 0; y < std::min(Rows, Bitmap.Height()); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    for (int32_t i = 0; i < bytes; ++i) row[i] = uint8_t(~row[i]);
  }
}

// A 16-bit stored sample with the bits above BitsStored cleared (unsigned) or copies of the sign
// bit (signed), as the window reads it.
uint16_t StoredSample(const TDICOMContext& c, uint32_t raw) {
  if (c.BitsStored >= 16) return uint16_t(raw);
  const int32_t bits = std::max(c.BitsStored, 1);
  const uint32_t mask = (1u << bits) - 1;
  raw &= mask;
  if (c.PixelRepresentation == 1 && (raw >> (bits - 1)) & 1) raw |= ~mask;
  return uint16_t(raw);
}

// ---------------------------------------------------------------------------------------------
// Frame decoders

// The frame's image with every pixel zero; Rows (the declared height when not given) rows.
bool AllocateFrame(TDICOMContext& c, TIEPixelFormat Format, int32_t Rows = -1) {
  if (!rasterread::AllocateZeroed(*c.Bitmap, c.Width, Rows < 0 ? c.Height : Rows, Format)) {
    c.Aborting = true;
    return false;
  }
  return true;
}

// Rows of a file-held image that could not be stored are lost: the image is not whole.
void FinishRows(TDICOMContext& c) {
  c.Bitmap->ReleaseRows();
  if (c.Bitmap->StorageFailed()) c.Aborting = true;
}

bool IsPalette(const TDICOMContext& c) { return c.Photometric() == "PALETTE COLOR"; }

// Three raw samples per pixel are shown as they are only when they are red, green and blue.
bool ColourSamplesAreRGB(TDICOMContext& c) {
  if (c.Photometric() == "RGB") return true;
  c.Aborting = true;
  return false;
}

bool PaletteReady(TDICOMContext& c) {
  if (!c.RMap.empty() && !c.GMap.empty() && !c.BMap.empty()) return true;
  c.Aborting = true;
  return false;
}

uint16_t MapEntry(const std::vector<uint16_t>& Map, uint32_t Index) {
  return Index < Map.size() ? Map[Index] : 0;
}

void PaletteRow8(TDICOMContext& c, const uint8_t* Indexes, uint8_t* Row, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x) {
    const uint8_t i = Indexes[x];
    Row[3 * x] = uint8_t(MapEntry(c.BMap, i) / 257);
    Row[3 * x + 1] = uint8_t(MapEntry(c.GMap, i) / 257);
    Row[3 * x + 2] = uint8_t(MapEntry(c.RMap, i) / 257);
  }
}

// Colour samples of the YBR_FULL kind (Y, Cb, Cr over the full 0..255 range) to red, green and
// blue: R = Y + 1.402 (Cr - 128), G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128),
// B = Y + 1.772 (Cb - 128), each rounded to the nearest value and clamped to 0..255.
class TYbrFull {
 public:
  TYbrFull() {
    for (int32_t i = 0; i < 256; ++i) {
      const double m = i - 128;
      fCrR[size_t(i)] = 1.402 * m;
      fCbG[size_t(i)] = -0.114 * 1.772 / 0.587 * m;
      fCrG[size_t(i)] = -0.299 * 1.402 / 0.587 * m;
      fCbB[size_t(i)] = 1.772 * m;
    }
  }
  // Writes blue, green, red.
  void ToBgr(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t* Out) const {
    auto round = [](double v) { return uint8_t(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); };
    Out[0] = round(Y + fCbB[Cb]);
    Out[1] = round(Y + fCbG[Cb] + fCrG[Cr]);
    Out[2] = round(Y + fCrR[Cr]);
  }

 private:
  std::array<double, 256> fCrR{}, fCbG{}, fCrG{}, fCbB{};
};

// How three samples per pixel are read: as red, green, blue, or as Y, Cb, Cr to convert, with each
// pair of pixels sharing one Cb and Cr (4:2:2). Other photometric interpretations are not read.
enum class TColourSamples { None, RGB, YbrFull, YbrFull422 };

TColourSamples ColourSamplesOf(const TDICOMContext& c) {
  const std::string p = c.Photometric();
  if (p == "RGB") return TColourSamples::RGB;
  if (p == "YBR_FULL") return TColourSamples::YbrFull;
  if (p == "YBR_FULL_422") return TColourSamples::YbrFull422;
  return TColourSamples::None;
}

// The bytes of one native frame (the step from one frame to the next).
int64_t NativeFrameBytes(const TDICOMContext& c) {
  const int64_t pixels = int64_t(c.Width) * c.Height;
  if (c.SamplesPerPixel == 1 && c.BitsStored == 12 && c.BitsAllocated == 12)
    return int64_t((c.Width + 1) / 2) * 3 * c.Height;
  if (c.SamplesPerPixel == 3 && c.BytesPerChannel == 1 && ColourSamplesOf(c) == TColourSamples::YbrFull422)
    return (pixels + 1) / 2 * 4;  // Y1 Y2 Cb Cr for each pair of pixels
  return pixels * c.SamplesPerPixel * c.BytesPerChannel;
}

// Native (uncompressed) data from the stream's position. A frame that the file cuts short keeps
// the whole rows that are there: the image is made with only those rows; with none the read fails.
void DecodeNative(TDICOMContext& c) {
  const int32_t W = c.Width, H = c.Height, S = c.SamplesPerPixel;
  const bool palette = IsPalette(c);
  const bool swap = !c.LittleEndian;
  const int32_t shift = std::max(8 - c.BitsStored, 0);
  const int64_t left = c.Left();
  int32_t last = -1;
  // The rows of RowBytes each that the data holds; none fails the read before any allocation.
  auto rowsOf = [&](int64_t RowBytes, int64_t Skip = 0) {
    const int32_t rows = rasterread::RowsPresent(left - Skip, RowBytes, H);
    if (rows == 0) c.Aborting = true;
    return rows;
  };
  auto readRow = [&](std::vector<uint8_t>& Buf, int64_t Bytes) {
    Buf.assign(size_t(Bytes), 0);
    c.Stream.Read(Buf.data(), Bytes);
  };
  std::vector<uint8_t> buf;

  if (S == 1 && c.BitsStored > 8 && c.BitsStored <= 16) {
    const bool packed12 = c.BitsStored == 12 && c.BitsAllocated == 12;
    const int64_t rowBytes = packed12 ? int64_t((W + 1) / 2) * 3 : int64_t(W) * 2;
    if (palette && (packed12 || !PaletteReady(c))) {
      c.Aborting = true;
      return;
    }
    const int32_t rows = rowsOf(rowBytes);
    if (rows == 0 || !AllocateFrame(c, palette ? ie48RGB : ie16g, rows)) return;
    for (int32_t y = 0; y < rows && !c.Aborting; ++y) {
      readRow(buf, rowBytes);
      auto* row = static_cast<uint16_t*>(c.Bitmap->ScanLine(y));
      for (int32_t x = 0; x < W; ++x) {
        uint32_t v;
        if (packed12) {
          const uint8_t* t = &buf[size_t(x / 2) * 3];
          v = x % 2 == 0 ? t[0] + (t[1] & 0x0F) * 256u : (t[1] >> 4) + t[2] * 16u;
        } else {
          v = c.Word(&buf[size_t(2 * x)], swap);
        }
        if (palette) {
          row[3 * x] = MapEntry(c.RMap, v);
          row[3 * x + 1] = MapEntry(c.GMap, v);
          row[3 * x + 2] = MapEntry(c.BMap, v);
        } else {
          row[x] = StoredSample(c, v);
        }
      }
      ReportRow(c.Progress, y, rows, last);
    }
    FinishRows(c);
    if (!palette) {
      Window16(c, *c.Bitmap);
      InvertMonochrome1(c, *c.Bitmap);
    }
    return;
  }
  if (c.BitsStored < 1 || c.BitsStored > 8) {
    c.Aborting = true;  // a layout this reader does not decode
    return;
  }
  const int32_t step = c.BitsAllocated == 16 ? 2 : 1;
  if (S == 1) {
    const int64_t rowBytes = int64_t(W) * step;
    if (palette && !PaletteReady(c)) return;
    const int32_t rows = rowsOf(rowBytes);
    if (rows == 0 || !AllocateFrame(c, palette ? ie24RGB : ie8g, rows)) return;
    std::vector<uint8_t> idx(static_cast<size_t>(W));
    for (int32_t y = 0; y < rows && !c.Aborting; ++y) {
      readRow(buf, rowBytes);
      for (int32_t x = 0; x < W; ++x) idx[size_t(x)] = uint8_t(buf[size_t(x) * step] << shift);
      auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
      if (palette) PaletteRow8(c, idx.data(), row, W);
      else std::memcpy(row, idx.data(), size_t(W));
      ReportRow(c.Progress, y, rows, last);
    }
    FinishRows(c);
    if (!palette) InvertMonochrome1(c, *c.Bitmap);
    return;
  }
  const TColourSamples kind = ColourSamplesOf(c);
  if (S != 3 || step != 1 || kind == TColourSamples::None) {
    c.Aborting = true;  // two or four samples, colour samples of more than 8 bits, or not RGB or YBR
    return;
  }
  const TYbrFull ybr;
  if (kind == TColourSamples::YbrFull422) {
    // Pixels pair up in the order they are stored (along a row and on into the next): each pair is
    // Y1 Y2 Cb Cr. The whole pairs give twice their number of pixels; a row is whole when its last
    // pixel is among them.
    const int32_t rows = rasterread::RowsPresent(left / 4 * 2, W, H);
    if (rows == 0) {
      c.Aborting = true;
      return;
    }
    if (!AllocateFrame(c, ie24RGB, rows)) return;
    uint8_t pair[4] = {};
    for (int32_t y = 0; y < rows && !c.Aborting; ++y) {
      auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
      for (int32_t x = 0; x < W; ++x) {
        const int64_t p = int64_t(y) * W + x;
        if (p % 2 == 0) c.ReadExact(pair, 4);
        ybr.ToBgr(pair[p % 2], pair[2], pair[3], row + 3 * x);
      }
      ReportRow(c.Progress, y, rows, last);
    }
    FinishRows(c);
    return;
  }
  // Three samples per pixel: interleaved (planar configuration 0), or three planes of W x H bytes.
  auto toBgr = [&](uint8_t a, uint8_t b, uint8_t d, uint8_t* out) {
    a = uint8_t(a << shift), b = uint8_t(b << shift), d = uint8_t(d << shift);
    if (kind == TColourSamples::YbrFull) {
      ybr.ToBgr(a, b, d, out);
    } else {
      out[0] = d;
      out[1] = b;
      out[2] = a;
    }
  };
  if (c.PlanarConfiguration == 0) {
    const int32_t rows = rowsOf(int64_t(W) * 3);
    if (rows == 0 || !AllocateFrame(c, ie24RGB, rows)) return;
    for (int32_t y = 0; y < rows && !c.Aborting; ++y) {
      readRow(buf, int64_t(W) * 3);
      auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
      for (int32_t x = 0; x < W; ++x)
        toBgr(buf[size_t(3 * x)], buf[size_t(3 * x + 1)], buf[size_t(3 * x + 2)], row + 3 * x);
      ReportRow(c.Progress, y, rows, last);
    }
  } else if (c.PlanarConfiguration == 1) {
    // Three planes of W x H bytes: a row is there when its part of the third plane is. The samples
    // are placed as they come and each pixel is converted once all three are in.
    const int64_t plane = int64_t(W) * H;
    const int32_t rows = rowsOf(W, std::min(2 * plane, left));
    if (rows == 0 || !AllocateFrame(c, ie24RGB, rows)) return;
    const int64_t start = c.Stream.Position();
    for (int32_t k = 0; k < 3 && !c.Aborting; ++k) {
      c.Stream.SetPosition(start + k * plane);
      for (int32_t y = 0; y < rows; ++y) {
        readRow(buf, W);
        auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
        for (int32_t x = 0; x < W; ++x) row[3 * x + k] = buf[size_t(x)];
        ReportRow(c.Progress, k * rows + y, 3 * rows, last);
      }
    }
    for (int32_t y = 0; y < rows && !c.Aborting; ++y) {
      auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
      for (int32_t x = 0; x < W; ++x) {
        const uint8_t* p = row + 3 * x;
        toBgr(p[0], p[1], p[2], row + 3 * x);
      }
    }
  } else {
    c.Aborting = true;
    return;
  }
  FinishRows(c);
}

// One RLE segment read a piece at a time: signed control bytes, n >= 0 copies the next n + 1
// bytes, -127..-1 repeats the next byte 1 - n times, -128 does nothing. A run may span pieces;
// what the data does not reach reads as zeros, and Read then answers false.
class TRleSegment {
 public:
  TRleSegment(const uint8_t* Data, int64_t Size) : fData(Data), fSize(std::max<int64_t>(Size, 0)) {}
  bool Read(uint8_t* Out, int64_t Count) {
    while (Count > 0) {
      if (fLiteral > 0) {
        const int64_t k = std::min({fLiteral, Count, fSize - fPos});
        if (k <= 0) break;
        std::memcpy(Out, fData + fPos, size_t(k));
        fPos += k, fLiteral -= k, Out += k, Count -= k;
      } else if (fRepeat > 0) {
        const int64_t k = std::min(fRepeat, Count);
        std::memset(Out, fRepeatByte, size_t(k));
        fRepeat -= k, Out += k, Count -= k;
      } else {
        if (fPos >= fSize) break;
        const auto n = int8_t(fData[fPos++]);
        if (n >= 0) {
          fLiteral = int64_t(n) + 1;
        } else if (n != -128) {
          if (fPos >= fSize) break;
          fRepeatByte = fData[fPos++];
          fRepeat = 1 - int64_t(n);
        }
      }
    }
    if (Count <= 0) return true;
    std::memset(Out, 0, size_t(Count));
    return false;
  }
  int64_t Consumed() const { return fPos; }

 private:
  const uint8_t* fData;
  int64_t fSize;
  int64_t fPos = 0;
  int64_t fLiteral = 0;
  int64_t fRepeat = 0;
  uint8_t fRepeatByte = 0;
};

// RLE frame: a 64-byte header of segment count and offsets, then the segments. Segment k holds
// byte k of every sample (the most significant first) of one sample plane after another. Rows are
// decoded while every segment reaches them; the rows after the first one that a segment does not
// fill stay zero, and a frame whose first row is not whole fails the read.
void DecodeRLE(TDICOMContext& c, const std::vector<uint8_t>& Item) {
  const int32_t W = c.Width, H = c.Height, S = c.SamplesPerPixel;
  const int64_t itemSize = int64_t(Item.size());
  if (itemSize < 64) {
    c.Aborting = true;
    return;
  }
  const bool palette = IsPalette(c);
  const int32_t bytes = c.BitsStored >= 1 && c.BitsStored <= 8 ? 1 : c.BitsStored > 8 && c.BitsStored <= 16 ? 2 : 0;
  const TColourSamples kind = S == 3 ? ColourSamplesOf(c) : TColourSamples::None;
  // The layouts read: one sample of 8 or 16 bits (8-bit palette indexes), or three samples of 8 or
  // 16 bits as red, green, blue or as Y, Cb, Cr (16-bit colour keeps the top 8 stored bits).
  const bool grey = S == 1 && bytes > 0 && !(palette && bytes == 2);
  const bool colour = S == 3 && bytes > 0 && (kind == TColourSamples::RGB || kind == TColourSamples::YbrFull);
  if (!grey && !colour) {
    c.Aborting = true;  // a layout this reader does not decode
    return;
  }
  const uint32_t needed = uint32_t(S * bytes);
  const uint32_t segments = LE32(Item.data());
  if (segments < needed || segments > 15) {
    c.Aborting = true;
    return;
  }
  std::array<int64_t, 16> offsets{};
  for (uint32_t i = 0; i < segments; ++i) offsets[i] = LE32(&Item[4 + 4 * i]);
  // The image is allocated only when the item could hold it: a 2-byte run gives at most 128 bytes.
  if (!rasterread::DataCanFill(int64_t(W) * H * needed, itemSize - 64, 64)) {
    c.Aborting = true;
    return;
  }
  // Segment k, read a row at a time; an offset outside the item gives an empty segment.
  auto segment = [&](uint32_t k) {
    const int64_t start = offsets[k];
    if (start < 64 || start > itemSize) return TRleSegment(Item.data(), 0);
    const int64_t end = k + 1 < segments && offsets[k + 1] >= start && offsets[k + 1] <= itemSize ? offsets[k + 1]
                                                                                                      : itemSize;
    return TRleSegment(Item.data() + start, end - start);
  };
  if (palette && !PaletteReady(c)) return;
  const TIEPixelFormat format = colour || palette ? ie24RGB : bytes == 2 ? ie16g : ie8g;
  if (!AllocateFrame(c, format)) return;
  std::vector<TRleSegment> segs;
  for (uint32_t k = 0; k < needed; ++k) segs.push_back(segment(k));
  std::vector<std::vector<uint8_t>> planes(needed, std::vector<uint8_t>(size_t(W)));
  const TYbrFull ybr;
  // Stored colour samples of 16 bits keep their top 8 stored bits.
  const int32_t wideShift = std::clamp(c.BitsStored - 8, 0, 8);
  int32_t last = -1, rows = 0;
  for (int32_t y = 0; y < H && !c.Aborting; ++y) {
    bool whole = true;
    for (uint32_t k = 0; k < needed; ++k) whole = segs[k].Read(planes[k].data(), W) && whole;
    auto* row = static_cast<uint8_t*>(c.Bitmap->ScanLine(y));
    if (!whole) break;
    if (palette) {
      PaletteRow8(c, planes[0].data(), row, W);
    } else if (grey && bytes == 1) {
      std::memcpy(row, planes[0].data(), size_t(W));
    } else if (grey) {
      auto* r16 = reinterpret_cast<uint16_t*>(row);
      for (int32_t x = 0; x < W; ++x)
        r16[x] = StoredSample(c, uint32_t(planes[0][size_t(x)]) << 8 | planes[1][size_t(x)]);
    } else {
      for (int32_t x = 0; x < W; ++x) {
        uint8_t v[3];
        for (int32_t k = 0; k < 3; ++k) {
          if (bytes == 1) {
            v[k] = planes[size_t(k)][size_t(x)];
          } else {
            const uint32_t raw = uint32_t(planes[size_t(2 * k)][size_t(x)]) << 8 | planes[size_t(2 * k + 1)][size_t(x)];
            v[k] = uint8_t((raw & ((1u << std::min(c.BitsStored, 16)) - 1)) >> wideShift);
          }
        }
        if (kind == TColourSamples::YbrFull) {
          ybr.ToBgr(v[0], v[1], v[2], row + 3 * x);
        } else {
          row[3 * x] = v[2];
          row[3 * x + 1] = v[1];
          row[3 * x + 2] = v[0];
        }
      }
    }
    ++rows;
    ReportRow(c.Progress, y, H, last);
  }
  FinishRows(c);
  if (rows == 0) {
    c.Aborting = true;
    return;
  }
  if (grey && !palette) {
    if (bytes == 2) Window16(c, *c.Bitmap, rows);
    else Window8(c, *c.Bitmap, rows);
    InvertMonochrome1(c, *c.Bitmap, rows);
  }
}

// Baseline JPEG frames: the JPEG reader with a scratch record; grey frames are then windowed.
void DecodeJpegFrame(TDICOMContext& c, const uint8_t* Data, int64_t Length) {
  TIEMemStream frame(Data, Length);
  TIOParamsVals scratch;
  ReadJpegStream(frame, nullptr, *c.Bitmap, scratch, c.Progress, false, false, false, false, true, true, -1, true);
  c.IOParams.ReadNote = scratch.ReadNote;  // why the frame was refused, when the reader says
  if (c.Aborting) return;
  if (c.Bitmap->Width() != c.Width || c.Bitmap->Height() != c.Height) {
    c.Aborting = true;  // a frame that is not the size the data set declares
    return;
  }
  if (c.SamplesPerPixel == 1 && c.Bitmap->PixelFormat() == ie8g) {
    Window8(c, *c.Bitmap);
    InvertMonochrome1(c, *c.Bitmap);
  }
}

void DecodeLosslessFrame(TDICOMContext& c, const std::vector<uint8_t>& Item) {
  const int32_t W = c.Width, H = c.Height, S = c.SamplesPerPixel;
  TIEPixelFormat format = ienull;
  int32_t outBits = 8;
  if (S == 1 && c.BitsStored <= 8) format = ie8g;
  else if (S == 1 && c.BitsStored <= 16) format = ie16g, outBits = 16;
  else if (S == 3 && c.BitsStored <= 8) format = ie24RGB;
  int32_t last = -1;
  // The frame must be the size and layout the data set declares, in a precision the image holds.
  auto begin = [&](const TLosslessJpegFrame& f) {
    if (format == ienull || f.Lines != H || f.SamplesPerLine != W || f.Components != S || f.Precision > outBits) {
      c.Aborting = true;
      return false;
    }
    if (S == 3 && !ColourSamplesAreRGB(c)) return false;
    return AllocateFrame(c, format);
  };
  int32_t lines = 0;
  auto line = [&](int32_t y, const uint16_t* src) {
    lines = y + 1;
    void* row = c.Bitmap->ScanLine(y);
    if (format == ie16g) {
      auto* r = static_cast<uint16_t*>(row);
      for (int32_t x = 0; x < W; ++x) r[x] = StoredSample(c, src[x]);
    } else {
      auto* r = static_cast<uint8_t*>(row);
      for (int32_t i = 0; i < W * S; ++i) r[i] = uint8_t(src[i]);
    }
    ReportRow(c.Progress, y, H, last);
  };
  TLosslessJpegFrame frame;
  // Data that ends inside the frame keeps the lines decoded before it (the rest stay zero).
  if (!DecodeLosslessJpeg(Item.data(), int64_t(Item.size()), frame, begin, line) && lines == 0) {
    c.Aborting = true;
    return;
  }
  if (c.Aborting) return;
  if (!frame.Lossless) {
    // A frame of the DCT process under a lossless transfer syntax: 8-bit ones are read as such.
    if (frame.Precision == 8) DecodeJpegFrame(c, Item.data(), int64_t(Item.size()));
    else c.Aborting = true;
    return;
  }
  FinishRows(c);
  if (format == ie24RGB) {
    // Decoded red, green, blue into the image's order.
    RearrangeChannels(*c.Bitmap, "RGB", c.Progress.Sender, c.Progress.fOnProgress);
  } else {
    if (format == ie16g) Window16(c, *c.Bitmap, lines);
    else Window8(c, *c.Bitmap, lines);
    InvertMonochrome1(c, *c.Bitmap, lines);
  }
}

// JPEG 2000 frames: the JPEG 2000 reader with a scratch record; grey frames (which it gives as
// colour) become grey again and are windowed like other compressed 8-bit frames.
void DecodeJpeg2000Frame(TDICOMContext& c, const std::vector<uint8_t>& Item) {
  TIEMemStream frame(Item.data(), int64_t(Item.size()));
  TIOParamsVals scratch;
  ReadJ2000Stream(frame, *c.Bitmap, scratch, c.Progress, false);
  c.IOParams.ReadNote = scratch.ReadNote;  // why the frame was refused, when the reader says
  if (c.Aborting) return;
  if (c.Bitmap->Width() != c.Width || c.Bitmap->Height() != c.Height) {
    c.Aborting = true;  // a frame that is not the size the data set declares
    return;
  }
  if (c.SamplesPerPixel != 1) return;
  if (c.Bitmap->PixelFormat() != ie8g && !c.Bitmap->SetPixelFormat(ie8g)) {
    c.Aborting = true;
    return;
  }
  Window8(c, *c.Bitmap);
  InvertMonochrome1(c, *c.Bitmap);
}

bool IsNativeSyntax(const std::string& ts) {
  return ts.empty() || ts == kImplicitLittle || ts == kExplicitLittle || ts == kExplicitBig;
}

// Reads one item's 8-byte header; false unless it is an item (FFFE,E000).
bool ReadItemHeader(TDICOMContext& c, int64_t& Length) {
  uint8_t h[8];
  if (!c.ReadExact(h, 8) || LE16(h) != kItemGroup || LE16(h + 2) != kItem) return false;
  Length = LE32(h + 4);
  return true;
}

// The compressed data of the wanted frame: the frame's item (all the fragments of a single-frame
// image). False, with the abort flag set, when the items are not where they must be.
bool ReadEncapsulatedFrame(TDICOMContext& c, int32_t Index, std::vector<uint8_t>& Data) {
  int64_t tableLength = 0;
  if (!ReadItemHeader(c, tableLength) || tableLength > c.Left()) return false;
  const int64_t firstItem = c.Stream.Position() + tableLength;
  if (tableLength > 0) {
    // The offsets count from the first item after the table; missing ones are 0.
    std::vector<uint8_t> table(static_cast<size_t>(tableLength));
    if (!c.ReadExact(table.data(), tableLength)) return false;
    const int64_t entry = int64_t(Index) * 4;
    const int64_t offset = entry + 4 <= tableLength ? LE32(&table[size_t(entry)]) : 0;
    if (offset > c.StreamSize - firstItem) return false;
    c.Stream.SetPosition(firstItem + offset);
  } else {
    for (int32_t i = 0; i < Index; ++i) {
      int64_t skip = 0;
      if (!ReadItemHeader(c, skip) || skip > c.Left()) return false;
      c.Stream.Seek(skip, soCurrent);
    }
  }
  Data.clear();
  for (bool first = true;; first = false) {
    const int64_t at = c.Stream.Position();
    int64_t length = 0;
    if (!ReadItemHeader(c, length)) {
      if (first) return false;
      c.Stream.SetPosition(at);
      break;
    }
    // An item that the file cuts short gives the bytes that are there, and ends the frame.
    const bool cut = length > c.Left();
    if (cut) length = c.Left();
    if (int64_t(Data.size()) + length > IEMaxBlockSize) return false;
    const size_t old = Data.size();
    Data.resize(old + size_t(length));
    if (length > 0 && !c.ReadExact(Data.data() + old, length)) return false;
    if (cut || c.FrameCount > 1) break;  // frames of a multi-frame image are one item each
  }
  return true;
}

void DecodeDICOMPixels(TDICOMContext& c) {
  const int32_t index = std::max(std::min(c.IOParams.ImageIndex(), c.FrameCount - 1), 0);
  c.IOParams.SetImageIndex(index);
  const std::string& ts = c.TransferSyntax;
  const int64_t start = c.Stream.Position();
  uint8_t m[4] = {};
  const bool encapsulated = c.ReadExact(m, 4) && LE16(m) == kItemGroup && LE16(m + 2) == kItem;
  c.Stream.SetPosition(start);
  if (!encapsulated) {
    if (!IsNativeSyntax(ts)) {
      c.Aborting = true;
      return;
    }
    const int64_t frameBytes = NativeFrameBytes(c);
    if (frameBytes > 0 && index > (c.StreamSize - start) / frameBytes) {
      c.Aborting = true;
      return;
    }
    c.Stream.SetPosition(start + index * frameBytes);
    DecodeNative(c);
    return;
  }
  // Encapsulated data is never taken for native samples.
  const bool jpeg = ts == kJpegBaseline || (ts == kJpegExtended && c.BitsStored <= 8);
  const bool lossless = ts == kJpegLossless || ts == kJpegLosslessFirstOrder;
  const bool j2k = ts == kJpeg2000 || ts == kJpeg2000Lossless;
  const bool rle = ts == kRle;
  if (!jpeg && !lossless && !j2k && !rle) {
    c.Aborting = true;
    return;
  }
  std::vector<uint8_t> item;
  if (!ReadEncapsulatedFrame(c, index, item)) {
    c.Aborting = true;
    return;
  }
  if (jpeg) DecodeJpegFrame(c, item.data(), int64_t(item.size()));
  else if (lossless) DecodeLosslessFrame(c, item);
  else if (j2k) DecodeJpeg2000Frame(c, item);
  else DecodeRLE(c, item);
}

// Whether the frame's declared layout fits the limits before anything is allocated.
bool FrameSizeAllowed(const TDICOMContext& c) {
  if (!IEPixelsWithinLimit(c.Width, c.Height)) return false;
  if (c.SamplesPerPixel < 1 || c.SamplesPerPixel > 4 || c.BitsStored < 1 || c.BitsStored > 32) return false;
  const int64_t bytes = int64_t(c.Width) * c.Height * c.SamplesPerPixel * std::max(c.BytesPerChannel, 1);
  return bytes <= IEMaxBlockSize;
}

}  // namespace

std::string_view DICOMDictionaryVR(uint16_t Group, uint16_t Element) {
  const auto key = uint32_t(Group) << 16 | Element;
  const auto* end = std::end(kVRTable);
  const auto* it = std::lower_bound(std::begin(kVRTable), end, key, [](const TVRRow& r, uint32_t k) {
    return (uint32_t(r.Group) << 16 | r.Element) < k;
  });
  if (it != end && it->Group == Group && it->Element == Element) return it->VR;
  return "xs";
}

void ReadDICOMStream(TStream& Stream, TIOParamsVals& IOParams, TIEBitmap* Bitmap, TProgressRec& Progress,
                     bool Preview) {
  std::atomic<bool> localAbort{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;
  if (!Bitmap) Preview = true;
  TDICOMContext c(Stream, IOParams, Bitmap, Progress, aborting);
  try {
    // A "DICM" signature after a 128-byte preamble; without it the data set starts right here.
    const int64_t start = c.Stream.Position();
    uint8_t sig[4] = {};
    c.Stream.Seek(128, soCurrent);
    if (!(c.ReadExact(sig, 4) && std::memcmp(sig, "DICM", 4) == 0)) c.Stream.SetPosition(start);
    TWalkResult walk = WalkElements(c);
    // The transfer syntax is compared without trailing spaces and zero bytes.
    while (!c.TransferSyntax.empty() && (c.TransferSyntax.back() == ' ' || c.TransferSyntax.back() == '\0'))
      c.TransferSyntax.pop_back();
    if (walk.PixelData >= 0 || walk.JpegStart >= 0) {
      IOParams.BitsPerSample = c.BitsStored;
      IOParams.SamplesPerPixel = c.SamplesPerPixel;
      IOParams.Width = c.Width;
      IOParams.Height = c.Height;
      IOParams.OriginalWidth = c.Width;
      IOParams.OriginalHeight = c.Height;
      IOParams.SetImageCount(c.FrameCount);
      if (!Preview) {
        if (!FrameSizeAllowed(c)) {
          aborting = true;
        } else if (walk.PixelData >= 0) {
          c.Stream.SetPosition(walk.PixelData);
          DecodeDICOMPixels(c);
        } else {
          std::vector<uint8_t> data(static_cast<size_t>(walk.JpegLength));
          c.Stream.SetPosition(walk.JpegStart);
          if (c.ReadExact(data.data(), walk.JpegLength)) DecodeJpegFrame(c, data.data(), walk.JpegLength);
          else aborting = true;
        }
      }
    } else if (!Preview) {
      aborting = true;  // no pixel data: nothing to show
    }
    IOParams.SetImageCount(c.FrameCount);
  } catch (const EStreamError&) {
    aborting = true;
  }
}

int32_t DICOMFrameCount(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadDICOMStream(Stream, params, nullptr, progress, true);
  Stream.SetPosition(pos);
  return aborting ? 0 : params.ImageCount();
}

int32_t DICOMFileFrameCount(const std::string& FileName) {
  try {
    TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    return DICOMFrameCount(file);
  } catch (const EStreamError&) {
    return 0;
  }
}

int64_t DecodeDICOMRLE(const uint8_t* Data, int64_t DataLen, uint8_t* Dest, int64_t Count) {
  TRleSegment segment(Data, DataLen);
  segment.Read(Dest, Count);
  return segment.Consumed();
}

void RearrangeChannels(TIEBitmap& Bitmap, std::string_view Order, void* Sender, const TIEProgressEvent& OnProgress) {
  if (Order.size() != 3) return;
  int32_t source[3];
  for (int i = 0; i < 3; ++i) {
    switch (Order[size_t(i)]) {
      case 'B': case 'b': source[i] = 0; break;
      case 'G': case 'g': source[i] = 1; break;
      case 'R': case 'r': source[i] = 2; break;
      default: source[i] = 3; break;
    }
  }
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != ie24RGB && pf != ie48RGB) return;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  TProgressRec progress;
  progress.fOnProgress = OnProgress;
  progress.Sender = Sender;
  int32_t reported = -1;
  for (int32_t y = 0; y < h; ++y) {
    if (pf == ie24RGB) {
      auto* p = static_cast<uint8_t*>(Bitmap.ScanLine(y));
      for (int32_t x = 0; x < w; ++x, p += 3) {
        const uint8_t slot[4] = {p[0], p[1], p[2], 0};
        p[0] = slot[source[0]];
        p[1] = slot[source[1]];
        p[2] = slot[source[2]];
      }
    } else if (pf == ie48RGB) {
      auto* p = static_cast<uint16_t*>(Bitmap.ScanLine(y));
      for (int32_t x = 0; x < w; ++x, p += 3) {
        const uint16_t slot[4] = {p[2], p[1], p[0], 0};  // blue, green, red
        p[0] = slot[source[0]];
        p[1] = slot[source[1]];
        p[2] = slot[source[2]];
      }
    }
    ReportRow(progress, y, h, reported);
  }
  Bitmap.ReleaseRows();
}
