// The raster image of the library: pixel formats, the three places where the pixels can live
// (process memory, possibly split into row fragments; a temporary file; a platform bitmap), the
// rules that choose and change the place, row access, palette and moving storage between images.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ietypes.h"
#include "imaging/tempfile.h"
#include "platform/platformbitmap.h"

// Row order of contiguous memory storage: ieboBOTTOMLEFT keeps the block in DIB order (the top row
// last), ieboTOPLEFT the top row first.
enum TIEBitmapOrigin : int32_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT };
// Which allocator provides a memory block. All of them give zero-filled memory here.
enum TIEMemoryAllocator : int32_t { iemaVCL = 0, iemaSystem, iemaAuto };
enum TIEDitherMethod : int32_t { ieOrdered = 0, ieThreshold };
enum TIEHAlign : int32_t { iehLeft = 0, iehCenter, iehRight };
enum TIEVAlign : int32_t { ievTop = 0, ievCenter, ievBottom };

using PIERGBPalette = TRGB*;

// A platform colour: red in bits 0..7, blue in bits 16..23; negative values name system colours.
using TColor = int32_t;

class TIECanvas;
class TIEMask;
class TIOParamsVals;
class TStream;

// A rectangle with inclusive corners.
struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct TPoint {
  int32_t X = 0, Y = 0;
};

// How the colours of a drawn image combine with those under it (ielNormal replaces).
enum TIERenderOperation : int32_t {
  ielNormal = 0, ielAdd, ielSub, ielDiv, ielMul, ielOR, ielAND, ielXOR, ielMAX, ielMIN, ielAverage, ielScreen,
  ielNegation, ielExclusion, ielOverlay, ielHardLight, ielSoftLight, ielXFader, ielColorEdge, ielColorBurn,
  ielInverseColorDodge, ielInverseColorBurn, ielSoftDodge, ielSoftBurn, ielReflect, ielGlow, ielFreeze, ielEat,
  ielSubtractive, ielInterpolation, ielStamp, ielRed, ielGreen, ielBlue, ielHue, ielSaturation, ielColor,
  ielLuminosity, ielStereoBW, ielStereoColor, ielStereoColorDubois, ielStereoEven, ielStereoOdd
};

// Resampling filter of a scaled drawing (ordinals as stored in layer files). rfNone draws by
// nearest pixel through the drawing tables; rfProjectBW and rfProjectWB keep a 1-bit image 1-bit,
// a destination pixel black (white) when any source pixel it covers is black (white).
enum TResampleFilter : int32_t {
  rfNone = 0, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear,
  rfFastLinear, rfBilinear, rfBicubic, rfProjectBW, rfProjectWB
};

class TIEBitmap;
// Dest becomes Source resampled to NewWidth x NewHeight with Filter (resample.cpp, the resampler of
// IEResampleBitmap): ie24RGB (1-bit for a 1-bit source with rfProjectBW or rfProjectWB), its alpha
// channel resampled the same way. rfNone and rfNearest take the nearest pixel. False (Dest
// untouched) for an empty source or size, or no memory.
bool IEResampleTo(TIEBitmap& Source, TIEBitmap& Dest, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter);

#pragma pack(push, 1)
// The ieCMYK pixel: each byte stored inverted (255 minus the ink amount).
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
};
// The ie48RGB pixel: three little-endian 16-bit samples, red first.
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
};
// The ieCIELab pixel: l = L* x 255 / 100, a and b signed.
struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0, b = 0;
};
#pragma pack(pop)
static_assert(sizeof(TCMYK) == 4 && sizeof(TRGB48) == 6 && sizeof(TCIELab) == 3);

// Bits per pixel and channels of each pixel format.
inline constexpr int32_t IEBitsPerPixel[11] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr int32_t IEChannelsPerPixel[11] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
int32_t IEBitsOf(TIEPixelFormat pf);
int32_t IEChannelsOf(TIEPixelFormat pf);

// Whether a platform bitmap can hold pixels of this format without changing them.
bool IEPlatformBitmapHolds(TIEPixelFormat pf);

// Whether the Size1 bytes at Block1 and the Size2 bytes at Block2 share a byte.
bool IEBytesOverlap(const void* Block1, int64_t Size1, const void* Block2, int64_t Size2);

// How an operation uses the storage of one of its images.
enum class TIEStorageUse {
  // What a source reads: its pixels wherever they lie (a caller's block, a platform bitmap, row
  // buffers handed out for a temporary file), its palette, its alpha channel's, the image object.
  Read,
  // What a destination frees or re-lays when it takes new storage: its own memory block (not a
  // caller's), its row fragments, its platform bitmap (a caller's one too, re-laid in place), the
  // row buffers handed out for its temporary file, its palette, its alpha channel's, the objects.
  Freed,
  // What a destination frees or writes: the above and its pixels wherever they lie (a caller's
  // block too), for operations that may write the destination in place.
  Written,
};

// Blocks of bytes that an operation's destination frees, re-lays or writes, or that its source
// reads. Every operation that takes a source (an image, a buffer, a stream over memory, a platform
// bitmap) and writes, frees or re-lays a destination (an image, a raster, a mask) gathers both
// and asks Holds before it reads: when a byte the source reads lies in the destination's blocks,
// it works from a copy of the source (or orders overlapping rows as memmove does).
class TIEStorageBlocks {
 public:
  TIEStorageBlocks() = default;
  TIEStorageBlocks(const void* Begin, int64_t Size) { Add(Begin, Size); }
  TIEStorageBlocks& Add(const void* Begin, int64_t Size);
  // The image's blocks for Use; WithAlpha false leaves its alpha channel out.
  TIEStorageBlocks& Add(const class TIEBitmap& Image, TIEStorageUse Use, bool WithAlpha = true);
  // A platform bitmap: the object and its pixels.
  TIEStorageBlocks& Add(PlatformBitmap& Bitmap);
  // The memory a stream reads, for a stream over memory (nothing for other streams).
  TIEStorageBlocks& Add(TStream& Stream);
  // Whether a byte of Other lies in one of these blocks.
  bool Holds(const TIEStorageBlocks& Other) const;

 private:
  std::vector<std::pair<uintptr_t, uintptr_t>> fBlocks;  // [begin, end)
};

// Test seam for the memory of images. Every pixel block and row fragment that an image requests
// first asks AllowAlloc (when set): false makes that request fail as if the system had no memory.
// PhysicalMemory, when not negative, stands for the machine's physical memory. Set only by tests,
// while no other thread uses images.
enum class TIEAllocKind { Block, Fragment };
struct TIEMemoryHooks {
  std::function<bool(TIEAllocKind Kind, int64_t Size)> AllowAlloc;
  int64_t PhysicalMemory = -1;
};
void SetIEMemoryHooks(const TIEMemoryHooks* Hooks);  // nullptr restores the system's behaviour

// The memory one image, or one decoder's own buffers, may take: an eighth of the machine's memory
// (32 MiB when it cannot be told). Larger images go to a temporary file.
int64_t IEImageMemoryBudget();

// The abstract image: the operations every raster class offers.
class TIEBaseBitmap {
 public:
  TIEBaseBitmap() = default;
  TIEBaseBitmap(const TIEBaseBitmap&) = delete;
  TIEBaseBitmap& operator=(const TIEBaseBitmap&) = delete;
  virtual ~TIEBaseBitmap() = default;

  // Address of row Row, 0 being the top row.
  virtual void* ScanLine(int32_t Row) = 0;
  virtual int32_t BitCount() = 0;
  virtual int32_t Height() = 0;
  virtual int32_t Width() = 0;
  virtual TIEPixelFormat PixelFormat() = 0;
  virtual int32_t RowLen() = 0;
  virtual PIERGBPalette PaletteBuffer() = 0;
  // The palette entry; an index outside the palette gives black.
  virtual TRGB Palette(int32_t Index) = 0;
  // Stores the palette entry; an index outside the palette is ignored.
  virtual void SetPalette(int32_t Index, TRGB Value) = 0;
  virtual int32_t PaletteLength() = 0;
  virtual bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) = 0;
  virtual void Assign(TIEBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap* Dest) = 0;

  TIEDataAccess Access() const { return fAccess; }
  void SetAccess(TIEDataAccess Value) { fAccess = Value; }

 protected:
  TIEDataAccess fAccess = iedRead | iedWrite;
};

class TIEBitmap : public TIEBaseBitmap {
  friend class TIEStorageBlocks;

 public:
  // An empty image (0 x 0, ienull, Location ieFile).
  TIEBitmap();
  // An image allocated with the given size and format (empty when that fails).
  TIEBitmap(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat);
  // A copy of image.
  explicit TIEBitmap(TIEBitmap& image);
  ~TIEBitmap() override;

  // A new image read from the file through a load/save component (by the file name's extension).
  // IOParams, when given, is the parameter record of the read and receives what the read found.
  // nullptr when the file cannot be read.
  static std::unique_ptr<TIEBitmap> Create(const std::string& FileName, TIOParamsVals* IOParams);
  // An ie8g image marked as alpha channel, filled with 255 (opaque). ieTBitmap becomes ieMemory.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int32_t ImageWidth, int32_t ImageHeight,
                                                         TIELocation ImageLocation);

  // --- the abstract operations
  void* ScanLine(int32_t Row) override;
  int32_t BitCount() override;
  int32_t Height() override;
  int32_t Width() override;
  TIEPixelFormat PixelFormat() override;
  int32_t RowLen() override;
  PIERGBPalette PaletteBuffer() override { return fRGBPalette.get(); }
  TRGB Palette(int32_t Index) override;
  void SetPalette(int32_t Index, TRGB Value) override;
  int32_t PaletteLength() override { return fRGBPaletteLen; }
  // Gives the image this size and format, in the place the rules choose. New pixels are zeroed and
  // the alpha channel is dropped. With the same size and format and no reason to reallocate, it
  // returns at once and keeps both the pixels and the alpha channel: a reader that leaves rows of a
  // short file undecoded must clear them itself. False, with the image 0 x 0, when the pixels
  // cannot be placed anywhere or the raster (or one row) would exceed IEMaxBlockSize.
  bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) override;
  // From a TIEBitmap: this image becomes a copy of Source (pixels, size, format, alignment, Full,
  // alpha channel, palette, dither method), placed by this image's own Location. An ieTBitmap image
  // keeps its platform bitmap (a caller's one too) and re-lays it for Source (so does AssignImage).
  // A Source over this image's own platform bitmap leaves the bitmap alone (its pixels are Source's
  // already); the image takes Source's row order. One over its memory block (or its alpha channel's),
  // or whose alpha channel lies over that memory, is copied first.
  void Assign(TIEBaseBitmap* Source) override;
  // The same, reporting the outcome: false when the pixels could not be placed (the image is then
  // empty, 0 x 0). A format that a platform bitmap cannot hold is placed in memory. Source may be
  // this image's own alpha channel: the image becomes a copy of it, without alpha channel.
  bool Assign(TIEBitmap* Source);
  void CopyPaletteTo(TIEBaseBitmap* Dest) override;

  // Like Assign for pixels, size, format and palette; keeps this image's alpha channel, alignment
  // and settings and clears Full. Nothing (true) when Source is empty; false when the pixels could
  // not be placed (the image is then empty).
  bool AssignImage(TIEBitmap* Source);

  // --- pixel formats and copies between images (convert.cpp)

  // Writes Source's pixels, converted to this image's format, into this image, which has Source's
  // size. Source itself may be converted to ie24RGB on the way (pairs without a direct rule), unless it
  // is this image's own alpha channel, which is converted from a copy and stays as it is. Source's
  // alpha channel, when it has one, is copied too. False (nothing converted) when the sizes differ,
  // this image has no format, or memory for a step is missing.
  bool CopyAndConvertFormat(TIEBitmap& Source);
  // Converts the image in place, alpha channel kept. A format that a platform bitmap cannot hold
  // moves the image to memory; otherwise an ieTBitmap image keeps its platform bitmap (a caller's
  // one too), changed to the new format. False when the new pixels cannot be placed: the image
  // keeps its old pixels and format.
  bool SetPixelFormat(TIEPixelFormat Value);
  // Copies the rectangle of pixels at SrcX, SrcY into Dest at DstX, DstY: the part of the rectangle
  // that lies inside both images. Pixels only (no alpha, no palette); same formats, or ie1g into
  // ie24RGB; other pairs copy nothing.
  void CopyRectTo(TIEBitmap& Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth,
                  int32_t RectHeight);
  // In the same rectangle, Dest's alpha becomes the larger of its own and this image's.
  void MergeAlphaRectTo(TIEBitmap& Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                        int32_t RectWidth, int32_t RectHeight);
  // Frees the alpha channel; with Merge, ie24RGB pixels are first blended over BackgroundColor:
  // c := bg + floor(alpha x (c - bg) / 256). Nothing for an alpha channel itself.
  void RemoveAlphaChannel(bool Merge, TColor BackgroundColor);
  // Moves the image into a platform bitmap (a format the bitmap cannot hold is converted to
  // ie24RGB first) and returns the installed provider's canvas over it. nullptr when the image
  // cannot be moved (it then keeps its pixels) or no provider is installed.
  std::unique_ptr<TIECanvas> Canvas();
  // The same move; returns the platform bitmap (nullptr when the move failed).
  PlatformBitmap* VclBitmap();
  // Whether drawing on the platform bitmap must be mirrored vertically to match the image rows.
  bool CanvasFlipped() const { return fOrigin == ieboTOPLEFT; }
  // This image becomes a copy of the platform bitmap: 1 bit black and white ie1g, other 1-bit and
  // 8-bit bitmaps ie8p with their colour tables, 24 bits ie24RGB, 32 bits ie32RGB. False when the
  // pixels could not be placed.
  bool CopyFromTBitmap(PlatformBitmap& Source);
  // Dest becomes a copy of this image in the nearest platform format: ie1g 1 bit (black, white),
  // ie8p 8 bits with the palette, ie8g 8 bits with the grey table, ie16g the same of the high bytes,
  // ie32f the same of trunc(f x 255) (f clamped to 0..1), ie24RGB 24 bits, ie32RGB 32 bits; an empty
  // image makes Dest 0 x 0. ieCMYK, ie48RGB and ieCIELab raise Exception ("CMYK to TBitmap not
  // supported", "RGB48 to TBitmap not supported", "CIELab to TBitmap not supported") and leave Dest
  // as it was. False when Dest cannot take the size (Dest is then left as it was too).
  bool CopyToTBitmap(PlatformBitmap& Dest);
  // From the first value other than -1 on, drawing on the canvas paints grey levels: the image is
  // moved into an 8-bit platform bitmap with the grey colour table (converted to ie8g), and each
  // canvas made afterwards starts with pen and brush of the grey Value. -1 (no grey) changes only the
  // stored value. False, with nothing changed, when the image cannot be moved.
  bool SetCanvasCurrentAlpha(int32_t Value);

  // Whether a byte that Source reads (TIEStorageUse::Read: its pixels, palette and alpha channel;
  // Source itself, this image or its alpha channel too) lies in storage this image frees or re-lays
  // when it takes new storage (Allocate, a copy, a size change). An operation that gives this image
  // new storage before it has read Source works from a copy of Source when this is true. Without
  // SourceAlpha, Source's alpha channel is left out (for copies of pixels alone).
  bool FreesStorageOf(TIEBitmap& Source, bool SourceAlpha = true) const;
  // The same for Size bytes at Bytes (a caller's buffer), a platform bitmap and a stream over memory.
  bool FreesStorageOf(const void* Bytes, int64_t Size) const;
  bool FreesStorageOf(PlatformBitmap& Bitmap) const;
  bool FreesStorageOf(TStream& Stream) const;
  // The same for storage this image frees or writes in place (its pixels wherever they lie, a
  // caller's block too): asked by operations that may write this image without reallocating it.
  bool WritesStorageOf(TIEBitmap& Source, bool SourceAlpha = true) const;
  bool WritesStorageOf(const void* Bytes, int64_t Size) const;

  // --- wrapping, resizing, filling and single pixels

  // The image uses obj as its platform-bitmap storage (the caller keeps ownership). The current
  // pixels are freed; DoFreeImage also frees the alpha channel. Nothing when obj is nullptr.
  void EncapsulateTBitmap(PlatformBitmap* obj, bool DoFreeImage);
  // The image uses the caller's block as memory storage (rows RowLen apart, ordered by Origin).
  // The current pixels are freed; DoFreeImage also frees the alpha channel. Nothing for nullptr.
  void EncapsulateMemory(void* mem, int32_t bmpWidth, int32_t bmpHeight, TIEPixelFormat bmpPixelFormat,
                         bool DoFreeImage, TIEBitmapOrigin Origin);
  // Allocates this image with the size and format given and copies the rows of the caller's buffer:
  // rows SrcRowLen bytes apart, the top row first for ieboTOPLEFT and last for ieboBOTTOMLEFT (DIB
  // order), min(SrcRowLen, RowLen) bytes each. Full is cleared; an ie8p image gets a zeroed palette.
  // False (nothing copied) for a nullptr buffer or a SrcRowLen that cannot hold a row of SrcWidth
  // pixels, or when the image cannot be allocated.
  bool CopyFromMemory(const void* SrcBuffer, int32_t SrcWidth, int32_t SrcHeight, TIEPixelFormat SrcPixelFormat,
                      TIEBitmapOrigin SrcOrigin, int32_t SrcRowLen);
  // Changes the canvas size without scaling: the old picture is placed by the alignments, new area
  // filled with BackgroundValue (the alpha channel's with AlphaValue). False when the new storage
  // cannot be had: the image is then as it was (size, pixels, alpha channel).
  bool Resize(int32_t NewWidth, int32_t NewHeight, double BackgroundValue, int32_t AlphaValue, TIEHAlign HorizAlign,
              TIEVAlign VertAlign);
  // Moves the rectangle x1..x2, y1..y2 to DstX, DstY (clipped); with FillSource the rectangle is
  // filled with BackgroundValue first. The alpha channel is not moved.
  void MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t DstX, int32_t DstY, double BackgroundValue,
                  bool FillSource);
  // Sets every pixel (or those of x1..x2, y1..y2, ends included) to Value read by format: a bit,
  // a byte, a word, a float, or a TColor for the colour formats.
  void Fill(double Value);
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double Value);

  // Single pixels: x = column, y = row from the top; the caller keeps them inside the image.
  bool Pixels_ie1g(int32_t x, int32_t y);
  void SetPixels_ie1g(int32_t x, int32_t y, bool Value);
  uint8_t Pixels_ie8(int32_t x, int32_t y);
  void SetPixels_ie8(int32_t x, int32_t y, uint8_t Value);
  uint16_t Pixels_ie16g(int32_t x, int32_t y);
  void SetPixels_ie16g(int32_t x, int32_t y, uint16_t Value);
  float Pixels_ie32f(int32_t x, int32_t y);
  void SetPixels_ie32f(int32_t x, int32_t y, float Value);
  TCMYK Pixels_ieCMYK(int32_t x, int32_t y);
  void SetPixels_ieCMYK(int32_t x, int32_t y, TCMYK Value);
  TCIELab Pixels_ieCIELab(int32_t x, int32_t y);
  void SetPixels_ieCIELab(int32_t x, int32_t y, TCIELab Value);
  TRGB Pixels_ie24RGB(int32_t x, int32_t y);
  void SetPixels_ie24RGB(int32_t x, int32_t y, TRGB Value);
  TRGB* PPixels_ie24RGB(int32_t x, int32_t y);
  TRGB48 Pixels_ie48RGB(int32_t x, int32_t y);
  void SetPixels_ie48RGB(int32_t x, int32_t y, TRGB48 Value);
  TRGB48* PPixels_ie48RGB(int32_t x, int32_t y);
  // The alpha byte (of the image itself when it is an alpha channel; created on first use). Without
  // a channel, which could not be made, Alpha is 255 and SetAlpha writes nothing.
  uint8_t Alpha(int32_t x, int32_t y);
  void SetAlpha(int32_t x, int32_t y, uint8_t Value);
  // The pixel of any format as colour (black for ienull).
  TRGB Pixels(int32_t x, int32_t y);

  int32_t ChannelCount();
  bool IsEmpty();
  // Releases the pixels and the palette, and the alpha channel when freeAlpha.
  void FreeImage(bool freeAlpha);

  // For an ieFile image several rows can be held at once, each until FreeRow of the same row; for
  // other places GetRow is the row address and FreeRow does nothing.
  void* GetRow(int32_t Row);
  void FreeRow(int32_t Row);

  // Size setters: keep the top-left content (and resize the alpha channel with it). When the new
  // storage cannot be had the image keeps its old size and pixels, and the setter returns false.
  // An ieTBitmap image keeps its platform bitmap (a caller's one too) and resizes it.
  bool SetWidth(int32_t Value);
  bool SetHeight(int32_t Value);

  TIELocation Location() const { return fLocation; }
  // Moves the pixels to the new place (the size rules may still choose another). When no storage
  // can be had the image keeps its old storage and the setter returns false. A format that a
  // platform bitmap cannot hold stays in memory.
  bool SetLocation(TIELocation Value);

  int32_t BitAlignment() const { return fBitAlignment; }
  // Re-lays the rows of an ieMemory image with the new alignment (a positive multiple of 8). Other
  // places keep their alignment. False when the alignment was not applied.
  bool SetBitAlignment(int32_t Value);

  TIEBitmapOrigin Origin() const { return fOrigin; }
  // Changes the row order of the storage; the picture stays as it is.
  void SetOrigin(TIEBitmapOrigin Value);

  // --- whole-image queries
  // Full becomes whether every byte of the pixels of every row (padding excluded) is 255.
  void SyncFull();
  // Whether every byte of the pixels of every row (padding excluded) is 0.
  bool IsAllBlack();
  // ie8p: every palette entry grey; ie24RGB, ie32RGB, ie48RGB: every pixel grey; other formats true.
  bool IsGrayScale();
  // BlackValue and WhiteValue become the smallest and the largest sample (ie8g, ie16g, ie24RGB,
  // ie32f; other formats are left unchanged).
  void AutoCalcBWValues();
  // ie32RGB only: RGBAtoAlpha copies the fourth byte of every pixel into the alpha channel (and
  // syncs its Full flag); otherwise the alpha channel is copied into the fourth bytes.
  void SynchronizeRGBA(bool RGBAtoAlpha);

  // Dest becomes the mask's bounding box of this image: allocated with the box's size and this
  // image's format, filled with Background (a TColor, or a value by format as Fill reads it), then the
  // pixels set in the mask are copied (TIEMask::CopyIEBitmap, destination relative to the box, alpha
  // channel included). Nothing (false) for an empty mask or a format other pairs cannot copy.
  bool CopyWithMask1(TIEBitmap& Dest, TIEMask& SourceMask, TColor Background);
  // The same without the fill: Dest first receives the box rectangle of this image.
  bool CopyWithMask1(TIEBitmap& Dest, TIEMask& SourceMask);
  // Copies this image into Dest through DestMask, this image's pixel (0, 0) standing for the mask's
  // box corner (TIEMask::CopyIEBitmap with source coordinates relative to the box), and the alpha
  // channel likewise when this image has one (Dest's alpha channel then is no longer Full). Nothing
  // (false) for an empty mask.
  bool CopyWithMask2(TIEBitmap& Dest, TIEMask& DestMask);
  // Draws Bitmap, resampled with ResampleFilter (IEResampleTo) to DstWidth x DstHeight when that
  // differs from its size (-1 keeps a side; rfNone takes the nearest pixel), at DstX, DstY
  // onto this ie24RGB image, both alpha channels taking part: as = min(Bitmap's alpha,
  // Transparency) / 255, ad = this image's alpha / 255, c = (1 - as) ad, A = as + c; the colour of
  // Bitmap is first combined with this image's by ApplyRenderOperation(Operation); each channel
  // becomes Round((s as + d c) / A) (the combined colour where A is 0) and the alpha Round(A x 255).
  // Bitmap may have any format. False (nothing drawn) when this image is not ie24RGB, either image
  // is empty or the resampled copy cannot be made.
  bool MergeWithAlpha(TIEBitmap& Bitmap, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                      int32_t Transparency, TResampleFilter ResampleFilter, TIERenderOperation Operation);
  // The digest of the pixels (every row, RowLen bytes, from the bottom row to the top) and, for
  // ie8p, of the palette (three bytes an entry), as lower-case hexadecimal text. AlgId: CALG_MD5,
  // CALG_SHA1 or CALG_SHA_256 (imaging/hash.h); another algorithm or an empty image gives "".
  std::string GetHash(uint32_t AlgId);

  // --- files, through a temporary load/save component attached to this image (defined with the
  // load/save component). IOParams, when given, is copied into the component first and, after a
  // read, receives the component's parameters. Each returns true on success. A read by file name
  // chooses the reader by the extension, a read from a stream by the content; the writers have only
  // PDF (by the extension ".pdf", or FileType 18).
  bool Read(const std::string& FileName, TIOParamsVals* IOParams = nullptr);
  bool Read(TStream& Stream, TIOParamsVals* IOParams = nullptr);
  bool Write(const std::string& FileName, TIOParamsVals* IOParams = nullptr);
  bool Write(TStream& Stream, int32_t FileType, TIOParamsVals* IOParams = nullptr);

  // --- the raw form "TIEBITMAPRAW" (rawform.cpp): pixels, palette, display settings and alpha
  // channel as one binary block.
  // Its length in bytes.
  int64_t CalcRAWSize();
  // Writes the raw form into Buffer (which holds CalcRAWSize bytes) or, when Buffer is nullptr,
  // into Stream at its position. Stream errors pass to the caller.
  void SaveRAWToBufferOrStream(void* Buffer, TStream* Stream);
  // Reads the raw form from the BufferSize bytes at Buffer or, when Buffer is nullptr, from Stream.
  // False for a form that is not valid or not complete: the image is then empty (a wrong magic
  // leaves it unchanged).
  bool LoadRAWFromBufferOrStream(const void* Buffer, int64_t BufferSize, TStream* Stream);

  // --- drawing onto another image (render.cpp)
  // Draws the rectangle xSrc, ySrc, dxSrc x dySrc of this image into the rectangle xDst, yDst,
  // dxDst x dyDst of the ie24RGB image ABitmap, scaled by nearest pixel and clipped to ABitmap.
  // EnableAlpha blends by this image's alpha channel; Transparency (0..255) caps every pixel's
  // opacity. UpdRect (inclusive corners), when given, limits the pixels drawn. The row table and
  // the column and row tables are used as given when not empty; tables built here are handed
  // back through them unless FreeTables. SolidBackground lets a row that repeats the previous
  // source row be copied from the previous destination row. Nothing is drawn for a destination
  // that is not ie24RGB or for an empty rectangle.
  void RenderToTIEBitmap(TIEBitmap& ABitmap, std::vector<uint8_t*>& ABitmapScanline, std::vector<int32_t>& XLUT,
                         std::vector<int32_t>& YLUT, const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst,
                         int32_t dyDst, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool EnableAlpha,
                         bool SolidBackground, int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                         TIERenderOperation RenderOperation);
  // The same with tables of its own, no update rectangle, EnableAlpha, no solid background.
  void RenderToTIEBitmapEx(TIEBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                           int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency, TResampleFilter Filter,
                           TIERenderOperation RenderOperation);
  // RenderToTIEBitmap onto a 24-bit platform bitmap, wrapped without copying (other depths draw
  // nothing).
  void RenderToTBitmap(PlatformBitmap& ABitmap, std::vector<uint8_t*>& ABitmapScanline, std::vector<int32_t>& XLUT,
                       std::vector<int32_t>& YLUT, const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst,
                       int32_t dyDst, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool EnableAlpha,
                       bool SolidBackground, int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                       TIERenderOperation RenderOperation);
  // RenderToTIEBitmapEx onto a 24-bit platform bitmap.
  void RenderToTBitmapEx(PlatformBitmap& ABitmap, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                         int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                         TResampleFilter Filter, TIERenderOperation RenderOperation);
  // Copies the rectangle xSrc, ySrc, dxSrc x dySrc of this image, stretched by nearest pixel (with
  // a filter and differing sizes resampled first), into the rectangle xDst, yDst, dxDst x dyDst of
  // the ie24RGB image Dest, clipped, without the alpha channel. Transparency below 255 blends:
  // d + floor(t x (s - d) / 256).
  void StretchRectTo(TIEBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                     int32_t ySrc, int32_t dxSrc, int32_t dySrc, TResampleFilter Filter, int32_t Transparency);
  // RenderToTIEBitmapEx onto a canvas: the canvas pixels under the destination rectangle (the
  // part on the canvas) are read into a 24-bit block, drawn on and drawn back. A canvas that cannot
  // be read (a printer page) is taken as white.
  void RenderToCanvasWithAlpha(TIECanvas& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                               int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                               TResampleFilter Filter, TIERenderOperation RenderOperation);
  // Draws the whole image, opaque, onto the canvas rectangle xDst, yDst, dxDst x dyDst. With a
  // filter other than rfNone and another size the image is first resampled to the rectangle;
  // otherwise the canvas stretches it by nearest pixel. A Gamma above 0 other than 1 maps each
  // channel c to Round(255 x (c / 255) ^ (1 / Gamma)). The picture goes to the canvas in horizontal
  // strips of packed DIBs, each at most 40 MiB and a quarter of MinFileSize.
  void RenderToCanvas(TIECanvas& DestCanvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                      TResampleFilter Filter, double Gamma);
  // RenderToCanvas at the image's own size, without filter or gamma.
  void DrawToCanvas(TIECanvas& DestCanvas, int32_t xDst, int32_t yDst);

  // Moves pixels, palette, alpha channel and storage into Target without copying pixels, leaving
  // this image empty. Nothing moves between an image and its own alpha channel. A source that reads
  // storage Target frees (a second image over Target's block) moves as a copy of its own; should
  // that copy fail, nothing moves.
  void SwitchTo(TIEBitmap& Target);

  // An operation that changes an image in place makes its result whole in new storage and then
  // takes it, so that one that cannot finish leaves the image, its alpha channel and its storage
  // kind as they were. NewResult is an empty image with this image's placement settings (a
  // platform-bitmap image's result is placed by size) in which the result is made.
  std::unique_ptr<TIEBitmap> NewResult() const;
  // The last step, which cannot fail: this image takes Result's pixels, size, format and palette (a
  // platform bitmap, a caller's one too, is re-laid from Result when it can take them; otherwise
  // Result's storage is taken) and, WithAlpha, Result's alpha channel as its own (none when Result
  // has none); without, its own alpha channel stays. Result is left empty or as it was.
  void TakeResult(TIEBitmap& Result, bool WithAlpha);

  // Re-reads size and format from the platform bitmap of an ieTBitmap image.
  void UpdateFromTBitmap();

  // Alpha channel: an ie8g image of the same size, 255 opaque, created opaque on first access.
  // nullptr for an image that is itself an alpha channel, and when the channel's storage cannot be
  // had (the image then has none): the operation that asked for it fails.
  TIEBitmap* AlphaChannel();
  // Value becomes the alpha channel (owned from now on); a previous one is freed.
  void SetAlphaChannel(std::unique_ptr<TIEBitmap> Value);
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  // Frees the alpha channel (without merging it into the pixels).
  void RemoveAlphaChannel() { RemoveAlphaChannel(false, 0); }
  bool IsAlpha() const { return fIsAlpha; }

  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double Value) { fBlackValue = Value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double Value) { fWhiteValue = Value; }
  int32_t Contrast() const { return fContrast; }
  void SetContrast(int32_t Value) { fContrast = Value; }
  int32_t PaletteUsed() const { return fPaletteUsed; }
  void SetPaletteUsed(int32_t Value) { fPaletteUsed = Value; }
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  // Changes the allocator only while the image holds no memory block.
  void SetMemoryAllocator(TIEMemoryAllocator Value);
  void* UndoInfo() const { return fUndoInfo; }
  void SetUndoInfo(void* Value) { fUndoInfo = Value; }
  int32_t CanvasCurrentAlpha() const { return fCanvasCurrentAlpha; }
  int32_t FragmentsCount() const { return fFragmentsCount; }
  // Whether the platform bitmap belongs to the caller (the image never frees it). Writing true
  // hands the image's own platform bitmap (TBitmap()) to the caller, who deletes it once the image
  // has let it go; writing false hands a wrapped bitmap, made with new, over to the image.
  bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
  void SetEncapsulatedFromTBitmap(bool Value);
  // Whether the memory block belongs to the caller (the image never frees it). Writing false hands
  // a wrapped block, made with malloc or calloc, over to the image, which frees it. Writing true on
  // a block of the image's own changes nothing: only the image can release that block.
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  void SetEncapsulatedFromMemory(bool Value);
  // Value, made with new, becomes the image's platform bitmap and its storage (owned by the image;
  // write EncapsulatedFromTBitmap true to leave it the caller's): the image takes its size and
  // format; the current pixels and the alpha channel are freed. nullptr frees the pixels only.
  void SetVclBitmap(PlatformBitmap* Value);
  int32_t ChannelOffset(int32_t Channel) const { return fChannelOffset[Channel & 3]; }
  void SetChannelOffset(int32_t Channel, int32_t Value) { fChannelOffset[Channel & 3] = Value; }
  bool EnableChannelOffset() const { return fEnableChannelOffset; }
  void SetEnableChannelOffset(bool Value) { fEnableChannelOffset = Value; }
  // The platform bitmap of an ieTBitmap image (nullptr otherwise) and its cached row addresses.
  PlatformBitmap* TBitmap() { return fBitmap; }
  uint8_t** TBitmapScanlines() { return fBitmapScanlines.empty() ? nullptr : fBitmapScanlines.data(); }

  // A read or write of the image's temporary file failed since it was placed there: its pixels
  // cannot be trusted, and a load or save using it must fail.
  bool StorageFailed() const { return fmemmap && fmemmap->Failed(); }
  // The temporary-file store (holds a file only while the image is ieFile).
  TIEFileBuffer& FileBuffer() { return *fmemmap; }
  // Writes back and releases the rows handed out by ScanLine and GetRow of an ieFile image.
  void ReleaseRows();

 private:
  bool AllocateImage();
  bool PlaceImage();
  bool PlaceInMemory();
  bool PlaceInFile(int64_t Size);
  bool PlaceInTBitmap(int64_t Size);
  bool AllocAligned(int64_t Size);
  void FreeAligned();
  bool AllocateFragments();
  void FreeFragments();
  void BuildBitmapScanlines();
  void WriteTBitmapColorTable();
  // A 256-entry palette for ie8p (the current one kept), none for the other formats.
  void FitPaletteTo(TIEPixelFormat pf);
  void SetCounts();
  int64_t RasterSize() const { return int64_t(fRowLen) * fHeight; }
  void ComputeMinFileSize();
  // Fills every row byte with Value (rows of a file image are written without being read).
  void FillBytes(uint8_t Value);
  // A new empty image with this image's placement settings.
  std::unique_ptr<TIEBitmap> NewLike() const;
  // Copies min(RowLen) bytes of each of the first min(Height) rows of Source into this image.
  bool CopyRowsFrom(TIEBitmap& Source);  // false when a row could not be read or stored
  // Replaces this image's storage with Source's (alpha channel and fIsAlpha of this image kept).
  void TakeStorage(TIEBitmap& Source);
  bool ResizeTo(int32_t NewWidth, int32_t NewHeight);
  bool ResizeTBitmap(int32_t NewWidth, int32_t NewHeight);
  // FreeImage, except that the platform bitmap of an ieTBitmap image (a caller's one stays
  // wrapped) is kept for the next placement to re-lay.
  void FreeForRefill(bool freeAlpha);
  // The blocks of this image for Use (TIEStorageBlocks::Add).
  void AddStorageBlocks(TIEStorageBlocks& Blocks, TIEStorageUse Use, bool WithAlpha) const;
  // The image stops using a platform bitmap: its own is deleted, a caller's is let go.
  void DropTBitmap();
  bool ConvertTBitmapFormat(TIEPixelFormat Value);
  // CopyAndConvertFormat that leaves Source as it is (a step through ie24RGB works on a copy).
  bool ConvertKeepingSource(TIEBitmap& Source);
  // A copy of Source as an alpha channel of this image (nullptr when it cannot be made), and the
  // same made this image's alpha channel (false, with none, when it cannot be made).
  std::unique_ptr<TIEBitmap> AlphaCopyOf(TIEBitmap* Source) const;
  bool CopyAlphaFrom(TIEBitmap* Source);
  bool AssignPixels(TIEBitmap* Source, bool WholeImage);
  bool ConvertRows(TIEBitmap& Source, TIEPixelFormat SourceFormat);
  bool QuantizeFrom(TIEBitmap& Source);
  bool PrepareCanvas();
  // The pixel bytes (up to 6) that Fill writes for Value in this image's format; Full after Fill.
  void FillPixelBytes(double Value, uint8_t* Bytes, bool& MakesFull);

  std::unique_ptr<TIEFileBuffer> fmemmap;
  void* fWorkingMap = nullptr;
  std::unique_ptr<TRGB[]> fRGBPalette;
  int32_t fRGBPaletteLen = 0;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  PlatformBitmap* fBitmap = nullptr;  // owned unless fEncapsulatedFromTBitmap
  std::vector<uint8_t*> fBitmapScanlines;
  std::vector<void*> fScanlinesToUnMapPtr;
  std::vector<int32_t> fScanlinesToUnMapRow;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  int32_t fWidth = 0, fHeight = 0;
  int32_t fBitCount = 0, fChannelCount = 0;
  int32_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ienull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false;
  bool fEncapsulatedFromMemory = false;
  int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  int32_t fPaletteUsed = 256;
  double fBlackValue = 0, fWhiteValue = 0;
  int32_t fChannelOffset[4] = {0, 0, 0, 0};
  bool fEnableChannelOffset = false;
  int32_t fContrast = 0;
  int32_t fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fFullReallocate = true;
  void* fUndoInfo = nullptr;
  int32_t fCanvasCurrentAlpha = -1;
  int32_t fFragmentsCount = 0;
  int32_t fRowsPerFragment = 0;
  std::vector<uint8_t*> fFragments;
};

// Combines Source with Dest by Operation, channel by channel, into Dest. Row chooses the rows of
// the stereo operations. Operations other than those listed by the drawing replace Dest.
void ApplyRenderOperation(const TRGB& Source, TRGB& Dest, TIERenderOperation Operation, int32_t Row);

// Draws the area orgx, orgy, orgdx x orgdy (orgy counted from the picture's top row) of the packed
// DIB of DIBLength bytes at DIB, stretched by nearest pixel, onto the rectangle destx, desty,
// destdx x destdy of DestCanvas. The DIB is uncompressed, 1, 8, 24 or 32 bits per pixel, rows
// bottom-up (positive height) or top-down; its pixels follow the header (biSize bytes) and the
// colour table (biClrUsed entries of 4 bytes, 2 to the bit count when 0, for 8 bits or fewer).
// Nothing is drawn for a block that does not hold what its header says or an area not inside it.
void _DIBDrawTo(TIECanvas& DestCanvas, const void* DIB, int64_t DIBLength, int32_t orgx, int32_t orgy,
                int32_t orgdx, int32_t orgdy, int32_t destx, int32_t desty, int32_t destdx, int32_t destdy);
