// Small pieces that the row-by-row readers of simple raster formats (BMP, icons, portable anymaps,
// WBMP, PCX) share: little-endian fields, the abort flag of a call, progress reports, and the
// allocation and closing of the image they decode into; and the bounds of what a file's remaining
// bytes can give, which every reader whose pixels come from the file's bytes applies.
#pragma once

#include <atomic>
#include <cstdint>

#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"

class TStream;

namespace rasterread {

inline uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t LE32(const uint8_t* p) { return LE16(p) | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A channel of Bits bits (1 to 8) widened to 8 bits by repeating its bits below it, so that 0 stays
// 0 and the largest value becomes 255 (5 bits: v << 3 | v >> 2; 6 bits: v << 2 | v >> 4).
inline uint8_t WidenTo8(uint32_t Value, int32_t Bits) {
  uint32_t r = 0;
  for (int32_t s = 8 - Bits; s > -Bits; s -= Bits) r |= s >= 0 ? Value << s : Value >> -s;
  return uint8_t(r);
}

// What the two colours of a 1-bit palette make of its image: black then white is a bilevel image
// as it stands (1 is white), white then black a bilevel image with its bits inverted; any other
// pair is colour, delivered through the palette.
enum class TTwoColours { BlackWhite, WhiteBlack, Colours };
TTwoColours TwoColoursOf(TRGB Colour0, TRGB Colour1);

// The caller's abort flag, or a local one when the caller passed none.
class TAbortFlag {
 public:
  explicit TAbortFlag(TProgressRec& Progress) : fFlag(Progress.Aborting ? *Progress.Aborting : fLocal) {}
  void Set() { fFlag = true; }
  bool IsSet() const { return fFlag; }

 private:
  std::atomic<bool> fLocal{false};
  std::atomic<bool>& fFlag;
};

// Reports Trunc(Progress.val x per1) when the event is assigned and the value differs from Last.
void ReportProgress(TProgressRec& Progress, int32_t& Last);

// Gives Bitmap this size and format with every pixel zero: an image that already had this size and
// format would otherwise keep its old pixels. The size must have passed IEPixelsWithinLimit. False
// when the image could not be had.
bool AllocateZeroed(TIEBitmap& Bitmap, int32_t Width, int32_t Height, TIEPixelFormat Format);

// Ends the writing of Bitmap's rows: rows of a file-held image are stored, and a storage failure
// sets the abort flag.
void FinishRows(TIEBitmap& Bitmap, TAbortFlag& Aborting);

// Reads up to Count bytes; returns the number read (never negative).
int64_t ReadSome(TStream& Stream, void* Buffer, int64_t Count);

// Bytes left in the stream from its position (0 when the position is past the end).
int64_t BytesLeft(TStream& Stream);

// The cost of an image is bounded by the bytes of its file: a declared size is refused, before
// anything is allocated, when the data left cannot give it even at the layout's best compression.
// MaxExpansion is the most pixel bytes one byte of data can become: 1 for uncompressed data, the
// longest run over the bytes of its packet for run-length data, the longest string over the bits
// of its code for LZW. False when Needed is more than Left x MaxExpansion.
bool DataCanFill(int64_t Needed, int64_t Left, int64_t MaxExpansion);

// The rows of RowBytes bytes each that Left bytes of uncompressed data hold, at most Height: a
// short file is allocated for the rows it has, not for the height it declares.
int32_t RowsPresent(int64_t Left, int64_t RowBytes, int32_t Height);

}  // namespace rasterread
