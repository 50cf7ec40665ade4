// The platform bitmap: a device-independent bitmap of 1, 8, 24 or 32 bits per pixel whose rows lie
// bottom-up in one block, each row 4-byte aligned, with a colour table for 1 and 8 bits. The image
// library keeps images in it when they are to be drawn on; the engine views its rows as a canvas.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/pixeltypes.h"

// Raised when a platform bitmap cannot get the memory for its pixels or is given an impossible size
// or format. The bitmap is unchanged.
class EPlatformBitmapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlatformBitmap {
 public:
  // A new bitmap is 0 x 0 in the device format (32 bits).
  PlatformBitmap() = default;
  PlatformBitmap(const PlatformBitmap&) = delete;
  PlatformBitmap& operator=(const PlatformBitmap&) = delete;
  ~PlatformBitmap();

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  // pf1bit, pf8bit, pf24bit or pf32bit.
  TPixelFormat PixelFormat() const { return fPixelFormat; }
  int32_t BitsPerPixel() const;
  // Bytes from one row to the next (a multiple of 4).
  int64_t RowLength() const { return fRowLength; }

  // Changes the pixel format. pfDevice means 32 bits; formats other than 1, 8, 24 and 32 bits raise
  // EPlatformBitmapError. A different format starts with zeroed pixels; the colour table becomes
  // the default one of the format (1 bit: black, white; 8 bits: 256 zero entries).
  void SetPixelFormat(TPixelFormat pf);
  // Changes the size keeping the top-left content; new pixels are zero. Raises EPlatformBitmapError
  // for a negative size, a size beyond IEMaxBlockSize or when no memory can be had.
  void SetSize(int32_t NewWidth, int32_t NewHeight);
  void SetWidth(int32_t NewWidth) { SetSize(NewWidth, fHeight); }
  void SetHeight(int32_t NewHeight) { SetSize(fWidth, NewHeight); }

  // Address of row Row, 0 being the top row (the last row of the block). nullptr out of range.
  uint8_t* ScanLine(int32_t Row);
  // The whole pixel block (bottom row first), nullptr when empty.
  uint8_t* Bits() { return fBits; }

  // The colour table: 2 entries for 1 bit, 256 for 8 bits, none otherwise.
  int32_t ColorTableCount() const { return int32_t(fColorTable.size()); }
  const TRGB* ColorTable() const { return fColorTable.data(); }
  TRGB ColorTableEntry(int32_t Index) const;
  // Copies Count entries starting at table index First (clipped to the table).
  void SetColorTable(int32_t First, int32_t Count, const TRGB* Entries);

 private:
  void ResetColorTable();

  int32_t fWidth = 0;
  int32_t fHeight = 0;
  TPixelFormat fPixelFormat = pf32bit;
  int64_t fRowLength = 0;
  uint8_t* fBits = nullptr;
  std::vector<TRGB> fColorTable;
};
