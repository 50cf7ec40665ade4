// Plays WMF and EMF records onto a QImage over the caller's pixels. Every record is checked against
// its own size and the file's end before a field is read; object indexes against the table;
// coordinates, pen widths and font sizes are kept in a range the painter draws quickly; unknown
// records (EMF+ comments among them) are skipped. Every record that paints charges the pixels it can
// paint (weighted by how costly its brush, pen or picture is) and its edges to the page's drawing
// budget before it is drawn; once the budget is spent the picture ends there. All state lives in
// one playback object per call.
#include "drawing/metafile_qt.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/dib.h"
#include "imaging/iebitmap.h"

namespace {

// Builds the value byte by byte, so the records' little-endian layout reads the same on any host
// and p needs no alignment. Like the readers below, it checks no length: the caller must first
// have shown that the bytes lie inside the record.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The cast through int16_t restores the sign that LE16 drops: the bytes FE FF read as 65534 there
// and as -2 here.
int16_t S16(const uint8_t* p) { return int16_t(LE16(p)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t S32(const uint8_t* p) { return int32_t(LE32(p)); }
// Copies the bit pattern with memcpy, because reading an integer through a float pointer would
// break the aliasing rules. The result can be NaN or infinite, so users of these values have to
// test for that.
float F32(const uint8_t* p) {
  const uint32_t v = LE32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// The drawing work of laying out one character of a text.
constexpr double kGlyphWork = 64;

// Logical coordinates beyond this are clamped: the painter stays quick and exact enough.
constexpr double kCoordLimit = 1e7;
double Coord(double v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }

// Red sits in the lowest byte and blue in the third, the reverse of Qt's 0xRRGGBB: 0x00FF8000
// gives red 0, green 128, blue 255. The top byte is dropped and the colour comes out opaque.
QColor ColorRef(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// Maps the record's hatch number to a Qt pattern; a number outside 0 to 5 becomes a solid fill, so
// the shape still shows in its colour.
Qt::BrushStyle HatchStyle(uint32_t hatch) {
  switch (hatch) {
    case 0: return Qt::HorPattern;
    case 1: return Qt::VerPattern;
    case 2: return Qt::FDiagPattern;
    case 3: return Qt::BDiagPattern;
    case 4: return Qt::CrossPattern;
    case 5: return Qt::DiagCrossPattern;
    default: return Qt::SolidPattern;
  }
}

// The installed fonts that stand in for the faces metafiles name most.
QStringList FontFamilies(const QString& face) {
  const QString f = face.trimmed().toLower();
  // The face the file asks for stays first, so an installed font of that name wins; the families
  // appended below are tried after it.
  QStringList list{face.trimmed()};
  if (f.contains("times") || f.contains("roman") || f.contains("serif")) list << "Liberation Serif" << "serif";
  else if (f.contains("courier") || f.contains("mono") || f.contains("consol")) list << "Liberation Mono" << "monospace";
  else list << "Liberation Sans" << "sans-serif";
  return list;
}

// Kept in logical units and not as a QFont, because the pixel size depends on the mapping in force
// when text is drawn, which can change after the font is created or selected. Text builds the
// QFont from this.
struct TFontSpec {
  QString Face = "Arial";
  double Height = 12;  // logical units; negative: the character height, positive: the cell height
  int32_t Weight = 400;
  bool Italic = false, Underline = false, StrikeOut = false;
  double Escapement = 0;  // tenths of a degree, counter-clockwise
};

// One slot of the object table. Kind tells which member counts: kNone marks a free slot, and
// kOther a slot that is taken but changes nothing when selected. The slot must still be held,
// since later records refer to objects by index.
struct TGdiObject {
  enum TKind { kNone, kPen, kBrush, kFont, kOther } Kind = kNone;
  QPen Pen;
  QBrush Brush;
  TFontSpec Font;
};

// The device context: what records set and later records read.
struct TDcState {
  // The starting values match a fresh GDI device context, because a file may draw before it sets
  // anything. SaveDc copies the whole struct, so a field added here is saved and restored without
  // further code.
  int32_t MapMode = 1;  // MM_TEXT
  QPointF WindowOrg{0, 0}, ViewportOrg{0, 0};
  QSizeF WindowExt{1, 1}, ViewportExt{1, 1};
  QTransform World;
  // Width 0 makes the pen cosmetic in Qt: one device pixel wide whatever the transform.
  QPen Pen{QColor(Qt::black), 0};
  QBrush Brush{QColor(Qt::white)};
  TFontSpec Font;
  QColor TextColor{Qt::black}, BkColor{Qt::white};
  bool OpaqueBk = true;
  Qt::FillRule FillRule = Qt::OddEvenFill;
  uint32_t TextAlign = 0;
  // In logical coordinates. Move and line records set it, the "To" forms start from it, and Text
  // reads and advances it when the alignment asks for that.
  QPointF Current{0, 0};
};

// Plays one file once. Run sets up the object table and the base mapping, then a loop hands
// records to PlayWmfRecord or PlayEmfRecord, which either change fDc, fObjects or the clip, or
// draw through Emit, Text and Blit. Those three set the painter's transform from fDc and charge
// the budget before they paint. fPainter points at a local of Run, so the drawing methods work
// only while Run is active.
class TPlayback {
 public:
  // Header and Budget are held by reference and fImage wraps Pixels without copying, so these must
  // outlive the object. Painting writes straight into the caller's buffer, which is taken as Width
  // * 4 bytes per row with no padding.
  TPlayback(const uint8_t* Data, int64_t Size, const TMetafileHeader& Header, int32_t Width, int32_t Height,
            uint32_t* Pixels, TIEDrawBudget& Budget)
      : fData(Data),
        fSize(Size),
        fHeader(Header),
        fWidth(Width),
        fHeight(Height),
        fBudget(Budget),
        fImage(reinterpret_cast<uchar*>(Pixels), Width, Height, Width * 4, QImage::Format_ARGB32_Premultiplied) {}

  void Run() {
    QPainter painter(&fImage);
    fPainter = &painter;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The count comes from the file, so it is bounded before it sizes an allocation. EMF handles
    // start at 1, with 0 standing for the metafile itself, hence the extra slot: 5 objects give a
    // table of 6, indexes 0 to 5. WMF indexes start at 0.
    const int32_t objects = std::clamp(fHeader.ObjectCount, 0, 65535);
    fObjects.assign(size_t(fHeader.Enhanced ? objects + 1 : objects), TGdiObject{});
    if (fHeader.Enhanced) {
      const double fw = fHeader.FrameRight - fHeader.FrameLeft, fh = fHeader.FrameBottom - fHeader.FrameTop;
      // Shifts the frame's corner to the origin and then stretches the frame to the output. With a
      // frame from 10 to 210 and an output 400 wide the scale is 2, so device x 110 lands at (110
      // - 10) * 2 = 200. A frame without width or height keeps the shift alone, which avoids a
      // division by zero.
      fBase = QTransform::fromTranslate(-fHeader.FrameLeft, -fHeader.FrameTop);
      if (std::abs(fw) > 1e-9 && std::abs(fh) > 1e-9) fBase *= QTransform::fromScale(fWidth / fw, fHeight / fh);
      PlayEmf();
    } else {
      // A WMF is fitted to the output through the viewport, and fBase stays the identity.
      // PlayWmfRecord has no case for the mapping-mode and viewport records, so a file cannot undo
      // this fit; its window records still apply and choose which logical area fills the output.
      fDc.MapMode = 8;  // the picture's logical rectangle fills the output
      fDc.WindowOrg = QPointF(fHeader.Left, fHeader.Top);
      fDc.WindowExt = QSizeF(fHeader.Right - fHeader.Left, fHeader.Bottom - fHeader.Top);
      fDc.ViewportExt = QSizeF(fWidth, fHeight);
      PlayWmf();
    }
    for (; !fStack.empty(); fStack.pop_back()) painter.restore();  // states a damaged file left saved
    // Ends painting while fImage is still alive; the painter must not outlive the image it draws
    // on.
    painter.end();
  }

 private:
  // ---- Mapping

  QTransform PageTransform() const {
    const TDcState& d = fDc;
    double sx = 1, sy = 1;
    switch (d.MapMode) {
      case 7:  // MM_ISOTROPIC
      case 8:  // MM_ANISOTROPIC
        if (std::abs(d.WindowExt.width()) < 1e-12 || std::abs(d.WindowExt.height()) < 1e-12) break;
        sx = d.ViewportExt.width() / d.WindowExt.width();
        sy = d.ViewportExt.height() / d.WindowExt.height();
        // Isotropic mode uses the smaller scale on both axes so shapes keep their proportions. A
        // window of 100 by 100 in a viewport of 400 by 200 gives 4 and 2, so both become 2.
        // copysign keeps each axis's direction, as a negative extent means a flipped axis.
        if (d.MapMode == 7) {
          const double s = std::min(std::abs(sx), std::abs(sy));
          sx = std::copysign(s, sx);
          sy = std::copysign(s, sy);
        }
        break;
      // The fixed modes ignore the extents and have y pointing up, hence the negated sy. In twips,
      // for example, the scale is 96 / 1440, so 1440 units make 96 pixels.
      case 2: sx = DevicePerMm() / 10, sy = -sx; break;     // MM_LOMETRIC
      case 3: sx = DevicePerMm() / 100, sy = -sx; break;    // MM_HIMETRIC
      case 4: sx = DevicePerMm() * 0.254, sy = -sx; break;  // MM_LOENGLISH
      case 5: sx = DevicePerMm() * 0.0254, sy = -sx; break; // MM_HIENGLISH
      case 6: sx = DevicePerMm() * 25.4 / 1440, sy = -sx; break;  // MM_TWIPS
      default: break;
    }
    QTransform t = QTransform::fromTranslate(-d.WindowOrg.x(), -d.WindowOrg.y());
    t *= QTransform::fromScale(sx, sy);
    t *= QTransform::fromTranslate(d.ViewportOrg.x(), d.ViewportOrg.y());
    return t;
  }
  // Reference-device pixels per millimetre (96 dpi unless the header says otherwise).
  double DevicePerMm() const { return 96.0 / 25.4; }

  // Qt applies the left factor first: the world transform, then the page mapping, then the fit to
  // the output. The call replaces the painter's whole transform, so it must run before drawing in
  // logical coordinates; Text leaves a transform of its own behind.
  void ApplyTransform() { fPainter->setWorldTransform(fDc.World * PageTransform() * fBase); }
  // One figure for the scale of a mapping that may differ by axis: the square root of the area
  // factor. Scales of 2 and 8 give 4. The absolute value keeps a flipped axis from producing a
  // negative root.
  double DeviceScale() const {
    const QTransform t = fDc.World * PageTransform() * fBase;
    return std::sqrt(std::abs(t.determinant()));
  }

  // ---- Work

  // The pixels of R (device coordinates) that lie on the output.
  double OutputArea(const QRectF& R) const {
    // Normalizing first lets flipped rectangles count too. On an output 100 pixels wide, a box
    // from x -50 to 150 and 10 high counts 100 * 10 = 1000, so parts outside cost nothing.
    const QRectF r = R.normalized() & QRectF(0, 0, fWidth, fHeight);
    return r.isEmpty() ? 0 : r.width() * r.height();
  }
  // Converting an out-of-range double to an integer is undefined, so the value is clamped first.
  // NaN and infinity become the largest charge instead of slipping through as a small or negative
  // one.
  static int64_t Work(double v) { return std::isfinite(v) ? int64_t(std::clamp(v, 0.0, 1e18)) : int64_t(1e18); }
  // Takes Work from the budget: false once it is spent, and the playing loops stop.
  bool Afford(double Amount) { return fBudget.Charge(Work(Amount)); }

  // The work of drawing Path (logical coordinates, mapped by the painter's transform) with Pen and,
  // when Fill, Brush: the pixels it can paint on the output - the area its outline encloses, the
  // reach of its outline along its length - weighted by the brush and the pen, and its edges, which
  // the painter walks across the rows and columns they span.
  double PathWork(const QPainterPath& Path, bool Fill, const QPen& Pen, const QBrush& Brush) const {
    // Reads the transform back from the painter, so ApplyTransform must have run for the current
    // state before this is called.
    const QTransform t = fPainter->worldTransform();
    const double w = fWidth, h = fHeight;
    double fan = 0, edges = 0, length = 0;
    // right below left means no point has been seen yet; the first finite point sets all four
    // bounds.
    double left = 0, top = 0, right = -1, bottom = -1;
    QPointF first, prev;
    for (int i = 0; i < Path.elementCount(); ++i) {
      // For curves the elements include the control points. A Bézier curve stays within the hull
      // of its control points and is no longer than the polygon through them, so the box and the
      // length measured here cover the real curve.
      const QPainterPath::Element e = Path.elementAt(i);
      const QPointF p = t.map(QPointF(e.x, e.y));
      // One NaN or infinite point would poison the sums, so it is passed over and prev stays at
      // the last good point.
      if (!std::isfinite(p.x()) || !std::isfinite(p.y())) continue;
      if (right < left) left = right = p.x(), top = bottom = p.y();
      left = std::min(left, p.x()), right = std::max(right, p.x());
      top = std::min(top, p.y()), bottom = std::max(bottom, p.y());
      // Each figure gets its own fan origin; without this reset the triangles would stretch
      // between unrelated figures.
      if (e.isMoveTo()) {
        first = prev = p;
        continue;
      }
      const double dx = std::abs(p.x() - prev.x()), dy = std::abs(p.y() - prev.y());
      // Every edge is capped by the output's size, so a line running far outside is not charged
      // for rows and columns that do not exist. From (0,0) to (3,4) the edge cost is 3 + 4 = 7 and
      // the length 5.
      edges += std::min(dx, w) + std::min(dy, h);
      length += std::min(std::hypot(dx, dy), w + h);
      // The triangles from the figure's first point cover every pixel its outline can enclose.
      fan += std::abs((prev.x() - first.x()) * (p.y() - first.y()) - (p.x() - first.x()) * (prev.y() - first.y())) / 2;
      prev = p;
    }
    if (right < left) return 0;
    const QRectF box(QPointF(left, top), QPointF(right, bottom));
    double work = edges;
    if (Fill && Brush.style() != Qt::NoBrush) {
      const int64_t weight =
          Brush.style() == Qt::SolidPattern ? TIEDrawBudget::kPlainWeight : TIEDrawBudget::kPatternWeight;
      // The smaller of two upper bounds. A right triangle with legs of 100 has a box of 10000
      // pixels but a fan of 5000, so 5000 is weighted; a figure reaching far past the output is
      // held to the visible box.
      work += std::min(OutputArea(box), fan) * double(weight);
    }
    if (Pen.style() != Qt::NoPen) {
      const double width = Pen.isCosmetic() || Pen.widthF() <= 0 ? 1 : Pen.widthF() * DeviceScale();
      const double reach = std::min(width, 4.0 * (w + h)) / 2 + 1;
      work += std::min(OutputArea(box.adjusted(-reach, -reach, reach, reach)), length * (2 * reach));
      // Each dash of a pattern is a figure of its own.
      if (Pen.style() != Qt::SolidLine) work += length * 16 / std::max(width, 1.0);
    }
    return work;
  }

  // ---- Objects

  QPen MakePen(uint32_t style, double width, QColor color) {
    // The style packs three fields: the dash pattern in the low four bits, the cap in 0x0F00 and
    // the join in 0xF000. 0x2201 is a dashed pen with flat caps and mitred joins. Field values not
    // listed fall back to solid, round and round.
    if ((style & 0x0F) == 5) return QPen(Qt::NoPen);  // PS_NULL
    QPen pen(color);
    // A width of 0 is one device pixel; others are logical units, kept to what the output can show.
    const double limit = 2.0 * std::max(fWidth, fHeight) / std::max(DeviceScale(), 1e-9);
    // The limit is twice the output's longer side, converted to logical units. For an output of
    // 800 by 600 at scale 0.5 it is 1600 / 0.5 = 3200 units.
    pen.setWidthF(width <= 0 ? 0 : std::min(width, limit));
    pen.setCosmetic(width <= 0);
    switch (style & 0x0F) {
      case 1: pen.setStyle(Qt::DashLine); break;
      case 2: pen.setStyle(Qt::DotLine); break;
      case 3: pen.setStyle(Qt::DashDotLine); break;
      case 4: pen.setStyle(Qt::DashDotDotLine); break;
      default: break;
    }
    pen.setCapStyle((style & 0x0F00) == 0x0100 ? Qt::SquareCap : (style & 0x0F00) == 0x0200 ? Qt::FlatCap
                                                                                             : Qt::RoundCap);
    pen.setJoinStyle((style & 0xF000) == 0x1000 ? Qt::BevelJoin : (style & 0xF000) == 0x2000 ? Qt::MiterJoin
                                                                                              : Qt::RoundJoin);
    return pen;
  }
  QBrush MakeBrush(uint32_t style, QColor color, uint32_t hatch) {
    // Style 0 is solid, 1 is empty and 2 is hatched; the hatch number matters only for style 2.
    switch (style) {
      case 1: return QBrush(Qt::NoBrush);
      case 2: return QBrush(color, HatchStyle(hatch));
      case 0: return QBrush(color);
      default: return QBrush(Qt::gray);  // patterns: a neutral fill
    }
  }
  // WMF objects take the lowest free slot of the table.
  void AddWmfObject(TGdiObject Object) {
    // The creation records carry no index, so the slot chosen here must be the one the file
    // expects: a deleted slot is reused before a later one. When the table is full the object is
    // dropped and later selections find what was there before.
    for (TGdiObject& slot : fObjects)
      if (slot.Kind == TGdiObject::kNone) {
        slot = std::move(Object);
        return;
      }
  }
  void SetEmfObject(uint32_t Index, TGdiObject Object) {
    // The file names the slot itself. Index 0 is reserved and one past the table is ignored; an
    // occupied slot is simply overwritten.
    if (Index > 0 && Index < fObjects.size()) fObjects[Index] = std::move(Object);
  }
  // Copies the object into the state, so deleting or replacing its slot afterwards does not affect
  // drawing that still uses it. A free slot or one of kind kOther leaves the state as it is.
  void Select(const TGdiObject& o) {
    if (o.Kind == TGdiObject::kPen) fDc.Pen = o.Pen;
    else if (o.Kind == TGdiObject::kBrush) fDc.Brush = o.Brush;
    else if (o.Kind == TGdiObject::kFont) fDc.Font = o.Font;
  }
  void SelectStock(uint32_t Index) {
    // Stock objects are built in and need no slot: 0 to 5 are brushes from white to black and the
    // empty one, 6 to 8 the white, black and empty pens.
    switch (Index) {
      case 0: fDc.Brush = QBrush(Qt::white); break;
      case 1: fDc.Brush = QBrush(QColor(192, 192, 192)); break;
      case 2: fDc.Brush = QBrush(QColor(128, 128, 128)); break;
      case 3: fDc.Brush = QBrush(QColor(64, 64, 64)); break;
      case 4: fDc.Brush = QBrush(Qt::black); break;
      case 5: fDc.Brush = QBrush(Qt::NoBrush); break;
      case 6: fDc.Pen = QPen(QColor(Qt::white), 0); break;
      case 7: fDc.Pen = QPen(QColor(Qt::black), 0); break;
      case 8: fDc.Pen = QPen(Qt::NoPen); break;
      default:
        if (Index >= 10 && Index <= 17) fDc.Font = TFontSpec{};
        break;
    }
  }

  // ---- Drawing

  // A shape: added to the path being recorded, or drawn with the pen (and the brush when filled).
  void Emit(QPainterPath Path, bool Fill) {
    // While a path is being recorded nothing is painted or charged; the pen, brush and fill rule
    // that count are those in force when the path is drawn later.
    if (fInPath) {
      fPath.addPath(Path);
      return;
    }
    Path.setFillRule(fDc.FillRule);
    // Has to come before PathWork, which measures with the painter's transform, as well as before
    // the drawing.
    ApplyTransform();
    if (!Afford(PathWork(Path, Fill, fDc.Pen, fDc.Brush))) return;
    // In opaque mode Qt paints the gaps of hatched brushes and dashed lines in the background
    // colour; in transparent mode what lies below shows through.
    fPainter->setBackgroundMode(fDc.OpaqueBk ? Qt::OpaqueMode : Qt::TransparentMode);
    fPainter->setBackground(fDc.BkColor);
    fPainter->setPen(fDc.Pen);
    fPainter->setBrush(Fill ? fDc.Brush : QBrush(Qt::NoBrush));
    fPainter->drawPath(Path);
  }
  void Polyline(const std::vector<QPointF>& Points, bool Closed, bool Fill) {
    if (Points.size() < 2) return;
    QPainterPath path(Points[0]);
    for (size_t i = 1; i < Points.size(); ++i) path.lineTo(Points[i]);
    if (Closed) path.closeSubpath();
    Emit(path, Fill);
  }
  void PolyBezier(const std::vector<QPointF>& Points, bool FromCurrent) {
    std::vector<QPointF> p;
    if (FromCurrent) p.push_back(fDc.Current);
    p.insert(p.end(), Points.begin(), Points.end());
    // A curve needs a start and three more points. Seven points make two curves, starting at i = 1
    // and i = 4, the second beginning where the first ended.
    if (p.size() < 4) return;
    QPainterPath path(p[0]);
    for (size_t i = 1; i + 2 < p.size(); i += 3) path.cubicTo(p[i], p[i + 1], p[i + 2]);
    fDc.Current = p.back();
    Emit(path, false);
  }
  // Accepts the corners in either order and clamps them. It takes doubles so that callers can add
  // a position and an extent without overflowing 32 bits.
  static QRectF Box(double l, double t, double r, double b) {
    return QRectF(QPointF(Coord(std::min(l, r)), Coord(std::min(t, b))),
                  QPointF(Coord(std::max(l, r)), Coord(std::max(t, b))));
  }
  // Arcs, chords and pies: counter-clockwise from the start radial to the end radial.
  void ArcShape(const QRectF& r, QPointF Start, QPointF End, int32_t Kind) {
    // An empty box has no ellipse, and its width and height are divisors in the angle below.
    if (r.width() <= 0 || r.height() <= 0) return;
    const QPointF c = r.center();
    auto angle = [&](QPointF p) {
      // Dividing by the box's size turns the radial into the angle of the ellipse's circle form,
      // which is what arcTo expects; y is negated because Qt counts angles counter-clockwise while
      // y points down. For a box 200 by 100, a point 100 right of and 50 above the centre gives 45
      // degrees.
      return std::atan2(-(p.y() - c.y()) / r.height(), (p.x() - c.x()) / r.width()) * 180.0 / M_PI;
    };
    const double a0 = angle(Start);
    // Both angles lie within -180 to 180. From 90 to 0 the difference is -90, so the sweep becomes
    // 270; equal radials give 0 and so the full ellipse.
    double sweep = angle(End) - a0;
    while (sweep <= 0) sweep += 360;
    QPainterPath path;
    if (Kind == 2) {  // pie
      path.moveTo(c);
      path.arcTo(r, a0, sweep);
      path.closeSubpath();
    } else {
      path.arcMoveTo(r, a0);
      path.arcTo(r, a0, sweep);
      if (Kind == 1) path.closeSubpath();  // chord
    }
    // Arcs are outlines only; chords and pies are filled as well.
    Emit(path, Kind != 0);
  }
  void Text(QPointF At, const QString& Str, uint32_t Options, const QRectF* Rect) {
    // Empty text still goes on when the opaque option is set, since files use that form to fill a
    // rectangle.
    if (Str.isEmpty() && !(Options & 2)) return;
    ApplyTransform();
    if (Rect && (Options & 2)) {  // ETO_OPAQUE
      if (!Afford(OutputArea(fPainter->worldTransform().mapRect(*Rect)))) return;
      fPainter->fillRect(*Rect, fDc.BkColor);
    }
    const TFontSpec& f = fDc.Font;
    const double logical = std::abs(f.Height) < 1e-9 ? 12 : std::abs(f.Height);
    const double device = logical * DeviceScale();
    // Text under half a pixel is not worth drawing, and a huge size would make costly glyphs. On
    // an output of 800 by 600 the upper limit is 4 * 800 + 100 = 3300 pixels.
    if (device < 0.5 || device > 4.0 * std::max(fWidth, fHeight) + 100) return;
    QFont font;
    font.setFamilies(FontFamilies(f.Face));
    // Text is laid out in device pixels and placed through the mapping's translation only.
    font.setPixelSize(std::max(1, int(std::lround(device))));
    font.setWeight(QFont::Weight(std::clamp(f.Weight / 10 * 10, 100, 900)));
    font.setItalic(f.Italic);
    font.setUnderline(f.Underline);
    font.setStrikeOut(f.StrikeOut);
    const QFontMetricsF m(font);
    const QPointF ref = (fDc.TextAlign & 1) ? fDc.Current : At;  // TA_UPDATECP
    // The reference point is mapped here because the painter's transform is reset before the
    // glyphs are drawn. As the glyphs do not go through the mapping, a mode with y pointing up
    // does not turn the text upside down.
    const QPointF dev = (fDc.World * PageTransform() * fBase).map(ref);
    const double w = m.horizontalAdvance(Str);
    double dx = 0, dy = 0;
    // The alignment is a two-bit field, so it is compared whole: centre is 6 and contains the bit
    // of right, 2. Testing the single bit would treat centred text as right-aligned.
    switch (fDc.TextAlign & 6) {
      case 6: dx = -w / 2; break;
      case 2: dx = -w; break;
      default: break;
    }
    // dy is the distance from the reference point down to the baseline. With an ascent of 9 and a
    // descent of 3, top alignment gives 9, bottom -3 and baseline 0.
    switch (fDc.TextAlign & 24) {
      case 24: break;                 // baseline
      case 8: dy = -m.descent(); break;  // bottom
      default: dy = m.ascent(); break;   // top
    }
    fPainter->resetTransform();
    fPainter->translate(dev);
    // Qt turns clockwise for positive angles with y down, hence the minus: an escapement of 900 is
    // -90 degrees, text running upwards. Rotating after the translation turns it about the
    // reference point.
    if (f.Escapement != 0 && std::isfinite(f.Escapement)) fPainter->rotate(-f.Escapement / 10.0);
    // The glyphs paint within the text's box (its background twice); laying out each costs a little.
    const QRectF cells(dx, dy - m.ascent(), w, m.ascent() + m.descent());
    const double box = OutputArea(fPainter->worldTransform().mapRect(cells));
    // The glyph term makes text pay even when it lies off the output, where the box costs nothing:
    // 10 characters are charged 640.
    if (!Afford(box * (fDc.OpaqueBk ? 2 : 1) + double(Str.size()) * kGlyphWork)) return;
    fPainter->setFont(font);
    if (fDc.OpaqueBk) fPainter->fillRect(QRectF(dx, dy - m.ascent(), w, m.ascent() + m.descent()), fDc.BkColor);
    fPainter->setPen(fDc.TextColor);
    fPainter->drawText(QPointF(dx, dy), Str);
    // w is in device pixels but Current is logical, so the advance is divided by the scale; the
    // lower bound avoids dividing by zero.
    if (fDc.TextAlign & 1) fDc.Current = ref + QPointF(w / std::max(DeviceScale(), 1e-9), 0);
  }
  // A DIB (header and bits) drawn into a rectangle, the source area cut to the bitmap.
  void Blit(const uint8_t* Bmi, int64_t BmiLen, const uint8_t* Bits, int64_t BitsLen, QRectF Dest, QRectF Src) {
    TIEBitmap bitmap;
    // The WMF callers pass null Bits because their bitmap is one packed block, header first; EMF
    // records locate the bits separately. A bitmap that cannot be read is skipped and playing goes
    // on.
    if (CopyDIBToBitmap(Bmi, BmiLen, bitmap, Bits, BitsLen) == 0 || bitmap.Width() <= 0) return;
    // The copy loop below assumes three bytes per pixel, so other formats are converted first.
    if (bitmap.PixelFormat() != ie24RGB && !bitmap.SetPixelFormat(ie24RGB)) return;
    QImage img(bitmap.Width(), bitmap.Height(), QImage::Format_RGB888);
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
      const auto* s = static_cast<const uint8_t*>(bitmap.ScanLine(y));
      uchar* d = img.scanLine(y);
      for (int32_t x = 0; x < bitmap.Width(); ++x) {
        // Swaps the first and third byte: the bitmap stores blue first, Format_RGB888 red first.
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x + 2] = s[3 * x];
      }
    }
    // A source area without size, or with a negative one, stands for the whole picture.
    if (Src.width() <= 0 || Src.height() <= 0) Src = QRectF(0, 0, img.width(), img.height());
    Src = Src.intersected(QRectF(0, 0, img.width(), img.height()));
    if (Src.isEmpty()) return;
    ApplyTransform();
    // The picture is converted whole and scaled onto the part of the output it covers.
    const double area = OutputArea(fPainter->worldTransform().mapRect(Dest.normalized()));
    if (!Afford(area * double(TIEDrawBudget::kPictureWeight) + double(img.width()) * img.height())) return;
    fPainter->drawImage(Dest.normalized(), img, Src);
  }
  void SaveDc() {
    // Limits the memory a file can claim by saving over and over. fDc and the painter are saved
    // together, so the two stacks keep the same depth; the painter's half carries the clip, which
    // fDc does not hold.
    if (fStack.size() >= 1000) return;
    fStack.push_back(fDc);
    fPainter->save();
  }
  void RestoreDc(int32_t n) {
    // Negative: relative to the top; positive: the n-th saved state.
    int64_t target = n < 0 ? int64_t(fStack.size()) + n : int64_t(n) - 1;
    if (target < 0 || target >= int64_t(fStack.size())) return;
    // States above the target are thrown away on both stacks, so that the last restore below
    // returns the painter's clip belonging to the same state as fDc.
    while (int64_t(fStack.size()) > target + 1) {
      fStack.pop_back();
      fPainter->restore();
    }
    fDc = fStack.back();
    fStack.pop_back();
    fPainter->restore();
  }
  void ClipRect(const QRectF& r, bool Exclude) {
    ApplyTransform();
    if (!Exclude) {
      fPainter->setClipRect(r, Qt::IntersectClip);
      return;
    }
    // Qt can intersect clips but not subtract from one, so the exclusion becomes an intersection
    // with everything outside r. The outer rectangle is the output plus a one-pixel margin, taken
    // back to logical coordinates and joined with r so that r lies within it.
    const QRectF all = fPainter->worldTransform().inverted().mapRect(QRectF(-1, -1, fWidth + 2, fHeight + 2));
    QPainterPath outside;
    outside.addRect(all.united(r));
    QPainterPath hole;
    hole.addRect(r);
    fPainter->setClipPath(outside.subtracted(hole), Qt::IntersectClip);
  }
  void SetWorld(QTransform t, bool Multiply, bool Right) {
    // A matrix that cannot be inverted, or holds NaN or infinity, is ignored and the previous one
    // stays. Such a matrix would flatten the drawing, and ClipRect needs the inverse.
    if (!t.isInvertible() || !std::isfinite(t.m11() + t.m12() + t.m21() + t.m22() + t.dx() + t.dy())) return;
    if (!Multiply) fDc.World = t;
    else fDc.World = Right ? fDc.World * t : t * fDc.World;
  }

  // ---- WMF

  void PlayWmf() {
    int64_t p = fHeader.RecordsStart;
    while (p + 6 <= fSize) {
      // The size field counts 16-bit words and includes the six-byte head: a line record of 5
      // words has 10 bytes, 4 of them parameters. The product is made in 64 bits so that a large
      // count cannot wrap round and pass the check.
      const int64_t bytes = int64_t(LE32(fData + p)) * 2;
      const uint16_t fn = LE16(fData + p + 4);
      // The minimum of six bytes ensures that p moves on and the loop ends. Function 0 is the
      // end-of-file record.
      if (bytes < 6 || bytes > fSize - p || fn == 0 || fBudget.Spent()) break;
      PlayWmfRecord(fn, fData + p + 6, bytes - 6);
      p += bytes;
    }
  }
  void PlayWmfRecord(uint16_t fn, const uint8_t* a, int64_t n) {
    // w reads the i-th parameter as a signed word and gives 0 past the record's end. Direct reads
    // through a have no such guard, so has must come before them; points checks its range itself
    // and leaves the output untouched when it fails.
    auto w = [&](int64_t i) -> int32_t { return i * 2 + 2 <= n ? S16(a + i * 2) : 0; };
    auto has = [&](int64_t words) { return words * 2 <= n; };
    auto points = [&](int64_t at, int64_t count, std::vector<QPointF>& out) {
      if (count < 0 || at * 2 + count * 4 > n) return false;
      out.resize(size_t(count));
      for (int64_t i = 0; i < count; ++i) out[size_t(i)] = QPointF(S16(a + at * 2 + i * 4), S16(a + at * 2 + i * 4 + 2));
      return true;
    };
    std::vector<QPointF> pts;
    switch (fn) {
      case 0x0201: if (has(2)) fDc.BkColor = ColorRef(LE32(a)); break;
      case 0x0209: if (has(2)) fDc.TextColor = ColorRef(LE32(a)); break;
      case 0x0102: if (has(1)) fDc.OpaqueBk = w(0) == 2; break;
      case 0x0106: if (has(1)) fDc.FillRule = w(0) == 2 ? Qt::WindingFill : Qt::OddEvenFill; break;
      case 0x012E: if (has(1)) fDc.TextAlign = uint16_t(w(0)); break;
      // WMF stores parameters in the reverse order of the GDI call, so y comes before x here, and
      // boxes come as bottom, right, top, left.
      case 0x020B: if (has(2)) fDc.WindowOrg = QPointF(w(1), w(0)); break;
      case 0x020C: if (has(2)) fDc.WindowExt = QSizeF(w(1), w(0)); break;
      case 0x020F: if (has(2)) fDc.WindowOrg += QPointF(w(1), w(0)); break;
      case 0x0410:
        // The order is y divisor, y factor, x divisor, x factor. A zero divisor leaves the extent
        // as it was.
        if (has(4) && w(0) != 0 && w(2) != 0)
          fDc.WindowExt = QSizeF(fDc.WindowExt.width() * w(3) / w(2), fDc.WindowExt.height() * w(1) / w(0));
        break;
      case 0x0214: if (has(2)) fDc.Current = QPointF(w(1), w(0)); break;
      case 0x0213:
        if (has(2)) {
          const QPointF to(w(1), w(0));
          Polyline({fDc.Current, to}, false, false);
          fDc.Current = to;
        }
        break;
      case 0x041B: if (has(4)) { QPainterPath path; path.addRect(Box(w(3), w(2), w(1), w(0))); Emit(path, true); } break;
      case 0x0418: if (has(4)) { QPainterPath path; path.addEllipse(Box(w(3), w(2), w(1), w(0))); Emit(path, true); } break;
      case 0x061C:
        if (has(6)) {
          QPainterPath path;
          // The record gives the full width and height of the corner ellipse, Qt wants the radii.
          path.addRoundedRect(Box(w(5), w(4), w(3), w(2)), std::abs(w(1)) / 2.0, std::abs(w(0)) / 2.0);
          Emit(path, true);
        }
        break;
      case 0x0817: case 0x0830: case 0x081A:
        if (has(8))
          ArcShape(Box(w(7), w(6), w(5), w(4)), QPointF(w(3), w(2)), QPointF(w(1), w(0)),
                   fn == 0x0817 ? 0 : fn == 0x0830 ? 1 : 2);
        break;
      case 0x0324: if (has(1) && points(1, w(0), pts)) Polyline(pts, true, true); break;
      case 0x0325: if (has(1) && points(1, w(0), pts)) Polyline(pts, false, false); break;
      case 0x0538:
        if (has(1)) {
          const int64_t polys = uint16_t(w(0));
          if (!has(1 + polys)) break;
          // The point counts come first and the points of all polygons follow in one run. With two
          // polygons of 3 and 4 points, the first starts at word 3 and the second at 3 + 3 * 2 =
          // 9.
          int64_t at = 1 + polys;
          QPainterPath path;
          for (int64_t i = 0; i < polys; ++i) {
            // A count that runs past the record drops the whole shape, including polygons already
            // collected, because nothing is drawn until Emit.
            if (!points(at, uint16_t(w(1 + i)), pts)) return;
            if (pts.size() >= 2) {
              path.moveTo(pts[0]);
              for (size_t k = 1; k < pts.size(); ++k) path.lineTo(pts[k]);
              path.closeSubpath();
            }
            at += int64_t(pts.size()) * 2;
          }
          Emit(path, true);
        }
        break;
      case 0x0521:
        if (has(1)) {
          // The string is padded to a full word and its position follows it: 5 characters take 3
          // words, so y is word 4 and x word 5.
          const int64_t count = std::max(w(0), 0), words = (count + 1) / 2;
          if (!has(1 + words + 2)) break;
          const QString s = QString::fromLatin1(reinterpret_cast<const char*>(a + 2), qsizetype(count));
          Text(QPointF(w(1 + words + 1), w(1 + words)), s, 0, nullptr);
        }
        break;
      case 0x0A32:
        if (has(4)) {
          const int64_t count = std::max(w(2), 0);
          const uint32_t options = uint16_t(w(3));
          int64_t at = 4;
          QRectF rect;
          // The rectangle is present only when an opaque or clipping option is set, and then it
          // pushes the string from word 4 to word 8.
          const bool withRect = (options & 6) != 0;
          if (withRect) {
            if (!has(8)) break;
            rect = Box(w(4), w(5), w(6), w(7));
            at = 8;
          }
          if (at * 2 + count > n) break;
          const QString s = QString::fromLatin1(reinterpret_cast<const char*>(a + at * 2), qsizetype(count));
          Text(QPointF(w(1), w(0)), s, options, withRect ? &rect : nullptr);
        }
        break;
      case 0x0416: if (has(4)) ClipRect(Box(w(3), w(2), w(1), w(0)), false); break;
      case 0x0415: if (has(4)) ClipRect(Box(w(3), w(2), w(1), w(0)), true); break;
      case 0x001E: SaveDc(); break;
      case 0x0127: if (has(1)) RestoreDc(w(0)); break;
      case 0x02FA:
        if (has(5)) {
          TGdiObject o;
          o.Kind = TGdiObject::kPen;
          // The width is stored as a point of which x counts, so the colour starts after three
          // words, at byte 6.
          o.Pen = MakePen(uint16_t(w(0)), w(1), ColorRef(LE32(a + 6)));
          AddWmfObject(std::move(o));
        }
        break;
      case 0x02FC:
        if (has(4)) {
          TGdiObject o;
          o.Kind = TGdiObject::kBrush;
          o.Brush = MakeBrush(uint16_t(w(0)), ColorRef(LE32(a + 2)), uint16_t(w(3)));
          AddWmfObject(std::move(o));
        }
        break;
      case 0x02FB:
        if (has(9)) {
          TGdiObject o;
          o.Kind = TGdiObject::kFont;
          o.Font.Height = w(0);
          o.Font.Escapement = w(2);
          o.Font.Weight = w(4);
          o.Font.Italic = a[10] != 0;
          o.Font.Underline = a[11] != 0;
          o.Font.StrikeOut = a[12] != 0;
          // The face name fills up to 32 bytes and may lack a terminator when the record ends
          // early, so strnlen is held to the bytes that exist.
          const int64_t faceMax = std::min<int64_t>(32, n - 18);
          if (faceMax > 0) {
            const auto* face = reinterpret_cast<const char*>(a + 18);
            o.Font.Face = QString::fromLatin1(face, qsizetype(strnlen(face, size_t(faceMax))));
          }
          AddWmfObject(std::move(o));
        }
        break;
      case 0x00F7: case 0x01F9: case 0x0142: case 0x06FF: {  // palettes, pattern brushes, regions
        TGdiObject o;
        // These take a slot although their content is not drawn; skipping them would shift the
        // index of the objects created after them.
        o.Kind = fn == 0x01F9 || fn == 0x0142 ? TGdiObject::kBrush : TGdiObject::kOther;
        o.Brush = QBrush(Qt::gray);
        AddWmfObject(std::move(o));
        break;
      }
      case 0x012D:
        if (has(1) && size_t(uint16_t(w(0))) < fObjects.size()) Select(fObjects[uint16_t(w(0))]);
        break;
      case 0x01F0:
        // Clearing the slot makes it the next candidate for AddWmfObject, which files rely on when
        // they create and delete in turn.
        if (has(1) && size_t(uint16_t(w(0))) < fObjects.size()) fObjects[uint16_t(w(0))] = TGdiObject{};
        break;
      case 0x0F43:  // StretchDIB: rop, usage, source h, w, y, x, destination h, w, y, x, DIB
        if (has(11))
          Blit(a + 22, n - 22, nullptr, 0, Box(w(10), w(9), w(10) + w(8), w(9) + w(7)),
               QRectF(w(6), w(5), w(4), w(3)));
        break;
      case 0x0B41:  // DIBStretchBlt: rop, source h, w, y, x, destination h, w, y, x, DIB
        if (has(10)) Blit(a + 20, n - 20, nullptr, 0, Box(w(9), w(8), w(9) + w(7), w(8) + w(6)), QRectF(w(5), w(4), w(3), w(2)));
        break;
      case 0x0940:  // DIBBitBlt: rop, source y, x, height, width, destination y, x, DIB
        if (has(8)) Blit(a + 16, n - 16, nullptr, 0, Box(w(7), w(6), w(7) + w(5), w(6) + w(4)), QRectF(w(3), w(2), w(5), w(4)));
        break;
      default: break;  // records that change nothing drawn here
    }
  }

  // ---- EMF

  void PlayEmf() {
    // Starts at the header, which is an ordinary record of its own type and falls to the default
    // case.
    int64_t p = 0;
    while (p + 8 <= fSize) {
      const uint32_t type = LE32(fData + p);
      const int64_t size = LE32(fData + p + 4);
      // EMF sizes are in bytes, include the eight-byte head and are multiples of 4. The minimum
      // keeps p moving forward, and a size breaking these rules ends the picture, as the next
      // record could not be found.
      if (size < 8 || size > fSize - p || size % 4 != 0) break;
      if (type == 14 || fBudget.Spent()) break;  // EOF, or the budget spent
      PlayEmfRecord(type, fData + p, size);
      p += size;
    }
  }
  void PlayEmfRecord(uint32_t type, const uint8_t* r, int64_t n) {
    auto i32 = [&](int64_t off) -> int32_t { return off + 4 <= n ? S32(r + off) : 0; };
    auto has = [&](int64_t bytes) { return bytes <= n; };
    auto points = [&](int64_t at, int64_t count, bool small, std::vector<QPointF>& out) {
      const int64_t each = small ? 4 : 8;
      // Dividing the space that is left, and not multiplying the count, keeps the test free of
      // overflow. 32-bit points are clamped; 16-bit ones are within range already.
      if (count < 0 || count > (n - at) / each || at > n) return false;
      out.resize(size_t(count));
      for (int64_t i = 0; i < count; ++i) {
        const uint8_t* q = r + at + i * each;
        out[size_t(i)] = small ? QPointF(S16(q), S16(q + 2)) : QPointF(Coord(S32(q)), Coord(S32(q + 4)));
      }
      return true;
    };
    auto rect = [&](int64_t off) { return Box(i32(off), i32(off + 4), i32(off + 8), i32(off + 12)); };
    std::vector<QPointF> pts;
    switch (type) {
      case 2: case 3: case 4: case 5: case 6:  // poly-Bézier, polygon, polyline, ...To forms (32-bit points)
      case 85: case 86: case 87: case 88: case 89: {
        if (!has(28)) break;
        const bool small = type >= 85;
        // The 16-bit forms come in the same order, 83 higher: 85 becomes 2, 89 becomes 6. One set
        // of branches serves both.
        const uint32_t kind = small ? type - 83 : type;
        if (!points(28, i32(24), small, pts)) break;
        if (kind == 2) PolyBezier(pts, false);
        else if (kind == 5) PolyBezier(pts, true);
        else if (kind == 3) Polyline(pts, true, true);
        else if (kind == 4) Polyline(pts, false, false);
        else if (kind == 6 && !pts.empty()) {
          // The "To" form carries no starting point, so the current position goes in front, and
          // the last point becomes the new current position.
          pts.insert(pts.begin(), fDc.Current);
          fDc.Current = pts.back();
          Polyline(pts, false, false);
        }
        break;
      }
      case 7: case 8: case 90: case 91: {  // polypolyline, polypolygon
        if (!has(32)) break;
        const bool small = type >= 90;
        const int64_t polys = LE32(r + 24), total = LE32(r + 28);
        if (polys > (n - 32) / 4) break;
        const int64_t at = 32 + polys * 4;
        if (!points(at, total, small, pts)) break;
        const bool polygon = type == 8 || type == 91;
        QPainterPath path;
        int64_t k = 0;
        for (int64_t i = 0; i < polys; ++i) {
          const int64_t count = LE32(r + 32 + i * 4);
          // The counts together must not exceed the total whose points were read; otherwise pts
          // would be read past its end. The shape is then given up before anything is drawn.
          if (count > total - k) return;
          if (count >= 2) {
            path.moveTo(pts[size_t(k)]);
            for (int64_t j = 1; j < count; ++j) path.lineTo(pts[size_t(k + j)]);
            if (polygon) path.closeSubpath();
          }
          k += count;
        }
        Emit(path, polygon);
        break;
      }
      case 9: if (has(16)) fDc.WindowExt = QSizeF(i32(8), i32(12)); break;
      case 10: if (has(16)) fDc.WindowOrg = QPointF(i32(8), i32(12)); break;
      case 11: if (has(16)) fDc.ViewportExt = QSizeF(i32(8), i32(12)); break;
      case 12: if (has(16)) fDc.ViewportOrg = QPointF(i32(8), i32(12)); break;
      case 17: if (has(12)) fDc.MapMode = i32(8); break;
      case 18: if (has(12)) fDc.OpaqueBk = i32(8) == 2; break;
      case 19: if (has(12)) fDc.FillRule = i32(8) == 2 ? Qt::WindingFill : Qt::OddEvenFill; break;
      case 22: if (has(12)) fDc.TextAlign = uint32_t(i32(8)); break;
      case 24: if (has(12)) fDc.TextColor = ColorRef(LE32(r + 8)); break;
      case 25: if (has(12)) fDc.BkColor = ColorRef(LE32(r + 8)); break;
      case 27: if (has(16)) fDc.Current = QPointF(Coord(i32(8)), Coord(i32(12))); break;
      case 54:
        if (has(16)) {
          const QPointF to(Coord(i32(8)), Coord(i32(12)));
          if (fInPath) {
            if (fPath.elementCount() == 0) fPath.moveTo(fDc.Current);
            fPath.lineTo(to);
          } else {
            Polyline({fDc.Current, to}, false, false);
          }
          fDc.Current = to;
        }
        break;
      case 29: if (has(24)) ClipRect(rect(8), true); break;
      case 30: if (has(24)) ClipRect(rect(8), false); break;
      case 33: SaveDc(); break;
      case 34: if (has(12)) RestoreDc(i32(8)); break;
      case 35: case 36: {
        if (!has(type == 35 ? 32 : 36)) break;
        // The six floats come in the order of Qt's constructor: the four matrix terms, then the
        // shift. Both systems multiply row vectors, so no transposing is needed.
        const QTransform t(F32(r + 8), F32(r + 12), F32(r + 16), F32(r + 20), F32(r + 24), F32(r + 28));
        if (type == 35) SetWorld(t, false, false);
        else if (i32(32) == 1) fDc.World = QTransform();  // MWT_IDENTITY
        else if (i32(32) == 2) SetWorld(t, true, false);  // MWT_LEFTMULTIPLY
        else if (i32(32) == 3) SetWorld(t, true, true);   // MWT_RIGHTMULTIPLY
        else if (i32(32) == 4) SetWorld(t, false, false); // MWT_SET
        break;
      }
      case 37:
        if (has(12)) {
          const uint32_t index = LE32(r + 8);
          // The top bit marks a stock object, with its number in the remaining bits; without it
          // the value is an index into the table.
          if (index & 0x80000000u) SelectStock(index & 0x7FFFFFFFu);
          else if (index < fObjects.size()) Select(fObjects[index]);
        }
        break;
      case 40: if (has(12) && LE32(r + 8) < fObjects.size()) fObjects[LE32(r + 8)] = TGdiObject{}; break;
      case 38:
        if (has(28)) {
          TGdiObject o;
          o.Kind = TGdiObject::kPen;
          o.Pen = MakePen(LE32(r + 12), i32(16), ColorRef(LE32(r + 24)));
          SetEmfObject(LE32(r + 8), std::move(o));
        }
        break;
      case 95:
        if (has(44)) {
          TGdiObject o;
          o.Kind = TGdiObject::kPen;
          const uint32_t brushStyle = LE32(r + 36);
          // Brush style 1 is the empty brush, so the outline is not drawn whatever the pen style
          // says.
          o.Pen = brushStyle == 1 ? QPen(Qt::NoPen) : MakePen(LE32(r + 28), LE32(r + 32), ColorRef(LE32(r + 40)));
          SetEmfObject(LE32(r + 8), std::move(o));
        }
        break;
      case 39:
        if (has(24)) {
          TGdiObject o;
          o.Kind = TGdiObject::kBrush;
          o.Brush = MakeBrush(LE32(r + 12), ColorRef(LE32(r + 16)), LE32(r + 20));
          SetEmfObject(LE32(r + 8), std::move(o));
        }
        break;
      case 93: case 94:  // pattern brushes: a neutral fill in their slot
        if (has(12)) {
          TGdiObject o;
          o.Kind = TGdiObject::kBrush;
          o.Brush = QBrush(Qt::gray);
          SetEmfObject(LE32(r + 8), std::move(o));
        }
        break;
      case 82:
        if (has(12 + 28)) {
          TGdiObject o;
          o.Kind = TGdiObject::kFont;
          o.Font.Height = i32(12);
          o.Font.Escapement = i32(20);
          o.Font.Weight = i32(28);
          o.Font.Italic = r[32] != 0;
          o.Font.Underline = r[33] != 0;
          o.Font.StrikeOut = r[34] != 0;
          // The name starts at byte 40 in two-byte characters and holds at most 32. A record
          // ending at byte 60 leaves room for (60 - 40) / 2 = 10; an empty name keeps the default
          // face.
          const int64_t chars = std::min<int64_t>(32, (n - 40) / 2);
          QString face;
          for (int64_t i = 0; i < chars; ++i) {
            const uint16_t ch = LE16(r + 40 + i * 2);
            if (!ch) break;
            face += QChar(ch);
          }
          if (!face.isEmpty()) o.Font.Face = face;
          SetEmfObject(LE32(r + 8), std::move(o));
        }
        break;
      case 42: if (has(24)) { QPainterPath path; path.addEllipse(rect(8)); Emit(path, true); } break;
      case 43: if (has(24)) { QPainterPath path; path.addRect(rect(8)); Emit(path, true); } break;
      case 44:
        if (has(32)) {
          QPainterPath path;
          path.addRoundedRect(rect(8), std::abs(i32(24)) / 2.0, std::abs(i32(28)) / 2.0);
          Emit(path, true);
        }
        break;
      case 45: case 46: case 47:
        if (has(40))
          ArcShape(rect(8), QPointF(i32(24), i32(28)), QPointF(i32(32), i32(36)), type == 45 ? 0 : type == 46 ? 1 : 2);
        break;
      case 59: fInPath = true; fPath = QPainterPath(); break;  // BEGINPATH
      case 60: fInPath = false; break;                         // ENDPATH
      case 61: if (fInPath) fPath.closeSubpath(); break;       // CLOSEFIGURE
      case 68: fInPath = false; fPath = QPainterPath(); break; // ABORTPATH
      case 62: case 63: case 64: {                             // FILLPATH, STROKEANDFILLPATH, STROKEPATH
        // Recording must be off before Emit is called, or Emit would append the path to itself and
        // draw nothing.
        fInPath = false;
        const QPen pen = fDc.Pen;
        // Emit takes its pen from fDc, so a fill without outline swaps in an empty pen and puts
        // the real one back afterwards.
        if (type == 62) fDc.Pen = QPen(Qt::NoPen);
        Emit(fPath, type != 64);
        fDc.Pen = pen;
        fPath = QPainterPath();
        break;
      }
      case 67:  // SELECTCLIPPATH
        ApplyTransform();
        fPath.setFillRule(fDc.FillRule);
        fPainter->setClipPath(fPath, Qt::IntersectClip);
        fPath = QPainterPath();
        break;
      case 83: case 84:
        if (has(76)) {
          const int64_t chars = LE32(r + 44), off = LE32(r + 48);
          const uint32_t options = LE32(r + 52);
          const QRectF box = rect(56);
          const int64_t each = type == 84 ? 2 : 1;
          // The offset counts from the record's start. With a record of 100 bytes and text at 76,
          // the wide form can hold (100 - 76) / 2 = 12 characters.
          if (chars < 0 || off < 0 || off > n || chars > (n - off) / each) break;
          QString s;
          if (type == 84)
            for (int64_t i = 0; i < chars; ++i) s += QChar(LE16(r + off + i * 2));
          else
            s = QString::fromLatin1(reinterpret_cast<const char*>(r + off), qsizetype(chars));
          Text(QPointF(i32(36), i32(40)), s, options, &box);
        }
        break;
      case 81:  // STRETCHDIBITS
        if (has(80)) {
          const int64_t offBmi = LE32(r + 48), cbBmi = LE32(r + 52), offBits = LE32(r + 56), cbBits = LE32(r + 60);
          // Header and bits are two ranges within the record. Checking the offset first keeps n -
          // offset from going negative, and the 64-bit values keep the sums from wrapping.
          if (offBmi > n || cbBmi > n - offBmi || offBits > n || cbBits > n - offBits) break;
          // Converted to double before adding, since two 32-bit values can overflow; Box then
          // clamps the result.
          const QRectF dest = Box(i32(24) , i32(28), double(i32(24)) + i32(72), double(i32(28)) + i32(76));
          Blit(r + offBmi, cbBmi, r + offBits, cbBits, dest, QRectF(i32(32), i32(36), i32(40), i32(44)));
        }
        break;
      case 76: case 77:  // BITBLT, STRETCHBLT
        if (has(type == 76 ? 100 : 108)) {
          const QRectF dest = Box(i32(24), i32(28), double(i32(24)) + i32(32), double(i32(28)) + i32(36));
          const int64_t offBmi = LE32(r + 84), cbBmi = LE32(r + 88), offBits = LE32(r + 92), cbBits = LE32(r + 96);
          // Tested before the offsets are checked, because without a source bitmap those fields
          // have no meaning.
          if (cbBmi == 0) {  // a pattern operation: the brush over the rectangle
            QPainterPath path;
            path.addRect(dest);
            const QPen pen = fDc.Pen;
            fDc.Pen = QPen(Qt::NoPen);
            Emit(path, true);
            fDc.Pen = pen;
            break;
          }
          if (offBmi > n || cbBmi > n - offBmi || offBits > n || cbBits > n - offBits) break;
          // The stretching form adds the source's size at bytes 100 and 104. The plain form has
          // none, so the destination's size is used for the source too.
          const QRectF src = type == 77 ? QRectF(i32(44), i32(48), i32(100), i32(104))
                                        : QRectF(i32(44), i32(48), i32(32), i32(36));
          Blit(r + offBmi, cbBmi, r + offBits, cbBits, dest, src);
        }
        break;
      default: break;  // comments (EMF+ among them) and records that draw nothing here
    }
  }

  const uint8_t* fData;
  int64_t fSize;
  const TMetafileHeader& fHeader;
  int32_t fWidth, fHeight;
  TIEDrawBudget& fBudget;
  QImage fImage;
  QPainter* fPainter = nullptr;
  QTransform fBase;
  TDcState fDc;
  std::vector<TDcState> fStack;
  std::vector<TGdiObject> fObjects;
  bool fInPath = false;
  QPainterPath fPath;
};

// Holds no state of a picture, so one instance can serve repeated calls.
TQtMetafilePlayer g_Player;

}  // namespace

void TQtMetafilePlayer::Play(const uint8_t* Data, int64_t Size, const TMetafileHeader& Header, int32_t Width,
                             int32_t Height, uint32_t* Pixels, TIEDrawBudget& Budget) {
  // A negative or zero Size needs no test here, as both playing loops then end before reading.
  if (!Data || !Pixels || Width <= 0 || Height <= 0) return;
  TPlayback(Data, Size, Header, Width, Height, Pixels, Budget).Run();
}

// g_Player has static storage, so the address handed over stays valid for as long as the program
// runs.
void InstallQtMetafilePlayer() { SetIEMetafilePlayer(&g_Player); }
