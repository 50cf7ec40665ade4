#include "codecs/bmp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/detect.h"
#include "codecs/rasterread.h"
#include "imaging/dib.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

using namespace rasterread;

namespace {

// =============================================================================================
// Shared by the bitmap and icon readers

// A colour table of up to 256 entries; entries the file does not give are black.
struct TColourTable {
  TRGB Colours[256] = {};
  int32_t Count = 0;  // entries the file gave
};

// Reads Count entries of EntrySize bytes (3: blue, green, red; 4: and a reserved byte). False when
// the stream ended first (the entries read are kept).
bool ReadColourTable(TStream& Stream, int64_t Count, int32_t EntrySize, TColourTable& Table) {
  const int64_t kept = std::min<int64_t>(Count, 256);
  std::vector<uint8_t> raw(size_t(kept * EntrySize));
  const int64_t got = ReadSome(Stream, raw.data(), int64_t(raw.size()));
  Table.Count = int32_t(got / EntrySize);
  for (int32_t i = 0; i < Table.Count; ++i) {
    const uint8_t* e = raw.data() + int64_t(i) * EntrySize;
    Table.Colours[i] = TRGB{e[0], e[1], e[2]};
  }
  if (got < int64_t(raw.size())) return false;
  // Entries beyond the 256 that an index can reach are skipped.
  if (Count > kept) Stream.Seek((Count - kept) * EntrySize, soCurrent);
  return true;
}

void SetColorMap(TIOParamsVals& IOParams, const TColourTable& Table) {
  IOParams.SetColorMap(std::vector<TRGB>(Table.Colours, Table.Colours + Table.Count));
}

// Pixel x of a row of 1-, 4- or 8-bit indexes.
inline uint8_t IndexAt(const uint8_t* Row, int32_t Bits, int32_t x) {
  switch (Bits) {
    case 1: return (Row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (x & 1) ? Row[x >> 1] & 15 : Row[x >> 1] >> 4;
    default: return Row[x];
  }
}

// A row of 1-, 4- or 8-bit indexes as index bytes (Native) or as the colours of the table.
void ExpandIndexRow(const uint8_t* Src, int32_t Bits, int32_t Width, const TRGB* Colours, bool Native,
                    uint8_t* Dst) {
  if (Native) {
    if (Bits == 8) {
      std::memcpy(Dst, Src, size_t(Width));
    } else {
      for (int32_t x = 0; x < Width; ++x) Dst[x] = IndexAt(Src, Bits, x);
    }
    return;
  }
  for (int32_t x = 0; x < Width; ++x) std::memcpy(Dst + int64_t(x) * 3, &Colours[IndexAt(Src, Bits, x)], 3);
}

// Blue, green, red of 4-byte pixels into a 24-bit row.
void CopyBGRXRow(const uint8_t* Src, int32_t Width, uint8_t* Dst) {
  for (int32_t x = 0; x < Width; ++x, Src += 4, Dst += 3) {
    Dst[0] = Src[0];
    Dst[1] = Src[1];
    Dst[2] = Src[2];
  }
}

// One channel of bit-field pixels: at most the top 8 bits of its field, widened to 8 bits.
struct TChannel {
  uint32_t Mask = 0;  // 0: the pixels have no such channel
  int32_t Shift = 0;  // to the lowest bit kept
  uint8_t Levels[256] = {};
  uint8_t Of(uint32_t Pixel) const { return Levels[(Pixel & Mask) >> Shift]; }
};

TChannel MakeChannel(uint32_t Mask) {
  TChannel c;
  const TBitField f = MakeBitField(Mask);
  if (!f.Valid()) return c;
  const int32_t kept = std::min(f.Width, 8);
  c.Mask = Mask;
  c.Shift = f.Shift + f.Width - kept;
  for (uint32_t v = 0; v < (1u << kept); ++v) c.Levels[v] = WidenTo8(v, kept);
  return c;
}

// Bit-field pixels of 16 or 32 bits into a 24-bit row and, when Alpha is given, its alpha values.
// Channels: red, green, blue, alpha.
void BitFieldRow(const uint8_t* Src, int32_t Width, int32_t Bits, const TChannel* Channels, uint8_t* Dst,
                 uint8_t* Alpha) {
  for (int32_t x = 0; x < Width; ++x, Dst += 3) {
    const uint32_t v = Bits == 16 ? LE16(Src + int64_t(x) * 2) : LE32(Src + int64_t(x) * 4);
    Dst[0] = Channels[2].Of(v);
    Dst[1] = Channels[1].Of(v);
    Dst[2] = Channels[0].Of(v);
    if (Alpha) Alpha[x] = Channels[3].Of(v);
  }
}

void SetPaletteFrom(TIEBitmap& Bitmap, const TColourTable& Table, int32_t Used) {
  for (int32_t i = 0; i < 256; ++i) Bitmap.SetPalette(i, Table.Colours[i]);
  Bitmap.SetPaletteUsed(Used);
}

// Resolution from pixels per metre; 0 gives the library default.
int32_t DpiOfPelsPerMeter(int32_t Value, int32_t Default) {
  const int32_t dpi = ClampRound(Value / 100.0L * 2.54L);
  return dpi == 0 ? Default : dpi;
}

// Starts the transparency handed back to the caller: an ie8g raster of the image's size, 255
// everywhere, held in AlphaChannel. nullptr (and AlphaChannel empty) when it cannot be had.
TIEBitmap* StartMask(std::unique_ptr<TIEBitmap>& AlphaChannel, int32_t Width, int32_t Height) {
  AlphaChannel = TIEBitmap::CreateAsAlphaChannel(Width, Height, ieMemory);
  if (AlphaChannel && (AlphaChannel->Width() != Width || AlphaChannel->Height() != Height)) AlphaChannel.reset();
  return AlphaChannel.get();
}

bool IsWhite(TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// =============================================================================================
// BMP

// The run-length decoders: the data are byte pairs (a run, or an escape: end of line, end of
// bitmap, delta, absolute run). Pixels beyond the right edge are dropped; an instruction cut off by
// the end of the data writes the pixels that are present. True when the data ended the bitmap (end
// of bitmap, or a move past the last row), false when they ran out first.
template <int Bits, bool Index>
bool DecodeRLE(TIEBitmap& Bitmap, const uint8_t* Data, int64_t Size, bool TopDown, TProgressRec& Progress,
               const TRGB* Colours, TAbortFlag& Aborting) {
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  int64_t stored = 0, x = 0, i = 0;
  auto rowOf = [&](int64_t k) { return static_cast<uint8_t*>(Bitmap.ScanLine(int32_t(TopDown ? k : height - 1 - k))); };
  uint8_t* row = rowOf(0);
  auto put = [&](uint8_t v) {
    if (x < width && row) {
      if (Index)
        row[x] = v;
      else
        std::memcpy(row + x * 3, &Colours[v], 3);
    }
    ++x;
  };
  while (Size - i >= 2) {
    const uint8_t n = Data[i], v = Data[i + 1];
    i += 2;
    if (n > 0) {
      for (int32_t j = 0; j < n && x < width; ++j) put(Bits == 8 ? v : (j & 1) ? v & 15 : v >> 4);
      continue;
    }
    switch (v) {
      case 0:  // end of line
        ++stored;
        x = 0;
        if (stored >= height) return true;
        row = rowOf(stored);
        if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, ClampTrunc(stored * Progress.per1));
        if (Aborting.IsSet()) return true;
        break;
      case 1:  // end of bitmap
        return true;
      case 2:  // delta
        if (Size - i < 2) return false;
        x += Data[i];
        if (Data[i + 1] != 0) {
          stored += Data[i + 1];
          if (stored >= height) return true;
          row = rowOf(stored);
        }
        i += 2;
        break;
      default: {  // absolute run of v pixels, padded to an even number of bytes
        const int64_t bytes = Bits == 8 ? v : (v + 1) / 2;
        const int64_t present = std::min<int64_t>(bytes, Size - i);
        for (int32_t j = 0; j < v && x < width; ++j) {
          const int64_t at = Bits == 8 ? j : j / 2;
          if (at >= present) break;
          const uint8_t b = Data[i + at];
          put(Bits == 8 ? b : (j & 1) ? b & 15 : b >> 4);
        }
        if (present < bytes) return false;
        i += bytes + (bytes & 1);
        break;
      }
    }
  }
  return false;
}

bool DecodeRLE4ToRGB(TIEBitmap& B, const uint8_t* D, int64_t S, bool T, TProgressRec& P, const TRGB* C, TAbortFlag& A) {
  return DecodeRLE<4, false>(B, D, S, T, P, C, A);
}
bool DecodeRLE4ToIndex(TIEBitmap& B, const uint8_t* D, int64_t S, bool T, TProgressRec& P, const TRGB* C, TAbortFlag& A) {
  return DecodeRLE<4, true>(B, D, S, T, P, C, A);
}
bool DecodeRLE8ToRGB(TIEBitmap& B, const uint8_t* D, int64_t S, bool T, TProgressRec& P, const TRGB* C, TAbortFlag& A) {
  return DecodeRLE<8, false>(B, D, S, T, P, C, A);
}
bool DecodeRLE8ToIndex(TIEBitmap& B, const uint8_t* D, int64_t S, bool T, TProgressRec& P, const TRGB* C, TAbortFlag& A) {
  return DecodeRLE<8, true>(B, D, S, T, P, C, A);
}

// What the info header says.
struct TBMPHeader {
  uint32_t Size = 0;
  int64_t Width = 0, Height = 0;
  bool TopDown = false;
  int32_t BitCount = 0;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t DpiX = 0, DpiY = 0;
  TColourTable Table;
  uint32_t Masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha of bit-field pixels
};

// Compressions whose pixels are laid out by masks: three colour masks, or four with alpha.
constexpr uint32_t kBitFields = 3, kAlphaBitFields = 6;

// Reads the info header, its colour table and bit-field masks. False when the stream ends inside
// the header.
bool ReadBMPInfoHeader(TStream& Stream, TBMPHeader& H) {
  const int64_t headerStart = Stream.Position();
  uint8_t h[64] = {};
  if (ReadSome(Stream, h, 4) != 4) return false;
  H.Size = LE32(h);
  if (H.Size == 12) {
    if (ReadSome(Stream, h + 4, 8) != 8) return false;
    H.Width = LE16(h + 4);
    H.Height = LE16(h + 6);
    H.BitCount = int32_t(LE16(h + 10));
    H.DpiX = DefaultDpiX;
    H.DpiY = DefaultDpiY;
    if (H.BitCount <= 8) ReadColourTable(Stream, int64_t(1) << H.BitCount, 3, H.Table);
    return true;
  }
  const int64_t part = std::min<uint32_t>(H.Size, 64);
  if (part > 4 && ReadSome(Stream, h + 4, part - 4) != part - 4) return false;
  Stream.SetPosition(headerStart + int64_t(H.Size));
  H.Width = int32_t(LE32(h + 4));
  H.Height = int32_t(LE32(h + 8));  // 64 bits: -2^31 turns positive
  if (H.Height < 0) {
    H.TopDown = true;
    H.Height = -H.Height;
  }
  H.BitCount = int32_t(LE16(h + 14));
  H.Compression = LE32(h + 16);
  H.ImageSize = LE32(h + 20);
  H.DpiX = DpiOfPelsPerMeter(int32_t(LE32(h + 24)), DefaultDpiX);
  H.DpiY = DpiOfPelsPerMeter(int32_t(LE32(h + 28)), DefaultDpiY);
  if (H.Compression == kBitFields || H.Compression == kAlphaBitFields) {
    // Headers of 52 bytes and more hold the colour masks themselves, and from 56 bytes the alpha
    // mask; a 40-byte header is followed by them, before the colour table.
    if (H.Size >= 52) {
      for (int k = 0; k < (H.Size >= 56 ? 4 : 3); ++k) H.Masks[k] = LE32(h + 40 + 4 * k);
    } else {
      const int count = H.Compression == kAlphaBitFields ? 4 : 3;
      uint8_t m[16] = {};
      ReadSome(Stream, m, 4 * count);
      for (int k = 0; k < count; ++k) H.Masks[k] = LE32(m + 4 * k);
    }
  }
  uint32_t colours = LE32(h + 32);
  if (colours >= 257) colours = 0;
  if (colours == 0 && H.BitCount <= 8) colours = 1u << H.BitCount;
  if (colours != 0) ReadColourTable(Stream, colours, 4, H.Table);
  return true;
}

// Whether the bit count and compression are a layout the reader decodes.
bool DecodableLayout(const TBMPHeader& H) {
  switch (H.BitCount) {
    case 1: return H.Compression == 0;
    case 4: return H.Compression == 0 || H.Compression == 2;
    case 8: return H.Compression == 0 || H.Compression == 1;
    case 16:
    case 32: {
      if (H.Compression != kBitFields && H.Compression != kAlphaBitFields) return H.BitCount == 32 || H.Compression == 0;
      // Every colour mask has contiguous bits within the pixel; the alpha mask may be absent.
      for (int k = 0; k < 4; ++k) {
        const uint32_t m = H.Masks[k];
        if ((k < 3 || m != 0) && (!MakeBitField(m).Valid() || (H.BitCount == 16 && (m >> 16) != 0))) return false;
      }
      return true;
    }
    case 24: return true;
    default: return false;
  }
}

}  // namespace

void ReadBMPStream(TStream& Stream, TIEBitmap& Bitmap, int64_t DataSize, TIOParamsVals& IOParams,
                   TProgressRec& Progress, bool Preview, bool BareDIB, std::unique_ptr<TIEBitmap>& AlphaChannel,
                   bool IgnoreAlpha) {
  TAbortFlag aborting(Progress);
  const int64_t start = Stream.Position();
  int64_t dataOffset = 0;
  if (BareDIB || IOParams.IsResource) {
    if (DataSize <= 0) DataSize = Stream.Size() - start;  // the bitmap runs to the end of the stream
  } else {
    uint8_t f[14];
    if (ReadSome(Stream, f, 14) != 14 || f[0] != 'B' || f[1] != 'M') {
      aborting.Set();
      return;
    }
    const int32_t fileSize = int32_t(LE32(f + 2));
    if (DataSize <= 0 && fileSize > 0) DataSize = fileSize;
    dataOffset = int32_t(LE32(f + 10));
  }

  TBMPHeader h;
  IOParams.FreeColorMap();
  if (!ReadBMPInfoHeader(Stream, h)) {
    aborting.Set();
    return;
  }
  SetColorMap(IOParams, h.Table);
  IOParams.BMP_Version = h.Size == 40 ? ioBMP_BM3 : h.Size == 64 ? ioBMP_BMOS2V2 : h.Size == 12 ? ioBMP_BMOS2V1 : ioBMP_BM;
  IOParams.Width = IOParams.OriginalWidth = int32_t(h.Width);
  IOParams.Height = IOParams.OriginalHeight = int32_t(std::min<int64_t>(h.Height, INT32_MAX));
  IOParams.SetDpiX(h.DpiX);
  IOParams.SetDpiY(h.DpiY);
  IOParams.SetImageCount(1);
  if (h.Compression == 0 || h.Compression == kBitFields || h.Compression == kAlphaBitFields)
    IOParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  if (h.Compression == 1 || h.Compression == 2) IOParams.BMP_Compression = ioBMP_RLE;
  switch (h.BitCount) {
    case 1: IOParams.BitsPerSample = 1, IOParams.SamplesPerPixel = 1; break;
    case 4: IOParams.BitsPerSample = 4, IOParams.SamplesPerPixel = 1; break;
    case 8: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 1; break;
    case 16: IOParams.BitsPerSample = 5, IOParams.SamplesPerPixel = 3; break;
    case 24: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 3; break;
    case 32: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 4; break;
    default: break;
  }
  // The pixels lie at the file header's offset, unless it points back into the headers or the
  // colour table (which cannot hold them): then they follow the table, as other decoders take them.
  if (dataOffset >= Stream.Position() - start) Stream.SetPosition(start + dataOffset);
  int64_t compressed = DataSize > 0 ? DataSize - (Stream.Position() - start) : int64_t(h.ImageSize);
  const int64_t left = BytesLeft(Stream);
  const bool shortData = compressed > left;
  // A file that gives neither size: its compressed data run to the end of the stream.
  if (compressed <= 0) compressed = left;
  compressed = std::clamp<int64_t>(compressed, 0, left);

  if (Preview) return;
  // Everything that decides the outcome is known before the image is touched: a bitmap that cannot
  // be decoded leaves it empty.
  if (!DecodableLayout(h) || !IEPixelsWithinLimit(h.Width, h.Height)) {
    aborting.Set();
    return;
  }
  const int32_t width = int32_t(h.Width);
  int32_t height = int32_t(h.Height);
  // The cost of the image is bounded by the data: run-length data must be able to give every pixel
  // (a two-byte run gives at most 255), and uncompressed data give the whole rows they hold, the
  // image being allocated for those rows only (the stored ones: the bottom rows of a bottom-up
  // bitmap).
  const bool runLength = (h.BitCount == 4 && h.Compression == 2) || (h.BitCount == 8 && h.Compression == 1);
  const int64_t rowLen = RowByteLength(width, h.BitCount, 32);
  if (runLength ? !DataCanFill(2 * int64_t(width) * height, compressed, 255)
                : (height = RowsPresent(left, rowLen, height)) == 0) {
    aborting.Set();
    return;
  }
  // A 1-bit image of black and white (in either order) stays bilevel; other colours go through the
  // table like the other index layouts.
  const TTwoColours two =
      h.BitCount == 1 ? TwoColoursOf(h.Table.Colours[0], h.Table.Colours[1]) : TTwoColours::Colours;
  const bool indexed = h.BitCount == 4 || h.BitCount == 8 || (h.BitCount == 1 && two == TTwoColours::Colours);
  const bool native = IOParams.IsNativePixelFormat && indexed;
  const TIEPixelFormat pf = h.BitCount == 1 && !indexed ? ie1g : native ? ie8p : ie24RGB;
  if (!AllocateZeroed(Bitmap, width, height, pf)) {
    aborting.Set();
    return;
  }
  if (native) SetPaletteFrom(Bitmap, h.Table, 1 << h.BitCount);
  Progress.per1 = 100.0 / height;
  Progress.val = 0;
  int32_t lastReported = -1;
  const TRGB* colours = h.Table.Colours;

  // Run-length data, read whole.
  if (runLength) {
    std::vector<uint8_t> data(static_cast<size_t>(compressed));
    const int64_t got = ReadSome(Stream, data.data(), compressed);
    bool ended;
    if (h.BitCount == 4)
      ended = native ? DecodeRLE4ToIndex(Bitmap, data.data(), got, h.TopDown, Progress, colours, aborting)
                     : DecodeRLE4ToRGB(Bitmap, data.data(), got, h.TopDown, Progress, colours, aborting);
    else
      ended = native ? DecodeRLE8ToIndex(Bitmap, data.data(), got, h.TopDown, Progress, colours, aborting)
                     : DecodeRLE8ToRGB(Bitmap, data.data(), got, h.TopDown, Progress, colours, aborting);
    // A short file keeps what its data gave; it fails only when they end before one instruction.
    if (!ended && (shortData || got < compressed) && got < 2) aborting.Set();
    FinishRows(Bitmap, aborting);
    return;
  }

  // Uncompressed rows (and bit fields), one stored row at a time.
  std::vector<uint8_t> buffer(size_t(rowLen) + 4, 0);
  // 16 and 32 bits: the masks of the file, else 5-5-5, or blue, green, red and a fourth byte that
  // is alpha. Blue, green, red in their usual bytes are copied as they stand.
  TChannel channels[4];  // red, green, blue, alpha
  bool plainBGR = false;
  if (h.BitCount == 16 || h.BitCount == 32) {
    const bool fields = h.Compression == kBitFields || h.Compression == kAlphaBitFields;
    const uint32_t plain16[4] = {0x7C00, 0x03E0, 0x001F, 0}, plain32[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const uint32_t* masks = fields ? h.Masks : h.BitCount == 16 ? plain16 : plain32;
    for (int k = 0; k < 4; ++k) channels[k] = MakeChannel(masks[k]);
    plainBGR = h.BitCount == 32 && masks[0] == plain32[0] && masks[1] == plain32[1] && masks[2] == plain32[2] &&
               (masks[3] == 0 || masks[3] == plain32[3]);
  }
  // An alpha mask that the header declares is transparency. The fourth byte of plain 32-bit pixels,
  // which many writers leave as garbage, is alpha only unless IgnoreAlpha.
  const bool declaredAlpha = (h.Compression == kBitFields || h.Compression == kAlphaBitFields) && h.Masks[3] != 0;
  const bool withAlpha = channels[3].Mask != 0 && (declaredAlpha || !IgnoreAlpha);
  // A 1-bit table of white then black holds the picture inverted: 1 is white in the image.
  const bool invert1 = h.BitCount == 1 && two == TTwoColours::WhiteBlack;
  TIEBitmap* mask = nullptr;
  if (withAlpha && !(mask = StartMask(AlphaChannel, width, height))) {
    aborting.Set();
    FinishRows(Bitmap, aborting);
    return;
  }
  bool allOpaque = true, allClear = true;
  for (int32_t k = 0; k < height; ++k) {
    Progress.val = k;
    ReportProgress(Progress, lastReported);
    if (aborting.IsSet()) break;
    const int64_t got = ReadSome(Stream, buffer.data(), rowLen);
    if (got < rowLen) std::memset(buffer.data() + got, 0, size_t(rowLen - got));
    const int32_t y = h.TopDown ? k : height - 1 - k;
    auto* dst = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    if (dst) {
      const uint8_t* src = buffer.data();
      switch (h.BitCount) {
        case 1: {
          if (indexed) {
            ExpandIndexRow(src, 1, width, colours, native, dst);
            break;
          }
          const int64_t bytes = (int64_t(width) + 7) / 8;
          std::memcpy(dst, src, size_t(bytes));
          if (invert1) InvertBuffer(dst, int32_t(bytes));
          break;
        }
        case 4:
        case 8: ExpandIndexRow(src, h.BitCount, width, colours, native, dst); break;
        case 24: std::memcpy(dst, src, size_t(width) * 3); break;
        case 16:
        case 32: {
          auto* m = mask ? static_cast<uint8_t*>(mask->ScanLine(y)) : nullptr;
          if (plainBGR) {
            CopyBGRXRow(src, width, dst);
            if (m)
              for (int32_t x = 0; x < width; ++x) m[x] = src[int64_t(x) * 4 + 3];
          } else {
            BitFieldRow(src, width, h.BitCount, channels, dst, m);
          }
          // An alpha of 0 everywhere is no transparency: such files are opaque.
          if (m)
            for (int32_t x = 0; x < width; ++x) {
              allOpaque = allOpaque && m[x] == 255;
              allClear = allClear && m[x] == 0;
            }
          break;
        }
        default: break;
      }
    }
    if (got < rowLen) {
      // The stream gave less than its size promised: the rows not reached stay zero.
      if (k == 0) aborting.Set();
      break;
    }
  }
  if (mask && (allOpaque || allClear)) AlphaChannel.reset();
  FinishRows(Bitmap, aborting);
}

// =============================================================================================
// Icons and cursors

namespace {

// One directory entry (of an icon, or of a cursor: Word1 and Word2 are its hotspot).
struct TIconEntry {
  uint8_t Width = 0, Height = 0, Colours = 0;
  uint32_t Word1 = 0, Word2 = 0;  // icons: planes, bit count; cursors: hotspot x, y
  uint32_t DataSize = 0, Offset = 0;
};

// The smallest b with 2^b >= Count (0 for 0).
int32_t BitsForColours(uint32_t Count) {
  int32_t b = 0;
  while (b < 16 && (uint32_t(1) << b) < Count) ++b;
  return Count == 0 ? 0 : b;
}

// Whether the bit of pixel x is set in a row of 1-bit pixels.
inline bool BitAt(const uint8_t* Row, int32_t x) { return (Row[x >> 3] >> (7 - (x & 7))) & 1; }

// Reads Count bytes of the stream into Buffer (zero-filled where the stream ends). False when short.
bool ReadBlock(TStream& Stream, std::vector<uint8_t>& Buffer, int64_t Count) {
  Buffer.assign(size_t(Count), 0);
  return ReadSome(Stream, Buffer.data(), Count) == Count;
}

// The image of an icon or cursor entry whose data start at the stream's position with a 40-byte
// info header (the entry's own fields help where the header leaves them 0).
void ReadIconBitmap(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview, TProgressRec& Progress,
                    std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha, TIconEntry Entry, bool Cursor,
                    bool Resource, const uint8_t* Header, TAbortFlag& aborting) {
  const int32_t biWidth = int32_t(LE32(Header + 4));
  const int32_t biHeight = int32_t(LE32(Header + 8));
  const int32_t biBitCount = int32_t(LE16(Header + 14));
  const int32_t biXPels = int32_t(LE32(Header + 24)), biYPels = int32_t(LE32(Header + 28));
  const uint32_t biClrUsed = LE32(Header + 32);
  const int64_t halfHeight = biHeight / 2;

  IOParams.SetDpiX(biXPels >= 1 ? ClampRound(biXPels / 100.0L * 2.54L) : DefaultDpiX);
  IOParams.SetDpiY(biYPels >= 1 ? ClampRound(biYPels / 100.0L * 2.54L) : DefaultDpiY);
  int32_t bits = biBitCount;
  if (bits == 0 && !Cursor) bits = int32_t(Entry.Word2);
  if (bits == 0) bits = BitsForColours(Entry.Colours);
  if (bits == 0) {
    aborting.Set();
    return;
  }
  if (Cursor) {
    IOParams.BitsPerSample = bits;
    IOParams.SamplesPerPixel = 1;
  } else if (bits > 8) {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = bits == 32 ? 4 : 3;
  } else {
    IOParams.BitsPerSample = bits;
    IOParams.SamplesPerPixel = 1;
  }
  int64_t width, height;
  if (Cursor) {
    width = Resource ? biWidth : Entry.Width ? Entry.Width : 256;
    height = Resource ? halfHeight : Entry.Height ? Entry.Height : 256;
  } else {
    width = Entry.Width ? Entry.Width : biWidth;
    height = Entry.Height ? Entry.Height : halfHeight;
    if (Entry.Width != 0 && Entry.Width != biWidth && biWidth != 0 && biWidth < 2048 && biHeight < 2048) {
      width = biWidth;
      height = halfHeight;
    }
  }
  // The colour table as the bitmap lays it out: the colours-used field, else the full table of
  // the bit count.
  IOParams.FreeColorMap();
  TColourTable table;
  if (bits <= 8) {
    const uint32_t full = 1u << bits;
    const uint32_t entries = biClrUsed != 0 && biClrUsed <= full ? biClrUsed : full;
    ReadColourTable(Stream, entries, 4, table);
    SetColorMap(IOParams, table);
  }
  IOParams.Width = IOParams.OriginalWidth = int32_t(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX));
  IOParams.Height = IOParams.OriginalHeight = int32_t(std::clamp<int64_t>(height, INT32_MIN, INT32_MAX));
  if (Preview) return;

  const bool native = !Cursor && IOParams.IsNativePixelFormat;
  if (native && bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    throw Exception("Unsupported pixel format");
  if ((bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) || !IEPixelsWithinLimit(width, height)) {
    aborting.Set();
    return;
  }
  const int32_t w = int32_t(width);
  // The image holds the whole colour rows the data have (the bottom rows: rows are stored bottom
  // first); memory is never taken for rows the file cannot hold.
  const int64_t rowLen = RowByteLength(w, bits, 32), andLen = RowByteLength(w, 1, 32);
  const int32_t h = RowsPresent(BytesLeft(Stream), rowLen, int32_t(height));
  if (h == 0) {
    aborting.Set();
    return;
  }
  // A 1-bit image of black and white (in either order) stays bilevel; other colours go through the
  // table like 4 and 8 bits.
  const TTwoColours two = bits == 1 ? TwoColoursOf(table.Colours[0], table.Colours[1]) : TTwoColours::Colours;
  const bool bilevel = bits == 1 && two != TTwoColours::Colours;
  const TIEPixelFormat pf = bilevel ? ie1g : (native && bits <= 8) ? ie8p : ie24RGB;
  if (!AllocateZeroed(Bitmap, w, h, pf)) {
    aborting.Set();
    return;
  }
  if (pf == ie8p) SetPaletteFrom(Bitmap, table, 1 << bits);
  TIEBitmap* mask = nullptr;
  if (!IgnoreAlpha && !(mask = StartMask(AlphaChannel, w, h))) {
    aborting.Set();
    FinishRows(Bitmap, aborting);
    return;
  }
  const TRGB background = Cursor ? IOParams.CUR_Background : IOParams.ICO_Background;
  Progress.per1 = 100.0 / h;
  Progress.val = 0;
  int32_t lastReported = -1;

  // The colour rows, then the AND rows, both bottom row first.
  std::vector<uint8_t> xorRows, andRows;
  const bool whole = ReadBlock(Stream, xorRows, rowLen * h) && h == height;
  bool anyAlpha = false;
  if (bits == 32)
    for (size_t i = 3; i < xorRows.size() && !anyAlpha; i += 4) anyAlpha = xorRows[i] != 0;
  // 24 and 32 bits use the AND rows only when they are all there; the palette layouts need them.
  const bool andNeeded = bits <= 8 || (bits == 24 && mask) || (bits == 32 && mask && !anyAlpha);
  bool haveAnd = false;
  if (whole && andNeeded) {
    if (bits > 8 && BytesLeft(Stream) < andLen * h) {
      haveAnd = false;
    } else {
      // AND rows cut short: those present apply, the missing ones (zero) leave their pixels opaque.
      haveAnd = ReadBlock(Stream, andRows, andLen * h);
    }
  }
  if (andRows.empty()) andRows.assign(size_t(andLen * h), 0);

  for (int32_t k = 0; k < h; ++k) {
    Progress.val = k;
    ReportProgress(Progress, lastReported);
    if (aborting.IsSet()) break;
    const int32_t y = h - 1 - k;
    const uint8_t* src = xorRows.data() + rowLen * k;
    const uint8_t* andRow = andRows.data() + andLen * k;
    auto* dst = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    uint8_t* m = mask ? static_cast<uint8_t*>(mask->ScanLine(y)) : nullptr;
    if (!dst) continue;
    // A 1-bit row of colours is a row of indexes like 4 and 8 bits.
    switch (bits == 1 && !bilevel ? 8 : bits) {
      case 1: {
        std::memcpy(dst, src, size_t((w + 7) / 8));
        if (two == TTwoColours::WhiteBlack) InvertBuffer(dst, int32_t((w + 7) / 8));
        // Over a white background a transparent pixel shows its own colour inverted (the screen
        // XOR the pixel's colour); other backgrounds keep the pixel's colour.
        const bool white = IsWhite(background);
        for (int32_t x = 0; x < w; ++x) {
          if (!BitAt(andRow, x)) continue;
          if (m) m[x] = 0;
          if (white) dst[x >> 3] ^= uint8_t(0x80 >> (x & 7));
        }
        break;
      }
      case 4:
      case 8:
        ExpandIndexRow(src, bits, w, table.Colours, native, dst);
        for (int32_t x = 0; x < w; ++x) {
          if (!BitAt(andRow, x)) continue;
          if (m) m[x] = 0;
          if (!native) std::memcpy(dst + int64_t(x) * 3, &background, 3);
        }
        break;
      case 24:
        std::memcpy(dst, src, size_t(w) * 3);
        if (m && haveAnd)
          for (int32_t x = 0; x < w; ++x) m[x] = BitAt(andRow, x) ? 0 : 255;
        break;
      case 32:
        CopyBGRXRow(src, w, dst);
        // Alpha bytes that are all 0 are no transparency: the AND rows give it, or nothing does.
        if (m && (haveAnd || anyAlpha))
          for (int32_t x = 0; x < w; ++x) m[x] = haveAnd ? (BitAt(andRow, x) ? 0 : 255) : src[int64_t(x) * 4 + 3];
        break;
      default: break;
    }
  }
  if (mask && !Cursor) {
    bool opaque = true;
    for (int32_t y = 0; y < h && opaque; ++y) {
      const auto* m = static_cast<const uint8_t*>(mask->ScanLine(y));
      for (int32_t x = 0; x < w && opaque; ++x) opaque = m[x] == 255;
    }
    if (opaque) AlphaChannel.reset();
  }
  FinishRows(Bitmap, aborting);
}

void ReadIconOrCursor(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview,
                      TProgressRec& Progress, std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha,
                      const TIEEmbeddedPNGReader* ReadPNG, bool Cursor) {
  TAbortFlag aborting(Progress);
  const int64_t start = Stream.Position();
  TIconEntry entry;
  int64_t entryStart = start, entryEnd = Stream.Size();
  if (!IOParams.IsResource) {
    uint8_t h[6];
    if (ReadSome(Stream, h, 6) != 6) {
      aborting.Set();
      return;
    }
    if (!Cursor && h[0] == 'B' && h[1] == 'M') {
      Stream.SetPosition(start);
      ReadBMPStream(Stream, Bitmap, BytesLeft(Stream), IOParams, Progress, Preview, false, AlphaChannel, IgnoreAlpha);
      return;
    }
    const int32_t count = int32_t(LE16(h + 4));
    const int32_t index = Cursor ? IOParams.CUR_ImageIndex() : IOParams.ICO_ImageIndex();
    std::vector<uint8_t> dir;
    if (index < 0 || index >= count || !ReadBlock(Stream, dir, int64_t(count) * 16)) {
      aborting.Set();
      return;
    }
    auto entryAt = [&](int32_t i) {
      const uint8_t* e = dir.data() + int64_t(i) * 16;
      return TIconEntry{e[0], e[1], e[2], LE16(e + 4), LE16(e + 6), LE32(e + 8), LE32(e + 12)};
    };
    if (!Cursor) {
      for (int32_t i = 0; i < 16; ++i) {
        IOParams.ICO_Sizes[i] = TIOICOSize{};
        IOParams.ICO_BitCount[i] = 0;
      }
      for (int32_t i = 0; i < std::min(count, 16); ++i) {
        const TIconEntry e = entryAt(i);
        if (e.Width == 0 || e.Height == 0) continue;
        IOParams.ICO_Sizes[i] = TIOICOSize{e.Width, e.Height};
        IOParams.ICO_BitCount[i] = e.Word2 ? int32_t(e.Word2) : e.Colours ? BitsForColours(e.Colours) : 24;
      }
    }
    entry = entryAt(index);
    if (Cursor) {
      IOParams.CUR_XHotSpot = int32_t(entry.Word1);
      IOParams.CUR_YHotSpot = int32_t(entry.Word2);
    }
    entryStart = start + int64_t(entry.Offset);
    entryEnd = std::min<int64_t>(entryStart + int64_t(entry.DataSize), Stream.Size());
    Stream.SetPosition(entryStart);
  } else if (Cursor) {
    uint8_t hot[4];
    if (ReadSome(Stream, hot, 4) != 4) {
      aborting.Set();
      return;
    }
    IOParams.CUR_XHotSpot = int32_t(LE16(hot));
    IOParams.CUR_YHotSpot = int32_t(LE16(hot + 2));
    entryStart = Stream.Position();
  }

  uint8_t header[40] = {};
  const int64_t got = ReadSome(Stream, header, 40);
  static const uint8_t kPNGSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (!Cursor && got >= 8 && std::memcmp(header, kPNGSignature, 8) == 0) {
    // A PNG stream: read by the PNG reader over exactly the entry's bytes.
    std::vector<uint8_t> png;
    Stream.SetPosition(entryStart);
    const int64_t length = std::max<int64_t>(entryEnd - entryStart, 0);
    const bool read = ReadBlock(Stream, png, length);
    TIEMemStream view(png.data(), length);
    if (!read || !ReadPNG || !*ReadPNG || !(*ReadPNG)(view, Bitmap, IOParams, Progress, Preview)) aborting.Set();
    return;
  }
  if (got < 40) {
    aborting.Set();
    return;
  }
  if (IOParams.IsResource) {
    const int32_t biWidth = int32_t(LE32(header + 4)), biHeight = int32_t(LE32(header + 8));
    if (!Cursor) {
      IOParams.SetImageIndex(0);
      IOParams.ICO_Sizes[0] = TIOICOSize{biWidth, biHeight / 2};
    }
    entry.Width = entry.Height = 0;  // the header gives the size
  }
  ReadIconBitmap(Stream, Bitmap, IOParams, Preview, Progress, AlphaChannel, IgnoreAlpha, entry, Cursor,
                 IOParams.IsResource, header, aborting);
}

}  // namespace

void ReadICOStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview, TProgressRec& Progress,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha, const TIEEmbeddedPNGReader& ReadPNG) {
  ReadIconOrCursor(Stream, Bitmap, IOParams, Preview, Progress, AlphaChannel, IgnoreAlpha, &ReadPNG, false);
}

void ReadCURStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview, TProgressRec& Progress,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha) {
  ReadIconOrCursor(Stream, Bitmap, IOParams, Preview, Progress, AlphaChannel, IgnoreAlpha, nullptr, true);
}

int32_t ICOImageCount(TStream& Stream) {
  const int64_t start = Stream.Position();
  uint8_t h[6];
  int32_t count = 0;
  if (ReadSome(Stream, h, 6) == 6 && LE16(h) == 0 && (LE16(h + 2) == 1 || LE16(h + 2) == 2)) count = int32_t(LE16(h + 4));
  Stream.SetPosition(start);
  return count;
}

// =============================================================================================
// Portable anymaps

namespace {

// Comments kept in PXM_Comments: a header of millions of empty comments is still read, but not
// all of it kept.
constexpr size_t kMaxPXMComments = 1024;

// Sample scale: v (clamped to maxval) to 0..Top, truncated.
class TSampleScale {
 public:
  TSampleScale(int64_t MaxVal, int64_t Top) : fMax(MaxVal), fTop(Top) {
    if (MaxVal <= 65535) {
      fTable.resize(size_t(MaxVal) + 1);
      for (int64_t v = 0; v <= MaxVal; ++v) fTable[size_t(v)] = uint16_t(v * Top / MaxVal);
    }
  }
  uint16_t operator()(int64_t v) const {
    if (v > fMax) v = fMax;
    if (v < 0) v = 0;
    return fTable.empty() ? uint16_t(v * fTop / fMax) : fTable[size_t(v)];
  }

 private:
  int64_t fMax, fTop;
  std::vector<uint16_t> fTable;
};

}  // namespace

void ReadPXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview) {
  TAbortFlag aborting(Progress);
  TIEBufferedReadStream in(Stream, 65536);
  IOParams.PXM_Comments.clear();
  char magic = 0;
  int64_t width = 0, height = 0, maxval = 0;
  int32_t stage = 0;  // 0 magic, 1 width, 2 height, 3 maxval, 4 done
  std::string token;
  while (stage < 4 && in.Position() < in.Size()) {
    ReadPXMToken(in, token);
    if (token.empty()) break;
    if (token[0] == '#') {
      if (IOParams.PXM_Comments.size() < kMaxPXMComments) IOParams.PXM_Comments.push_back(token.substr(1));
      continue;
    }
    switch (stage) {
      case 0:
        magic = token.size() == 2 && token[0] == 'P' && token[1] >= '1' && token[1] <= '6' ? token[1] : '?';
        if (magic == '1' || magic == '4') maxval = 1;
        stage = 1;
        break;
      case 1:
        width = PXMNumber(token);
        stage = 2;
        break;
      case 2:
        height = PXMNumber(token);
        stage = (magic == '1' || magic == '4') ? 4 : 3;
        break;
      default:
        maxval = PXMNumber(token);
        stage = 4;
        break;
    }
  }
  if (width < 1 || height < 1) {
    aborting.Set();
    return;
  }
  IOParams.FreeColorMap();
  IOParams.Width = IOParams.OriginalWidth = int32_t(width);
  IOParams.Height = IOParams.OriginalHeight = int32_t(height);
  IOParams.SetDpiX(DefaultDpiX);
  IOParams.SetDpiY(DefaultDpiY);
  Progress.per1 = 100.0 / double(height);
  Progress.val = 0;
  const bool wide = maxval > 255;
  const bool native = IOParams.IsNativePixelFormat;
  TIEPixelFormat pf = ie24RGB;
  switch (magic) {
    case '1':
    case '4':
      IOParams.BitsPerSample = 1, IOParams.SamplesPerPixel = 1;
      pf = ie1g;
      break;
    case '2': IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 1; break;
    case '3': IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 3; break;
    case '5':
      IOParams.BitsPerSample = wide ? 16 : 8, IOParams.SamplesPerPixel = 1;
      if (wide && native) pf = ie16g;
      break;
    case '6':
      IOParams.BitsPerSample = wide ? 16 : 8, IOParams.SamplesPerPixel = 3;
      if (wide && native) pf = ie48RGB;
      break;
    default: aborting.Set(); return;
  }
  // Every variant with a maxval scales its samples by it: a maxval below 1 cannot be read.
  if (maxval < 1 || ((magic == '5' || magic == '6') && maxval > 65535)) {
    aborting.Set();
    return;
  }
  if (Preview) return;
  if (!IEPixelsWithinLimit(width, height)) {
    aborting.Set();
    return;
  }
  const int32_t w = int32_t(width);
  const int32_t channels = (magic == '3' || magic == '6') ? 3 : 1;
  const int64_t rawRow = magic == '4' ? (int64_t(w) + 7) / 8 : int64_t(w) * channels * (wide ? 2 : 1);
  // The image is allocated for the rows the bytes left can hold: whole rows of binary samples; for
  // the plain variants, a character a pixel (P1) or a digit and a separator a sample (P2, P3; the
  // last sample needs no separator).
  const bool plain = magic == '1' || magic == '2' || magic == '3';
  const int64_t leastRow = magic == '1' ? int64_t(w) : plain ? 2 * int64_t(w) * channels : rawRow;
  const int32_t h = RowsPresent(BytesLeft(in) + (plain && magic != '1' ? 1 : 0), leastRow, int32_t(height));
  if (h == 0 || !AllocateZeroed(Bitmap, w, h, pf)) {
    aborting.Set();
    return;
  }
  const TSampleScale to8(maxval, 255), to16(maxval, 65535);
  uint8_t scale8[256];
  for (int v = 0; v < 256; ++v) scale8[v] = uint8_t(to8(v));
  std::vector<uint8_t> buffer(magic == '1' || magic == '2' || magic == '3' ? 0 : size_t(rawRow));
  std::vector<uint16_t> samples(size_t(w) * channels);
  bool complete = true;
  int32_t rowsDone = 0;
  for (int32_t y = 0; y < h && complete && !aborting.IsSet(); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    switch (magic) {
      case '1': {
        // "0" is white, "1" black; every other byte is skipped.
        int32_t x = 0;
        uint8_t c;
        while (x < w) {
          if (in.Read(&c, 1) != 1) {
            complete = false;
            break;
          }
          if (c != '0' && c != '1') continue;
          if (c == '0' && row) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          ++x;
        }
        break;
      }
      case '2':
      case '3':
        for (size_t i = 0; i < samples.size(); ++i) {
          ReadPXMToken(in, token);
          if (token.empty()) {
            complete = false;
            break;
          }
          const int64_t v = token[0] == '#' ? 0 : PXMNumber(token);
          samples[i] = to8(v);
        }
        break;
      default: {
        const int64_t got = ReadSome(in, buffer.data(), rawRow);
        if (got < rawRow) {
          // Bytes not read become zero pixels (bitmap bytes are inverted below).
          std::memset(buffer.data() + got, magic == '4' ? 0xFF : 0, size_t(rawRow - got));
          complete = false;
        }
        if (magic == '4') break;
        if (!wide && row) {
          // 8-bit samples straight into the row through the scale table.
          const uint8_t* b = buffer.data();
          if (channels == 3) {
            for (int32_t x = 0; x < w; ++x, b += 3) {
              row[3 * x] = scale8[b[2]];
              row[3 * x + 1] = scale8[b[1]];
              row[3 * x + 2] = scale8[b[0]];
            }
          } else {
            for (int32_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = scale8[b[x]];
          }
          break;
        }
        for (size_t i = 0; i < samples.size(); ++i) {
          const int64_t v = wide ? (int64_t(buffer[2 * i]) << 8 | buffer[2 * i + 1]) : buffer[i];
          samples[i] = pf == ie24RGB ? to8(v) : to16(v);
        }
        break;
      }
    }
    if (row && !(!wide && (magic == '5' || magic == '6'))) {
      if (magic == '4') {
        for (int64_t i = 0; i < rawRow; ++i) row[i] = uint8_t(~buffer[size_t(i)]);
      } else if (pf == ie16g) {
        std::memcpy(row, samples.data(), samples.size() * 2);
      } else if (pf == ie48RGB) {
        auto* px = reinterpret_cast<TRGB48*>(row);
        for (int32_t x = 0; x < w; ++x) px[x] = TRGB48{samples[3 * size_t(x)], samples[3 * size_t(x) + 1], samples[3 * size_t(x) + 2]};
      } else if (channels == 3) {
        for (int32_t x = 0; x < w; ++x) {
          row[3 * x] = uint8_t(samples[3 * size_t(x) + 2]);
          row[3 * x + 1] = uint8_t(samples[3 * size_t(x) + 1]);
          row[3 * x + 2] = uint8_t(samples[3 * size_t(x)]);
        }
      } else if (pf == ie24RGB) {
        for (int32_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uint8_t(samples[size_t(x)]);
      }
    }
    if (complete) ++rowsDone;
    ++Progress.val;
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, ClampTrunc(Progress.val * Progress.per1));
  }
  // A stream that ends inside the raster: the rows read stay, the rest is zero; it fails only
  // when not one row was whole.
  if (!complete && rowsDone == 0) aborting.Set();
  FinishRows(Bitmap, aborting);
}

// =============================================================================================
// WBMP

int32_t ReadWBMPInteger(TStream& Stream) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (Stream.Read(&b, 1) != 1) return -1;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  return -1;  // more than 4 bytes
}

void ReadWBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                    bool Preview) {
  TAbortFlag aborting(Progress);
  const int32_t type = ReadWBMPInteger(Stream);
  const int32_t fixed = ReadWBMPInteger(Stream);
  const int32_t width = ReadWBMPInteger(Stream);
  const int32_t height = ReadWBMPInteger(Stream);
  if (type != 0 || fixed != 0 || width <= 0 || height <= 0) {
    aborting.Set();
    return;
  }
  IOParams.BitsPerSample = 1;
  IOParams.SamplesPerPixel = 1;
  IOParams.Width = IOParams.OriginalWidth = width;
  IOParams.Height = IOParams.OriginalHeight = height;
  IOParams.SetDpiX(DefaultDpiX);
  IOParams.SetDpiY(DefaultDpiY);
  IOParams.FreeColorMap();
  if (Preview) return;
  // The image is allocated for the whole rows the file holds.
  const int64_t rowBytes = (int64_t(width) + 7) / 8;
  const int32_t rows = IEPixelsWithinLimit(width, height) ? RowsPresent(BytesLeft(Stream), rowBytes, height) : 0;
  if (rows == 0 || !AllocateZeroed(Bitmap, width, rows, ie1g)) {
    aborting.Set();
    return;
  }
  for (int32_t y = 0; y < rows; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    const int64_t got = row ? ReadSome(Stream, row, rowBytes) : 0;
    if (got < rowBytes) {
      if (row) std::memset(row + got, 0, size_t(rowBytes - got));
      if (y == 0) aborting.Set();
      break;
    }
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, int32_t(int64_t(y) * 100 / height));
  }
  FinishRows(Bitmap, aborting);
}
