// The canvas of the image library on the Qt side: a QPainter over a QImage that views a platform
// bitmap's rows.
#pragma once

#include <QImage>
#include <QPainter>
#include <memory>

#include "imaging/canvas.h"

// A QImage over the bitmap's block (not a copy), with its colour table. The block holds the bottom
// row first, so the view shows the picture upside down. Valid while the bitmap keeps its size and
// format.
QImage BitmapView(PlatformBitmap& Bitmap);

class TQtCanvas : public TIECanvas {
 public:
  TQtCanvas(PlatformBitmap& Bitmap, bool FlipVertically);
  // A canvas over a painter that is already painting on a device of its own (a printer page): the
  // painter stays the caller's, and the surface cannot be read back.
  explicit TQtCanvas(QPainter& Painter);
  // Ends the painting; a 1-bit or 8-bit bitmap receives the pixels painted on its working copy.
  ~TQtCanvas() override;

  // The painter, in image coordinates: x to the right, y down from the image's top row. 24-bit and
  // 32-bit bitmaps are painted in place; 1-bit and 8-bit bitmaps (which QPainter cannot paint) on
  // a 32-bit working copy that is made on the first call.
  QPainter& Painter();
  int32_t Width() const override;
  int32_t Height() const override;
  // Pen and brush of the painter (now, or when it is made).
  void SetPenAndBrushColor(TRGB Color) override;
  // Drawn through the painter with smoothing turned off (nearest pixel).
  void StretchDraw(const TIECanvasPixels& Pixels, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                   double X, double Y, double W, double H) override;
  bool ReadPixels(int32_t X, int32_t Y, int32_t W, int32_t H, uint8_t* Bits, int64_t RowLen, bool BottomUp) override;

 private:
  void WriteBack();

  PlatformBitmap* FBitmap = nullptr;
  QPainter* FExternal = nullptr;  // the caller's painter, or nullptr
  bool FFlip = false;
  QImage FView;     // over the bitmap's block, bottom row first
  QImage FWorking;  // the copy painted for 1-bit and 8-bit bitmaps
  std::unique_ptr<QPainter> FPainter;
  bool FHasColor = false;
  QColor FColor;
};

// Installs the Qt canvas provider for the image library (once, at start-up; the program's main and
// the test entry point call it after the QApplication exists).
void InstallQtCanvasProvider();

// Installs everything the image library draws with on the Qt side: the canvas provider, the
// metafile player and the vector-object renderer (after the QApplication exists); and removes them
// again before the library shuts down.
void InstallQtDrawing();
void RemoveQtDrawing();
