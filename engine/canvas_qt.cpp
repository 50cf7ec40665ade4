#include "engine/canvas_qt.h"

#include "codecs/iev.h"
#include "codecs/metafile.h"
#include "platform/ievrender_qt.h"
#include "platform/metafile_qt.h"

#include "platform/platformbitmap.h"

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

TQtCanvas::TQtCanvas(PlatformBitmap& Bitmap, bool FlipVertically) : FBitmap(Bitmap), FFlip(FlipVertically) {
  FView = QImage(Bitmap.Bits(), Bitmap.Width(), Bitmap.Height(), qsizetype(Bitmap.RowLength()),
                 ViewFormat(Bitmap));
  if (Bitmap.ColorTableCount() > 0) {
    QList<QRgb> table;
    table.reserve(Bitmap.ColorTableCount());
    for (int32_t i = 0; i < Bitmap.ColorTableCount(); ++i) table.push_back(ToQRgb(Bitmap.ColorTableEntry(i)));
    FView.setColorTable(table);
  }
}

TQtCanvas::~TQtCanvas() {
  if (FPainter) FPainter->end();
  FPainter.reset();
  if (!FWorking.isNull()) WriteBack();
}

int TQtCanvas::Width() const { return FView.width(); }
int TQtCanvas::Height() const { return FView.height(); }

QPainter& TQtCanvas::Painter() {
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
  if (FPainter) {
    FPainter->setPen(FColor);
    FPainter->setBrush(FColor);
  }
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
