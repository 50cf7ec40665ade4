#include "engine/canvas_qt.h"

#include "imageio/iev.h"
#include "codecs/metafile.h"
#include "drawing/ievrender_qt.h"
#include "drawing/metafile_qt.h"

#include "platform/platformbitmap.h"

#include <algorithm>
#include <cstring>

namespace {

QImage::Format ViewFormat(const PlatformBitmap& Bitmap) {
  switch (Bitmap.PixelFormat()) {
    case pf1bit: return QImage::Format_Mono;
    case pf8bit: return QImage::Format_Indexed8;
    case pf24bit: return QImage::Format_BGR888;  // bytes blue, green, red as in TRGB
    default: return QImage::Format_RGB32;
  }
}

QRgb ToQRgb(TRGB c) { return qRgb(c.r, c.g, c.b); }

class TQtCanvasProvider : public TIECanvasProvider {
 public:
  std::unique_ptr<TIECanvas> CreateCanvas(PlatformBitmap& Bitmap, bool FlipVertically) override {
    if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0 || !Bitmap.Bits()) return nullptr;
    return std::make_unique<TQtCanvas>(Bitmap, FlipVertically);
  }
};

TQtCanvasProvider g_QtCanvasProvider;

}  // namespace

QImage BitmapView(PlatformBitmap& Bitmap) {
  QImage view(Bitmap.Bits(), Bitmap.Width(), Bitmap.Height(), qsizetype(Bitmap.RowLength()), ViewFormat(Bitmap));
  if (Bitmap.ColorTableCount() > 0) {
    QList<QRgb> table;
    table.reserve(Bitmap.ColorTableCount());
    for (int32_t i = 0; i < Bitmap.ColorTableCount(); ++i) table.push_back(ToQRgb(Bitmap.ColorTableEntry(i)));
    view.setColorTable(table);
  }
  return view;
}

TQtCanvas::TQtCanvas(PlatformBitmap& Bitmap, bool FlipVertically)
    : FBitmap(&Bitmap), FFlip(FlipVertically), FView(BitmapView(Bitmap)) {}

TQtCanvas::TQtCanvas(QPainter& Painter) : FExternal(&Painter) {}

TQtCanvas::~TQtCanvas() {
  if (FPainter) FPainter->end();
  FPainter.reset();
  if (!FWorking.isNull()) WriteBack();
}

int32_t TQtCanvas::Width() const {
  if (FExternal) return FExternal->device() ? FExternal->device()->width() : 0;
  return FView.width();
}

int32_t TQtCanvas::Height() const {
  if (FExternal) return FExternal->device() ? FExternal->device()->height() : 0;
  return FView.height();
}

QPainter& TQtCanvas::Painter() {
  if (FExternal) return *FExternal;
  if (FPainter) return *FPainter;
  QImage* target = &FView;
  if (FView.format() == QImage::Format_Mono || FView.format() == QImage::Format_Indexed8) {
    FWorking = FView.convertToFormat(QImage::Format_RGB32);
    target = &FWorking;
  }
  FPainter = std::make_unique<QPainter>(target);
  if (FHasColor) {
    FPainter->setPen(FColor);
    FPainter->setBrush(FColor);
  }
  // The block holds the bottom row first; unless the image keeps its top row there, image rows
  // are mirrored onto the block.
  if (!FFlip) {
    FPainter->translate(0, FView.height());
    FPainter->scale(1, -1);
  }
  return *FPainter;
}

void TQtCanvas::SetPenAndBrushColor(TRGB Color) {
  FHasColor = true;
  FColor = QColor(Color.r, Color.g, Color.b);
  if (QPainter* p = FExternal ? FExternal : FPainter.get()) {
    p->setPen(FColor);
    p->setBrush(FColor);
  }
}

void TQtCanvas::StretchDraw(const TIECanvasPixels& Pixels, int32_t SrcX, int32_t SrcY, int32_t SrcWidth,
                            int32_t SrcHeight, double X, double Y, double W, double H) {
  if (!Pixels.Bits || Pixels.Width <= 0 || Pixels.Height <= 0 || Pixels.RowLen <= 0) return;
  if (SrcWidth <= 0 || SrcHeight <= 0 || SrcX < 0 || SrcY < 0 || SrcX > Pixels.Width - SrcWidth ||
      SrcY > Pixels.Height - SrcHeight || !(W > 0) || !(H > 0))
    return;
  QImage::Format format;
  switch (Pixels.BitCount) {
    case 1: format = QImage::Format_Mono; break;
    case 8: format = QImage::Format_Indexed8; break;
    case 24: format = QImage::Format_BGR888; break;
    case 32: format = QImage::Format_RGB32; break;
    default: return;
  }
  // A view of the rows as they lie in memory (the const constructor never writes to them), and a
  // copy of the area, upright: rows stored bottom first are mirrored.
  const QImage block(Pixels.Bits, Pixels.Width, Pixels.Height, qsizetype(Pixels.RowLen), format);
  if (block.isNull()) return;
  const int32_t memY = Pixels.BottomUp ? Pixels.Height - SrcY - SrcHeight : SrcY;
  QImage area = block.copy(SrcX, memY, SrcWidth, SrcHeight);
  if (area.isNull()) return;
  if (Pixels.BitCount <= 8) {
    const int32_t entries = 1 << Pixels.BitCount;
    QList<QRgb> table(entries, qRgb(0, 0, 0));
    for (int32_t i = 0; i < entries; ++i) {
      if (Pixels.Colors) {
        if (i < Pixels.ColorCount) table[i] = ToQRgb(Pixels.Colors[i]);
      } else {
        table[i] = Pixels.BitCount == 1 ? (i ? qRgb(255, 255, 255) : qRgb(0, 0, 0)) : qRgb(i, i, i);
      }
    }
    area.setColorTable(table);
  }
  if (Pixels.BottomUp) area.mirror(false, true);
  QPainter& p = Painter();
  p.save();
  // Pixels go to the device as they are: no smoothing, and no lossy compression on a printer
  // that writes a file.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.setRenderHint(QPainter::LosslessImageRendering, true);
  p.drawImage(QRectF(X, Y, W, H), area, QRectF(0, 0, SrcWidth, SrcHeight));
  p.restore();
}

bool TQtCanvas::ReadPixels(int32_t X, int32_t Y, int32_t W, int32_t H, uint8_t* Bits, int64_t RowLen,
                           bool BottomUp) {
  if (FExternal || FView.isNull() || !Bits || W <= 0 || H <= 0 || RowLen < int64_t(W) * 3) return false;
  // What was painted so far lies in the working copy of a 1-bit or 8-bit bitmap.
  const QImage& surface = FWorking.isNull() ? FView : FWorking;
  const int64_t x1 = std::max<int64_t>(X, 0), y1 = std::max<int64_t>(Y, 0);
  const int64_t x2 = std::min<int64_t>(int64_t(X) + W, surface.width());
  const int64_t y2 = std::min<int64_t>(int64_t(Y) + H, surface.height());
  if (x2 <= x1 || y2 <= y1) return true;
  // Canvas row y is the block's row h - 1 - y unless the image keeps its top row first: either way
  // the rows wanted lie together in the block, and are copied and converted at once.
  const int32_t h = surface.height(), rows = int32_t(y2 - y1);
  const int32_t memTop = FFlip ? int32_t(y1) : h - int32_t(y2);
  const QImage area = surface.copy(int32_t(x1), memTop, int32_t(x2 - x1), rows).convertToFormat(QImage::Format_BGR888);
  if (area.isNull()) return false;
  for (int32_t i = 0; i < rows; ++i) {
    const int64_t y = FFlip ? y1 + i : y2 - 1 - i;
    const int64_t destRow = BottomUp ? H - 1 - (y - Y) : y - Y;
    std::memcpy(Bits + destRow * RowLen + (x1 - X) * 3, area.constScanLine(i), size_t(x2 - x1) * 3);
  }
  return true;
}

void TQtCanvas::WriteBack() {
  // Only pixels that painting changed are written back, each as the nearest colour of the table.
  const QList<QRgb> table = FView.colorTable();
  if (table.isEmpty()) return;
  auto nearest = [&table](QRgb c) {
    int best = 0;
    int64_t bestD = INT64_MAX;
    for (int i = 0; i < int(table.size()); ++i) {
      const int dr = qRed(c) - qRed(table[i]), dg = qGreen(c) - qGreen(table[i]), db = qBlue(c) - qBlue(table[i]);
      const int64_t d = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    return best;
  };
  const bool mono = FView.format() == QImage::Format_Mono;
  const int w = FView.width();
  for (int y = 0; y < FView.height(); ++y) {
    uchar* dst = FView.scanLine(y);
    const QRgb* src = reinterpret_cast<const QRgb*>(FWorking.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      const int old = mono ? (dst[x >> 3] >> (7 - (x & 7))) & 1 : dst[x];
      const QRgb c = src[x] | 0xFF000000u;
      if (old < int(table.size()) && (table[old] | 0xFF000000u) == c) continue;
      const int idx = nearest(c);
      if (mono) {
        const uchar bit = uchar(0x80u >> (x & 7));
        dst[x >> 3] = idx ? uchar(dst[x >> 3] | bit) : uchar(dst[x >> 3] & ~bit);
      } else {
        dst[x] = uchar(idx);
      }
    }
  }
}

void InstallQtCanvasProvider() { SetIECanvasProvider(&g_QtCanvasProvider); }

void InstallQtDrawing() {
  InstallQtCanvasProvider();
  InstallQtMetafilePlayer();
  InstallQtVObjectRenderer();
}

void RemoveQtDrawing() {
  SetIECanvasProvider(nullptr);
  SetIEMetafilePlayer(nullptr);
  SetIEVObjectRenderer(nullptr);
}
