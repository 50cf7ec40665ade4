#include "codecs/hdphoto.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/rowcolor.h"
#include "imaging/streams.h"
#include "platform/isolated.h"

// Last: jxrlib's headers define names the C++ library uses.
#include "codecs/jxrdecode.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The container: a little-endian TIFF-like header and one directory. The library trusts what it
// reads there (it indexes a table by the entry type and reads values wherever an offset points),
// so the reader checks all of it against the file's bytes first.

constexpr uint16_t kTagPixelFormat = 0xBC01;
constexpr uint16_t kTagWidth = 0xBC80;
constexpr uint16_t kTagHeight = 0xBC81;
constexpr uint16_t kTagImageOffset = 0xBCC0;
constexpr uint16_t kTagImageBytes = 0xBCC1;
constexpr uint16_t kTagAlphaOffset = 0xBCC2;
constexpr uint16_t kTagAlphaBytes = 0xBCC3;

// Real files have a dozen or two entries; more is no HD Photo directory.
constexpr uint32_t kMaxEntries = 1024;
// What a parameters-only read hands the library of each plane: its header lies at its start.
constexpr uint64_t kPlaneHeaderBytes = 64 * 1024;

uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t LE32(const uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }

uint64_t TypeSize(uint32_t Type) {
  switch (Type) {
    case 1: case 2: case 6: case 7: return 1;   // byte, ASCII, signed byte, undefined
    case 3: case 8: return 2;                   // short, signed short
    case 4: case 9: case 11: return 4;          // long, signed long, float
    case 5: case 10: case 12: return 8;         // rational, signed rational, double
    default: return 0;                          // a type the library would index its table with
  }
}

struct TContainer {
  uint32_t Width = 0, Height = 0;
  uint64_t ImageOffset = 0, ImageBytes = 0;
  uint64_t AlphaOffset = 0, AlphaBytes = 0;
  bool HasAlphaPlane = false;
  // The bytes the library may read: the directory with its values and the planes.
  uint64_t End = 0;
  // The same for a parameters-only read: the planes' headers only.
  uint64_t HeaderEnd = 0;
};

enum class TCheck { Good, Bad, Short };

// Checks the header and the directory of a file of Size bytes, of which the first Have are at Data.
// Bad for anything the library must not be given; Short, with the bytes it needs in Need, when the
// directory lies (partly) beyond the bytes in hand but within the file. The values the entries point
// to and the planes are checked against the file's size: they need not be in hand.
TCheck CheckContainer(const uint8_t* Data, uint64_t Have, uint64_t Size, TContainer& C, uint64_t& Need) {
  if (Have < 16 || Data[0] != 'I' || Data[1] != 'I' || Data[2] != 0xBC || Data[3] > 1) return TCheck::Bad;
  const uint64_t ifd = LE32(Data + 4);
  if (ifd < 8 || ifd + 2 > Size) return TCheck::Bad;
  if (ifd + 2 > Have) {
    Need = ifd + 2;
    return TCheck::Short;
  }
  const uint32_t count = LE16(Data + ifd);
  if (count == 0 || count > kMaxEntries || ifd + 2 + uint64_t(count) * 12 + 4 > Size) return TCheck::Bad;
  if (ifd + 2 + uint64_t(count) * 12 + 4 > Have) {
    Need = ifd + 2 + uint64_t(count) * 12 + 4;
    return TCheck::Short;
  }
  uint64_t end = ifd + 2 + uint64_t(count) * 12 + 4;
  bool width = false, height = false, pixelFormat = false, imageOffset = false, imageBytes = false;
  bool alphaOffset = false, alphaBytes = false;
  uint32_t lastTag = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = Data + ifd + 2 + uint64_t(i) * 12;
    const uint32_t tag = LE16(e), type = LE16(e + 2), n = LE32(e + 4);
    // The library looks entries up in order; a directory out of order or with a tag twice is damaged.
    if (i > 0 && tag <= lastTag) return TCheck::Bad;
    lastTag = tag;
    const uint64_t unit = TypeSize(type);
    if (unit == 0) return TCheck::Bad;
    const uint64_t bytes = unit * n;
    if (bytes > 4) {
      const uint64_t at = LE32(e + 8);
      if (at > Size || bytes > Size - at) return TCheck::Bad;
      end = std::max(end, at + bytes);
    }
    // The values the reader relies on are single integers held in the entry.
    auto integer = [&](uint64_t& Out) -> bool {
      if (n != 1 || (type != 3 && type != 4 && type != 1)) return false;
      Out = type == 4 ? LE32(e + 8) : type == 3 ? LE16(e + 8) : e[8];
      return true;
    };
    uint64_t v = 0;
    // Values the library asserts on instead of checking: the stored orientation, and the types of
    // the descriptive texts and numbers (text as bytes or ASCII, numbers as one short or long).
    if (tag == 0xBC02 && (n != 1 || (type != 1 && type != 3 && type != 4) || LE32(e + 8) >= 8)) return TCheck::Bad;
    switch (tag) {
      case 0x010D: case 0x010E: case 0x010F: case 0x0110: case 0x011D: case 0x0129: case 0x0131:
      case 0x0132: case 0x013B: case 0x013C: case 0x4746: case 0x4749: case 0x8298: case 0x9C9B:
        if (!(type == 1 || type == 2 || ((type == 3 || type == 4) && n == 1))) return TCheck::Bad;
        break;
      default: break;
    }
    switch (tag) {
      case kTagPixelFormat:
        if (type != 1 || n != 16) return TCheck::Bad;
        pixelFormat = true;
        break;
      case kTagWidth:
        if (!integer(v)) return TCheck::Bad;
        C.Width = uint32_t(v);
        width = true;
        break;
      case kTagHeight:
        if (!integer(v)) return TCheck::Bad;
        C.Height = uint32_t(v);
        height = true;
        break;
      case kTagImageOffset:
        if (!integer(C.ImageOffset)) return TCheck::Bad;
        imageOffset = true;
        break;
      case kTagImageBytes:
        if (!integer(C.ImageBytes)) return TCheck::Bad;
        imageBytes = true;
        break;
      case kTagAlphaOffset:
        if (!integer(C.AlphaOffset)) return TCheck::Bad;
        alphaOffset = true;
        break;
      case kTagAlphaBytes:
        if (!integer(C.AlphaBytes)) return TCheck::Bad;
        alphaBytes = true;
        break;
      default: break;
    }
  }
  if (!width || !height || !pixelFormat || !imageOffset || !imageBytes || alphaOffset != alphaBytes) return TCheck::Bad;
  if (!IEPixelsWithinLimit(C.Width, C.Height)) return TCheck::Bad;
  // The alpha plane must start within the file; a byte count past the file's end (jxrlib's own
  // encoder writes it so) is cut to the end, and the library's reads stop there.
  auto plane = [&](uint64_t Offset, uint64_t& Bytes) {
    if (Bytes == 0 || Offset < 8 || Offset >= Size) return false;
    Bytes = std::min(Bytes, Size - Offset);
    return true;
  };
  // The image plane must lie whole within the file, so that a file cut short is refused.
  if (C.ImageBytes == 0 || C.ImageOffset < 8 || C.ImageOffset > Size || C.ImageBytes > Size - C.ImageOffset)
    return TCheck::Bad;
  C.HasAlphaPlane = alphaOffset;
  if (C.HasAlphaPlane && !plane(C.AlphaOffset, C.AlphaBytes)) return TCheck::Bad;
  C.HeaderEnd = std::max(end, C.ImageOffset + std::min(C.ImageBytes, kPlaneHeaderBytes));
  C.End = std::max(end, C.ImageOffset + C.ImageBytes);
  if (C.HasAlphaPlane) {
    C.HeaderEnd = std::max(C.HeaderEnd, C.AlphaOffset + std::min(C.AlphaBytes, kPlaneHeaderBytes));
    C.End = std::max(C.End, C.AlphaOffset + C.AlphaBytes);
  }
  return TCheck::Good;
}

// ---------------------------------------------------------------------------------------------
// The pixel layouts the reader delivers, as the library decodes them.

enum class TKind { BlackWhite, Grey8, Grey16, RGB8, RGB16, CMYK8, CMYK16 };

struct TLayout {
  const GUID* Format;
  TKind Kind;
  int32_t Bytes;        // bytes of one decoded pixel (0: packed bits)
  int32_t Bits;         // bits of a sample, for the parameters
  int32_t Samples;      // samples of a pixel, for the parameters
  bool BGR;             // blue first
  int32_t Alpha;        // index of the alpha sample, -1 without
  bool Premultiplied;
};

const TLayout kLayouts[] = {
    {&GUID_PKPixelFormatBlackWhite, TKind::BlackWhite, 0, 1, 1, false, -1, false},
    {&GUID_PKPixelFormat8bppGray, TKind::Grey8, 1, 8, 1, false, -1, false},
    {&GUID_PKPixelFormat16bppGray, TKind::Grey16, 2, 16, 1, false, -1, false},
    {&GUID_PKPixelFormat24bppRGB, TKind::RGB8, 3, 8, 3, false, -1, false},
    {&GUID_PKPixelFormat24bppBGR, TKind::RGB8, 3, 8, 3, true, -1, false},
    {&GUID_PKPixelFormat32bppRGB, TKind::RGB8, 4, 8, 3, false, -1, false},
    {&GUID_PKPixelFormat32bppBGR, TKind::RGB8, 4, 8, 3, true, -1, false},
    {&GUID_PKPixelFormat32bppRGBA, TKind::RGB8, 4, 8, 4, false, 3, false},
    {&GUID_PKPixelFormat32bppBGRA, TKind::RGB8, 4, 8, 4, true, 3, false},
    {&GUID_PKPixelFormat32bppPRGBA, TKind::RGB8, 4, 8, 4, false, 3, true},
    {&GUID_PKPixelFormat32bppPBGRA, TKind::RGB8, 4, 8, 4, true, 3, true},
    {&GUID_PKPixelFormat48bppRGB, TKind::RGB16, 6, 16, 3, false, -1, false},
    {&GUID_PKPixelFormat64bppRGBA, TKind::RGB16, 8, 16, 4, false, 3, false},
    {&GUID_PKPixelFormat64bppPRGBA, TKind::RGB16, 8, 16, 4, false, 3, true},
    {&GUID_PKPixelFormat32bppCMYK, TKind::CMYK8, 4, 8, 4, false, -1, false},
    {&GUID_PKPixelFormat40bppCMYKAlpha, TKind::CMYK8, 5, 8, 5, false, 4, false},
    {&GUID_PKPixelFormat64bppCMYK, TKind::CMYK16, 8, 16, 4, false, -1, false},
    {&GUID_PKPixelFormat80bppCMYKAlpha, TKind::CMYK16, 10, 16, 5, false, 4, false},
};

const TLayout* LayoutOf(const GUID& Format) {
  for (const TLayout& l : kLayouts)
    if (std::memcmp(l.Format, &Format, sizeof(GUID)) == 0) return &l;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Row delivery

uint8_t High(const uint8_t* p) { return p[1]; }  // the high byte of a little-endian 16-bit sample

uint8_t Unpremultiply(uint32_t Value, uint32_t Alpha) {
  if (Alpha == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (Value * 255 + Alpha / 2) / Alpha));
}

// How the decoded rows reach the image: the image's pixel format, the bytes of one of its rows as
// DeliverRow writes them (CMYK delivered as colour is written as CMYK, then converted to colour), and
// whether each row has an alpha row.
struct TDelivery {
  const TLayout* Layout;
  TIEPixelFormat Format;
  int32_t Width;
  size_t RowBytes;
  bool Alpha;
  bool InvertBits;  // the library writes black and white as 1 = white unless the file says 0 is white
  bool ColourHook;  // CMYK rows become colour through the colour conversion
};

// One decoded row Src (the library's layout) into Out (RowBytes of the delivery) and A (the alpha
// row, when the delivery has one).
void DeliverRow(const TDelivery& D, const uint8_t* Src, uint8_t* Out, uint8_t* A) {
  const TLayout& l = *D.Layout;
  const int32_t width = D.Width, bpp = l.Bytes;
  const int32_t r = l.BGR ? 2 : 0, b = l.BGR ? 0 : 2;
  const bool wide = l.Kind == TKind::RGB16 || l.Kind == TKind::CMYK16 || l.Kind == TKind::Grey16;
  switch (l.Kind) {
    case TKind::BlackWhite:
      std::memcpy(Out, Src, D.RowBytes);
      if (D.InvertBits) InvertBuffer(Out, int32_t(D.RowBytes));
      break;
    case TKind::Grey8:
      if (D.Format == ie8g) std::memcpy(Out, Src, size_t(width));
      else
        for (int32_t x = 0; x < width; ++x) Out[3 * x] = Out[3 * x + 1] = Out[3 * x + 2] = Src[x];
      break;
    case TKind::Grey16:
      if (D.Format == ie16g) std::memcpy(Out, Src, size_t(width) * 2);
      else
        for (int32_t x = 0; x < width; ++x) Out[3 * x] = Out[3 * x + 1] = Out[3 * x + 2] = High(Src + 2 * x);
      break;
    case TKind::RGB8:
    case TKind::RGB16:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = Src + int64_t(x) * bpp;
        uint8_t red = wide ? High(p + 2 * r) : p[r], green = wide ? High(p + 2) : p[1],
                blue = wide ? High(p + 2 * b) : p[b];
        if (l.Alpha >= 0) {
          const uint8_t av = wide ? High(p + 2 * l.Alpha) : p[l.Alpha];
          if (l.Premultiplied) {
            red = Unpremultiply(red, av);
            green = Unpremultiply(green, av);
            blue = Unpremultiply(blue, av);
          }
          A[x] = av;
        }
        Out[3 * x] = blue;
        Out[3 * x + 1] = green;
        Out[3 * x + 2] = red;
      }
      break;
    case TKind::CMYK8:
    case TKind::CMYK16:
      // Ink amounts, kept as their complements (the image's CMYK storage).
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = Src + int64_t(x) * bpp;
        for (int32_t k = 0; k < 4; ++k) Out[4 * x + k] = uint8_t(255 - (wide ? High(p + 2 * k) : p[k]));
        if (A) A[x] = wide ? High(p + 2 * l.Alpha) : p[l.Alpha];
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The image header and the size of the coded data. The library decodes every macroblock (16 x 16
// pixels) the image header declares, however few bytes the plane holds (it reads on past their end),
// so a few hundred bytes could cost the time and memory of a gigapixel image. A plane must hold at
// least what a valid stream of that size needs: its image header, an entry of the index table for
// each packet of each tile when the table is present, each tile's start code, and for each
// macroblock the bit that codes its DC (the least any stream spends, as a blank image coded with
// only the DC band shows), counted here with a margin of four.

constexpr uint64_t kMacroblocksPerByte = 8 * 4;

class TBitReader {
 public:
  TBitReader(const uint8_t* Data, uint64_t Size) : fData(Data), fBits(Size * 8) {}
  // The next Count bits (at most 32), most significant first; false once they run out.
  bool Get(uint32_t Count, uint32_t& Value) {
    if (fBits - fAt < Count) return false;
    Value = 0;
    for (uint32_t i = 0; i < Count; ++i, ++fAt) Value = Value << 1 | ((fData[fAt / 8] >> (7 - fAt % 8)) & 1);
    return true;
  }
  bool Skip(uint64_t Count) {
    if (fBits - fAt < Count) return false;
    fAt += Count;
    return true;
  }
  void Align() { fAt = std::min(fBits, (fAt + 7) / 8 * 8); }
  uint64_t BytesRead() const { return (fAt + 7) / 8; }

 private:
  const uint8_t* fData;
  uint64_t fBits;
  uint64_t fAt = 0;
};

// Whether the plane of Bytes bytes at Offset (of which Data holds what it has) can hold the image
// its header declares. False too for a header that is not there or is cut.
bool PlaneHoldsImage(const std::vector<uint8_t>& Data, uint64_t Offset, uint64_t Bytes) {
  if (Offset >= Data.size()) return false;
  TBitReader r(Data.data() + Offset, std::min<uint64_t>(Bytes, Data.size() - Offset));
  static const uint8_t kSignature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', 0};
  for (uint8_t expected : kSignature) {
    uint32_t v = 0;
    if (!r.Get(8, v) || v != expected) return false;
  }
  uint32_t tiling = 0, frequency = 0, index = 0, shortHeader = 0, windowing = 0;
  uint32_t width = 0, height = 0, tilesV = 0, tilesH = 0;
  // Version, hard tiles, subversion; then tiling, frequency order, orientation, index table,
  // overlap; short header, long words, windowing, the remaining flags; the colour format and depth.
  if (!r.Skip(8) || !r.Get(1, tiling) || !r.Get(1, frequency) || !r.Skip(3) || !r.Get(1, index) || !r.Skip(2) ||
      !r.Get(1, shortHeader) || !r.Skip(1) || !r.Get(1, windowing) || !r.Skip(5 + 8))
    return false;
  const uint32_t sizeBits = shortHeader ? 16 : 32;
  if (!r.Get(sizeBits, width) || !r.Get(sizeBits, height)) return false;
  if (tiling && (!r.Get(12, tilesV) || !r.Get(12, tilesH) || !r.Skip(uint64_t(tilesV + tilesH) * (shortHeader ? 8 : 16))))
    return false;
  uint32_t margins[4] = {};
  if (windowing)
    for (uint32_t& m : margins)
      if (!r.Get(6, m)) return false;
  r.Align();
  // The plane header's first byte: colour format, scaling, and the bands present (all, without the
  // flexible bits, without the high pass band, the DC band alone), each a packet of each tile in
  // frequency order.
  uint32_t plane = 0;
  if (!r.Get(8, plane)) return false;
  const uint32_t bands = plane & 15;
  const uint64_t packets = frequency ? (bands <= 3 ? 4 - bands : 1) : 1;
  const uint64_t columns = (uint64_t(width) + 1 + margins[1] + margins[3] + 15) / 16;
  const uint64_t rows = (uint64_t(height) + 1 + margins[0] + margins[2] + 15) / 16;
  const uint64_t tiles = uint64_t(tilesV + 1) * (tilesH + 1);
  const uint64_t least = r.BytesRead() + (index ? tiles * packets : 0) + tiles * 4 + columns * rows / kMacroblocksPerByte;
  return Bytes >= least;
}

// What the reader takes from the library's reading of the image header.
struct THeader {
  int32_t Width = 0, Height = 0;
  TLayout Layout{};        // the layout the rows arrive in: the file's own or the converter's target
  int32_t Target = -1;     // that target in kJxrConvertTargets, -1 for the file's own
  uint32_t BitsPerUnit = 0;
  int32_t BitsPerSample = 0, SamplesPerPixel = 0;  // of the file's own layout
  Float ResolutionX = 0, ResolutionY = 0;
  bool BlackWhite = false;  // black and white stored with 0 as white
};

// Reads the image header of the file in Data (checked as C) with the library, whose objects are
// released again. False when the library cannot read it, it disagrees with the container, or its
// layout cannot be delivered.
bool ReadHeader(std::vector<uint8_t>& Data, const TContainer& C, THeader& H) {
  TJxrDecode jxr;
  if (!jxr.Open(Data.data(), Data.size())) return false;
  PKImageDecode* dec = jxr.Decoder();
  I32 w = 0, h = 0;
  if (dec->GetSize(dec, &w, &h) != WMP_errSuccess || !IEPixelsWithinLimit(w, h) || uint32_t(w) != C.Width ||
      uint32_t(h) != C.Height || dec->WMP.wmiI.cWidth != size_t(w) || dec->WMP.wmiI.cHeight != size_t(h))
    return false;  // the image header and the container disagree: nothing is decoded
  if (!jxr.Prepare()) return false;
  const GUID source = dec->guidPixFormat;
  if (const TLayout* own = LayoutOf(source)) {
    H.Layout = *own;
  } else {
    for (int32_t t = 0; t < kJxrConvertTargetCount && H.Target < 0; ++t) {
      if (!jxr.ConvertTo(*kJxrConvertTargets[t])) continue;
      H.Layout = *LayoutOf(*kJxrConvertTargets[t]);
      H.Target = t;
    }
    if (H.Target < 0) return false;  // a layout the reader cannot deliver
  }
  PKPixelInfo sourceInfo{};
  sourceInfo.pGUIDPixFmt = &source;
  if (PixelFormatLookup(&sourceInfo, LOOKUP_FORWARD) != WMP_errSuccess) return false;
  H.Width = w;
  H.Height = h;
  H.BitsPerUnit = jxr.BitsPerUnit();
  H.BitsPerSample = int32_t(sourceInfo.uBitsPerSample);
  H.SamplesPerPixel = int32_t(sourceInfo.uSamplePerPixel);
  if (dec->GetResolution(dec, &H.ResolutionX, &H.ResolutionY) != WMP_errSuccess) H.ResolutionX = H.ResolutionY = 0;
  H.BlackWhite = dec->WMP.wmiSCP.bBlackWhite;
  return true;
}

}  // namespace

void ReadHDPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview, int StallSeconds) {
  rasterread::TAbortFlag aborting(Progress);
  try {
    // The container's header and directory, then the bytes the library may read, all in memory.
    // Only what lies before the end of those bytes is read: the first bytes, more where the
    // directory lies beyond them, then the rest of what the library may read.
    const int64_t left = rasterread::BytesLeft(Stream);
    const int64_t start = Stream.Position();
    std::vector<uint8_t> data;
    // Reads on to Size bytes from the start; false when the stream ends first.
    auto readTo = [&](uint64_t Size) {
      const size_t had = data.size();
      if (Size <= had) return true;
      data.resize(size_t(Size));
      Stream.SetPosition(start + int64_t(had));
      return rasterread::ReadSome(Stream, data.data() + had, int64_t(Size - had)) == int64_t(Size - had);
    };
    if (left <= 0 || !readTo(uint64_t(std::min<int64_t>(left, 64 * 1024)))) {
      aborting.Set();
      return;
    }
    TContainer c;
    for (;;) {
      uint64_t more = 0;
      c = TContainer{};
      const TCheck check = CheckContainer(data.data(), data.size(), uint64_t(left), c, more);
      if (check == TCheck::Good) break;
      if (check == TCheck::Bad || more <= data.size() || more > uint64_t(kHDPMaxFileBytes) || !readTo(more)) {
        aborting.Set();
        return;
      }
    }
    const uint64_t need = Preview ? c.HeaderEnd : c.End;
    if (need > uint64_t(kHDPMaxFileBytes) || !readTo(need)) {
      aborting.Set();
      return;
    }
    data.resize(size_t(need));
    // Coded data that cannot hold what the declared size needs is refused before the library
    // decodes anything.
    if (!PlaneHoldsImage(data, c.ImageOffset, c.ImageBytes) ||
        (c.HasAlphaPlane && !PlaneHoldsImage(data, c.AlphaOffset, c.AlphaBytes))) {
      aborting.Set();
      return;
    }
    THeader header;
    if (!ReadHeader(data, c, header)) {
      aborting.Set();
      return;
    }
    const TLayout& layout = header.Layout;
    const int32_t width = header.Width, height = header.Height;
    IOParams.Width = IOParams.OriginalWidth = width;
    IOParams.Height = IOParams.OriginalHeight = height;
    IOParams.SetImageCount(1);
    IOParams.BitsPerSample = header.BitsPerSample;
    IOParams.SamplesPerPixel = header.SamplesPerPixel;
    auto dpi = [](Float r, int32_t Default) {
      const int32_t v = r > 0 && r < 1e6f ? ClampRound(r) : 0;
      return v == 0 ? Default : v;
    };
    IOParams.SetDpiX(dpi(header.ResolutionX, DefaultDpiX));
    IOParams.SetDpiY(dpi(header.ResolutionY, DefaultDpiY));
    IOParams.FreeColorMap();
    if (Preview) return;

    // The image, in the format the rows are delivered in.
    const bool native = IOParams.IsNativePixelFormat;
    TIEPixelFormat pf = ie24RGB;
    switch (layout.Kind) {
      case TKind::BlackWhite: pf = ie1g; break;
      case TKind::Grey8: pf = native ? ie8g : ie24RGB; break;
      case TKind::Grey16: pf = native ? ie16g : ie24RGB; break;
      case TKind::CMYK8:
      case TKind::CMYK16: pf = native ? ieCMYK : ie24RGB; break;
      default: break;
    }
    const bool cmyk = layout.Kind == TKind::CMYK8 || layout.Kind == TKind::CMYK16;
    TDelivery d{&layout, pf, width, 0, layout.Alpha >= 0, layout.Kind == TKind::BlackWhite && header.BlackWhite,
                cmyk && pf != ieCMYK};
    switch (pf) {
      case ie1g: d.RowBytes = (size_t(width) + 7) / 8; break;
      case ie8g: d.RowBytes = size_t(width); break;
      case ie16g: d.RowBytes = size_t(width) * 2; break;
      case ieCMYK: d.RowBytes = size_t(width) * 4; break;
      default: d.RowBytes = d.ColourHook ? size_t(width) * 4 : size_t(width) * 3; break;
    }

    // What the helper decodes: bands of rows, a multiple of the library's 16 rows, of about a few
    // megabytes, in a buffer that holds a row as the library decodes it, before any conversion,
    // padded as it asks. It sends each row's pixels in the layout the library delivers.
    const uint64_t unitBits = std::max<uint64_t>(header.BitsPerUnit, uint64_t(std::max(layout.Bytes, 1)) * 8);
    const uint64_t stride = ((uint64_t(width) * unitBits + 7) / 8 + 15) / 16 * 16;
    if (stride > UINT32_MAX) {
      aborting.Set();
      return;
    }
    constexpr uint64_t kBandBytes = 4 << 20;
    TJxrDecodeRequest request;
    request.Version = kJxrDecodeVersion;
    request.Width = uint32_t(width);
    request.Height = uint32_t(height);
    request.Target = header.Target;
    request.Stride = uint32_t(stride);
    request.RowBytes = uint32_t(layout.Kind == TKind::BlackWhite ? (uint64_t(width) + 7) / 8
                                                                 : uint64_t(width) * uint64_t(layout.Bytes));
    request.BandRows = uint32_t(std::clamp<uint64_t>(kBandBytes / stride / 16, 1, uint64_t(height + 15) / 16) * 16);
    request.Bytes = data.size();

    // The library decodes in a helper process: damaged coded data can crash it or make it loop,
    // which no check of the container can foresee, and such a file must cost only its own image.
    // The helper receives the file's bytes and sends the decoded rows back, each turned into the
    // image's layout here as it comes. The image is allocated once the file has gone to the helper.
    TIEBitmap* alpha = nullptr;
    bool allocated = false;
    auto parent = [&](TIsolatedChannel& Channel) -> bool {
      if (!Channel.Write(&request, sizeof request) || !Channel.Write(data.data(), data.size())) return false;
      Channel.EndWriting();
      std::vector<uint8_t>().swap(data);
      if (!rasterread::AllocateZeroed(Bitmap, width, height, pf)) return false;
      allocated = true;
      if (d.Alpha) {
        alpha = Bitmap.AlphaChannel();
        if (!alpha || alpha->Width() != width || alpha->Height() != height) return false;
        alpha->SetFull(false);
      }
      std::vector<uint8_t> decoded(request.RowBytes), colours(d.ColourHook ? d.RowBytes : 0);
      Progress.per1 = 100.0 / height;
      Progress.val = 0;
      int32_t lastReported = -1;
      for (int32_t y = 0; y < height; ++y) {
        auto* out = static_cast<uint8_t*>(Bitmap.ScanLine(y));
        uint8_t* a = alpha ? static_cast<uint8_t*>(alpha->ScanLine(y)) : nullptr;
        if (!out || (alpha && !a)) return false;
        // A row the helper did not send whole stays zero, as the rows it never reached.
        if (!Channel.Read(decoded.data(), decoded.size())) return false;
        DeliverRow(d, decoded.data(), d.ColourHook ? colours.data() : out, a);
        if (d.ColourHook && RowColorHook) RowColorHook(colours.data(), 2, out, &IOParams, width, 1);
        ++Progress.val;
        rasterread::ReportProgress(Progress, lastReported);
      }
      return ReadIsolatedPeak(Channel);
    };
    // A helper that could not be started refuses the file before anything is allocated; one that
    // stopped leaves the rows it did not send zero.
    if (RunIsolated(kJxrDecodeHelper, parent, StallSeconds, Progress.Aborting) != TIsolatedResult::Done)
      aborting.Set();
    if (allocated) rasterread::FinishRows(Bitmap, aborting);
    if (alpha) rasterread::FinishRows(*alpha, aborting);
  } catch (...) {
    aborting.Set();  // a progress handler, the image's storage or the memory failed
  }
}
