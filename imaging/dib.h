// Device-independent bitmaps (DIBs): the packed DIB (a 40-byte info header, an optional colour
// table and the pixel rows, bottom row first, in one block) that images are exchanged in, the
// in-memory raster TIEDibbitmap (1 or 24 bits, rows bottom-up) that metafiles are drawn into, the
// copies between them and an image, and small helpers for platform bitmaps and their colour tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "platform/platformbitmap.h"

#pragma pack(push, 1)
// The 40-byte info header of a DIB, little-endian in a block.
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
// One colour-table entry.
struct TRGBQuad {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
};
// The info header followed by a two-entry colour table.
struct TBitmapInfoHeader256 {
  TBitmapInfoHeader bmiHeader;
  TRGBQuad bmiColors[2];
};
#pragma pack(pop)
static_assert(sizeof(TBitmapInfoHeader) == 40 && sizeof(TBitmapInfoHeader256) == 48);

// Compression values of the info header.
inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_RLE8 = 1;
inline constexpr uint32_t BI_RLE4 = 2;
inline constexpr uint32_t BI_BITFIELDS = 3;

// A bit-field mask of 16- and 32-bit pixels: its lowest bit and its width. Valid when the mask is
// not 0 and its bits are contiguous. Extract gives the field as 8 bits: a narrower field lands in
// the top bits (low bits 0), a wider one keeps its top 8 bits.
struct TBitField {
  uint32_t Mask = 0;
  int32_t Shift = 0;
  int32_t Width = 0;
  bool Valid() const { return Width > 0; }
  uint8_t Extract(uint32_t v) const {
    const uint32_t c = (v & Mask) >> Shift;
    return Width >= 8 ? uint8_t(c >> (Width - 8)) : uint8_t(c << (8 - Width));
  }
};
TBitField MakeBitField(uint32_t Mask);

// --- packed DIBs

// The packed DIB of the area x1..x2-1, y1..y2-1 of Bitmap (x2 = 0: the width, y2 = 0: the height;
// the area is cut to the image): 1 bit for ie1g, 8 bits with the palette for ie8p or the grey ramp
// for ie8g, 24 bits for every other format (converted row by row; the image is not changed).
// Resolution trunc(dpi x 39.3700787) pixels per metre. The block holds the header, the colour table,
// the rows (bottom row first) and 4 spare zero bytes. Empty when the area is empty, the image has no
// pixels or the block cannot be had.
std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap& Bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                        int32_t dpiX, int32_t dpiY);

// Reads the packed DIB of DIBLength bytes at DIB into Bitmap: ie1g for 1 bit per pixel, ie24RGB for
// 4, 8, 16, 24 and 32 and for the YUV layouts. Bits, when not nullptr, holds the pixel data
// (BitsLength bytes) instead of the block; the header, bit-field masks and colour table are always
// read from the block. Uncompressed data and 16- or 32-bit data with bit-field masks are read, rows
// bottom-up for a positive height and top-down for a negative one.
// The YUV layouts are named by biCompression as a four-character code (first character in the low
// byte): packed "UYVY", "UYNV", "cyuv" (U Y0 V Y1), "YUY2", "YUNV" (Y0 U Y1 V), "YVYU" (Y0 V Y1 U),
// "IYU2" (U Y V), "IYU1" (U Y0 Y1 V Y2 Y3), "Y211" (Y0 U Y2 V: pixels 0-1 take Y0, 2-3 take Y2),
// "Y41P" (U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7), "CLJR" (a 32-bit word: V bits 0-5, U bits 6-11, the
// Y of pixel i bits 12+5i..16+5i; the fields are scaled to 8 bits), and planar "YV12" (Y, V, U
// planes, one chroma sample per 2 x 2 pixels), "I420" and "IYUV" (Y, U, V) and "YVU9" (Y, V, U, one
// chroma sample per 4 x 4 pixels; chroma planes of width div s x height div s samples). Their data
// follows the header directly, rows without padding (a packed row holds whole groups, the last one
// possibly partly outside the width); rows run from the top for a positive height and from the
// bottom for a negative one, the other way round for "Y41P" and "cyuv". Every pixel is converted by
// YUVToRGBPixel.
// Every header field is checked before anything is read or allocated: a header shorter than 40
// bytes or longer than the block, a width or height of 0, a bit count or compression that is not read
// here (run-length included), more colours than the bit count allows, masks that are 0, not
// contiguous, overlapping or beyond the pixel, or data shorter than the rows need return 0 and leave
// Bitmap as it was. Returns the bit count (a YUV header without one: the layout's bits per pixel),
// or 0 (Bitmap 0 x 0 when its allocation failed).
int32_t CopyDIBToBitmap(const void* DIB, int64_t DIBLength, TIEBitmap& Bitmap, const void* Bits = nullptr,
                        int64_t BitsLength = 0);

// The colour of a video YUV sample (ITU-R BT.601, Y 16..235): c = 1.164 (Y - 16); blue c + 2.018
// (U - 128), green c - 0.813 (V - 128) - 0.391 (U - 128), red c + 1.596 (V - 128), each rounded
// (halves to even) and clamped to 0..255.
void YUVToRGBPixel(int32_t Y, int32_t U, int32_t V, TRGB& Pixel);

// The whole image, or an area of it, as a packed DIB at the library's default resolution.
std::vector<uint8_t> CreateDIB(TIEBitmap& Bitmap);
std::vector<uint8_t> CreateDIB(TIEBitmap& Bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Bitmap becomes the image of a packed DIB (CopyDIBToBitmap); true when it was read.
bool CopyFromDIB(TIEBitmap& Bitmap, const void* Source, int64_t SourceLength);
bool CopyFromDIB(TIEBitmap& Bitmap, const void* BitmapInfo, int64_t BitmapInfoLength, const void* Pixels,
                 int64_t PixelsLength);

// --- TIEDibbitmap

// A raster of 1 or 24 bits per pixel held in memory, rows bottom-up and 32-bit aligned.
class TIEDibbitmap : public TIEBaseBitmap {
 public:
  // Empty: size 0, no bits, header prepared (size 40, 1 plane, no compression, colour-table entry 0
  // black and entry 1 white).
  TIEDibbitmap();
  ~TIEDibbitmap() override;

  // Row Row (0 = top), nullptr outside the raster.
  void* ScanLine(int32_t Row) override;
  int32_t BitCount() override { return int32_t(fBitCount); }
  int32_t Height() override { return int32_t(fHeight); }
  int32_t Width() override { return int32_t(fWidth); }
  // ie1g for 1 bit, ie24RGB for 24 bits, ienull otherwise.
  TIEPixelFormat PixelFormat() override;
  int32_t RowLen() override { return int32_t(fRowLen); }
  PIERGBPalette PaletteBuffer() override { return nullptr; }
  TRGB Palette(int32_t) override { return TRGB{}; }
  void SetPalette(int32_t, TRGB) override {}
  int32_t PaletteLength() override { return 0; }
  // ie1g: 1 bit; ie24RGB: 24 bits; any other format returns false and allocates nothing.
  bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) override;
  // Only from another TIEDibbitmap (a copy of its size, depth and pixels); other sources are ignored.
  void Assign(TIEBaseBitmap* Source) override;
  void CopyPaletteTo(TIEBaseBitmap*) override {}

  // Replaces the raster by a zeroed one of this size and depth (1 or 24). False, with the object
  // empty, for a size of 0, a size beyond the integer range or IEMaxBlockSize, another depth, or
  // memory that cannot be had.
  bool AllocateBits(uint32_t BmpWidth, uint32_t BmpHeight, uint32_t BmpBitCount);
  // Frees the raster; size and depth become 0.
  void FreeBits();
  // Dest becomes a 1-bit or 24-bit platform bitmap of this size with these rows. False when Dest
  // cannot take them.
  bool CopyToTBitmap(PlatformBitmap& Dest);

  uint8_t* Bits() { return fBits; }
  const TBitmapInfoHeader256& BitmapInfoHeader() const { return fBitmapInfoHeader1; }

 private:
  uint32_t fWidth = 0, fHeight = 0, fBitCount = 0, fRowLen = 0;
  TBitmapInfoHeader256 fBitmapInfoHeader1;
  uint8_t* fBits = nullptr;
};

// --- copies between an image and a TIEDibbitmap

// Nothing for nullptr or a raster of another depth. Otherwise Bitmap takes Source's size: ie1g for
// 1 bit, ie8g for 8 bits, ie24RGB for 24 bits (an ieTBitmap image keeps the platform bitmap as its
// storage), and each row receives min(both row lengths) bytes. True when copied.
bool CopyFromTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap* Source);
// Copies Source into Bitmap with Source's top-left pixel at (x, y), cut to both; only between a
// 1-bit raster and an ie1g image or a 24-bit raster and an ie24RGB image. True when the depths
// matched.
bool MergeFromTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap* Source, int32_t x, int32_t y);
// Dest becomes a raster of sourceWidth x sourceHeight of the image's depth (ie1g: 1, ie24RGB: 24)
// holding the area whose top-left pixel is (source_x, source_y), cut to the image (the rest stays
// 0). Other formats and empty areas change nothing and return false.
bool CopyToTDibBitmap(TIEBitmap& Bitmap, TIEDibbitmap& Dest, int32_t source_x, int32_t source_y,
                      int32_t sourceWidth, int32_t sourceHeight);

// --- platform bitmaps

// Dest becomes a copy of Source's size, pixel format and pixels (the colour table is not copied);
// an empty Source makes Dest 1 x 1 in Source's format. False when Dest cannot take the copy.
bool CopyTBitmap(PlatformBitmap& Source, PlatformBitmap& Dest);
// A new platform bitmap holding a copy of Source (nullptr when it cannot be made).
std::unique_ptr<PlatformBitmap> CloneTBitmap(PlatformBitmap& Source);
// The colour table gets the grey ramp i, i, i (as many entries as it holds).
void SetGrayPalette(PlatformBitmap& Bitmap);
// Whether each colour-table entry (up to 256) is the grey of its index; true for no table.
bool IsGrayPalette(const PlatformBitmap& Bitmap);
// For an 8-bit Source and an ie8p Dest: each colour-table entry becomes Dest's palette entry of
// the same index.
void PaletteFromTBitmap(const PlatformBitmap& Source, TIEBitmap& Dest);
