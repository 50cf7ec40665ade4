// Vector-object and layers-and-objects files: the fixtures of tests/data/iev (made by
// tests/data/make_iev_fixtures.py) read into the vector view, the picture table and its sharing,
// the extent of the objects, and damaged files.
#include "imageio/iev.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codecs/tgapsd_fixtures.h"
#include "imageio/formats.h"
#include "imaging/streams.h"

using namespace tgapsdtest;

namespace {

std::string IevFixture(const std::string& Name) { return testutil::DataFile("iev/" + Name); }

template <typename T>
void Put(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A version-'R' record of Kind with nothing optional; a group (iekNONE) announces Nested records,
// a picture object (iekBITMAP) shows table entry Picture.
Bytes RecordR(uint8_t Kind, int32_t Nested = 0, int32_t X2 = 10, int32_t Y2 = 10, int32_t Picture = -1) {
  Bytes r;
  Put<int32_t>(r, 0);  // handle
  for (int32_t v : {0, 0, X2, Y2}) Put<int32_t>(r, v);
  r.insert(r.end(), {Kind, 0, 0, 0});
  Put<double>(r, 3.0);
  for (int32_t v : {2, 2, 100}) Put<int32_t>(r, v);
  r.insert(r.end(), {0, 0, 0});
  Put<int32_t>(r, 0);  // name
  Put<int32_t>(r, 1);  // ID
  Put<uint32_t>(r, 0);
  r.push_back(0);
  Put<int32_t>(r, 1);
  Put<uint32_t>(r, 0);
  r.insert(r.end(), {0, 0});
  Put<int32_t>(r, 255);
  r.insert(r.end(), {0, 0});
  Put<int32_t>(r, 0);  // user data
  if (Kind == iekNONE) Put<int32_t>(r, Nested);
  if (Kind == iekBITMAP) {
    Put<int32_t>(r, Picture);
    r.push_back(0);       // no border
    Put<int32_t>(r, 0);   // text
  }
  if (Kind == iekEXTENDED) {
    r.insert(r.end(), {0, 0});  // alignment, auto size
    Put<int32_t>(r, 0);         // text
    r.push_back(0);             // no font
    Put<int32_t>(r, 0);         // no curved text
  }
  r.push_back(1);  // editable
  if (Kind == iekEXTENDED) r.push_back(1);  // an extended object follows
  return r;
}

// A version-'R' file: an empty picture table of TableSize entries (each count 0, unless Table
// replaces it) and the zlib stream of Count and Records.
Bytes FileR(int32_t Count, const Bytes& Records, const Bytes& Table = {0, 0, 0, 0}) {
  Bytes body;
  Put<int32_t>(body, Count);
  body.insert(body.end(), Records.begin(), Records.end());
  uLongf len = compressBound(uLong(body.size()));
  Bytes z(len);
  EXPECT_EQ(compress2(z.data(), &len, body.data(), uLong(body.size()), 9), Z_OK);
  z.resize(len);
  Bytes f{'I', 'E', 'V', 'R', 0, 0, 0, 0};
  Put<double>(f, 1.0);
  return f + Table + z;
}

bool LoadIev(TIEVectorView& View, const Bytes& File) {
  TIEMemStream s(File.data(), int64_t(File.size()));
  return View.LoadFromStreamIEV(s);
}

}  // namespace

// Every version reads the same objects: kinds, corners, texts, fonts, points, pictures.
TEST(IevReader, FixturesByVersion) {
  testutil::TempDir dir;
  const struct {
    const char* Name;
    double Scale;
    bool Polyline;
  } cases[] = {{"v1", 2, false}, {"v7", 1.5, false}, {"v_lt", 1.5, true}, {"vR", 1.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEVectorView v;
    ASSERT_TRUE(LoadIev(v, testutil::ReadFileBytes(IevFixture(std::string(c.Name) + ".iev"))));
    EXPECT_TRUE(v.PicturesComplete());
    EXPECT_EQ(v.Scale(), c.Scale);
    ASSERT_EQ(v.ObjectsCount(), c.Polyline ? 10 : 9);  // the group is no object, its records are
    const TIEVObjectKind kinds[] = {iekLINE, iekBOX,    iekELLIPSE, iekARC,  iekBITMAP,
                                    iekBITMAP, iekBITMAP, iekTEXT,  iekMEMO, iekPOLYLINE};
    for (int32_t i = 0; i < v.ObjectsCount(); ++i) EXPECT_EQ(v.Objects(i).Kind, kinds[i]) << i;
    const TIEVObject& line = v.Objects(0);
    EXPECT_EQ(line.Name, "line");
    EXPECT_EQ(line.EndShape, 2);
    EXPECT_EQ(line.ShapeWidth, 8);
    const TIEVObject& box = v.Objects(1);  // corners put in order
    EXPECT_EQ(std::vector<int32_t>({box.x1, box.y1, box.x2, box.y2}), std::vector<int32_t>({20, 10, 70, 50}));
    EXPECT_EQ(v.Objects(3).a2, 2.0);
    const TIEVObject& text = v.Objects(7);
    EXPECT_EQ(text.Text, "Hello");
    EXPECT_TRUE(text.HasFont);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.LogFont.data() + 28)), "DejaVu Sans");
    const TIEVObject& memo = v.Objects(8);
    EXPECT_EQ(memo.Text, "memo");
    EXPECT_EQ(memo.TextFormatRef.size(), 5u);  // one per character and one more
    EXPECT_EQ(memo.TextFormat.size(), 1u);
    if (c.Polyline) {
      EXPECT_EQ(v.Objects(9).PolyPoints.size(), 3u);
      EXPECT_TRUE(v.Objects(9).PolyClosed);
      EXPECT_EQ(v.Objects(9).PolyPoints[1].x, 40);
    }
    // Pictures: entry 0 shared by two objects, entry 1 empty, an index beyond the table dropped.
    ASSERT_EQ(v.Pictures().size(), 2u);
    EXPECT_EQ(v.Pictures()[0].Count, 2);
    EXPECT_EQ(v.Pictures()[1].Count, 0);
    EXPECT_EQ(v.Pictures()[1].Bitmap, nullptr);
    EXPECT_EQ(v.Objects(4).BitmapIdx, 0);
    EXPECT_EQ(v.Objects(5).BitmapIdx, 0);
    EXPECT_EQ(v.Objects(6).BitmapIdx, -1);
    ASSERT_NE(v.Pictures()[0].Bitmap, nullptr);
    const Bytes ours = ImageRgba(*v.Pictures()[0].Bitmap);
    const Bytes pillow = PillowRgba(dir, IevFixture(std::string(c.Name) + ".pic0.png"));
    EXPECT_EQ(FirstDifference(ours, pillow), "equal");
    const TRect e = v.GetObjectsExtents();
    EXPECT_EQ(std::vector<int32_t>({e.Left, e.Top, e.Right, e.Bottom}), std::vector<int32_t>({0, 0, 141, 121}));
  }
}

// The extent of the objects over corners in any order, negative ones and ones at the limit.
TEST(IevReader, ExtentsAndPictureSharing) {
  TIEVectorView v;
  EXPECT_EQ(v.GetObjectsExtents().Right, 0);
  const struct {
    int32_t x1, y1, x2, y2;
    int32_t Right, Bottom;
  } steps[] = {{5, 5, 1, 1, 6, 6}, {-20, -30, -10, -5, 6, 6}, {0, 0, 99, 3, 100, 6}, {INT32_MAX, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX}};
  for (const auto& s : steps) {
    TIEVObject o;
    o.Kind = iekBOX;
    o.x1 = s.x1, o.y1 = s.y1, o.x2 = s.x2, o.y2 = s.y2;
    v.AddObjectRecord(o);
    EXPECT_EQ(v.GetObjectsExtents().Right, s.Right);
    EXPECT_EQ(v.GetObjectsExtents().Bottom, s.Bottom);
  }
  TIEMemStream empty(nullptr, 0);
  EXPECT_FALSE(v.LoadFromStreamAll(empty));
  EXPECT_FALSE(v.LoadFromStreamIEV(empty));
  EXPECT_EQ(v.ObjectsCount(), 4);  // no signature: the view as it was
  v.RemoveAllObjects();
  EXPECT_EQ(v.ObjectsCount(), 0);
  EXPECT_EQ(v.GetObjectsExtents().Bottom, 0);
}

// A layers-and-objects file: the layers of its layer part and the objects of its object part.
TEST(AllReader, LayersAndObjects) {
  const Bytes f = testutil::ReadFileBytes(IevFixture("two_layers.all"));
  TIEMemStream s(f.data(), int64_t(f.size()));
  EXPECT_EQ(DetectStreamType(s), ioALL);
  TIEVectorView v;
  ASSERT_TRUE(v.LoadFromStreamAll(s));
  EXPECT_TRUE(v.LayersLoadComplete());
  ASSERT_EQ(v.LayersCount(), 2);
  EXPECT_EQ(v.Layers(0).Bitmap->Width(), 150);
  EXPECT_EQ(v.Layers(1).PosX, 10);
  EXPECT_EQ(v.ObjectsCount(), 10);
  // An offset beyond the stream, and a damaged layer part, give no objects.
  for (size_t at : {size_t(3), size_t(4)}) {
    Bytes bad = f;
    bad[at] ^= 0x40;
    TIEMemStream b(bad.data(), int64_t(bad.size()));
    TIEVectorView w;
    EXPECT_FALSE(w.LoadFromStreamAll(b));
    EXPECT_EQ(w.ObjectsCount(), 0);
  }
}

// Damaged contents fail at once and allocate nothing large.
TEST(IevReader, BadInputFailsFast) {
  Bytes million;
  const Bytes group = RecordR(iekNONE, 1);
  for (int i = 0; i < 1000000; ++i) million.insert(million.end(), group.begin(), group.end());
  Bytes table;
  Put<int32_t>(table, 0x7FFFFFFF);
  Bytes truncated = FileR(2, RecordR(iekBOX) + RecordR(iekLINE));
  truncated.resize(truncated.size() - 5);
  Bytes bigSide = RecordR(iekBOX, 0, INT32_MAX, INT32_MAX);
  // Identical records compress about a thousand times: 100,000 inflate far past what their
  // compressed bytes justify, 12,000 within it, but to more objects than those bytes justify.
  auto boxes = [](int32_t Count) {
    Bytes records;
    const Bytes box = RecordR(iekBOX);
    for (int32_t i = 0; i < Count; ++i) records.insert(records.end(), box.begin(), box.end());
    return FileR(Count, records);
  };
  const struct {
    const char* What;
    Bytes File;
  } cases[] = {
      {"object count 2^31 - 1", FileR(0x7FFFFFFF, RecordR(iekBOX))},
      {"negative object count", FileR(-1, {})},
      {"a million nested groups", FileR(1, million)},
      {"group count beyond the data", FileR(1, RecordR(iekNONE, 0x7FFFFFFF))},
      {"kind 13", FileR(1, RecordR(13))},
      {"extended object", FileR(1, RecordR(iekEXTENDED))},
      {"truncated zlib data", truncated},
      {"picture count beyond the data", FileR(0, {}, table)},
      {"fewer records than counted", FileR(3, RecordR(iekBOX))},
      {"records inflating a thousandfold", boxes(100000)},
      {"objects beyond their bytes", boxes(12000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIEVectorView v;
    const int64_t largest = LargestImageAllocation([&] { EXPECT_FALSE(LoadIev(v, c.File)); });
    EXPECT_LE(largest, 64 * 1024);
    EXPECT_LE(v.ObjectsCount(), 4096 + int64_t(c.File.size()));  // the objects kept on the way
  }
  // Coordinates at the integer limits are read; their extent stays within the integer range.
  TIEVectorView v;
  ASSERT_TRUE(LoadIev(v, FileR(1, bigSide)));
  EXPECT_EQ(v.GetObjectsExtents().Right, INT32_MAX);
  // A wrong signature leaves the view as it was.
  Bytes wrong = FileR(1, RecordR(iekBOX));
  wrong[3] = 'S';
  EXPECT_FALSE(LoadIev(v, wrong));
  EXPECT_EQ(v.ObjectsCount(), 1);
}

// Truncations and byte flips of every fixture: no crash, no hang.
TEST(IevReader, DamagedCopies) {
  std::vector<Bytes> sources;
  for (const char* name : {"v1.iev", "v7.iev", "v_lt.iev", "vR.iev", "two_layers.all"})
    sources.push_back(testutil::ReadFileBytes(IevFixture(name)));
  DamagedCopies(sources, 2828, 1500, [](TStream& s, std::atomic<bool>&) {
    TIEVectorView v;
    uint8_t first = 0;
    s.Read(&first, 1);
    s.SetPosition(0);
    if (first == 'I') v.LoadFromStreamIEV(s);
    else v.LoadFromStreamAll(s);
    for (int32_t i = 0; i < v.ObjectsCount(); ++i) {
      const int32_t idx = v.Objects(i).BitmapIdx;
      EXPECT_TRUE(idx == -1 || (idx >= 0 && idx < int32_t(v.Pictures().size())));
    }
  });
}

// The picture table: equal pictures found and shared while sharing is on, copies otherwise; a
// picture leaves the table with the last object that shows it, and its entry is used again.
TEST(IevReader, PictureTableSharing) {
  auto picture = [](uint8_t Seed) {
    auto b = std::make_unique<TIEBitmap>();
    b->Allocate(5, 4, ie24RGB);
    for (int32_t y = 0; y < 4; ++y) std::memset(b->ScanLine(y), Seed + y, size_t(b->RowLen()));
    return b;
  };
  auto red = picture(10), blue = picture(90), redAgain = picture(10);
  TIEVectorView v;
  TIEVObject o;
  o.Kind = iekBITMAP;
  for (int i = 0; i < 4; ++i) v.AddObjectRecord(o);
  const struct {
    bool Share;
    int32_t Handle;
    TIEBitmap* Picture;
    int32_t Index;  // the object's entry afterwards
    std::vector<int32_t> Counts;
  } steps[] = {
      {true, 0, red.get(), 0, {1}},
      {true, 1, redAgain.get(), 0, {2}},       // equal: shared
      {true, 2, blue.get(), 1, {2, 1}},
      {false, 3, redAgain.get(), 2, {2, 1, 1}},  // sharing off: a copy of its own
      {true, 2, nullptr, -1, {2, 0, 1}},        // the last user frees entry 1
      {true, 2, blue.get(), 1, {2, 1, 1}},      // ... which is used again
      {true, 0, nullptr, -1, {1, 1, 1}},
  };
  for (const auto& s : steps) {
    v.SetShareBitmaps(s.Share);
    v.SetObjBitmap(s.Handle, s.Picture);
    EXPECT_EQ(v.Objects(s.Handle).BitmapIdx, s.Index);
    std::vector<int32_t> counts;
    for (const TIEVPicture& p : v.Pictures()) counts.push_back(p.Count);
    EXPECT_EQ(counts, s.Counts);
  }
  EXPECT_EQ(v.Pictures()[1].Bitmap != nullptr, true);
  EXPECT_EQ(v.FindObjBitmap(*blue), 1);
  EXPECT_EQ(v.FindObjBitmap(*red), 2);  // searched from the last entry
  blue->AlphaChannel();  // an alpha channel makes it another picture
  EXPECT_EQ(v.FindObjBitmap(*blue), -1);
  // With sharing off, an index of the table gives a copy too; a load shares and keeps the setting.
  v.SetShareBitmaps(false);
  v.SetObjBitmapIndex(0, 2);
  EXPECT_EQ(v.Objects(0).BitmapIdx, 3);
  ASSERT_TRUE(LoadIev(v, testutil::ReadFileBytes(IevFixture("vR.iev"))));
  EXPECT_EQ(v.Pictures()[0].Count, 2);
  EXPECT_FALSE(v.ShareBitmaps());
}

// Packing the picture table drops the entries nothing shows (a picture of the file that no object
// names, an empty entry) and renumbers the indexes of the objects and the template: every object
// shows the very picture it showed before, and a second pack changes nothing.
TEST(IevReader, PackObjBitmapsKeepsWhatIsShown) {
  const Bytes first = testutil::ReadFileBytes(IevFixture("vR.pic0.png"));
  const Bytes second = testutil::ReadFileBytes(IevFixture("v7.pic0.png"));
  Bytes table;
  Put<int32_t>(table, 4);
  Put<int32_t>(table, 1);  // named by no object
  table = table + first;
  Put<int32_t>(table, 0);  // empty
  Put<int32_t>(table, 1);
  table = table + second;
  Put<int32_t>(table, 0);  // empty, last
  const Bytes records = RecordR(iekBOX) + RecordR(iekBITMAP, 0, 10, 10, 2) + RecordR(iekELLIPSE) +
                        RecordR(iekBITMAP, 0, 20, 20, 2);
  TIEVectorView v;
  ASSERT_TRUE(LoadIev(v, FileR(4, records, table)));
  ASSERT_EQ(v.Pictures().size(), 4u);
  ASSERT_NE(v.Pictures()[0].Bitmap, nullptr);
  EXPECT_EQ(v.Pictures()[0].Count, 0);
  TIEBitmap* shown = v.ObjBitmap(1);
  ASSERT_NE(shown, nullptr);
  // The template takes the first free entry (1), with a picture of its own.
  TIEBitmap own(2, 2, ie24RGB);
  own.Fill(double(0x445566));
  v.SetObjBitmap(IEV_NEXT_INSERTED_OBJECT, &own);
  ASSERT_EQ(v.NewObjTemplate().BitmapIdx, 1);
  TIEBitmap* templatePicture = v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    v.PackObjBitmaps();
    ASSERT_EQ(v.Pictures().size(), 2u);
    std::vector<int32_t> counts;
    for (const TIEVPicture& p : v.Pictures()) counts.push_back(p.Count);
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(v.NewObjTemplate().BitmapIdx, 0);
    EXPECT_EQ(v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT), templatePicture);
    EXPECT_EQ(std::vector<int32_t>({v.Objects(0).BitmapIdx, v.Objects(1).BitmapIdx, v.Objects(2).BitmapIdx,
                                    v.Objects(3).BitmapIdx}),
              std::vector<int32_t>({-1, 1, -1, 1}));
    EXPECT_EQ(v.ObjBitmap(1), shown);
    EXPECT_EQ(v.ObjBitmap(3), shown);
  }
  // The counts moved with the entries: the last object to let go frees the picture.
  v.SetObjBitmap(1, nullptr);
  v.SetObjBitmap(3, nullptr);
  EXPECT_EQ(v.Pictures()[1].Bitmap, nullptr);
  EXPECT_NE(v.Pictures()[0].Bitmap, nullptr);
  v.PackObjBitmaps();
  EXPECT_EQ(v.Pictures().size(), 1u);
  EXPECT_EQ(v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT), templatePicture);
  TIEVectorView empty;
  empty.PackObjBitmaps();
  EXPECT_TRUE(empty.Pictures().empty());
}

// An extended object keeps its class name and data and the records after it are read; a data
// count beyond the file ends the load there (the objects before it stay).
TEST(IevReader, ExtendedObjectsAreKeptAndSkipped) {
  Bytes extended = RecordR(iekEXTENDED);
  Put<int32_t>(extended, 6);
  for (char c : std::string("TShape")) extended.push_back(uint8_t(c));
  Put<int32_t>(extended, 5);
  extended.insert(extended.end(), {1, 2, 3, 4, 5});
  TIEVectorView v;
  ASSERT_TRUE(LoadIev(v, FileR(3, RecordR(iekBOX) + extended + RecordR(iekBOX, 0, 30, 40))));
  ASSERT_EQ(v.ObjectsCount(), 3);
  EXPECT_EQ(v.Objects(1).Kind, iekEXTENDED);
  EXPECT_EQ(v.Objects(1).ExtendedClass, "TShape");
  EXPECT_EQ(v.Objects(1).ExtendedData, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(v.Objects(2).x2, 30);
  EXPECT_EQ(v.Objects(2).y2, 40);

  Bytes endless = RecordR(iekEXTENDED);
  Put<int32_t>(endless, 1);
  endless.push_back('T');
  Put<int32_t>(endless, 1 << 20);
  TIEVectorView w;
  EXPECT_FALSE(LoadIev(w, FileR(3, RecordR(iekBOX) + endless + RecordR(iekBOX))));
  EXPECT_EQ(w.ObjectsCount(), 1);
}

// The new-object template keeps its picture through loads and RemoveAllObjects; a load gives it
// back as a share of an equal picture of the file's table.
TEST(IevReader, TemplatePictureSurvivesLoads) {
  TImageIO picIO;
  picIO.LoadFromFile(IevFixture("vR.pic0.png"));
  ASSERT_FALSE(picIO.Aborting());
  TIEBitmap filePicture(*picIO.IEBitmap());
  TIEBitmap other(3, 3, ie24RGB);
  other.Fill(double(0x123456));

  TIEVectorView v;
  v.SetObjBitmap(IEV_NEXT_INSERTED_OBJECT, &other);
  ASSERT_NE(v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT), nullptr);
  ASSERT_TRUE(v.LoadFromFileIEV(IevFixture("vR.iev")));
  TIEBitmap* kept = v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Width(), 3);
  EXPECT_EQ(kept->Pixels_ie24RGB(1, 1), other.Pixels_ie24RGB(1, 1));
  EXPECT_EQ(v.Pictures()[0].Count, 2);  // the file's shared picture, its own objects only
  v.RemoveAllObjects();
  EXPECT_EQ(v.ObjectsCount(), 0);
  ASSERT_NE(v.ObjBitmap(IEV_NEXT_INSERTED_OBJECT), nullptr);
  EXPECT_EQ(v.Pictures().size(), 1u);
  EXPECT_EQ(v.Pictures()[0].Count, 1);

  // A template picture equal to one of the file's shares its entry.
  v.SetObjBitmap(IEV_NEXT_INSERTED_OBJECT, &filePicture);
  ASSERT_TRUE(v.LoadFromFileIEV(IevFixture("vR.iev")));
  EXPECT_EQ(v.NewObjTemplate().BitmapIdx, 0);
  EXPECT_EQ(v.Pictures()[0].Count, 3);

  // The file forms: an empty name reads nothing; a layers-and-objects file reads both parts.
  EXPECT_FALSE(v.LoadFromFileIEV(""));
  EXPECT_FALSE(v.LoadFromFileAll(""));
  TIEVectorView all;
  ASSERT_TRUE(all.LoadFromFileAll(IevFixture("two_layers.all")));
  EXPECT_EQ(all.LayersCount(), 2);
  EXPECT_GT(all.ObjectsCount(), 0);
}

namespace {

// A view that keeps one image and no layers.
class PlainView : public TIEView {
 public:
  TIEBitmap* GetIEBitmap() override { return &Image; }
  void ImageChanged() override {}
  void SetViewDpi(int32_t, int32_t) override {}
  int32_t ViewDpiX() override { return 96; }
  int32_t ViewDpiY() override { return 96; }
  uint32_t ViewBackground() override { return 0; }
  void SetViewBackground(uint32_t) override {}
  TIEBitmap Image;
};

// Whether every pixel of Image is white and fully transparent.
bool WhiteAndTransparent(TIEBitmap& Image) {
  if (Image.PixelFormat() != ie24RGB || !Image.HasAlphaChannel()) return false;
  for (int32_t y = 0; y < Image.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Image.ScanLine(y));
    if (std::any_of(p, p + 3 * Image.Width(), [](uint8_t v) { return v != 255; })) return false;
    const auto* a = static_cast<const uint8_t*>(Image.AlphaChannel()->ScanLine(y));
    if (std::any_of(a, a + Image.Width(), [](uint8_t v) { return v != 0; })) return false;
  }
  return true;
}

}  // namespace

// A component attached to a layer view or a vector view loads the file into the view as it is: a
// layer file's layers (the last one current), an object file's objects over a white, transparent
// image of their extent, a layers-and-objects file's layers and objects; nothing is drawn or
// merged. Through the view's own component or another one attached to it, from a file or a stream;
// the view's current layer before the load is one that the load removes, and the component follows
// the view to its new image.
TEST(VectorImport, AttachedViewTakesLayersAndObjects) {
  enum class Through { OwnFile, OtherFile, OwnStream, OtherStream };
  const struct {
    const char* File;
    int32_t Type;
    bool Vector;  // a vector view, else a layer view
    Through Via;
    int32_t Layers, Objects;            // what the view holds afterwards
    int32_t Width, Height;              // the component's record: the background or the extent
    int32_t ImageWidth, ImageHeight;    // the view's image (the current layer's)
    int32_t SecondX;                    // the second layer's place (layer files)
  } cases[] = {
      {"lyr/v6_stack.lyr", ioLYR, false, Through::OwnFile, 5, 0, 40, 30, 8, 8, 5},
      {"lyr/v6_stack.lyr", ioLYR, true, Through::OtherStream, 5, 0, 40, 30, 8, 8, 5},
      {"lyr/v2_two.lyr", ioLYR, false, Through::OtherFile, 2, 0, 40, 30, 12, 9, 10},
      {"iev/vR.iev", ioIEV, true, Through::OtherFile, 3, 10, 141, 121, 141, 121, 0},
      {"iev/v1.iev", ioIEV, true, Through::OwnStream, 3, 9, 141, 121, 141, 121, 0},
      {"iev/two_layers.all", ioALL, true, Through::OtherFile, 2, 10, 150, 130, 20, 15, 10},
      {"iev/two_layers.all", ioALL, true, Through::OwnStream, 2, 10, 150, 130, 20, 15, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " by way " + std::to_string(int(c.Via)));
    std::unique_ptr<TIELayerView> view = c.Vector ? std::make_unique<TIEVectorView>() : std::make_unique<TIELayerView>();
    view->LayersAdd(7, 5, ie24RGB);
    view->LayersAdd(9, 6, ie8g);
    ASSERT_EQ(view->LayersCurrent(), 2);
    TImageIO other;
    const bool own = c.Via == Through::OwnFile || c.Via == Through::OwnStream;
    if (!own) other.SetAttachedView(view.get());
    TImageIO& io = own ? view->IO() : other;
    const std::string path = testutil::DataFile(c.File);
    const Bytes bytes = testutil::ReadFileBytes(path);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    if (c.Via == Through::OwnFile || c.Via == Through::OtherFile) io.LoadFromFile(path);
    else io.LoadFromStream(s);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, c.Type);
    ASSERT_EQ(view->LayersCount(), c.Layers);
    EXPECT_EQ(view->LayersCurrent(), c.Layers - 1);
    EXPECT_EQ(io.IEBitmap(), view->GetIEBitmap());
    EXPECT_EQ(io.Params().Width, c.Width);
    EXPECT_EQ(io.Params().Height, c.Height);
    TIEBitmap& image = *view->GetIEBitmap();
    EXPECT_EQ(image.Width(), c.ImageWidth);
    EXPECT_EQ(image.Height(), c.ImageHeight);
    if (c.Vector) {
      EXPECT_EQ(static_cast<TIEVectorView&>(*view).ObjectsCount(), c.Objects);
    }
    if (c.Type == ioIEV) {
      EXPECT_TRUE(WhiteAndTransparent(image));  // the objects stay objects: nothing drawn
      EXPECT_EQ(view->Layers(0).Bitmap->Width(), 0);  // the other layers as they were
      EXPECT_EQ(view->Layers(1).Bitmap->Width(), 7);
    } else {
      EXPECT_EQ(view->Layers(0).Bitmap->Width(), c.Width);  // layers kept apart, each its own size
      EXPECT_EQ(&image, view->Layers(c.Layers - 1).Bitmap.get());
      EXPECT_EQ(view->Layers(1).PosX, c.SecondX);
    }
  }
}

// What an attached view cannot take is left to the flattening (a layer file into a view without
// layers); a file that is not what its type says, and an object file without objects, fail and
// leave the view's layers and objects as they were.
TEST(VectorImport, AttachedViewFailuresLeaveTheView) {
  PlainView plain;
  TImageIO flat;
  flat.SetAttachedView(&plain);
  flat.LoadFromFile(testutil::DataFile("lyr/v6_stack.lyr"));
  ASSERT_FALSE(flat.Aborting());
  EXPECT_EQ(plain.Image.Width(), 40);  // merged onto the background's size
  EXPECT_EQ(plain.Image.Height(), 30);
  EXPECT_EQ(flat.IEBitmap(), &plain.Image);

  TIEVectorView v;
  TImageIO io;
  io.SetAttachedView(&v);
  io.LoadFromFile(IevFixture("two_layers.all"));
  ASSERT_FALSE(io.Aborting());
  ASSERT_EQ(v.ObjectsCount(), 10);
  TIEBitmap* before = v.GetIEBitmap();
  const int32_t width = before->Width();
  const Bytes garbage{'I', 'M', 'G', 'X', 'I', 'E', 'V', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* What;
    Bytes File;
    int32_t Type;
    int32_t Objects;  // afterwards
  } cases[] = {
      {"no layer file", garbage, ioLYR, 10},
      {"no object file", garbage, ioIEV, 10},
      {"no layers-and-objects file", garbage, ioALL, 10},
      {"an object file without objects", FileR(0, {}), ioIEV, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIEMemStream s(c.File.data(), int64_t(c.File.size()));
    io.LoadFromStreamFormat(s, c.Type);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, c.Type);
    EXPECT_EQ(v.ObjectsCount(), c.Objects);
    EXPECT_EQ(v.LayersCount(), 2);
    EXPECT_EQ(v.GetIEBitmap(), before);
    EXPECT_EQ(v.GetIEBitmap()->Width(), width);
    EXPECT_EQ(io.IEBitmap(), before);
  }
}
