#include "codecs/tga.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

namespace {

constexpr int32_t kBlockSize = 65536;
constexpr int32_t kHeaderSize = 18;
constexpr int32_t kFooterSize = 26;
constexpr int32_t kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bytes of the stream served from a block, so that pixels and packet headers are not read from the
// stream one by one.
class TBlockReader {
 public:
  explicit TBlockReader(TStream& Stream) : fStream(Stream), fBlock(kBlockSize) {}
  // Copies up to Count bytes; returns the number copied (fewer at the end of the stream).
  int64_t Read(uint8_t* Dest, int64_t Count) {
    int64_t done = 0;
    while (done < Count) {
      if (fPos == fValid && !Fill()) break;
      const int64_t n = std::min<int64_t>(Count - done, fValid - fPos);
      std::memcpy(Dest + done, fBlock.data() + fPos, size_t(n));
      fPos += int32_t(n);
      done += n;
    }
    return done;
  }
  bool Byte(uint8_t& b) {
    if (fPos == fValid && !Fill()) return false;
    b = fBlock[size_t(fPos++)];
    return true;
  }

 private:
  bool Fill() {
    fPos = 0;
    fValid = int32_t(std::max<int64_t>(fStream.Read(fBlock.data(), kBlockSize), 0));
    return fValid > 0;
  }
  TStream& fStream;
  std::vector<uint8_t> fBlock;
  int32_t fPos = 0, fValid = 0;
};

// Days since 1899-12-30 of a date of the proleptic Gregorian calendar.
int64_t DaysOfDate(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25569;  // 1970-01-01 is day 25569
}

std::string FixedText(const uint8_t* p, size_t Size) {
  size_t n = 0;
  while (n < Size && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The footer's extension area, when the stream has one that lies inside it.
void ReadExtensionArea(TStream& Stream, int64_t Start, TIOParamsVals& IOParams) {
  const int64_t size = Stream.Size();
  if (size - Start < kFooterSize) return;
  uint8_t footer[kFooterSize];
  Stream.SetPosition(size - kFooterSize);
  if (Stream.Read(footer, kFooterSize) != kFooterSize) return;
  if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
  // An offset of 0 means the file has no extension area.
  const int64_t offset = LE32(footer);
  if (offset == 0 || Start + offset + kExtensionSize > size - kFooterSize) return;
  uint8_t e[kExtensionSize];
  Stream.SetPosition(Start + offset);
  if (Stream.Read(e, kExtensionSize) != kExtensionSize) return;
  IOParams.TGA_Author = FixedText(e + 2, 41);
  const int32_t month = LE16(e + 367), day = LE16(e + 369), year = LE16(e + 371), hour = LE16(e + 373),
                minute = LE16(e + 375), second = LE16(e + 377);
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1 && year <= 2499 && hour < 24 && minute < 60 &&
      second < 60)
    IOParams.TGA_Date = double(DaysOfDate(year, month, day)) + (hour * 3600 + minute * 60 + second) / 86400.0;
  IOParams.TGA_ImageName = FixedText(e + 379, 41);
  IOParams.TGA_Background = CreateRGB(e[471], e[472], e[473]);
  const uint16_t an = LE16(e + 474), ad = LE16(e + 476), gn = LE16(e + 478), gd = LE16(e + 480);
  if (an != 0 && ad != 0) IOParams.TGA_AspectRatio = double(an) / ad;
  if (gn != 0 && gd != 0) IOParams.TGA_Gamma = double(gn) / gd;
}

// The working palette: the colour map, else a grey ramp or black and white, over a 3-3-2 cube.
struct TPalette {
  TRGB Colors[256];
  uint8_t Alpha[256];
  bool HasAlpha = false;
};

void InitPalette(TPalette& p) {
  for (int32_t n = 0; n < 256; ++n) {
    const int32_t r = n >> 5, g = (n >> 2) & 7, b = n & 3;
    p.Colors[n] = CreateRGB(uint8_t(r * 32 + 28), uint8_t(g * 32 + 28), uint8_t(b * 64 + 60));
    p.Alpha[n] = 255;
  }
}

// A 5-5-5 value (the top bit ignored), each channel widened to 8 bits: 31 is 255.
TRGB Rgb555(uint16_t v) {
  using rasterread::WidenTo8;
  return CreateRGB(WidenTo8((v >> 10) & 31, 5), WidenTo8((v >> 5) & 31, 5), WidenTo8(v & 31, 5));
}

// How the stored pixels of a row become the image's: packed bits as they stand (a bilevel image),
// packed bits or bytes through the working palette, 5-5-5 colour, grey and alpha bytes, blue,
// green, red (and alpha) bytes.
enum class TPixels { Bits, IndexBits, Index, Rgb555, GreyAlpha, Bgr, Bgra };

// Run-length packets may run on across row ends: the packet in progress is kept between rows.
struct TRleState {
  int32_t Left = 0;
  bool Run = false;
  uint8_t Pixel[4] = {};
};

// Decodes Width pixels of BytesPerPixel bytes into Raw; returns the number of whole pixels decoded
// (fewer than Width when the data ends first).
int32_t DecodeRleRow(TBlockReader& In, TRleState& S, uint8_t* Raw, int32_t Width, int32_t BytesPerPixel) {
  int32_t x = 0;
  while (x < Width) {
    if (S.Left == 0) {
      uint8_t h;
      if (!In.Byte(h)) return x;
      S.Left = (h & 127) + 1;
      S.Run = (h & 128) != 0;
      if (S.Run && In.Read(S.Pixel, BytesPerPixel) != BytesPerPixel) return x;
    }
    const int32_t n = std::min(S.Left, Width - x);
    uint8_t* d = Raw + int64_t(x) * BytesPerPixel;
    if (!S.Run) {
      const int64_t got = In.Read(d, int64_t(n) * BytesPerPixel);
      if (got != int64_t(n) * BytesPerPixel) return x + int32_t(got / BytesPerPixel);
    } else if (BytesPerPixel == 1) {
      std::memset(d, S.Pixel[0], size_t(n));
    } else {
      for (int32_t i = 0; i < n; ++i) std::memcpy(d + int64_t(i) * BytesPerPixel, S.Pixel, size_t(BytesPerPixel));
    }
    x += n;
    S.Left -= n;
  }
  return x;
}

// Pixel x of a row of 1-bit or 8-bit palette indexes.
inline uint8_t IndexAt(const uint8_t* Raw, bool Bits, int32_t x) {
  return Bits ? (Raw[x >> 3] >> (7 - (x & 7))) & 1 : Raw[x];
}

// Converts one row of stored pixels into blue, green, red triplets and alpha values.
void ConvertRow(const uint8_t* Raw, uint8_t* Dest, uint8_t* Alpha, int32_t Width, TPixels Pixels, const TPalette& Pal) {
  switch (Pixels) {
    case TPixels::Index:
    case TPixels::IndexBits: {
      const bool bits = Pixels == TPixels::IndexBits;
      for (int32_t x = 0; x < Width; ++x) {
        const TRGB c = Pal.Colors[IndexAt(Raw, bits, x)];
        Dest[3 * x] = c.b;
        Dest[3 * x + 1] = c.g;
        Dest[3 * x + 2] = c.r;
      }
      if (Alpha)
        for (int32_t x = 0; x < Width; ++x) Alpha[x] = Pal.Alpha[IndexAt(Raw, bits, x)];
      break;
    }
    case TPixels::Rgb555:
      for (int32_t x = 0; x < Width; ++x) {
        const TRGB c = Rgb555(LE16(Raw + 2 * x));
        Dest[3 * x] = c.b;
        Dest[3 * x + 1] = c.g;
        Dest[3 * x + 2] = c.r;
      }
      break;
    case TPixels::GreyAlpha:
      for (int32_t x = 0; x < Width; ++x) Dest[3 * x] = Dest[3 * x + 1] = Dest[3 * x + 2] = Raw[2 * x];
      if (Alpha)
        for (int32_t x = 0; x < Width; ++x) Alpha[x] = Raw[2 * x + 1];
      break;
    case TPixels::Bgr: std::memcpy(Dest, Raw, size_t(Width) * 3); break;
    case TPixels::Bgra:
      for (int32_t x = 0; x < Width; ++x) {
        Dest[3 * x] = Raw[4 * x];
        Dest[3 * x + 1] = Raw[4 * x + 1];
        Dest[3 * x + 2] = Raw[4 * x + 2];
      }
      if (Alpha)
        for (int32_t x = 0; x < Width; ++x) Alpha[x] = Raw[4 * x + 3];
      break;
    case TPixels::Bits: std::memcpy(Dest, Raw, size_t((Width + 7) / 8)); break;
  }
}

// Mirrors an image row (and its alpha values) left to right: packed bits, or 24-bit pixels.
void MirrorRow(uint8_t* Row, uint8_t* Alpha, int32_t Width, bool Bits) {
  if (Bits) {
    std::vector<uint8_t> copy(Row, Row + (Width + 7) / 8);
    for (int32_t x = 0; x < Width; ++x) {
      const int32_t from = Width - 1 - x;
      const bool bit = (copy[size_t(from >> 3)] >> (7 - (from & 7))) & 1;
      if (bit)
        Row[x >> 3] = uint8_t(Row[x >> 3] | (0x80 >> (x & 7)));
      else
        Row[x >> 3] = uint8_t(Row[x >> 3] & ~(0x80 >> (x & 7)));
    }
    return;
  }
  auto* px = reinterpret_cast<TRGB*>(Row);
  std::reverse(px, px + Width);
  if (Alpha) std::reverse(Alpha, Alpha + Width);
}

}  // namespace

void ReadTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress, bool Preview,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha, TIETodayFunc TodayFunc) {
  std::atomic<bool> ownFlag{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : ownFlag;
  const int64_t start = Stream.Position();

  // Footer and defaults.
  IOParams.TGA_Author.clear();
  IOParams.TGA_ImageName.clear();
  IOParams.TGA_Date = TodayFunc ? TodayFunc() : Today();
  IOParams.TGA_Background = TRGB{};
  IOParams.TGA_AspectRatio = 1.0;
  IOParams.TGA_Gamma = 2.2;
  ReadExtensionArea(Stream, start, IOParams);

  // Header.
  Stream.SetPosition(start);
  TBlockReader in(Stream);
  uint8_t h[kHeaderSize];
  if (in.Read(h, kHeaderSize) != kHeaderSize) {
    aborting = true;
    return;
  }
  const uint8_t idLength = h[0], mapType = h[1], type = h[2], entrySize = h[7], depth = h[16], descriptor = h[17];
  const int32_t mapFirst = LE16(h + 3), mapLength = LE16(h + 5);
  const int32_t width = LE16(h + 12);
  int32_t height = LE16(h + 14);
  IOParams.TGA_XPos = LE16(h + 8);
  IOParams.TGA_YPos = LE16(h + 10);
  const bool rle = type >= 9 && type <= 11;
  const bool grey = (type & 7) == 3;
  const bool typeOk = (type >= 1 && type <= 3) || rle;
  // Depth 4 has no decoding, and packed bits have no run-length coding: both would give blank pages.
  const bool depthOk = depth == 8 || depth == 16 || depth == 24 || depth == 32 || (depth == 1 && !rle);
  const bool entryOk = entrySize == 15 || entrySize == 16 || entrySize == 24 || entrySize == 32;
  if (!typeOk || !depthOk || mapType > 1 || (mapType == 1 && !entryOk) || width == 0 || height == 0) {
    aborting = true;
    return;
  }
  std::vector<uint8_t> id(idLength);
  if (in.Read(id.data(), idLength) != idLength) {
    aborting = true;
    return;
  }
  IOParams.TGA_Descriptor.assign(id.begin(), id.end());

  TPalette pal;
  InitPalette(pal);
  IOParams.FreeColorMap();
  if (mapType == 1) {
    // Entries past slot 255 are read past, so that the pixel data starts where it should.
    const int32_t entryBytes = (entrySize + 7) / 8;
    uint8_t e[4];
    for (int32_t i = 0; i < mapLength; ++i) {
      if (in.Read(e, entryBytes) != entryBytes) {
        aborting = true;
        return;
      }
      const int32_t slot = mapFirst + i;
      if (slot > 255) continue;
      if (entryBytes == 2) {
        pal.Colors[slot] = Rgb555(LE16(e));
      } else {
        pal.Colors[slot] = CreateRGB(e[2], e[1], e[0]);
        if (entryBytes == 4) {
          pal.Alpha[slot] = e[3];
          pal.HasAlpha = true;
        }
      }
    }
    const int32_t count = std::min(mapLength, 256);
    IOParams.SetColorMap(std::vector<TRGB>(pal.Colors, pal.Colors + count));
    IOParams.TGA_GrayLevel = false;
  } else if (depth == 8) {
    for (int32_t n = 0; n < 256; ++n) pal.Colors[n] = CreateRGB(uint8_t(n), uint8_t(n), uint8_t(n));
    IOParams.TGA_GrayLevel = true;
  } else if (depth == 16 && grey) {
    IOParams.TGA_GrayLevel = true;
  } else if (depth == 1) {
    pal.Colors[0] = CreateRGB(0, 0, 0);
    pal.Colors[1] = CreateRGB(255, 255, 255);
  }
  IOParams.TGA_Compressed = rle;

  IOParams.Width = IOParams.OriginalWidth = width;
  IOParams.Height = IOParams.OriginalHeight = height;
  IOParams.SetDpiX(DefaultDpiX);
  IOParams.SetDpiY(DefaultDpiY);
  IOParams.SetImageCount(1);
  switch (depth) {
    case 1: IOParams.BitsPerSample = 1; IOParams.SamplesPerPixel = 1; break;
    case 8: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 1; break;
    case 16:
      // Grey images of 16 bits are grey and alpha bytes; the others 5-5-5 colour.
      IOParams.BitsPerSample = grey ? 8 : 5;
      IOParams.SamplesPerPixel = grey ? 2 : 3;
      break;
    case 24: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 3; break;
    default: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 4; break;
  }
  if (Preview) return;

  // A 1-bit colour-mapped image whose first two colours are not black and white (in either order)
  // is delivered in colour; the others stay bilevel.
  const rasterread::TTwoColours two = depth == 1 && (type & 7) == 1
                                          ? rasterread::TwoColoursOf(pal.Colors[0], pal.Colors[1])
                                          : rasterread::TTwoColours::BlackWhite;
  const TPixels pixels = depth == 1    ? (two == rasterread::TTwoColours::Colours ? TPixels::IndexBits : TPixels::Bits)
                         : depth == 8  ? TPixels::Index
                         : depth == 16 ? (grey ? TPixels::GreyAlpha : TPixels::Rgb555)
                         : depth == 24 ? TPixels::Bgr
                                       : TPixels::Bgra;
  const TIEPixelFormat pf = pixels == TPixels::Bits ? ie1g : ie24RGB;


  // The cost of the image is bounded by the pixel data: run-length data must be able to give every
  // pixel (a run packet of a header byte and one pixel gives at most 128 pixels); uncompressed data
  // give the whole rows they hold, and the image is allocated for those rows only (the stored ones:
  // the bottom rows of a bottom-up image).
  const int64_t storedRow = depth == 1 ? (width + 7) / 8 : int64_t(width) * (depth / 8);
  const int64_t dataLeft = Stream.Size() - (start + kHeaderSize + idLength) - int64_t(mapType) * mapLength * ((entrySize + 7) / 8);
  if (rle ? !rasterread::DataCanFill(int64_t(width) * height * (1 + depth / 8), dataLeft, 128)
          : (height = rasterread::RowsPresent(dataLeft, storedRow, height)) == 0) {
    aborting = true;
    return;
  }
  if (!IEPixelsWithinLimit(width, height) || !rasterread::AllocateZeroed(Bitmap, width, height, pf)) {
    aborting = true;
    return;
  }
  const bool indexed = pixels == TPixels::Index || pixels == TPixels::IndexBits;
  const bool withAlpha =
      !IgnoreAlpha && (pixels == TPixels::Bgra || pixels == TPixels::GreyAlpha || (indexed && pal.HasAlpha));
  std::unique_ptr<TIEBitmap> mask;
  if (withAlpha) {
    mask = std::make_unique<TIEBitmap>();
    if (!mask->Allocate(width, height, ie8g)) {
      aborting = true;
      return;
    }
  }

  const int32_t bytesPerPixel = depth / 8;
  const int64_t rawBytes = storedRow;
  std::vector<uint8_t> raw(static_cast<size_t>(rawBytes)), alpha(withAlpha ? size_t(width) : 0, 255);
  const bool topDown = (descriptor & 0x20) != 0, rightToLeft = (descriptor & 0x10) != 0;
  Progress.per1 = 100.0 / height;
  Progress.val = 0;
  int32_t lastReported = -1;
  TRleState state;
  bool anyAlpha = false;
  int32_t rows = 0;
  for (; rows < height && !aborting; ++rows) {
    const int64_t got = rle ? int64_t(DecodeRleRow(in, state, raw.data(), width, bytesPerPixel)) * bytesPerPixel
                            : in.Read(raw.data(), rawBytes);
    std::fill(raw.begin() + got, raw.end(), 0);
    const bool whole = got == rawBytes;
    const int32_t y = topDown ? rows : height - 1 - rows;
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    uint8_t* a = withAlpha ? alpha.data() : nullptr;
    if (!row) {
      aborting = true;
      break;
    }
    ConvertRow(raw.data(), row, a, width, pixels, pal);
    if (two == rasterread::TTwoColours::WhiteBlack) InvertBuffer(row, int32_t((width + 7) / 8));
    if (rightToLeft) MirrorRow(row, a, width, pf == ie1g);
    if (a) {
      std::memcpy(mask->ScanLine(y), a, size_t(width));
      anyAlpha = anyAlpha || std::any_of(alpha.begin(), alpha.end(), [](uint8_t v) { return v != 0; });
    }
    if (!whole) {
      // The data ends inside this row: the row keeps what it got, the rows after it stay blank.
      // Only data that give not one whole row fail.
      if (rows == 0) aborting = true;
      ++rows;
      break;
    }
    ++Progress.val;
    if (Progress.fOnProgress) {
      const int32_t p = ClampTrunc(Progress.val * Progress.per1);
      if (p != lastReported) Progress.fOnProgress(Progress.Sender, lastReported = p);
    }
  }
  if (mask) {
    // Rows the data did not reach are opaque, like the pixels the allocation left.
    for (int32_t r = rows; r < height; ++r)
      std::memset(mask->ScanLine(topDown ? r : height - 1 - r), 255, size_t(width));
    if (anyAlpha) AlphaChannel = std::move(mask);
  }
  Bitmap.ReleaseRows();
  if (Bitmap.StorageFailed()) aborting = true;
}
