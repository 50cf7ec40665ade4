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
#include <memory>

class PlatformBitmap;
class TIEBitmap;
struct TPoint;
using TColor = int32_t;

// The x of a point that separates the polygons of DrawPolygon.
inline constexpr int32_t IEPolygonSeparator = 1048575;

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

  // --- selections: combining, copying through the mask and drawing it

  // A new mask of NewWidth x NewHeight and this depth, by nearest pixel: column i takes column
  // i x Width / NewWidth, row j row j x Height / NewHeight (integer arithmetic); its box is computed
  // from its bits, Full is copied. nullptr for a mask without bits or a size it cannot have.
  std::unique_ptr<TIEMask> CreateResampledMask(int32_t NewWidth, int32_t NewHeight) const;
  // Copies the pixels of Source that lie inside the box and are set in the mask into Dest. Mask
  // pixel (x, y) reads Source at (x, y), or at (x - X1, y - Y1) with srconlymask, and writes Dest at
  // (x, y), or at (x - X1, y - Y1) with dstonlymask; pixels outside either image are skipped. A
  // 1-bit mask copies; an 8-bit mask blends by its value (d + (s - d) x m / 255) where the format has
  // levels (ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ie32RGB; platform bitmaps of 24 and 32
  // bits), and copies where the value is at least 128 for the others (bits, palette indexes, CIELab).
  // Both images must have the same format (false otherwise, nothing copied).
  bool CopyBitmap(PlatformBitmap& Dest, PlatformBitmap& Source, bool dstonlymask, bool srconlymask) const;
  // The same between images; with UseAlphaChannel, when Source has an alpha channel, it is copied the
  // same way into Dest's (created opaque when missing).
  bool CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool dstonlymask, bool srconlymask,
                    bool UseAlphaChannel) const;
  // The same for the alpha channels only: Source's (opaque when it has none) into Dest's (created
  // opaque when missing).
  bool CopyIEBitmapAlpha(TIEBitmap& Dest, TIEBitmap& Source, bool dstonlymask, bool srconlymask) const;
  // Fills the polygons of SelPoly (a point with X = IEPolygonSeparator ends one and starts the next)
  // with Alpha, each by the even-odd rule on pixel centres, widening the box; then SyncFull.
  void DrawPolygon(int32_t Alpha, const TPoint* SelPoly, int32_t SelPolyCount);
  // SourceAlpha (ie8g or ie8p) lies with its pixel (0, 0) at mask pixel (ox, oy): where they overlap,
  // a 1-bit mask loses the bits whose alpha byte is 0 and an 8-bit mask keeps the smaller of the two
  // values. Then SyncRect when SynchronizeBoundingRect, and SyncFull. False for another format.
  bool CombineWithAlpha(TIEBitmap& SourceAlpha, int32_t ox, int32_t oy, bool SynchronizeBoundingRect);
  // Clears every pixel outside the rectangle x1..x2, y1..y2 (corners included, in any order), then
  // SyncRect and SyncFull.
  void Intersect(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  // Nothing for an empty mask; otherwise every set pixel is cleared and every clear pixel set (to
  // MaxVal in an 8-bit mask), the box rebuilt from the new pixels and Full false.
  void Negative(int32_t MaxVal);
  // Moves the content by (ox, oy); what leaves the mask is lost, uncovered pixels are 0. With CutSel
  // the shift is first limited so that the box stays inside the mask (ox and oy receive the shift
  // made).
  void TranslateBitmap(int32_t& ox, int32_t& oy, bool CutSel);

  // Drawing the selection onto a platform bitmap. The mask's rectangle xSrc, ySrc, dxSrc x dySrc is
  // shown in Dest's rectangle xDst, yDst, dxDst x dyDst, scaled by nearest pixel and clipped to
  // Dest; a mask pixel counts as set when it is not 0. False for an empty rectangle or a format the
  // drawing does not take.
  // Inverts the pixels over set mask pixels (every bit of the pixel; a 32-bit pixel keeps its fourth
  // byte). Any platform format.
  bool InvertCanvas(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                    int32_t ySrc, int32_t dxSrc, int32_t dySrc) const;
  // Paints the border of the selection (the set pixels next to a clear one or to the rectangle's
  // edge, in Dest's pixels) in dashes of four pixels alternating Color1 and Color2 along the
  // diagonals; AniCounter shifts the dashes, so that counting it up makes them march. 24 and 32 bits.
  bool DrawOutline(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                   int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t AniCounter, TColor Color1,
                   TColor Color2) const;
  // Tints the pixels outside the selection: each becomes (c (255 - a) + Color a) / 255, rounded, with
  // a = AlphaBlend clamped to 0..255. 24 and 32 bits.
  bool DrawOuter(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                 int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t AlphaBlend, TColor Color) const;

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
