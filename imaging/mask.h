// TIEMask: a small raster of 1 or 8 bits per pixel with a cached bounding box of its non-zero
// pixels. Readers carry a file's transparency in an 8-bit mask (0 transparent, 255 opaque), which
// the load/save component copies into the image's alpha channel; a 1-bit mask marks the pixels
// inside a selection (a set bit is inside, pixel x in bit BitMaskTable[x mod 8] of byte x div 8).
//
// Rows are stored bottom-up, DIB style: row y (0 = top) starts at Bits + Rowlen x (Height - 1 - y),
// each row padded to 32 bits. The box and the Full flag are cached: SetPixel widens the box,
// clearing pixels never shrinks it, Fill leaves it alone; only SyncRect recomputes it. A mask
// belongs to one thread at a time.
#pragma once

#include <climits>
#include <cstdint>

class TIEBitmap;

class TIEMask {
 public:
  // An empty mask: no bits, size 0, box empty, Full false.
  TIEMask() = default;
  ~TIEMask();
  TIEMask(const TIEMask&) = delete;
  TIEMask& operator=(const TIEMask&) = delete;

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  int32_t BitsPerPixel() const { return fBitsperpixel; }
  int64_t Rowlen() const { return fRowlen; }
  uint8_t* Bits() { return fBits; }
  // Bounding box of the non-zero pixels, inclusive; X1 = Y1 = MaxInt and X2 = Y2 = 0 when empty.
  int32_t X1() const { return fX1; }
  int32_t Y1() const { return fY1; }
  int32_t X2() const { return fX2; }
  int32_t Y2() const { return fY2; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }

  // Frees the old bits and gives the mask this size and depth (1 or 8) with zeroed bits, an empty
  // box and Full false. A size that is not positive, a depth other than 1 or 8, a raster beyond
  // IEMaxBlockSize or memory that cannot be had leave the mask empty (no bits, size 0) and return
  // false.
  bool AllocateBits(int32_t width, int32_t height, int32_t bitsperpixel);
  // Frees the bits: width, height, depth and row length become 0, the box empty, Full false.
  void FreeBits();
  // Every byte of the bits (padding included) becomes Alpha; Full becomes whether every pixel is
  // now set (Alpha 255). The box is not changed.
  void Fill(int32_t Alpha);
  // Fill(0), then the box empty.
  void Empty();
  bool IsEmpty() const { return fX1 == INT_MAX; }
  // Writes one pixel (8 bits: Alpha clamped to 0..255; 1 bit: set for a non-zero Alpha), widening
  // the box for a non-zero Alpha. Full survives only a fully set pixel. Pixels outside the mask are
  // ignored.
  void SetPixel(int32_t x, int32_t y, int32_t Alpha);
  // 0 outside the mask; 1 bit: the masked bit (BitMaskTable[x mod 8] when set); 8 bits: the byte.
  int32_t GetPixel(int32_t x, int32_t y) const;
  bool IsPointInside(int32_t x, int32_t y) const { return GetPixel(x, y) != 0; }
  // Row y, or nullptr for a row outside the mask.
  uint8_t* ScanLine(int32_t y);
  const uint8_t* ScanLine(int32_t y) const;
  // Recomputes the box from the bits.
  void SyncRect();
  // Recomputes Full from the pixels (padding never looked at); false for a mask without bits.
  void SyncFull();
  // Changes the size keeping the top-left content; new pixels are 0. A non-empty box is clamped
  // to the new size and emptied when nothing of it is left; growing clears Full. A size that is
  // not positive frees the bits. A mask without bits, a raster beyond IEMaxBlockSize or memory that
  // cannot be had leave the mask as it was and return false.
  bool Resize(int32_t NewWidth, int32_t NewHeight);
  // Nothing for nullptr; otherwise this mask becomes a copy of Source (size, depth, bits, box,
  // Full). False, with this mask empty, when the copy cannot be allocated.
  bool Assign(const TIEMask* Source);

 private:
  void SetBoxEmpty();
  void WidenBox(int32_t x, int32_t y);

  int32_t fWidth = 0;
  int32_t fHeight = 0;
  int32_t fBitsperpixel = 0;
  int64_t fRowlen = 0;
  uint8_t* fBits = nullptr;
  int32_t fX1 = INT_MAX, fY1 = INT_MAX, fX2 = 0, fY2 = 0;
  bool fFull = false;
};

// --- copies between an image and a mask

// Source nullptr: every byte of Dest's rows becomes 255 for ie1g, ie8p and ie8g images (all set,
// opaque), keeping size and format, and Full is set; other formats are left as they are. A 1-bit
// mask makes Dest an ie1g image and an 8-bit mask an ie8g image of the mask's size holding the
// mask's rows, and Dest's Full takes the mask's. A mask without bits changes nothing. False when
// nothing was copied (Dest is then 0 x 0 if its allocation failed).
bool CopyFromTIEMask(TIEBitmap& Dest, const TIEMask* Source);
// ie1g gives a 1-bit mask and ie8g an 8-bit mask with the image's rows (Full copied); ie24RGB gives
// an 8-bit mask of the grey level of each pixel. Other formats change nothing and return false.
// The box of the new mask is empty (SyncRect recomputes it).
bool CopyToTIEMask(TIEBitmap& Source, TIEMask& Dest);
