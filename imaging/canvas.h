// Drawing on an image, and drawing images onto a canvas. The image library has no drawing code of
// its own: an image that is to be drawn on is moved into a platform bitmap, and a canvas provider
// installed by the program (the engine, which draws with Qt) makes a canvas over that bitmap's rows.
// Without a provider no canvas can be made. The image's canvas routines (render.cpp) draw blocks
// of pixels onto any canvas the program hands them, a printer page among them.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/ietypes.h"

class PlatformBitmap;

// A block of pixels that a canvas draws or fills: Width x Height pixels of BitCount bits per pixel
// (1 and 8 index Colors, a set bit of a 1-bit block without colours being white; 24 are blue,
// green, red; 32 blue, green, red and an unused byte), rows RowLen bytes apart, the row in memory at
// Bits being the bottom row of the picture when BottomUp (packed DIB order) and its top row
// otherwise.
struct TIECanvasPixels {
  const uint8_t* Bits = nullptr;
  int32_t Width = 0, Height = 0, BitCount = 0;
  int64_t RowLen = 0;
  bool BottomUp = true;
  const TRGB* Colors = nullptr;
  int32_t ColorCount = 0;
};

// A drawing surface: the pixels of a platform bitmap, or a printer page. Coordinates are in the
// surface's pixels (x to the right, y down from the top row). A canvas over an image's bitmap must
// be destroyed before the image's storage changes again. The drawing of pixel blocks is optional: a
// canvas that offers none has size 0 x 0, draws nothing and cannot be read.
class TIECanvas {
 public:
  virtual ~TIECanvas() = default;
  // The colour that lines and fills are drawn with from now on (an image drawn in grey levels sets
  // it when the canvas is made).
  virtual void SetPenAndBrushColor(TRGB Color) = 0;
  // Size of the surface in pixels.
  virtual int32_t Width() const { return 0; }
  virtual int32_t Height() const { return 0; }
  // Draws the area SrcX, SrcY, SrcWidth x SrcHeight of Pixels (SrcY counted from the picture's top
  // row) stretched onto the rectangle X, Y, W x H of the surface, without smoothing: each surface
  // pixel whose centre the rectangle covers takes the block pixel under that centre. A fractional
  // rectangle lets a picture drawn in strips meet without seams. What falls outside the surface is
  // clipped; an empty area, or one not inside the block, draws nothing.
  virtual void StretchDraw(const TIECanvasPixels& /*Pixels*/, int32_t /*SrcX*/, int32_t /*SrcY*/,
                           int32_t /*SrcWidth*/, int32_t /*SrcHeight*/, double /*X*/, double /*Y*/, double /*W*/,
                           double /*H*/) {}
  // Copies the surface rectangle X, Y, W x H into a 24-bit block of that size (rows RowLen bytes
  // apart, the bottom row first when BottomUp); pixels of the rectangle outside the surface are left
  // as they are. False when the surface cannot be read back (a printer page).
  virtual bool ReadPixels(int32_t /*X*/, int32_t /*Y*/, int32_t /*W*/, int32_t /*H*/, uint8_t* /*Bits*/,
                          int64_t /*RowLen*/, bool /*BottomUp*/) {
    return false;
  }
};

class TIECanvasProvider {
 public:
  virtual ~TIECanvasProvider() = default;
  // A canvas drawing on Bitmap's pixels. FlipVertically: the image's top row is the bitmap's bottom
  // row, so drawing coordinates must be mirrored vertically to match the image rows. nullptr when
  // no canvas can be made.
  virtual std::unique_ptr<TIECanvas> CreateCanvas(PlatformBitmap& Bitmap, bool FlipVertically) = 0;
};

// Installed once during start-up (nullptr removes it at shut-down); read by every thread after.
void SetIECanvasProvider(TIECanvasProvider* Provider);
TIECanvasProvider* IECanvasProvider();
