// Drawing on an image. The image library has no drawing code of its own: an image that is to be
// drawn on is moved into a platform bitmap, and a canvas provider installed by the program (the
// engine, which draws with Qt) makes a canvas over that bitmap's rows. Without a provider no canvas
// can be made.
#pragma once

#include <memory>

#include "imaging/ietypes.h"

class PlatformBitmap;

// A drawing surface over a platform bitmap. What it offers is the provider's business; the library
// only hands it out. It must be destroyed before the image's storage changes again.
class TIECanvas {
 public:
  virtual ~TIECanvas() = default;
  // The colour that lines and fills are drawn with from now on (an image drawn in grey levels sets
  // it when the canvas is made).
  virtual void SetPenAndBrushColor(TRGB Color) = 0;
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
