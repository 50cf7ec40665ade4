// Imaging annotations: the block written and read back, the font height of text marks, damaged
// blocks, and the marks as vector objects and back.
#include "imaging/imagingannot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imageio/iev.h"
#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting each word apart gives the same bytes on any host: LE32s({0, 1}) is 0,0,0,0,1,0,0,0.
Bytes LE32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
  return b;
}

// Blue is stored first and red third, with the fourth byte 0, so 200, 10, 20 becomes 20, 10, 200,
// 0.
void Quad(uint8_t (&q)[4], uint8_t r, uint8_t g, uint8_t b) { q[0] = b, q[1] = g, q[2] = r, q[3] = 0; }

// The vector tests expect the line size 2 and the colour 200, 10, 20 set here, so a change to
// either must be made there too.
std::unique_ptr<TIEImagingObject> NewMark(int32_t Type, int32_t l, int32_t t, int32_t r, int32_t b) {
  auto m = std::make_unique<TIEImagingObject>();
  m->attrib.uType = Type;
  m->attrib.lrBounds[0] = l, m->attrib.lrBounds[1] = t, m->attrib.lrBounds[2] = r, m->attrib.lrBounds[3] = b;
  m->attrib.bVisible = 1;
  m->attrib.uLineSize = 2;
  Quad(m->attrib.rgbColor1, 200, 10, 20);
  return m;
}

// The 24-bit pattern gives each column its own red and each row its own green, so swapped or
// shifted rows and columns show up. In the 4 x 3 picture used here, red and green stop at 120, so
// nothing wraps at 255.
std::unique_ptr<TIEBitmap> Picture(TIEPixelFormat Format, int32_t W, int32_t H) {
  auto b = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(b->Allocate(W, H, Format));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      if (Format == ie1g) b->SetPixels_ie1g(x, y, (x + y) % 2 == 0);
      else b->SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(40 * x), uint8_t(60 * y), uint8_t(x * y)));
    }
  return b;
}

// A container with a mark of every type that carries data, and a few that carry none.
void FillMarks(TIEImagingAnnot& a) {
  // The order of the marks matters: the tests address them by index, 0 and 1 for the pictures, 2
  // the line, 3 the freehand, 4 and 5 the boxes, 6 to 9 the texts, 10 the region.
  auto image = NewMark(1, 5, 6, 25, 16);
  image->image = Picture(ie24RGB, 4, 3);
  a.AddMark(std::move(image));
  auto bilevel = NewMark(1, 0, 0, 8, 8);
  // Nine pixels at one bit each run one bit past a whole byte, so the end of a row is tested as
  // well.
  bilevel->image = Picture(ie1g, 9, 2);
  a.AddMark(std::move(bilevel));
  auto line = NewMark(3, 10, 20, 60, 40);
  // Points count from the upper left corner of the bounds: {0, 20} in a mark at (10, 20) is (10,
  // 40) on the image.
  line->points = {{0, 20}, {50, 0}};
  a.AddMark(std::move(line));
  auto freehand = NewMark(4, 5, 5, 45, 35);
  freehand->points = {{0, 0}, {10, 30}, {20, 5}, {40, 30}, {35, 0}};
  a.AddMark(std::move(freehand));
  a.AddMark(NewMark(5, 1, 2, 30, 40));
  auto filled = NewMark(6, 3, 4, 50, 60);
  filled->attrib.bHighlighting = 1;
  a.AddMark(std::move(filled));
  for (int32_t type : {7, 8, 9, 10}) {
    auto text = NewMark(type, 10, 10, 200, 60);
    text->text = "Note " + std::to_string(type);
    text->attrib.lfFont.lfHeight = -40;  // not a multiple of 7.5
    text->attrib.lfFont.lfWeight = 700;
    std::strcpy(text->attrib.lfFont.lfFaceName, "DejaVu Sans");
    // Black differs from the first colour, so a conversion that mixes up the two colours is
    // noticed.
    Quad(text->attrib.rgbColor2, 0, 0, 0);
    a.AddMark(std::move(text));
  }
  // This mark has to stay last. It gets no vector object, and from any other place it would shift
  // the indexes by which MarksBackFromTheObjects pairs the marks.
  auto plain = NewMark(12, 7, 8, 9, 10);  // an OCR region: attributes only
  plain->attrib.Time = 123456;
  a.AddMark(std::move(plain));
}

void ExpectSameImage(TIEBitmap* a, TIEBitmap* b) {
  // A failed ASSERT leaves this helper but not the calling test. Past this line the images are
  // both null or both present.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  ASSERT_EQ(a->Width(), b->Width());
  ASSERT_EQ(a->Height(), b->Height());
  for (int32_t y = 0; y < a->Height(); ++y)
    for (int32_t x = 0; x < a->Width(); ++x) EXPECT_EQ(a->Pixels(x, y), b->Pixels(x, y)) << x << "," << y;
}

bool SamePoints(const std::vector<TIEImagingPoint>& a, const std::vector<TIEImagingPoint>& b) {
  // The sizes must be compared first, because std::equal with three iterators reads as many points
  // from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](auto& p, auto& q) { return p.x == q.x && p.y == q.y; });
}

// Loads from a heap block of exactly the buffer's size, so that the sanitizer sees any over-read.
void Load(TIEImagingAnnot& a, const Bytes& buf) {
  // An empty buffer still gets a one-byte block, and its length is passed on as 0. The block is
  // freed on return, so the marks must not point into it.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[buf.size() ? buf.size() : 1]);
  if (!buf.empty()) std::memcpy(exact.get(), buf.data(), buf.size());
  a.LoadFromStandardBuffer(exact.get(), int64_t(buf.size()));
}

}  // namespace

TEST(ImagingAnnotSave, ReadsBackEqual) {
  TIEImagingAnnot src;
  FillMarks(src);
  Bytes buf;
  src.SaveToStandardBuffer(buf);
  // The header (12-byte named-block headers) and the default blocks.
  ASSERT_GT(buf.size(), 8u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), LE32s({0, 1}));
  // Bytes(1, 0) is a single zero byte, whereas Bytes{'0', 0} is two bytes, the character 0 and a
  // zero. The word 2 before them is their count.
  const Bytes group = testutil::Cat({LE32s({2, 14}), testutil::S("OiGroup"), Bytes(1, 0), LE32s({2}), Bytes{'0', 0}});
  EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 8 + long(group.size())), group);

  TIEImagingAnnot back;
  Load(back, buf);
  // Loading does not count as a change by the user, unlike CopyFromTImageVect, which sets the
  // flag.
  EXPECT_FALSE(back.UserChanged());
  ASSERT_EQ(back.MarkCount(), src.MarkCount());
  for (int32_t i = 0; i < src.MarkCount(); ++i) {
    SCOPED_TRACE(i);
    const TIEImagingObject& s = src.Mark(i);
    const TIEImagingObject& b = back.Mark(i);
    // Comparing the raw bytes covers each attribute, also those no test names.
    EXPECT_EQ(std::memcmp(&s.attrib, &b.attrib, sizeof s.attrib), 0);  // the font height too
    EXPECT_TRUE(SamePoints(s.points, b.points));
    EXPECT_EQ(s.text, b.text);
    ExpectSameImage(s.image.get(), b.image.get());
  }
  // ExpectSameImage compares colours, so a bilevel picture that came back in a deeper format would
  // pass it. The format is therefore checked here.
  EXPECT_EQ(back.Mark(1).image->PixelFormat(), ie1g);

  // No marks: no block.
  TIEImagingAnnot empty;
  // buf still holds the block of src, so an empty result shows that saving clears old content even
  // when there is nothing to write.
  empty.SaveToStandardBuffer(buf);
  EXPECT_TRUE(buf.empty());
}

// The stream forms write and read nothing: the stream keeps its bytes and position, the marks stay.
TEST(ImagingAnnotSave, StreamFormsLeaveStreamAndMarksAlone) {
  TIEImagingAnnot a;
  FillMarks(a);
  EXPECT_EQ(a.Parent(), nullptr);
  TMemoryStream out;
  a.SaveToStream(out);
  EXPECT_EQ(out.Size(), 0);
  Bytes block;
  a.SaveToStandardBuffer(block);
  TMemoryStream in;
  in.WriteBuffer(block.data(), int64_t(block.size()));
  // A whole valid block now lies ahead of the position, so a load that read anything would move it
  // from 0.
  in.SetPosition(0);
  const int32_t marks = a.MarkCount();
  a.LoadFromStream(in);
  EXPECT_EQ(a.MarkCount(), marks);
  EXPECT_EQ(in.Position(), 0);
  TIEImagingAnnot empty;
  // The count above would also hold if the load had replaced the marks with equal ones. An object
  // without marks rules that out.
  empty.LoadFromStream(in);
  EXPECT_EQ(empty.MarkCount(), 0);
  EXPECT_EQ(empty.Parent(), nullptr);
}

// A text mark's font height is scaled from its creation resolution R to 7,500 in one step.
TEST(ImagingAnnotSave, TextFontHeightAtItsCreationResolution) {
  // The wanted height is Height x 7500 / R: -4 at 750 gives -40, and -80 at 15000 gives -40 as
  // well. An R of 0 leaves -41 as it is.
  const struct {
    uint32_t R;
    int32_t Height, Want;
  } cases[] = {{7500, -40, -40}, {0, -41, -41}, {7500, 13, 13}, {750, -4, -40}, {15000, -80, -40}, {7500, -7, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Height);
    // The block is put together by hand so that each case can choose its own R. The attributes
    // come first and the named text block after them, which attaches the text to that mark.
    Bytes b = LE32s({0, 1, 5, 164});
    OIAN_MARK_ATTRIBUTES a{};
    a.uType = 7;
    a.lfFont.lfHeight = c.Height;
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    b.insert(b.end(), p, p + sizeof a);
    const Bytes text = testutil::Cat({LE32s({0, 1000, c.R, 2}), Bytes{'h', 'i', 0}});
    const Bytes named = testutil::Cat({LE32s({6, 0}), testutil::S("OiAnText"), LE32s({uint32_t(text.size())}), text});
    b.insert(b.end(), named.begin(), named.end());
    TIEImagingAnnot l;
    Load(l, b);
    ASSERT_EQ(l.MarkCount(), 1);
    EXPECT_EQ(l.Mark(0).text, "hi");
    EXPECT_EQ(l.Mark(0).attrib.lfFont.lfHeight, c.Want);
  }
}

TEST(ImagingAnnotSave, DamagedBlocksNeverReadOutside) {
  TIEImagingAnnot src;
  FillMarks(src);
  Bytes buf;
  src.SaveToStandardBuffer(buf);
  // Steps of 7 make the cuts fall at every offset within a 4-byte word (0, 3, 2, 1), and the first
  // round loads an empty buffer.
  for (size_t n = 0; n < buf.size(); n += 7) {
    TIEImagingAnnot l;
    Load(l, Bytes(buf.begin(), buf.begin() + long(n)));
    EXPECT_LE(l.MarkCount(), src.MarkCount());
  }
  std::mt19937 rng(117);
  for (int round = 0; round < 300; ++round) {
    TIEImagingAnnot l;
    // Damage can alter the number of marks, so none is expected. The round passes if the load
    // returns without a crash or a sanitizer report.
    Load(l, testutil::Damaged(buf, rng, 6));
  }
}

// ---------------------------------------------------------------------------------------------
// Vector objects

TEST(ImagingAnnotVect, ObjectsOfTheMarks) {
  TIEImagingAnnot a;
  FillMarks(a);
  TIEVectorView v;
  TIEVObject other;
  other.Kind = iekELLIPSE;
  // The ellipse takes index 0, so mark i is found at object i + 1 below.
  v.AddObjectRecord(other);  // the view's own objects stay
  a.CopyToTImageVect(v);
  // Every mark but the OCR region, after the ellipse.
  ASSERT_EQ(v.ObjectsCount(), 1 + a.MarkCount() - 1);
  const TIEVObject& image = v.Objects(1);
  EXPECT_EQ(image.Kind, iekBITMAP);
  EXPECT_EQ(image.x1, 5);
  EXPECT_EQ(image.y2, 16);
  // The index is checked before the cast, since a negative one would turn into a huge size_t.
  ASSERT_GE(image.BitmapIdx, 0);
  ExpectSameImage(v.Pictures()[size_t(image.BitmapIdx)].Bitmap.get(), a.Mark(0).image.get());
  const TIEVObject& line = v.Objects(3);
  EXPECT_EQ(line.Kind, iekLINE);
  // The line keeps its direction: corner (10, 20) plus {0, 20} is the start (10, 40), and plus
  // {50, 0} the end (60, 20), so y1 is greater than y2.
  EXPECT_EQ(line.x1, 10);
  EXPECT_EQ(line.y1, 40);
  EXPECT_EQ(line.x2, 60);
  EXPECT_EQ(line.y2, 20);
  EXPECT_EQ(line.PenColor, 200u | 10u << 8 | 20u << 16);  // red in the low byte
  EXPECT_EQ(line.PenWidth, 2);
  const TIEVObject& freehand = v.Objects(4);
  EXPECT_EQ(freehand.Kind, iekPOLYLINE);
  ASSERT_EQ(freehand.PolyPoints.size(), 5u);
  // The corner (5, 5) plus the second point {10, 30} gives (15, 35).
  EXPECT_EQ(freehand.PolyPoints[1].x, 15);
  EXPECT_EQ(freehand.PolyPoints[1].y, 35);
  EXPECT_EQ(v.Objects(5).Kind, iekBOX);
  EXPECT_EQ(v.Objects(5).BrushStyle, 1);  // clear
  const TIEVObject& filled = v.Objects(6);
  EXPECT_EQ(filled.BrushStyle, 0);
  EXPECT_EQ(filled.BrushColor, line.PenColor);
  EXPECT_TRUE(filled.BoxHighlight);
  EXPECT_LT(filled.Transparency, 255);
  const TIEVObject& text = v.Objects(7);
  EXPECT_EQ(text.Kind, iekMEMO);
  EXPECT_EQ(text.Text, "Note 7");
  EXPECT_TRUE(text.HasFont);
  int32_t height = 0;
  // LogFont holds raw bytes with the height in the first four. Copying them out avoids a
  // misaligned read.
  std::memcpy(&height, text.LogFont.data(), 4);
  EXPECT_EQ(height, -40);
  const TIEVObject& note = v.Objects(10);
  EXPECT_EQ(note.BrushStyle, 0);
  EXPECT_EQ(note.BrushColor, line.PenColor);
  EXPECT_EQ(note.PenColor, 0u);  // colour 2, the note's text
}

TEST(ImagingAnnotVect, MarksBackFromTheObjects) {
  TIEImagingAnnot src;
  FillMarks(src);
  TIEVectorView v;
  src.CopyToTImageVect(v);
  TIEVObject ellipse;
  ellipse.Kind = iekELLIPSE;  // no mark type draws it
  v.AddObjectRecord(ellipse);
  TIEImagingAnnot back;
  // This mark must be gone afterwards: the copy replaces the marks instead of adding to them, or
  // the count below would be 11.
  back.AddMark(NewMark(5, 0, 0, 1, 1));  // replaced
  back.CopyFromTImageVect(v);
  EXPECT_TRUE(back.UserChanged());
  // Every mark with an object comes back; the texts from file and stamps come back typed.
  const int32_t wantTypes[] = {1, 1, 3, 4, 5, 6, 7, 7, 7, 10};
  ASSERT_EQ(back.MarkCount(), int32_t(std::size(wantTypes)));
  for (int32_t i = 0; i < back.MarkCount(); ++i) {
    SCOPED_TRACE(i);
    const OIAN_MARK_ATTRIBUTES& s = src.Mark(i).attrib;
    const OIAN_MARK_ATTRIBUTES& b = back.Mark(i).attrib;
    EXPECT_EQ(b.uType, wantTypes[i]);
    // For the line, the ends (10, 40) and (60, 20) must be sorted back into the bounds 10, 20, 60,
    // 40, with the points again counted from that corner.
    EXPECT_EQ(std::memcmp(s.lrBounds, b.lrBounds, sizeof s.lrBounds), 0);
    EXPECT_EQ(std::memcmp(s.rgbColor1, b.rgbColor1, 4), 0);
    EXPECT_EQ(b.uLineSize, s.uLineSize);
    EXPECT_EQ(b.bHighlighting, s.bHighlighting);
    EXPECT_EQ(b.bVisible, 1);
    EXPECT_TRUE(SamePoints(src.Mark(i).points, back.Mark(i).points));
    EXPECT_EQ(src.Mark(i).text, back.Mark(i).text);
    if (s.uType >= 7) {
      EXPECT_EQ(std::memcmp(&s.lfFont, &b.lfFont, sizeof s.lfFont), 0);
    }
    // The object of a type 10 mark carries both colours, the first as brush and the second as pen,
    // so the second must return too.
    if (s.uType == 10) {
      EXPECT_EQ(std::memcmp(s.rgbColor2, b.rgbColor2, 4), 0);
    }
    ExpectSameImage(src.Mark(i).image.get(), back.Mark(i).image.get());
  }
  // A moved polyline: its points follow its box.
  TIEVectorView moved;
  TIEVObject poly;
  poly.Kind = iekPOLYLINE;
  poly.PolyPoints = {{0, 0}, {10, 10}};
  // The base box is the one the points were given in. The object's box is 20 x 10 against a base
  // of 10 x 10, so x doubles and y stays: {10, 10} becomes {20, 10}. The move to (100, 50) goes
  // into the bounds, not the points.
  poly.PolyBaseX1 = 0, poly.PolyBaseY1 = 0, poly.PolyBaseX2 = 10, poly.PolyBaseY2 = 10;
  poly.x1 = 100, poly.y1 = 50, poly.x2 = 120, poly.y2 = 60;
  moved.AddObjectRecord(poly);
  back.CopyFromTImageVect(moved);
  ASSERT_EQ(back.MarkCount(), 1);
  EXPECT_TRUE(SamePoints(back.Mark(0).points, {{0, 0}, {20, 10}}));
  EXPECT_EQ(back.Mark(0).attrib.lrBounds[0], 100);
}
