// Draws vector objects with a QPainter, anti-aliased unless the view turns that off: lines with
// their arrows, boxes, ellipses, arcs, polylines, texts, line labels and memos with their fonts,
// pictures with their alpha, rulers and angles as their lines and labels; pen styles and widths,
// solid, hatched and clear brushes, and each object's transparency; soft shadows blurred beneath
// their objects, the character formats of memos (fonts, colours, character backgrounds, paragraph
// alignment), and texts and line labels along their curves.
#include "drawing/ievrender_qt.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "imaging/iebitmap.h"
#include "platform/alphablur_qt.h"

namespace {

// Coordinates beyond this are clamped: the painter stays quick and exact enough.
constexpr double kCoordLimit = 1e6;
double Coord(double v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }
QPointF Point(int32_t x, int32_t y) { return QPointF(Coord(x), Coord(y)); }
QRectF Box(const TIEVObject& o) { return QRectF(Point(o.x1, o.y1), Point(o.x2, o.y2)).normalized(); }

// A colour as the files keep it: red in bits 0 to 7.
QColor ColorRef(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

QPen MakePen(uint32_t Color, uint8_t Style, int32_t Width) {
  static constexpr Qt::PenStyle kStyles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                             Qt::DashDotDotLine, Qt::NoPen, Qt::SolidLine};
  QPen pen(ColorRef(Color));
  pen.setStyle(kStyles[std::min<size_t>(Style, std::size(kStyles) - 1)]);
  pen.setWidthF(std::clamp(Width, 1, 1000));
  // Wide pens end and join round, as the platform's pens do.
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}
QPen MakePen(const TIEVObject& o) { return MakePen(o.PenColor, o.PenStyle, o.PenWidth); }

QBrush MakeBrush(uint32_t Color, uint8_t Style) {
  // Solid, clear, horizontal, vertical, forward and backward diagonals, cross, diagonal cross.
  static constexpr Qt::BrushStyle kStyles[] = {Qt::SolidPattern, Qt::NoBrush, Qt::HorPattern, Qt::VerPattern,
                                               Qt::FDiagPattern, Qt::BDiagPattern, Qt::CrossPattern,
                                               Qt::DiagCrossPattern};
  return QBrush(ColorRef(Color), Style < std::size(kStyles) ? kStyles[Style] : Qt::NoBrush);
}

QFont MakeFont(const TIEVObject& o, int32_t DefaultHeight) {
  QFont font;
  int32_t height = DefaultHeight, weight = 400;
  bool italic = false;
  if (o.HasFont) {
    std::memcpy(&height, o.LogFont.data(), 4);
    std::memcpy(&weight, o.LogFont.data() + 16, 4);
    italic = o.LogFont[20] != 0;
    char face[33] = {};
    std::memcpy(face, o.LogFont.data() + 28, 32);
    if (face[0]) font.setFamily(QString::fromUtf8(face));
  }
  const int32_t px = height == 0 ? DefaultHeight : std::abs(std::max(height, -100000));
  font.setPixelSize(std::clamp(px, 1, 2000));
  font.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
  font.setItalic(italic);
  return font;
}

int Alignment(uint8_t TextAlign) {
  switch (TextAlign) {
    case 1: return Qt::AlignRight;
    case 2: return Qt::AlignHCenter;
    case 3: return Qt::AlignJustify;
    default: return Qt::AlignLeft;
  }
}

// Shapes are drawn as paths: the brush fills them (when Fill) and the outline the pen draws is
// turned into a path of its own here and filled. The painter's own stroking would cut a shape at the
// edge of what it paints on before laying it out - a thin line drawn from the cut point lies a
// little off, and a dash pattern starts afresh there - so that drawn in bands of rows a shape
// would shift at every band's edge; filling the outline's path gives every band the same shape.
//
// A shape larger than any image, or a dashed outline of more dashes than anyone could see, is left
// to the painter, which lays out only what lies near where it paints: turning all of it into a path
// would take a large part of a second for one such shape.
void DrawPath(QPainter& p, const QPainterPath& Path, bool Fill) {
  constexpr double kLargestShape = 2.0 * 65536, kMaxDashes = 20000;
  if (Fill && p.brush().style() != Qt::NoBrush) p.fillPath(Path, p.brush());
  const QPen pen = p.pen();
  if (pen.style() == Qt::NoPen) return;
  const QRectF extent = Path.controlPointRect();
  bool painters = extent.width() > kLargestShape || extent.height() > kLargestShape;
  if (!painters && pen.style() != Qt::SolidLine) {
    double period = 0;
    for (const qreal d : pen.dashPattern()) period += d;
    painters = Path.length() > kMaxDashes * period * std::max(pen.widthF(), 1.0);
  }
  if (painters) p.strokePath(Path, pen);
  else p.fillPath(QPainterPathStroker(pen).createStroke(Path), pen.brush());
}

void DrawLine(QPainter& p, QPointF From, QPointF To) {
  QPainterPath path(From);
  path.lineTo(To);
  DrawPath(p, path, false);
}

void DrawRect(QPainter& p, const QRectF& r) {
  QPainterPath path;
  path.addRect(r);
  DrawPath(p, path, true);
}

void DrawEllipse(QPainter& p, const QRectF& r) {
  QPainterPath path;
  path.addEllipse(r);
  DrawPath(p, path, true);
}

// An arrow head at Tip, pointing away from From.
void Arrow(QPainter& p, QPointF From, QPointF Tip, const TIEVObject& o) {
  const double dx = Tip.x() - From.x(), dy = Tip.y() - From.y(), len = std::hypot(dx, dy);
  if (len < 1e-9) return;
  const double ux = dx / len, uy = dy / len;
  const double w = std::clamp(o.ShapeWidth, 1, 10000) / 2.0, h = std::clamp(o.ShapeHeight, 1, 10000);
  const QPointF base(Tip.x() - ux * h, Tip.y() - uy * h);
  const QPointF poly[3] = {Tip, QPointF(base.x() - uy * w, base.y() + ux * w), QPointF(base.x() + uy * w, base.y() - ux * w)};
  p.save();
  p.setBrush(ColorRef(o.PenColor));
  QPainterPath path;
  path.addPolygon(QPolygonF({poly[0], poly[1], poly[2]}));
  path.closeSubpath();
  DrawPath(p, path, true);
  p.restore();
}

// Rows First to First + Rows - 1 of a picture of the table, with its alpha channel. One without
// alpha keeps its 24-bit rows, copied quickly.
QImage PictureImage(TIEBitmap& b, int32_t First, int32_t Rows) {
  const int32_t w = b.Width();
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.AlphaChannel() : nullptr;
  const bool rgb = b.PixelFormat() == ie24RGB;
  QImage img(w, Rows, rgb && !alpha ? QImage::Format_BGR888 : QImage::Format_ARGB32);
  if (img.isNull()) return img;
  for (int32_t i = 0; i < Rows; ++i) {
    const int32_t y = First + i;
    const auto* a = alpha ? static_cast<const uint8_t*>(alpha->ScanLine(y)) : nullptr;
    if (rgb && !alpha) {  // rows of blue, green, red
      std::memcpy(img.scanLine(i), b.ScanLine(y), size_t(w) * 3);
      continue;
    }
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(i));
    if (rgb) {
      const auto* src = static_cast<const uint8_t*>(b.ScanLine(y));
      for (int32_t x = 0; x < w; ++x) row[x] = qRgba(src[3 * x + 2], src[3 * x + 1], src[3 * x], a[x]);
    } else {
      for (int32_t x = 0; x < w; ++x) {
        const TRGB c = b.Pixels(x, y);
        row[x] = qRgba(c.r, c.g, c.b, a ? a[x] : 255);
      }
    }
  }
  b.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
  return img;
}

// A picture stretched over Box, by its nearest pixels. Only the rows of it that fall where the
// painter paints (a band of the image) are converted, and a few more so that the rows at the edge
// are sampled as they are when the whole picture is drawn.
void DrawPicture(QPainter& p, const QRectF& Box, TIEBitmap& Picture) {
  const int32_t ph = Picture.Height();
  if (ph <= 0 || Picture.Width() <= 0 || Box.height() <= 0 || Box.width() <= 0) return;
  QRectF visible = p.worldTransform().inverted().mapRect(QRectF(0, 0, p.device()->width(), p.device()->height()));
  if (p.hasClipping()) visible &= p.clipBoundingRect();
  const double scale = ph / Box.height();  // picture rows per image row
  const double first = std::floor((visible.top() - Box.top()) * scale) - 2;
  const double last = std::ceil((visible.bottom() - Box.top()) * scale) + 2;
  const int32_t from = int32_t(std::clamp(first, 0.0, double(ph))), to = int32_t(std::clamp(last, 0.0, double(ph)));
  if (from >= to) return;
  const QImage rows = PictureImage(Picture, from, to - from);
  if (rows.isNull()) return;
  p.drawImage(QRectF(Box.left(), Box.top() + from / scale, Box.width(), (to - from) / scale), rows);
}

void DrawText(QPainter& p, const QRectF& r, const TIEVObject& o, bool WordWrap) {
  p.setFont(MakeFont(o, 12));
  p.setPen(ColorRef(o.PenColor));
  p.drawText(r, Alignment(o.TextAlign) | (WordWrap ? Qt::TextWordWrap : 0), QString::fromUtf8(o.Text.c_str()));
}

// A character format of a memo as the files keep it (280 bytes): reference count at 0, the face
// name at 4 (a length byte and up to 255 characters), height at 260, style bits at 264 (bold,
// italic, underline, strike-out), colour at 268, brush colour at 272, brush style at 276,
// alignment at 277.
constexpr size_t kCharBrushColor = 272, kCharBrushStyle = 276, kCharAlignment = 277;
constexpr uint8_t kClearBrush = 1;

// The characters' background: the format's brush colour in the format's brush style, unless that
// style or the memo's MemoCharsBrushStyle is clear.
QTextCharFormat CharFormat(const std::array<uint8_t, 280>& f, const QFont& Base, uint8_t MemoCharsBrushStyle) {
  QFont font = Base;
  const size_t len = f[4];
  if (len > 0) font.setFamily(QString::fromLatin1(reinterpret_cast<const char*>(f.data() + 5), qsizetype(len)));
  int32_t height = 0;
  std::memcpy(&height, f.data() + 260, 4);
  if (height != 0) font.setPixelSize(std::clamp(std::abs(std::max(height, -100000)), 1, 2000));
  const uint8_t style = f[264];
  font.setBold(style & 1);
  font.setItalic(style & 2);
  font.setUnderline(style & 4);
  font.setStrikeOut(style & 8);
  uint32_t color = 0;
  std::memcpy(&color, f.data() + 268, 4);
  QTextCharFormat cf;
  cf.setFont(font);
  cf.setForeground(ColorRef(color));
  if (MemoCharsBrushStyle != kClearBrush && f[kCharBrushStyle] != kClearBrush) {
    uint32_t brush = 0;
    std::memcpy(&brush, f.data() + kCharBrushColor, 4);
    cf.setBackground(MakeBrush(brush, f[kCharBrushStyle]));
  }
  return cf;
}

// A memo's text in its box, word-wrapped: each run of characters in the format its reference
// names; characters without a valid reference take the object's font and colour. Each paragraph
// (ended by a line feed; carriage returns are dropped) is aligned as the format of its first
// character says, or as the memo when that character has none.
void DrawMemoText(QPainter& p, const QRectF& r, const TIEVObject& o) {
  if (o.TextFormatRef.empty() || o.TextFormat.empty()) {
    DrawText(p, r, o, true);
    return;
  }
  const QFont base = MakeFont(o, 12);
  QTextCharFormat plain;
  plain.setFont(base);
  plain.setForeground(ColorRef(o.PenColor));
  QTextDocument doc;
  doc.setDocumentMargin(0);
  doc.setDefaultFont(base);
  doc.setTextWidth(std::max(r.width(), 1.0));
  QTextCursor cursor(&doc);
  auto formatOf = [&](size_t i) -> int64_t {
    const int32_t ref = i < o.TextFormatRef.size() ? o.TextFormatRef[i] : -1;
    return ref >= 0 && size_t(ref) < o.TextFormat.size() ? ref : -1;
  };
  const std::string& text = o.Text;
  for (size_t para = 0; para <= text.size();) {
    const size_t lineEnd = std::min(text.find('\n', para), text.size());
    const int64_t first = formatOf(para);
    QTextBlockFormat block;
    block.setAlignment(Qt::Alignment(Alignment(first < 0 ? o.TextAlign : o.TextFormat[size_t(first)][kCharAlignment])));
    if (para == 0) cursor.setBlockFormat(block);
    else cursor.insertBlock(block);
    for (size_t start = para; start < lineEnd;) {
      const int64_t ref = formatOf(start);
      size_t end = start + 1;
      while (end < lineEnd && formatOf(end) == ref) ++end;
      QString run = QString::fromUtf8(text.data() + start, qsizetype(end - start));
      run.remove(QChar('\r'));
      cursor.insertText(run, ref < 0 ? plain : CharFormat(o.TextFormat[size_t(ref)], base, o.MemoCharsBrushStyle));
      start = end;
    }
    if (lineEnd >= text.size()) break;
    para = lineEnd + 1;
  }
  p.save();
  p.translate(r.topLeft());
  doc.drawContents(&p, QRectF(0, 0, r.width(), r.height()));
  p.restore();
}

// A text along its curve: the points are fractions of the object's box, and the characters follow
// the path from its start, each turned along the path (CurvedCharRot -10) or by CurvedCharRot
// degrees.
void DrawCurvedText(QPainter& p, const TIEVObject& o) {
  const QRectF r = Box(o);
  QPainterPath path;
  for (size_t i = 0; i < o.CurvedPos.size(); ++i) {
    const double fx = std::isfinite(o.CurvedPos[i][0]) ? o.CurvedPos[i][0] : 0;
    const double fy = std::isfinite(o.CurvedPos[i][1]) ? o.CurvedPos[i][1] : 0;
    const QPointF at(Coord(r.left() + fx * r.width()), Coord(r.top() + fy * r.height()));
    if (i == 0) path.moveTo(at);
    else path.lineTo(at);
  }
  p.setFont(MakeFont(o, 12));
  p.setPen(ColorRef(o.PenColor));
  const QFontMetricsF metrics(p.font());
  const QString text = QString::fromUtf8(o.Text.c_str());
  const double length = path.length();
  double along = 0;
  for (const QChar c : text) {
    const double w = metrics.horizontalAdvance(c);
    if (along + w / 2 > length) break;  // the curve is used up
    const double t = path.percentAtLength(along + w / 2);
    const double angle = o.CurvedCharRot == -10 ? -path.angleAtPercent(t) : double(o.CurvedCharRot);
    p.save();
    p.translate(path.pointAtPercent(t));
    p.rotate(angle);
    p.drawText(QPointF(-w / 2, 0), QString(c));
    p.restore();
    along += w;
  }
}

// Polyline points are kept in the frame of their base rectangle and follow the object's box when
// it differs (a moved or resized polyline); along a side where the base has no extent they move
// with the box.
QPointF PolyPoint(const TIEVObject& o, const TIEVPoint& pt) {
  auto map = [](double v, double b1, double b2, double o1, double o2) {
    return b1 == b2 ? o1 + (v - b1) : o1 + (v - b1) * (o2 - o1) / (b2 - b1);
  };
  return QPointF(Coord(map(pt.x, o.PolyBaseX1, o.PolyBaseX2, o.x1, o.x2)),
                 Coord(map(pt.y, o.PolyBaseY1, o.PolyBaseY2, o.y1, o.y2)));
}

// A ruler: its line with a tick across each end (and tenths between them for a plain ruler), and
// its length at its middle, its beginning or its end.
void DrawRuler(QPainter& p, const TIEVectorView& View, const TIEVObject& o) {
  const QPointF a = Point(o.x1, o.y1), b = Point(o.x2, o.y2);
  DrawLine(p, a, b);
  const double dx = b.x() - a.x(), dy = b.y() - a.y(), len = std::hypot(dx, dy);
  const QFont font = MakeFont(o, 12);
  const double tick = std::max(4.0, font.pixelSize() / 2.0);
  // The unit normal, across the line.
  const double nx = len > 0 ? -dy / len : 0, ny = len > 0 ? dx / len : 1;
  auto across = [&](double t, double half) {
    const QPointF at = a + QPointF(dx * t, dy * t);
    DrawLine(p, at - QPointF(nx * half, ny * half), at + QPointF(nx * half, ny * half));
  };
  across(0, tick);
  across(1, tick);
  if (o.RulerType == 0)
    for (int i = 1; i < 10; ++i) across(i / 10.0, i == 5 ? tick * 0.75 : tick / 2);
  const QString label = RulerLabel(View, o);
  const double t = o.RulerType == 1 ? 0 : o.RulerType == 3 ? 1 : 0.5;
  p.setFont(font);
  QRectF box = QFontMetricsF(font).boundingRect(label);
  box.moveCenter(a + QPointF(dx * t, dy * t) - QPointF(nx, ny) * (tick + box.height() / 2));
  p.drawText(box, Qt::AlignCenter, label);
}

void DrawObject(QPainter& p, const TIEVectorView& View, const TIEVObject& o) {
  p.setOpacity(std::clamp(o.Transparency, 0, 255) / 255.0);
  p.setPen(MakePen(o));
  p.setBrush(MakeBrush(o.BrushColor, o.BrushStyle));
  const QPointF a = Point(o.x1, o.y1), b = Point(o.x2, o.y2);
  switch (o.Kind) {
    case iekLINE:
    case iekLINELABEL:
      DrawLine(p, a, b);
      if (o.BeginShape != 0) Arrow(p, b, a, o);
      if (o.EndShape != 0) Arrow(p, a, b, o);
      if (o.Kind == iekLINELABEL && !o.Text.empty() && o.CurvedPos.size() >= 2) {
        DrawCurvedText(p, o);  // a label along its curve has no box of its own
      } else if (o.Kind == iekLINELABEL && !o.Text.empty()) {
        const QPointF at = o.LabelPosition == 0 ? a : b;
        p.setBrush(MakeBrush(o.LabelBrushColor, o.LabelBrushStyle));
        p.setFont(MakeFont(o, 12));
        const QString text = QString::fromUtf8(o.Text.c_str());
        QRectF box = p.fontMetrics().boundingRect(text);
        box.moveCenter(at);
        switch (o.LabelBorder) {
          case 1: DrawRect(p, box); break;
          case 2: {
            QPainterPath rounded;
            rounded.addRoundedRect(box, box.height() / 4, box.height() / 4);
            DrawPath(p, rounded, true);
            break;
          }
          case 3: {
            // An ellipse around the text's box: its corners on the ellipse.
            QRectF around(0, 0, box.width() * M_SQRT2, box.height() * M_SQRT2);
            around.moveCenter(box.center());
            DrawEllipse(p, around);
            break;
          }
          default: p.fillRect(box, p.brush());
        }
        p.setPen(ColorRef(o.PenColor));
        p.drawText(box, Qt::AlignCenter, text);
      }
      break;
    case iekBOX: DrawRect(p, Box(o)); break;
    case iekELLIPSE: DrawEllipse(p, Box(o)); break;
    case iekARC: {
      // Angles in radians, counter-clockwise from the positive x axis; more than a turn is a circle.
      const double a1 = std::isfinite(o.a1) ? o.a1 : 0, a2 = std::isfinite(o.a2) ? o.a2 : 0;
      const double start = std::fmod(a1, 2 * M_PI) * 180 / M_PI;
      const double span = std::clamp((a2 - a1) * 180 / M_PI, -360.0, 360.0);
      QPainterPath arc;
      arc.arcMoveTo(Box(o), start);
      arc.arcTo(Box(o), start, span);
      DrawPath(p, arc, false);
      break;
    }
    case iekPOLYLINE: {
      if (o.PolyPoints.size() < 2) break;
      QPolygonF poly;
      for (const TIEVPoint& pt : o.PolyPoints) poly << PolyPoint(o, pt);
      QPainterPath path;
      path.addPolygon(poly);
      if (o.PolyClosed) path.closeSubpath();
      DrawPath(p, path, o.PolyClosed);
      break;
    }
    case iekBITMAP:
    case iekMEMO: {
      // A memo: its background, its picture, its border (in the memo's own border pen), its text.
      const QRectF r = Box(o);
      if (o.Kind == iekMEMO) {
        p.setPen(Qt::NoPen);
        DrawRect(p, r);
      }
      const int32_t idx = o.BitmapIdx;
      if (idx >= 0 && idx < int32_t(View.Pictures().size()) && View.Pictures()[size_t(idx)].Bitmap &&
          (o.Kind == iekBITMAP || o.MemoHasBitmap)) {
        DrawPicture(p, r, *View.Pictures()[size_t(idx)].Bitmap);
        if (o.BitmapBorder) {
          p.setBrush(Qt::NoBrush);
          DrawRect(p, r);
        }
      }
      if (o.Kind == iekMEMO) {
        p.setPen(MakePen(o.MemoBorderColor, o.MemoBorderStyle, o.PenWidth));
        p.setBrush(Qt::NoBrush);
        DrawRect(p, r);
        DrawMemoText(p, r.adjusted(o.MemoMarginLeft, o.MemoMarginTop, -o.MemoMarginRight, -o.MemoMarginBottom), o);
      }
      break;
    }
    case iekTEXT:
      if (o.CurvedPos.size() >= 2) DrawCurvedText(p, o);
      else DrawText(p, Box(o), o, false);
      break;
    case iekRULER: DrawRuler(p, View, o); break;
    case iekANGLE: {
      const TIEVPoint& p0 = o.AnglePoints[0];
      const TIEVPoint& p1 = o.AnglePoints[1];
      const TIEVPoint& p2 = o.AnglePoints[2];
      DrawLine(p, Point(p0.x, p0.y), Point(p1.x, p1.y));
      DrawLine(p, Point(p1.x, p1.y), Point(p2.x, p2.y));
      const double a1 = std::atan2(double(p0.y) - p1.y, double(p0.x) - p1.x);
      const double a2 = std::atan2(double(p2.y) - p1.y, double(p2.x) - p1.x);
      double deg = std::fabs(a1 - a2) * 180 / M_PI;
      if (deg > 180) deg = 360 - deg;
      p.setFont(MakeFont(o, 10));
      p.drawText(Point(p1.x, p1.y), QString::number(deg, 'f', 1) + QChar(0xB0));
      break;
    }
    default: break;
  }
}

// The largest blur radius a shadow is drawn with, and the farthest it is moved from its object.
constexpr double kMaxShadowRadius = 32;
constexpr int32_t kMaxShadowOffset = 10000;
// A shadow is made for about this many pixels of the band at a time: its scratch stays small.
constexpr int64_t kShadowPartPixels = int64_t(1) << 20;

// A rectangle that holds everything DrawObject paints for O: its corners grown by the pen's reach
// (joins and caps included) and, on lines, by their arrows. None for the kinds whose extent is only
// known once they are drawn (texts, memos, labels, rulers, angles, polylines): those are always drawn.
std::optional<QRect> PaintedBounds(const TIEVObject& o) {
  int32_t grow = 3 * std::clamp(o.PenWidth, 1, 1000) + 2;
  switch (o.Kind) {
    case iekLINE:
      if (o.BeginShape != 0 || o.EndShape != 0)
        grow += std::clamp(o.ShapeWidth, 1, 10000) + std::clamp(o.ShapeHeight, 1, 10000);
      break;
    case iekBOX:
    case iekELLIPSE:
    case iekARC:
    case iekBITMAP: break;
    default: return std::nullopt;
  }
  return QRectF(Point(o.x1, o.y1), Point(o.x2, o.y2)).normalized().toAlignedRect().adjusted(-grow, -grow, grow, grow);
}

// Where an object of a kind without painted bounds can paint, estimated generously from its points
// and its font: texts may run past their box by their length, labels lie around their ends, rulers
// and angles carry their labels beside their lines.
QRect Reach(const TIEVObject& o, double FontPixels) {
  const double pen = 3.0 * std::clamp(o.PenWidth, 1, 1000) + 2;
  const double chars = double(o.Text.size());
  QRectF r = Box(o);
  double grow = pen + FontPixels;
  switch (o.Kind) {
    case iekPOLYLINE: {
      QPolygonF poly;
      for (const TIEVPoint& pt : o.PolyPoints) poly << PolyPoint(o, pt);
      if (!poly.isEmpty()) r = poly.boundingRect();
      break;
    }
    case iekANGLE: {
      QPolygonF poly;
      for (const TIEVPoint& pt : o.AnglePoints) poly << Point(pt.x, pt.y);
      r = poly.boundingRect();
      grow += FontPixels * 8;  // the label, a few characters long
      break;
    }
    case iekRULER: grow += FontPixels * 16; break;  // ticks and the label
    case iekTEXT:
    case iekLINELABEL:
    case iekMEMO:
      if (o.CurvedPos.size() >= 2) {
        QPolygonF poly;
        for (const auto& c : o.CurvedPos) {
          const double fx = std::isfinite(c[0]) ? c[0] : 0, fy = std::isfinite(c[1]) ? c[1] : 0;
          poly << QPointF(Coord(r.left() + fx * r.width()), Coord(r.top() + fy * r.height()));
        }
        r = poly.boundingRect();
      }
      grow += std::min(chars * FontPixels, 4.0 * kCoordLimit);
      break;
    default: break;
  }
  return r.adjusted(-grow, -grow, grow, grow).toAlignedRect();
}

void PrepareHints(QPainter& p, bool Antialias) {
  p.setRenderHint(QPainter::Antialiasing, Antialias);
  p.setRenderHint(QPainter::TextAntialiasing, Antialias);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
}


// The part of an object's soft shadow that falls on Part (image coordinates): the object drawn alone,
// its coverage blurred, tinted with the shadow colour at the shadow's intensity (a percentage) and
// laid beneath where the object will be drawn, moved by the shadow's offset. The coverage is drawn
// into a scratch of whole rows over Part moved back by the offset and grown by the blur's reach, so
// that the part is what the whole shadow has there; only what is drawn within the image casts a
// shadow.
void DrawShadow(QPainter& p, const TIEVectorView& View, const TIEVObject& o, const QRect& Image, const QRect& Part,
                const std::optional<QRect>& Bounds, QImage& Scratch) {
  const TIEVSoftShadow& s = o.softShadow;
  const double radius = std::isfinite(s.Radius) ? std::clamp(s.Radius, 0.0, kMaxShadowRadius) : 0.0;
  const int32_t reach = int32_t(std::ceil(radius));
  const int32_t dx = std::clamp(s.OffsetX, -kMaxShadowOffset, kMaxShadowOffset);
  const int32_t dy = std::clamp(s.OffsetY, -kMaxShadowOffset, kMaxShadowOffset);
  QRect area = Part.translated(-dx, -dy).adjusted(-reach, -reach, reach, reach) & Image;
  if (Bounds) area &= *Bounds;
  if (area.isEmpty()) return;
  if (Scratch.height() < area.height())
    Scratch = QImage(Image.width(), area.height(), QImage::Format_ARGB32_Premultiplied);
  if (Scratch.isNull()) return;
  // Row y of the scratch is row area.top() + y of the image.
  for (int32_t y = 0; y < area.height(); ++y)
    std::memset(Scratch.scanLine(y) + size_t(area.left()) * 4, 0, size_t(area.width()) * 4);
  {
    QPainter sp(&Scratch);
    PrepareHints(sp, View.Antialias);
    sp.translate(0, -area.top());  // image coordinates
    sp.setBrushOrigin(0, 0);
    sp.setClipRect(area);
    DrawObject(sp, View, o);
  }
  // The painted bounds, grown by the blur's reach.
  int32_t left = area.right() + 1, top = area.height(), right = -1, bottom = -1;
  for (int32_t y = 0; y < area.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(Scratch.constScanLine(y));
    for (int32_t x = area.left(); x <= area.right(); ++x)
      if (qAlpha(row[x]) != 0) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  }
  if (right < 0) return;
  const int32_t w = right - left + 1 + 2 * reach, h = bottom - top + 1 + 2 * reach;
  std::vector<uint8_t> alpha(size_t(w) * size_t(h), 0);
  for (int32_t y = top; y <= bottom; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(Scratch.constScanLine(y));
    for (int32_t x = left; x <= right; ++x)
      alpha[size_t(y - top + reach) * size_t(w) + size_t(x - left + reach)] = uint8_t(qAlpha(row[x]));
  }
  GaussianBlurAlpha(alpha, w, h, radius);
  const double intensity = std::clamp(s.Intensity, 0, 100) / 100.0;
  QImage shadow(w, h, QImage::Format_ARGB32);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(shadow.scanLine(y));
    for (int32_t x = 0; x < w; ++x)
      row[x] = qRgba(s.ShadowColor[0], s.ShadowColor[1], s.ShadowColor[2],
                     int(std::lround(alpha[size_t(y) * size_t(w) + size_t(x)] * intensity)));
  }
  p.save();
  p.setClipRect(Part);
  p.setOpacity(1);
  p.drawImage(QPoint(left - reach + dx, area.top() + top - reach + dy), shadow);
  p.restore();
}

// The drawing work of laying out one character of a text, and of an object's own drawing apart
// from the pixels it paints (its pens, brushes and path), in each band it is drawn in.
constexpr double kGlyphWork = 64;
constexpr double kObjectWork = 256;

TQtVObjectRenderer g_Renderer;

}  // namespace

QString RulerLabel(const TIEVectorView& View, const TIEVObject& o) {
  // Pixels, inches, kilometres, metres, centimetres, millimetres, micrometres, nanometres, feet,
  // yards, miles: the suffix and the number of each in an inch.
  static const struct {
    const char* Suffix;
    double PerInch;
  } kUnits[] = {{"px", 0},      {"in", 1},       {"km", 2.54e-5},   {"m", 0.0254},    {"cm", 2.54},        {"mm", 25.4},
                {"\u00b5m", 25400}, {"nm", 2.54e7}, {"ft", 1.0 / 12}, {"yd", 1.0 / 36}, {"mi", 1.0 / 63360}};
  const double dx = Coord(o.x2) - Coord(o.x1), dy = Coord(o.y2) - Coord(o.y1);
  const auto& unit = kUnits[std::min<size_t>(o.RulerUnit, std::size(kUnits) - 1)];
  QString label;
  if (unit.PerInch == 0) {
    label = QString::number(std::hypot(dx, dy), 'f', 1);
  } else {
    const double inches = std::hypot(dx / std::max(View.DpiX, 1), dy / std::max(View.DpiY, 1));
    label = QString::number(inches * unit.PerInch, 'f', 2);
  }
  return label + QChar(' ') + QString::fromUtf8(unit.Suffix);
}

int64_t TQtVObjectRenderer::ObjectWork(const TIEVectorView& View, int32_t Handle, int32_t Width, int32_t Height,
                                       int32_t BandHeight) {
  if (Handle < 0 || Handle >= View.ObjectsCount() || Width <= 0 || Height <= 0) return 0;
  const TIEVObject& o = View.Objects(Handle);
  const QRect image(0, 0, Width, Height);
  auto area = [&image](const QRect& r) {
    const QRect c = r & image;
    return c.isEmpty() ? 0.0 : double(c.width()) * c.height();
  };
  const double fontPixels = MakeFont(o, 12).pixelSize();
  const std::optional<QRect> bounds = PaintedBounds(o);
  const QRect reach = bounds ? *bounds : Reach(o, fontPixels);
  const double covered = area(reach);
  // Objects with bounds are drawn in the bands they cross, the others in every band.
  const int32_t band = std::clamp(BandHeight, 1, Height);
  const QRect rows = reach & image;
  const double bands = bounds ? (rows.isEmpty() ? 0 : rows.bottom() / band - rows.top() / band + 1)
                              : double((Height + band - 1) / band);
  const double pen = o.PenStyle == 5 ? 0 : 2.0 * (3 * std::clamp(o.PenWidth, 1, 1000) + 2);
  const double fill = o.BrushStyle == kClearBrush || o.BrushStyle > 7 ? 0
                      : o.BrushStyle == 0                          ? double(TIEDrawBudget::kPlainWeight)
                                                                   : double(TIEDrawBudget::kPatternWeight);
  const QRectF box = Box(o);
  const double outline = std::min(covered, 2 * (box.width() + box.height() + 1) * pen);
  const double inside = area(box.toAlignedRect());  // what its brush and its picture fill
  double work = 0;
  switch (o.Kind) {
    case iekLINE:
      work += std::min(covered, (std::hypot(box.width(), box.height()) + 1) * pen);
      break;
    case iekBOX:
    case iekELLIPSE:
    case iekARC: work += outline + covered * fill; break;
    case iekPOLYLINE: {
      // Its outline runs along every segment; a closed one is filled too.
      double length = 0;
      for (size_t i = 1; i < o.PolyPoints.size(); ++i) {
        const QPointF d = PolyPoint(o, o.PolyPoints[i]) - PolyPoint(o, o.PolyPoints[i - 1]);
        length += std::min(std::hypot(d.x(), d.y()), double(Width) + Height);
      }
      work += std::min(covered, (length + 1) * pen) + (o.PolyClosed ? covered * fill : 0);
      break;
    }
    case iekBITMAP:
    case iekMEMO: {
      work += outline + (o.Kind == iekMEMO ? inside * fill : 0);
      const int32_t idx = o.BitmapIdx;
      if (idx >= 0 && idx < int32_t(View.Pictures().size()) && View.Pictures()[size_t(idx)].Bitmap &&
          (o.Kind == iekBITMAP || o.MemoHasBitmap)) {
        // The picture's rows that fall on the image are converted, then scaled onto its box.
        TIEBitmap& picture = *View.Pictures()[size_t(idx)].Bitmap;
        const double shown = std::min(1.0, inside / std::max(1.0, box.width() * box.height()));
        work += inside * double(TIEDrawBudget::kPictureWeight) + double(picture.Width()) * picture.Height() * shown;
      }
      break;
    }
    default: work += outline; break;
  }
  // Glyphs paint within their cells; each is laid out in every band the text is drawn in.
  if (!o.Text.empty() && (o.Kind == iekTEXT || o.Kind == iekLINELABEL || o.Kind == iekMEMO)) {
    const double chars = double(o.Text.size());
    work += std::min(covered, chars * fontPixels * fontPixels) + chars * kGlyphWork * std::max(bands, 1.0);
  }
  work += kObjectWork * bands;
  // A shadow: the object drawn again onto a scratch of the rows it reaches, that scratch cleared and
  // searched, the painted part (at most what the object paints, with its box) blurred along rows
  // and columns and laid beneath the object.
  if (o.softShadow.Enabled) {
    const TIEVSoftShadow& s = o.softShadow;
    const double radius = std::isfinite(s.Radius) ? std::clamp(s.Radius, 0.0, kMaxShadowRadius) : 0.0;
    const int32_t r = int32_t(std::ceil(radius));
    const QRect grown = reach.adjusted(-r, -r, r, r);
    const double scratch = bounds ? area(grown) : double(Width) * Height;
    const double blurred = bounds ? area(grown) : std::min(area(grown), work + inside);
    work += work + 4 * scratch + blurred * (4 + 2.0 * (2 * r + 1));
  }
  return int64_t(std::min(work, 1e18));
}

void TQtVObjectRenderer::Draw(const TIEVectorView& View, int32_t Width, int32_t Height, int32_t Top,
                              int32_t BandHeight, uint32_t* Pixels, const std::atomic<bool>* Abort,
                              int32_t Count) {
  if (Width <= 0 || BandHeight <= 0 || Top < 0 || Top > Height - BandHeight) return;
  const qsizetype stride = qsizetype(Width) * 4;
  // The band alone: the painter draws quickest when it paints on no more than exists.
  QImage target(reinterpret_cast<uchar*>(Pixels), Width, BandHeight, stride, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&target);
  PrepareHints(p, View.Antialias);
  p.translate(0, -Top);  // image coordinates
  p.setBrushOrigin(0, 0);  // hatches laid from the image's corner
  const QRect image(0, 0, Width, Height), band(0, Top, Width, BandHeight);
  const int32_t part = int32_t(std::clamp<int64_t>(kShadowPartPixels / Width, 1, BandHeight));
  QImage scratch;  // made for the first object with a shadow, grown when a part needs more
  const int32_t count = Count < 0 ? View.ObjectsCount() : std::min(Count, View.ObjectsCount());
  for (int32_t i = 0; i < count && !(Abort && *Abort); ++i) {
    const TIEVObject& o = View.Objects(i);
    const std::optional<QRect> bounds = PaintedBounds(o);
    if (o.softShadow.Enabled && o.Kind != iekNONE)
      for (int32_t y = Top; y < Top + BandHeight; y += part)
        DrawShadow(p, View, o, image, QRect(0, y, Width, std::min(part, Top + BandHeight - y)), bounds, scratch);
    // Objects away from the band are not drawn: a picture is not even converted.
    if (bounds && !bounds->intersects(band)) continue;
    DrawObject(p, View, o);
  }
}

void InstallQtVObjectRenderer() { SetIEVObjectRenderer(&g_Renderer); }
