/*
 * Moves pixels between library images, packed DIBs, the bottom-up raster TIEDibbitmap and platform
 * bitmaps. A DIB being read goes through CopyDIBToBitmap, which checks the header, works out masks
 * and colour table, and only then allocates the image and fills its rows; four-character YUV codes
 * branch off to ReadYUV. In the other direction, _CopyBitmaptoDIBEx cuts the area and builds
 * header, table and rows in one zeroed block. The DIB routines save the image's access mode, set
 * the one they need, walk the rows through ScanLine, release them, restore the mode and finally
 * ask StorageFailed. Code that fills a TIEDibbitmap must call AllocateBits first, because that
 * call discards the old raster.
 */
#include "imaging/dib.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "imaging/ioparams.h"
#include "imaging/rowcolor.h"
#include "imaging/helpers.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

// Assembling the value byte by byte works at any alignment and on any host byte order. The cast
// comes before the shift because p[3] << 24 as a signed int could reach the sign bit.
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Grey level of a colour-table entry (blue, green, red, reserved).
int32_t EntryGrey(const uint8_t* e) { return G8(e[2], e[1], e[0]); }

// The first character lands in the low byte, so the result compares directly with a value from
// LE32: "YUY2" gives 0x32595559. Being constexpr, it can also serve as a case label in
// PackedSample.
constexpr uint32_t FourCC(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

// A YUV layout: packed groups of GroupPixels pixels in GroupBytes bytes, or three planes with one
// chroma sample per Sub x Sub pixels.
struct TYUVLayout {
  uint32_t Code;
  // Stays 0 for planar layouts, which ReadYUV handles without ever dividing by it; packed layouts
  // leave Sub at 0 for the same reason.
  int32_t GroupPixels;
  int32_t GroupBytes;
  bool Planar;
  int32_t Sub;       // planar: chroma subsampling
  bool UPlaneFirst;  // planar: U before V
  bool Reversed;     // rows from the top for a negative height
  // Used only as CopyDIBToBitmap's return value when the header gives a bit count of 0, so it must
  // not be 0 or success would look like failure.
  int32_t Bits;      // bits per pixel of the layout
};

// Bits has to agree with the other columns. Packed: GroupBytes x 8 / GroupPixels, so Y41P has 12 x
// 8 / 8 = 12. Planar: 8 + 16 / (Sub x Sub), so YVU9 has 8 + 1 = 9.
constexpr TYUVLayout kYUVLayouts[] = {
    {FourCC("UYVY"), 2, 4, false, 0, false, false, 16}, {FourCC("UYNV"), 2, 4, false, 0, false, false, 16},
    {FourCC("cyuv"), 2, 4, false, 0, false, true, 16},  {FourCC("YUY2"), 2, 4, false, 0, false, false, 16},
    {FourCC("YUNV"), 2, 4, false, 0, false, false, 16}, {FourCC("YVYU"), 2, 4, false, 0, false, false, 16},
    {FourCC("IYU2"), 1, 3, false, 0, false, false, 24}, {FourCC("IYU1"), 4, 6, false, 0, false, false, 12},
    {FourCC("Y211"), 4, 4, false, 0, false, false, 8},  {FourCC("Y41P"), 8, 12, false, 0, false, true, 12},
    {FourCC("CLJR"), 4, 4, false, 0, false, false, 8},  {FourCC("YV12"), 0, 0, true, 2, false, false, 12},
    {FourCC("I420"), 0, 0, true, 2, true, false, 12},   {FourCC("IYUV"), 0, 0, true, 2, true, false, 12},
    {FourCC("YVU9"), 0, 0, true, 4, false, false, 9},
};

const TYUVLayout* FindYUVLayout(uint32_t Compression) {
  for (const TYUVLayout& l : kYUVLayouts)
    if (l.Code == Compression) return &l;
  // No match sends CopyDIBToBitmap on to the ordinary RGB path.
  return nullptr;
}

// Y, U and V of pixel i of a packed group.
void PackedSample(uint32_t Code, const uint8_t* g, int32_t i, int32_t& Y, int32_t& U, int32_t& V) {
  switch (Code) {
    case FourCC("UYVY"):
    case FourCC("UYNV"):
    case FourCC("cyuv"): Y = g[1 + 2 * i]; U = g[0]; V = g[2]; break;
    case FourCC("YUY2"):
    case FourCC("YUNV"): Y = g[2 * i]; U = g[1]; V = g[3]; break;
    case FourCC("YVYU"): Y = g[2 * i]; U = g[3]; V = g[1]; break;
    case FourCC("IYU2"): Y = g[1]; U = g[0]; V = g[2]; break;
    case FourCC("IYU1"): {
      static constexpr int32_t at[4] = {1, 2, 4, 5};
      Y = g[at[i]];
      U = g[0];
      V = g[3];
      break;
    }
    case FourCC("Y211"): Y = g[i < 2 ? 0 : 2]; U = g[1]; V = g[3]; break;
    case FourCC("Y41P"): {
      // The luma bytes are interleaved with chroma at first and then run on. Pixel 5 takes Y from
      // byte 9, and U and V from bytes 4 and 6, the pair for pixels 4 to 7.
      static constexpr int32_t at[8] = {1, 3, 5, 7, 8, 9, 10, 11};
      Y = g[at[i]];
      U = g[i < 4 ? 0 : 4];
      V = g[i < 4 ? 2 : 6];
      break;
    }
    default: {  // CLJR: 5-bit luma and 6-bit chroma fields, widened to 8 bits
      const uint32_t w = LE32(g);
      const uint32_t y = (w >> (12 + 5 * i)) & 31, u = (w >> 6) & 63, v = w & 63;
      // Repeating the top bits in the low ones stretches the field over the full range: 31 becomes
      // 248 | 7 = 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
      Y = int32_t(y << 3 | y >> 2);
      U = int32_t(u << 2 | u >> 4);
      V = int32_t(v << 2 | v >> 4);
      break;
    }
  }
}

// Reads the YUV data of a Width x Rows image into Bitmap. False (Bitmap unchanged) when the data is
// too short.
bool ReadYUV(const TYUVLayout& L, const uint8_t* Data, int64_t Avail, int32_t Width, int32_t Rows, bool FromTop,
             TIEBitmap& Bitmap) {
  int64_t rowBytes = 0, chromaW = 0, chromaH = 0;
  if (L.Planar) {
    chromaW = Width / L.Sub;
    chromaH = Rows / L.Sub;
    // An image smaller than one chroma block has no chroma sample to reuse, and the clamping to
    // chromaW - 1 below would give index -1.
    if (chromaW == 0 || chromaH == 0) return false;
    // Dividing the available length instead of multiplying the size keeps the test free of
    // overflow. Once it has passed, luma is at most Avail and the subtraction below cannot go
    // negative.
    if (Width > Avail / Rows) return false;
    const int64_t luma = int64_t(Width) * Rows;
    if (chromaW * chromaH > (Avail - luma) / 2) return false;
  } else {
    // Rounds up to whole groups: 5 pixels of UYVY need (5 + 1) / 2 = 3 groups, or 12 bytes.
    rowBytes = (int64_t(Width) + L.GroupPixels - 1) / L.GroupPixels * L.GroupBytes;
    if (rowBytes > Avail / Rows) return false;
  }
  // Comes after the length tests, so data that is too short leaves the old image in place.
  if (!Bitmap.Allocate(Width, Rows, ie24RGB)) return false;
  const uint8_t* firstPlane = Data + int64_t(Width) * Rows;
  const uint8_t* secondPlane = firstPlane + chromaW * chromaH;
  // The two chroma planes have the same size, so layouts differ only in which of them is U.
  const uint8_t* planeU = L.UPlaneFirst ? firstPlane : secondPlane;
  const uint8_t* planeV = L.UPlaneFirst ? secondPlane : firstPlane;
  const TIEDataAccess saved = Bitmap.Access();
  // Write access is enough because each pixel of a row is replaced.
  Bitmap.SetAccess(iedWrite);
  for (int32_t r = 0; r < Rows; ++r) {
    auto* dst = static_cast<TRGB*>(Bitmap.ScanLine(FromTop ? r : Rows - 1 - r));
    if (dst == nullptr) continue;
    if (L.Planar) {
      const uint8_t* yRow = Data + int64_t(r) * Width;
      // Odd sizes: the last column and row reuse the last chroma sample.
      const int64_t cr = std::min<int64_t>(r / L.Sub, chromaH - 1) * chromaW;
      for (int32_t x = 0; x < Width; ++x) {
        const int64_t c = cr + std::min<int64_t>(x / L.Sub, chromaW - 1);
        YUVToRGBPixel(yRow[x], planeU[c], planeV[c], dst[x]);
      }
    } else {
      const uint8_t* src = Data + rowBytes * r;
      for (int32_t x0 = 0; x0 < Width; x0 += L.GroupPixels, src += L.GroupBytes) {
        // The last group may reach past the right edge. At width 5 with 2-pixel groups, the group
        // at x0 = 4 delivers one pixel.
        const int32_t n = std::min(L.GroupPixels, Width - x0);
        for (int32_t i = 0; i < n; ++i) {
          int32_t Y, U, V;
          PackedSample(L.Code, src, i, Y, U, V);
          YUVToRGBPixel(Y, U, V, dst[x0 + i]);
        }
      }
    }
  }
  Bitmap.ReleaseRows();
  Bitmap.SetAccess(saved);
  return !Bitmap.StorageFailed();
}

}  // namespace

// Results outside a byte are clamped, not wrapped. With U = V = 128, Y = 235 gives 254.916,
// rounded to 255, while Y = 255 gives 278.196 and is cut to 255.
void YUVToRGBPixel(int32_t Y, int32_t U, int32_t V, TRGB& Pixel) {
  const double c = (Y - 16) * 1.164;
  Pixel.b = uint8_t(ClampByte(ClampRound(c + 2.018 * (U - 128))));
  Pixel.g = uint8_t(ClampByte(ClampRound(c - 0.813 * (V - 128) - 0.391 * (U - 128))));
  Pixel.r = uint8_t(ClampByte(ClampRound(c + 1.596 * (V - 128))));
}

TBitField MakeBitField(uint32_t Mask) {
  TBitField f;
  // A zero mask must leave before the shift below: countr_zero would return 32, and shifting a
  // 32-bit value by 32 is undefined.
  if (Mask == 0) return f;
  const int32_t shift = std::countr_zero(Mask);
  const uint32_t m = Mask >> shift;
  // A run of ones starting at bit 0 shares no bit with its successor. 0x03E0 shifts down to 31,
  // and 31 & 32 = 0, so Width is 5; mask 5 gives 5 & 6 = 4 and is rejected. A full 32-bit mask
  // wraps to 0 and passes.
  if ((m & (m + 1)) != 0) return f;  // not contiguous
  f.Mask = Mask;
  f.Shift = shift;
  f.Width = std::popcount(m);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Packed DIBs

std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap& Bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                        int32_t dpiX, int32_t dpiY) {
  if (Bitmap.IsEmpty()) return {};
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (pf != ie1g && pf != ie8p && pf != ie8g && pf != ie24RGB) {
    // Formats without a DIB layout of their own go as 24-bit colour, by the image's own conversion.
    TIEBitmap rgb(w, h, ie24RGB);
    if (rgb.IsEmpty() || !rgb.CopyAndConvertFormat(Bitmap)) return {};
    // The recursion goes one level deep, since ie24RGB passes the format test. The area is handed
    // on untouched because the converted image has the same size.
    return _CopyBitmaptoDIBEx(rgb, x1, y1, x2, y2, dpiX, dpiY);
  }
  // 0 stands for the full extent and has to be replaced before the clamping, which would otherwise
  // see an empty area.
  if (x2 == 0) x2 = w;
  if (y2 == 0) y2 = h;
  // The area is cut to the image, so that no row is read beyond its end.
  x1 = std::clamp(x1, 0, w);
  y1 = std::clamp(y1, 0, h);
  x2 = std::clamp(x2, 0, w);
  y2 = std::clamp(y2, 0, h);
  if (x2 <= x1 || y2 <= y1) return {};
  const int32_t dibW = x2 - x1, dibH = y2 - y1;
  const int32_t bitCount = pf == ie1g ? 1 : (pf == ie8p || pf == ie8g) ? 8 : 24;
  const int32_t tableEntries = bitCount == 1 ? 2 : bitCount == 8 ? 256 : 0;
  // Rows are padded to 32 bits: 5 pixels of 24 bits fill 15 bytes and take 16.
  const int64_t rowLen = RowByteLength(dibW, bitCount, 32);
  if (rowLen <= 0 || rowLen > IEMaxBlockSize / dibH) return {};
  // 44 is the 40-byte header plus the 4 spare bytes at the end.
  const int64_t size = int64_t(tableEntries) * 4 + rowLen * dibH + 44;
  std::vector<uint8_t> dib;
  try {
    // The zero fill supplies what is not written later: compression, image size and colour counts
    // in the header, black as entry 0 of a 1-bit table, and the row padding. A colour count of 0
    // is read back by CopyDIBToBitmap as a full table.
    dib.assign(size_t(size), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  uint8_t* p = dib.data();
  PutLE32(p, 40);
  PutLE32(p + 4, uint32_t(dibW));
  PutLE32(p + 8, uint32_t(dibH));
  PutLE16(p + 12, 1);
  PutLE16(p + 14, uint16_t(bitCount));
  // Dots per inch become pixels per metre, with the fraction dropped: 96 dpi gives 3779.53 and is
  // stored as 3779.
  PutLE32(p + 24, uint32_t(ClampTrunc(dpiX * 39.3700787L)));
  PutLE32(p + 28, uint32_t(ClampTrunc(dpiY * 39.3700787L)));
  uint8_t* table = p + 40;
  if (bitCount == 1) {
    std::memset(table + 4, 255, 4);
  } else if (bitCount == 8) {
    for (int32_t i = 0; i < 256; ++i) {
      const TRGB c = pf == ie8p ? Bitmap.Palette(i) : TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      table[4 * i] = c.b;
      table[4 * i + 1] = c.g;
      table[4 * i + 2] = c.r;
    }
  }
  uint8_t* rows = table + tableEntries * 4;
  const TIEDataAccess saved = Bitmap.Access();
  Bitmap.SetAccess(iedRead);
  const int32_t srcRowLen = Bitmap.RowLen();
  // The image is walked upwards while the block fills downwards, which puts the bottom row first.
  // For y1 = 0 and y2 = 3, image row 2 goes to block row 0.
  for (int32_t y = y2 - 1, i = 0; y >= y1; --y, ++i) {
    const auto* src = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    uint8_t* dst = rows + rowLen * i;
    if (src == nullptr) continue;
    switch (pf) {
      // x1 may fall inside a byte, so 1-bit rows are moved by bit position; the wider formats
      // start on a byte and can use memcpy.
      case ie1g: CopyBitBlock1(dst, src, 0, x1, dibW, srcRowLen); break;
      case ie8p:
      case ie8g: std::memcpy(dst, src + x1, size_t(dibW)); break;
      default: std::memcpy(dst, src + int64_t(x1) * 3, size_t(dibW) * 3); break;
    }
  }
  Bitmap.ReleaseRows();
  Bitmap.SetAccess(saved);
  // Rows of a file-held image that could not be read would go out as zeros.
  if (Bitmap.StorageFailed()) return {};
  return dib;
}

int32_t CopyDIBToBitmap(const void* DIB, int64_t DIBLength, TIEBitmap& Bitmap, const void* Bits, int64_t BitsLength) {
  const auto* dib = static_cast<const uint8_t*>(DIB);
  if (dib == nullptr || DIBLength < 40) return 0;
  if (Bitmap.WritesStorageOf(DIB, DIBLength) || Bitmap.WritesStorageOf(Bits, BitsLength)) {
    // A block in Bitmap's own storage, which its allocation frees or its rows overwrite: it is read
    // from a copy.
    const std::vector<uint8_t> dibCopy(dib, dib + DIBLength);
    std::vector<uint8_t> bitsCopy;
    if (Bits && BitsLength > 0)
      bitsCopy.assign(static_cast<const uint8_t*>(Bits), static_cast<const uint8_t*>(Bits) + BitsLength);
    // When there is nothing to copy, Bits itself is passed on. A non-null pointer of length 0 thus
    // still means separate pixel data, and does not turn into pixels read from the block.
    return CopyDIBToBitmap(dibCopy.data(), DIBLength, Bitmap, bitsCopy.empty() ? Bits : bitsCopy.data(), BitsLength);
  }
  const uint32_t biSize = LE32(dib);
  // The header's own length decides where masks, table or pixels begin, so it must lie within the
  // block before any offset is built on it.
  if (biSize < 40 || biSize > uint64_t(DIBLength)) return 0;
  const int32_t width = int32_t(LE32(dib + 4));
  const int32_t height = int32_t(LE32(dib + 8));
  const int32_t bitCount = LE16(dib + 14);
  const uint32_t compression = LE32(dib + 16);
  const uint32_t clrUsed = LE32(dib + 32);

  // INT32_MIN is refused because the height is negated below and that value has no positive
  // counterpart.
  if (width <= 0 || height == 0 || height == INT32_MIN) return 0;
  // Tested before the bit count, because YUV headers may carry counts such as 0 or 12 that the RGB
  // checks refuse.
  if (const TYUVLayout* yuv = FindYUVLayout(compression)) {
    // A positive height gives top-down rows for UYVY but bottom-up rows for cyuv, whose Reversed
    // flag swaps the meaning.
    const bool fromTop = (height > 0) != yuv->Reversed;
    const int32_t rows = height < 0 ? -height : height;
    const uint8_t* data = Bits != nullptr ? static_cast<const uint8_t*>(Bits) : dib + biSize;
    const int64_t avail = Bits != nullptr ? BitsLength : DIBLength - int64_t(biSize);
    if (!ReadYUV(*yuv, data, avail, width, rows, fromTop, Bitmap)) return 0;
    return bitCount != 0 ? bitCount : yuv->Bits;
  }
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return 0;
  if (compression != BI_RGB && !(compression == BI_BITFIELDS && (bitCount == 16 || bitCount == 32))) return 0;
  const bool topDown = height < 0;
  const int32_t rows = topDown ? -height : height;

  int64_t pos = biSize;
  // Bit-field masks: inside a header that is long enough to hold them, else right after it.
  TBitField red, green, blue;
  if (bitCount == 16 || bitCount == 32) {
    uint32_t m[3];
    if (compression == BI_BITFIELDS) {
      int64_t at = 40;
      // Three masks take 12 bytes, so a header of 52 or more holds them at offset 40. A 40-byte
      // header has them behind it, and pos moves on to 52 so that the colour table is looked for
      // after them.
      if (biSize < 52) {
        at = pos;
        pos += 12;
        if (pos > DIBLength) return 0;
      }
      for (int k = 0; k < 3; ++k) m[k] = LE32(dib + at + 4 * k);
    } else if (bitCount == 16) {
      // Without masks of its own, a 16-bit pixel is taken as 5 bits each of red, green and blue,
      // with the top bit unused.
      m[0] = 0x7C00;
      m[1] = 0x03E0;
      m[2] = 0x001F;
    } else {
      m[0] = 0xFF0000;
      m[1] = 0x00FF00;
      m[2] = 0x0000FF;
    }
    red = MakeBitField(m[0]);
    green = MakeBitField(m[1]);
    blue = MakeBitField(m[2]);
    if (!red.Valid() || !green.Valid() || !blue.Valid()) return 0;
    if ((m[0] & m[1]) != 0 || (m[0] & m[2]) != 0 || (m[1] & m[2]) != 0) return 0;
    // A 16-bit pixel is widened from LE16 and has no bits above 15, so a mask reaching there would
    // select nothing.
    if (bitCount == 16 && ((m[0] | m[1] | m[2]) >> 16) != 0) return 0;
  }
  // The colour table: the indexes of 1, 4 and 8 bits look it up; with more bits it is skipped.
  int64_t tableEntries = clrUsed;
  if (bitCount <= 8) {
    const int64_t most = int64_t(1) << bitCount;
    // A count of 0 means a full table, for example 16 entries at 4 bits.
    if (tableEntries == 0) tableEntries = most;
    if (tableEntries > most) return 0;
  }
  const int64_t tableOffset = pos;
  pos += tableEntries * 4;
  // Also required when Bits is given, since the colour table is still read from the block.
  if (pos > DIBLength) return 0;
  const uint8_t* table = dib + tableOffset;

  const int64_t rowLen = RowByteLength(width, bitCount, 32);
  if (rowLen <= 0 || rowLen > IEMaxBlockSize / rows) return 0;
  const uint8_t* data;
  int64_t avail;
  if (Bits != nullptr) {
    data = static_cast<const uint8_t*>(Bits);
    avail = BitsLength;
  } else {
    data = dib + pos;
    avail = DIBLength - pos;
  }
  // The product cannot overflow, as the test above bounds it by IEMaxBlockSize. The last row must
  // be there with its padding too.
  if (rowLen * rows > avail) return 0;

  // Placed after the last header and length check, so a rejected DIB leaves the image untouched.
  if (!Bitmap.Allocate(width, rows, bitCount == 1 ? ie1g : ie24RGB)) return 0;

  // Colours of the indexed layouts; an index beyond the table is black.
  TRGB colours[256];
  if (bitCount <= 8) {
    // The array is filled to 256 whatever the table size: an 8-bit pixel can hold 200 when the
    // table has 16 entries, and the lookup must still hit a defined colour.
    for (int64_t i = 0; i < 256; ++i) {
      colours[i] = i < tableEntries ? TRGB{table[4 * i], table[4 * i + 1], table[4 * i + 2]} : TRGB{};
    }
  }
  // A 1-bit table whose first entry is the lighter one holds the picture inverted.
  bool invert1 = false;
  // 1-bit rows are copied without using the table, so its order has to be applied to the bits.
  // White first and black second gives 255 > 0 and inverts. Equal greys, or a table with a single
  // entry, leave the bits alone.
  if (bitCount == 1 && tableEntries == 2) invert1 = EntryGrey(table) > EntryGrey(table + 4);

  const TIEDataAccess saved = Bitmap.Access();
  Bitmap.SetAccess(iedWrite);
  // Counts the bytes that hold pixels, without the padding: width 10 gives 17 / 8 = 2.
  const int64_t bytes1 = (int64_t(width) + 7) / 8;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* src = data + rowLen * r;
    auto* dst = static_cast<uint8_t*>(Bitmap.ScanLine(topDown ? r : rows - 1 - r));
    if (dst == nullptr) continue;
    switch (bitCount) {
      case 1:
        std::memcpy(dst, src, size_t(bytes1));
        if (invert1) InvertBuffer(dst, int32_t(bytes1));
        break;
      case 4:
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t b = src[x >> 1];
          // The high half of the byte is the left pixel, so 0x3A gives index 3 and then index 10.
          const TRGB c = colours[(x & 1) ? (b & 15) : (b >> 4)];
          std::memcpy(dst + int64_t(x) * 3, &c, 3);
        }
        break;
      case 8:
        for (int32_t x = 0; x < width; ++x) std::memcpy(dst + int64_t(x) * 3, &colours[src[x]], 3);
        break;
      case 16:
      case 32: {
        const bool wide = bitCount == 32;
        for (int32_t x = 0; x < width; ++x) {
          const uint32_t v = wide ? LE32(src + int64_t(x) * 4) : LE16(src + int64_t(x) * 2);
          uint8_t* d = dst + int64_t(x) * 3;
          // Image pixels are stored blue, green, red, the reverse of the order of the masks in m.
          d[0] = blue.Extract(v);
          d[1] = green.Extract(v);
          d[2] = red.Extract(v);
        }
        break;
      }
      case 24:
        // 24-bit pixels have the same byte order on both sides, so the row is copied whole,
        // leaving out its padding.
        std::memcpy(dst, src, size_t(width) * 3);
        break;
      default:
        break;
    }
  }
  Bitmap.ReleaseRows();
  Bitmap.SetAccess(saved);
  // Rows that a file-held image could not store are lost.
  if (Bitmap.StorageFailed()) return 0;
  return bitCount;
}

// Four zeros select the whole image, as x2 = 0 and y2 = 0 stand for its width and height.
std::vector<uint8_t> CreateDIB(TIEBitmap& Bitmap) { return CreateDIB(Bitmap, 0, 0, 0, 0); }

std::vector<uint8_t> CreateDIB(TIEBitmap& Bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  return _CopyBitmaptoDIBEx(Bitmap, x1, y1, x2, y2, DefaultDpiX, DefaultDpiY);
}

bool CopyFromDIB(TIEBitmap& Bitmap, const void* Source, int64_t SourceLength) {
  return CopyDIBToBitmap(Source, SourceLength, Bitmap) != 0;
}

bool CopyFromDIB(TIEBitmap& Bitmap, const void* BitmapInfo, int64_t BitmapInfoLength, const void* Pixels,
                 int64_t PixelsLength) {
  // A null pointer would tell CopyDIBToBitmap to look for the pixels behind the header, so it is
  // refused here.
  if (Pixels == nullptr) return false;
  return CopyDIBToBitmap(BitmapInfo, BitmapInfoLength, Bitmap, Pixels, PixelsLength) != 0;
}

// ---------------------------------------------------------------------------------------------
// TIEDibbitmap

TIEDibbitmap::TIEDibbitmap() {
  fBitmapInfoHeader1.bmiColors[1] = TRGBQuad{255, 255, 255, 0};
}

TIEDibbitmap::~TIEDibbitmap() { FreeBits(); }

void* TIEDibbitmap::ScanLine(int32_t Row) {
  if (fBits == nullptr || Row < 0 || uint32_t(Row) >= fHeight) return nullptr;
  // Row 0 is the last one in memory: with 3 rows it starts at 2 x fRowLen. The 64-bit product
  // keeps offsets in large rasters from overflowing.
  return fBits + int64_t(fRowLen) * (int64_t(fHeight) - 1 - Row);
}

TIEPixelFormat TIEDibbitmap::PixelFormat() {
  return fBitCount == 1 ? ie1g : fBitCount == 24 ? ie24RGB : ienull;
}

bool TIEDibbitmap::Allocate(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) {
  // Negative sizes and unsupported formats are turned away before AllocateBits, so the current
  // raster survives them; a size of 0 does reach that call and empties the object.
  if (ImageWidth < 0 || ImageHeight < 0) return false;
  if (ImagePixelFormat == ie1g) return AllocateBits(uint32_t(ImageWidth), uint32_t(ImageHeight), 1);
  if (ImagePixelFormat == ie24RGB) return AllocateBits(uint32_t(ImageWidth), uint32_t(ImageHeight), 24);
  return false;
}

void TIEDibbitmap::Assign(TIEBaseBitmap* Source) {
  auto* src = dynamic_cast<TIEDibbitmap*>(Source);
  // Assigning an object to itself must stop here, because AllocateBits would free the very pixels
  // to be copied.
  if (src == nullptr || src == this) return;
  if (src->fBits == nullptr) {
    FreeBits();
    return;
  }
  // Equal width and depth give equal row lengths, so the raster can be copied as one block. If the
  // allocation fails, this object is left empty.
  if (AllocateBits(src->fWidth, src->fHeight, src->fBitCount))
    std::memcpy(fBits, src->fBits, size_t(int64_t(fRowLen) * fHeight));
}

bool TIEDibbitmap::AllocateBits(uint32_t BmpWidth, uint32_t BmpHeight, uint32_t BmpBitCount) {
  // Freeing first means that each failure below leaves an empty object, and that earlier ScanLine
  // and Bits pointers are invalid after any call.
  FreeBits();
  if (BmpWidth == 0 || BmpHeight == 0 || BmpWidth > INT32_MAX || BmpHeight > INT32_MAX) return false;
  if (BmpBitCount != 1 && BmpBitCount != 24) return false;
  const int64_t rowLen = RowByteLength(BmpWidth, BmpBitCount, 32);
  if (rowLen <= 0 || rowLen > INT32_MAX || rowLen > IEMaxBlockSize / int64_t(BmpHeight)) return false;
  const int64_t size = rowLen * BmpHeight;
  // calloc provides the zeroed pixels that CopyToTDibBitmap counts on outside the image, and pairs
  // with std::free in FreeBits.
  auto* bits = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  if (bits == nullptr) return false;
  fBits = bits;
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = BmpBitCount;
  fRowLen = uint32_t(rowLen);
  TBitmapInfoHeader& h = fBitmapInfoHeader1.bmiHeader;
  h.biBitCount = uint16_t(BmpBitCount);
  h.biWidth = int32_t(BmpWidth);
  h.biHeight = int32_t(BmpHeight);
  // The field has 32 bits; a larger raster stores 0 instead of a truncated size.
  h.biSizeImage = size <= int64_t(UINT32_MAX) ? uint32_t(size) : 0;
  return true;
}

void TIEDibbitmap::FreeBits() {
  std::free(fBits);
  fBits = nullptr;
  fWidth = fHeight = fBitCount = fRowLen = 0;
}

bool TIEDibbitmap::CopyToTBitmap(PlatformBitmap& Dest) {
  try {
    Dest.SetSize(1, 1);
    // The format is changed while the bitmap is 1 x 1, and the real size follows. On an exception
    // Dest may be left at an intermediate size or format.
    Dest.SetPixelFormat(fBitCount == 1 ? pf1bit : pf24bit);
    Dest.SetSize(int32_t(fWidth), int32_t(fHeight));
  } catch (const EPlatformBitmapError&) {
    return false;
  }
  const int64_t bytes = std::min<int64_t>(fRowLen, Dest.RowLength());
  for (uint32_t y = 0; y < fHeight; ++y)
    std::memcpy(Dest.ScanLine(int32_t(y)), ScanLine(int32_t(y)), size_t(bytes));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copies between an image and a TIEDibbitmap

bool CopyFromTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap* Source) {
  if (Source == nullptr || Source->Bits() == nullptr) return false;
  TIEPixelFormat pf;
  switch (Source->BitCount()) {
    case 1: pf = ie1g; break;
    case 8: pf = ie8g; break;
    case 24: pf = ie24RGB; break;
    default: return false;
  }
  if (!Bitmap.Allocate(Source->Width(), Source->Height(), pf)) return false;
  const int64_t bytes = std::min<int64_t>(Bitmap.RowLen(), Source->RowLen());
  const TIEDataAccess saved = Bitmap.Access();
  // If the source rows are shorter, the end of each image row is not overwritten, so the rows are
  // opened for reading as well as writing.
  Bitmap.SetAccess(bytes < Bitmap.RowLen() ? (iedRead | iedWrite) : iedWrite);
  for (int32_t y = 0; y < Source->Height(); ++y) {
    void* d = Bitmap.ScanLine(y);
    if (d != nullptr) std::memcpy(d, Source->ScanLine(y), size_t(bytes));
  }
  Bitmap.ReleaseRows();
  Bitmap.SetAccess(saved);
  return !Bitmap.StorageFailed();
}

namespace {

// The rectangle that moves between an image of ImgW x ImgH and a raster of DibW x DibH placed with
// its top-left pixel at image (x, y): image columns ix.., raster columns dx.., Count columns; the
// same for rows. False when nothing overlaps.
struct Overlap {
  int32_t ix, dx, w, iy, dy, h;
};
// Works in 64 bits because x + DibW can exceed 32. For an image 100 wide and a raster 50 wide at x
// = -10, the columns run from 0 to 40: ix = 0, dx = 10, w = 40.
bool FindOverlap(int32_t ImgW, int32_t ImgH, int32_t DibW, int32_t DibH, int64_t x, int64_t y, Overlap& o) {
  const int64_t ix0 = std::max<int64_t>(x, 0), iy0 = std::max<int64_t>(y, 0);
  const int64_t ix1 = std::min<int64_t>(x + DibW, ImgW), iy1 = std::min<int64_t>(y + DibH, ImgH);
  if (ix1 <= ix0 || iy1 <= iy0) return false;
  o = Overlap{int32_t(ix0), int32_t(ix0 - x), int32_t(ix1 - ix0), int32_t(iy0), int32_t(iy0 - y), int32_t(iy1 - iy0)};
  return true;
}

bool DepthsMatch(TIEBitmap& Bitmap, TIEDibbitmap& Dib) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  return (pf == ie1g && Dib.BitCount() == 1) || (pf == ie24RGB && Dib.BitCount() == 24);
}

}  // namespace

bool MergeFromTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap* Source, int32_t x, int32_t y) {
  if (Source == nullptr || Source->Bits() == nullptr || Bitmap.IsEmpty() || !DepthsMatch(Bitmap, *Source)) return false;
  Overlap o;
  // A raster lying wholly outside the image counts as success with nothing to draw.
  if (!FindOverlap(Bitmap.Width(), Bitmap.Height(), Source->Width(), Source->Height(), x, y, o)) return true;
  const bool bits1 = Source->BitCount() == 1;
  for (int32_t r = 0; r < o.h; ++r) {
    auto* d = static_cast<uint8_t*>(Bitmap.ScanLine(o.iy + r));
    const auto* s = static_cast<const uint8_t*>(Source->ScanLine(o.dy + r));
    if (d == nullptr) continue;
    // The destination offset comes before the source offset: o.ix belongs to the image, o.dx to
    // the raster. CopyToTDibBitmap passes them the other way round.
    if (bits1) CopyBitBlock1(d, s, o.ix, o.dx, o.w, Source->RowLen());
    else std::memcpy(d + int64_t(o.ix) * 3, s + int64_t(o.dx) * 3, size_t(o.w) * 3);
  }
  Bitmap.ReleaseRows();
  return true;
}

bool CopyToTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap& Dest, int32_t source_x, int32_t source_y,
                      int32_t sourceWidth, int32_t sourceHeight) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (Bitmap.IsEmpty() || (pf != ie1g && pf != ie24RGB) || sourceWidth <= 0 || sourceHeight <= 0) return false;
  const uint32_t depth = pf == ie1g ? 1 : 24;
  if (TIEStorageBlocks(Dest.Bits(), int64_t(Dest.RowLen()) * Dest.Height())
          .Holds(TIEStorageBlocks().Add(Bitmap, TIEStorageUse::Read, false))) {
    // Pixels over the raster, which its allocation frees: they are read from a copy.
    TIEBitmap copy;
    if (!copy.AssignImage(&Bitmap) || copy.IsEmpty()) return false;
    return CopyToTDibBitmap(copy, Dest, source_x, source_y, sourceWidth, sourceHeight);
  }
  if (!Dest.AllocateBits(uint32_t(sourceWidth), uint32_t(sourceHeight), depth)) return false;
  // The raster covers the image from (source_x, source_y); what lies outside the image stays 0.
  Overlap o;
  // The raster already has the requested size and is all zeros, which is the right result for an
  // area outside the image.
  if (!FindOverlap(Bitmap.Width(), Bitmap.Height(), sourceWidth, sourceHeight, source_x, source_y, o)) return true;
  const TIEDataAccess saved = Bitmap.Access();
  Bitmap.SetAccess(iedRead);
  const int32_t srcRowLen = Bitmap.RowLen();
  for (int32_t r = 0; r < o.h; ++r) {
    const auto* s = static_cast<const uint8_t*>(Bitmap.ScanLine(o.iy + r));
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(o.dy + r));
    if (s == nullptr) continue;
    if (depth == 1) CopyBitBlock1(d, s, o.dx, o.ix, o.w, srcRowLen);
    else std::memcpy(d + int64_t(o.dx) * 3, s + int64_t(o.ix) * 3, size_t(o.w) * 3);
  }
  Bitmap.ReleaseRows();
  Bitmap.SetAccess(saved);
  return !Bitmap.StorageFailed();
}

// ---------------------------------------------------------------------------------------------
// Platform bitmaps

bool CopyTBitmap(PlatformBitmap& Source, PlatformBitmap& Dest) {
  if (&Source == &Dest) return true;
  try {
    if (Source.Width() <= 0 || Source.Height() <= 0) {
      Dest.SetSize(1, 1);
      Dest.SetPixelFormat(Source.PixelFormat());
      return true;
    }
    // A Dest that already matches keeps its storage; otherwise it is rebuilt in the same 1 x 1,
    // format, size order as in CopyToTBitmap.
    if (Dest.Width() != Source.Width() || Dest.Height() != Source.Height() ||
        Dest.PixelFormat() != Source.PixelFormat()) {
      Dest.SetSize(1, 1);
      Dest.SetPixelFormat(Source.PixelFormat());
      Dest.SetSize(Source.Width(), Source.Height());
    }
  } catch (const EPlatformBitmapError&) {
    return false;
  }
  // The single block copy relies on the equal size and format set up above, which make the row
  // layout the same on both sides.
  std::memcpy(Dest.Bits(), Source.Bits(), size_t(Dest.RowLength() * Dest.Height()));
  return true;
}

std::unique_ptr<PlatformBitmap> CloneTBitmap(PlatformBitmap& Source) {
  auto b = std::make_unique<PlatformBitmap>();
  if (!CopyTBitmap(Source, *b)) return nullptr;
  return b;
}

void SetGrayPalette(PlatformBitmap& Bitmap) {
  TRGB grey[256];
  for (int32_t i = 0; i < 256; ++i) grey[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  Bitmap.SetColorTable(0, 256, grey);
}

bool IsGrayPalette(const PlatformBitmap& Bitmap) {
  const int32_t n = std::min(Bitmap.ColorTableCount(), 256);
  for (int32_t i = 0; i < n; ++i) {
    const TRGB c = Bitmap.ColorTableEntry(i);
    // Comparing with the index checks the order as well as the greyness, so a reversed grey ramp
    // is not accepted.
    if (c.r != i || c.g != i || c.b != i) return false;
  }
  return true;
}

void PaletteFromTBitmap(const PlatformBitmap& Source, TIEBitmap& Dest) {
  if (Source.PixelFormat() != pf8bit || Dest.PixelFormat() != ie8p) return;
  const int32_t n = std::min(Source.ColorTableCount(), 256);
  // Palette entries of Dest beyond the source's table keep their values.
  for (int32_t i = 0; i < n; ++i) Dest.SetPalette(i, Source.ColorTableEntry(i));
}
