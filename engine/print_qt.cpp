/*
 * Converts the bitmap to an in-memory DIB, built with the painter's logical resolution, then
 * stretches it onto the page through a canvas adapter.
 */
#include "engine/print_qt.h"

#include <QPaintDevice>
#include <QPainter>
#include <vector>

#include "engine/canvas_qt.h"
#include "imaging/dib.h"
#include "imaging/iebitmap.h"

void PrintPict(QPainter& Canvas, int32_t x, int32_t y, int32_t dx, int32_t dy, TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty() || dx <= 0 || dy <= 0) return;
  const QPaintDevice* device = Canvas.device();
  // Without a paint device both resolutions are passed on as 0.
  const int32_t dpiX = device ? device->logicalDpiX() : 0, dpiY = device ? device->logicalDpiY() : 0;
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(Bitmap, 0, 0, 0, 0, dpiX, dpiY);
  if (dib.empty()) return;
  TQtCanvas page(Canvas);
  _DIBDrawTo(page, dib.data(), int64_t(dib.size()), 0, 0, Bitmap.Width(), Bitmap.Height(), x, y, dx, dy);
}
