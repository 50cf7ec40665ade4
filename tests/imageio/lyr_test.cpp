// Layer files and the layer view: the fixtures of tests/data/lyr (made by
// tests/data/make_lyr_fixtures.py) flattened as Pillow composes the same layers, the layer records,
// layers in the raw image form, the list operations, and damaged files.
#include "imageio/layerview.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "codecs/tgapsd_fixtures.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/startup.h"
#include "imaging/streams.h"
#include "platform/platformbitmap.h"

using namespace tgapsdtest;

namespace {

std::string LyrFixture(const std::string& Name) { return testutil::DataFile("lyr/" + Name); }

const char* const kFixtures[] = {"v2_two", "v3_resized", "v4_alpha_bg", "v6_stack", "v6_blend"};

template <typename T>
void Put(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A version-6 layer file of the given layer images in the raw image form (Format -2) or the raw
// form compressed by zlib (-1), each layer at the position and with the transparency given, shown
// at Resized x Resized (0: its own size) and drawn by Operation. Layers of the same image share
// its one copy in the file.
struct RawLayer {
  TIEBitmap* Image;
  int32_t X, Y, Transparency;
  int32_t Resized = 0;
  uint8_t Operation = 0;
};
Bytes RawLayerFile(const std::vector<RawLayer>& Layers, int32_t Format) {
  std::vector<Bytes> images;
  std::vector<TIEBitmap*> written;
  std::vector<size_t> imageOf;  // per layer, its image's place among those written
  for (const RawLayer& l : Layers) {
    const auto same = std::find(written.begin(), written.end(), l.Image);
    imageOf.push_back(size_t(same - written.begin()));
    if (same != written.end()) continue;
    written.push_back(l.Image);
    TMemoryStream raw;
    l.Image->SaveRAWToBufferOrStream(nullptr, &raw);
    Bytes data(raw.Bytes());
    if (Format == -1) {
      uLongf len = compressBound(uLong(data.size()));
      Bytes z(len);
      EXPECT_EQ(compress2(z.data(), &len, data.data(), uLong(data.size()), 6), Z_OK);
      z.resize(len);
      data = z;
    }
    Bytes framed;
    Put<int32_t>(framed, int32_t(data.size()));
    images.push_back(framed + data);
  }
  const int64_t recordSize = 1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 1 + 4 + 4 + 1 + 1 + 4 + 4 + 1 + 1 + 1 + 8;
  Bytes out{'I', 'M', 'G', 'L', 'A', 'Y', 'E', 'R', 'S', 'F', 'I', 'L', 'E'};
  Put<int32_t>(out, 6);
  Put<int32_t>(out, Format);
  Put<int32_t>(out, int32_t(Layers.size()));
  std::vector<int64_t> at;
  for (int64_t pos = 25 + recordSize * int64_t(Layers.size()); const Bytes& b : images) {
    at.push_back(pos);
    pos += int64_t(b.size());
  }
  for (size_t i = 0; i < Layers.size(); ++i) {
    out.insert(out.end(), {1, 1});
    Put<int32_t>(out, Layers[i].Transparency);
    Put<int32_t>(out, Layers[i].X);
    Put<int32_t>(out, Layers[i].Y);
    out.insert(out.end(), {0, 0, 0});
    Put<double>(out, 2.0);
    out.insert(out.end(), {0, 1, Layers[i].Operation});
    Put<int32_t>(out, Layers[i].Resized);
    Put<int32_t>(out, Layers[i].Resized);
    out.insert(out.end(), {0, 0});
    Put<int32_t>(out, 0);  // name
    Put<int32_t>(out, 0);  // user data
    out.insert(out.end(), {0, 1, 0});
    Put<int64_t>(out, at[imageOf[i]]);
  }
  for (const Bytes& b : images) out = out + b;
  return out;
}

// Loads bytes as a layer file through the load/save component.
void LoadLyr(TImageIO& io, const Bytes& File) {
  TIEMemStream s(File.data(), int64_t(File.size()));
  io.LoadFromStreamFormat(s, ioLYR);
}

// Compares our flattened RGBA with Pillow's: within 2 (the library blends as d + floor(a(s - d)/256),
// Pillow rounds a(s - d)/255: together up to 2 apart), colour only where the expected pixel is
// opaque (under partial coverage the colour of what lies beneath is not defined).
void ExpectClose(const Bytes& Ours, const Bytes& Expected) {
  ASSERT_EQ(Ours.size(), Expected.size());
  int bad = 0;
  for (size_t i = 0; i < Ours.size(); i += 4) {
    const bool opaque = Expected[i + 3] == 255;
    for (size_t c = 0; c < 4; ++c) {
      if (c < 3 && !opaque) continue;
      if (std::abs(int(Ours[i + c]) - int(Expected[i + c])) > 2 && bad++ < 5)
        ADD_FAILURE() << "pixel " << i / 4 << " channel " << c << ": " << int(Ours[i + c]) << " and "
                      << int(Expected[i + c]);
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace

// Every fixture flattens as Pillow's alpha_composite of the same layers at the same places.
TEST(LyrReader, FlattensAsPillowComposes) {
  testutil::TempDir dir;
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string file = LyrFixture(std::string(name) + ".lyr");
    TImageIO io;
    io.LoadFromFile(file);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(io.Params().FileType, ioLYR);
    EXPECT_EQ(io.Params().Width, b.Width());
    EXPECT_EQ(io.Params().Height, b.Height());
    const Bytes expected = PillowRgba(dir, LyrFixture(std::string(name) + ".expected.png"));
    ExpectClose(ImageRgba(b), expected);
    // Opaque results carry no alpha channel; a background with holes keeps them.
    EXPECT_EQ(b.HasAlphaChannel(), std::string(name) == "v4_alpha_bg");
  }
}

// The records land in the layers; fields a version lacks keep their defaults.
TEST(LyrReader, LayerRecordsByVersion) {
  TIELayerView view;
  ASSERT_TRUE(view.LayersLoadFromFile(LyrFixture("v6_stack.lyr")));
  EXPECT_TRUE(view.LayersLoadComplete());
  ASSERT_EQ(view.LayersCount(), 5);
  EXPECT_EQ(view.LayersCurrent(), 4);  // the last layer read is current
  EXPECT_EQ(view.GetIEBitmap(), view.Layers(4).Bitmap.get());
  EXPECT_EQ(view.Layers(0).Name, "Background");
  EXPECT_EQ(view.Layers(1).Name, "translucent");
  EXPECT_EQ(view.Layers(1).UserData, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(view.Layers(1).Bitmap->Width(), 16);
  EXPECT_EQ(view.Layers(2).PosX, -3);
  EXPECT_EQ(view.Layers(2).PosY, 25);
  EXPECT_EQ(view.Layers(2).Transparency, 128);
  EXPECT_FALSE(view.Layers(3).Visible);
  EXPECT_TRUE(view.Layers(4).IsMask);
  EXPECT_EQ(view.IO().Params().Width, 40);
  EXPECT_EQ(view.IO().Params().Height, 30);

  TIELayerView v2;
  ASSERT_TRUE(v2.LayersLoadFromFile(LyrFixture("v2_two.lyr")));
  ASSERT_EQ(v2.LayersCount(), 2);
  EXPECT_EQ(v2.Layers(1).Name, "");
  EXPECT_TRUE(v2.Layers(1).Selectable);
  EXPECT_FALSE(v2.Layers(1).IsMask);
  EXPECT_EQ(v2.Layers(1).PosX, 10);

  TIELayerView v4;
  ASSERT_TRUE(v4.LayersLoadFromFile(LyrFixture("v4_alpha_bg.lyr")));
  EXPECT_FALSE(v4.Layers(1).Selectable);
  TIELayerView v3;
  ASSERT_TRUE(v3.LayersLoadFromFile(LyrFixture("v3_resized.lyr")));
  EXPECT_EQ(v3.Layers(1).ResizedWidth, 10);
  EXPECT_EQ(v3.Layers(1).Operation, ielMul);
}

// Layers in the raw image form, plain and compressed, flatten as the same layers stored as PNG.
TEST(LyrReader, RawFormLayersFlattenAsPngLayers) {
  TIELayerView png;
  ASSERT_TRUE(png.LayersLoadFromFile(LyrFixture("v6_stack.lyr")));
  std::vector<RawLayer> layers;
  for (int32_t i = 0; i < 3; ++i) {
    TIELayer& l = png.Layers(i);
    layers.push_back({l.Bitmap.get(), l.PosX, l.PosY, l.Transparency});
  }
  TIEBitmap wanted;
  {
    TIELayerView three;
    for (int32_t i = 0; i < 3; ++i) {
      if (i > 0) three.LayersAdd();
      three.CurrentLayer().Assign(png.Layers(i));
    }
    ASSERT_TRUE(three.LayersMergeTo(wanted));
  }
  for (int32_t format : {-1, -2}) {
    SCOPED_TRACE(format);
    TImageIO io;
    LoadLyr(io, RawLayerFile(layers, format));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(FirstDifference(ImageRgba(*io.IEBitmap()), ImageRgba(wanted)), "equal");
  }
}

// Damaged headers, records and images: refused at once, or the readable layers kept (without the
// abort flag when one could be drawn).
TEST(LyrReader, BadInputFailsFast) {
  const Bytes good = testutil::ReadFileBytes(LyrFixture("v2_two.lyr"));
  auto with = [&](size_t Offset, std::initializer_list<uint8_t> Patch) {
    Bytes b = good;
    std::copy(Patch.begin(), Patch.end(), b.begin() + long(Offset));
    return b;
  };
  const size_t record1 = 25 + 43;  // the second record of a version-2 file
  const struct {
    const char* What;
    Bytes File;
    bool ViewResult;  // what LayersLoadFromStream answers
    bool Drawn = false;  // the background is drawn: the load gives it
  } cases[] = {
      {"wrong magic", with(0, {'X'}), false},
      {"version 0", with(13, {0, 0, 0, 0}), false},
      {"negative version", with(13, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"count 2^31-1", with(21, {0xFF, 0xFF, 0xFF, 0x7F}), false},
      {"negative count", with(21, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"vector format", with(17, {25, 0, 0, 0}), false},
      {"layer format", with(17, {26, 0, 0, 0}), false},
      {"plug-in format", with(17, {0, 0x10, 0, 0}), false},
      {"magnifier style 2", with(25 + 25, {2}), true},
      {"operation 43", with(25 + 26, {43}), true},
      {"image beyond the stream", with(record1 + 35, {0, 0, 0, 1}), true, true},
      {"image position negative", with(record1 + 35, {0, 0, 0, 0, 0, 0, 0, 0x80}), true, true},
      {"cut in the second image", Bytes(good.begin(), good.end() - 40), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIELayerView view;
    TIEMemStream s(c.File.data(), int64_t(c.File.size()));
    EXPECT_EQ(view.LayersLoadFromStream(s), c.ViewResult);
    EXPECT_FALSE(view.LayersLoadComplete() && c.ViewResult);
    TImageIO io;
    const int64_t largest = LargestImageAllocation([&] { LoadLyr(io, c.File); });
    EXPECT_EQ(io.Aborting(), !c.Drawn);
    EXPECT_LE(largest, 64 * 1024);
  }
  // A damaged second layer leaves the background drawn.
  TImageIO io;
  LoadLyr(io, with(record1 + 35, {0, 0, 0, 1}));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);

  // Names and user data longer than the file; compressed data cut short.
  TIELayerView v6;
  ASSERT_TRUE(v6.LayersLoadFromFile(LyrFixture("v6_stack.lyr")));
  Bytes f6 = testutil::ReadFileBytes(LyrFixture("v6_stack.lyr"));
  const size_t nameLen = 25 + 38;  // name length of the first version-6 record
  for (const Bytes& bad : {[&] {
                             Bytes b = f6;
                             b[nameLen + 3] = 0x7F;
                             return b;
                           }(),
                           [&] {
                             Bytes b = f6;
                             b[nameLen + 4 + 10 + 3] = 0x7F;  // user data length after "Background"
                             return b;
                           }()}) {
    TIELayerView view;
    TIEMemStream s(bad.data(), int64_t(bad.size()));
    EXPECT_TRUE(view.LayersLoadFromStream(s));
    EXPECT_FALSE(view.LayersLoadComplete());
  }
  TIEBitmap small(6, 5, ie24RGB);
  Bytes z = RawLayerFile({{&small, 0, 0, 255}}, -1);
  z.resize(z.size() - 6);
  TImageIO cut;
  LoadLyr(cut, z);
  EXPECT_TRUE(cut.Aborting());
}

// Layers that all show one image over the whole page charge the page's drawing budget with that
// image decoded and drawn (blended by their operation): a few are drawn whole, up to the blue layer
// that ends the file; thousands end where the budget runs out, and the page keeps the layers the
// budget took.
TEST(LyrReader, SharedLayersEndWhereTheDrawingBudgetRunsOut) {
  TIEBitmap background(100, 100, ie24RGB), dot(1, 1, ie24RGB), page(100, 100, ie24RGB), blue(1, 1, ie24RGB);
  background.Fill(double(0x808080));
  dot.Fill(double(0x2080F0));
  page.Fill(double(0x2080F0));
  blue.Fill(double(0xFF0000));  // TColor: red in the low byte
  const struct {
    const char* What;
    int32_t Count;
    TIEBitmap* Shared;
    int32_t Resized;
    uint8_t Operation;
    bool Whole;
  } cases[] = {
      {"1,500 overlays of one pixel at the page's size", 1500, &dot, 100, 14, false},
      {"1,500 layers of one page-sized image", 1500, &page, 0, 0, false},
      {"5 overlays", 5, &dot, 100, 14, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<RawLayer> layers{{&background, 0, 0, 255}};
    for (int32_t i = 0; i < c.Count; ++i) layers.push_back({c.Shared, 0, 0, 255, c.Resized, c.Operation});
    layers.push_back({&blue, 0, 0, 255, 100});
    const Bytes file = RawLayerFile(layers, -2);
    TIELayerView view;
    TIEMemStream s(file.data(), int64_t(file.size()));
    ASSERT_TRUE(view.LayersLoadFromStream(s));
    EXPECT_EQ(view.LayersLoadComplete(), c.Whole);
    int32_t decoded = 0;
    for (int32_t i = 0; i < view.LayersCount(); ++i) decoded += !view.Layers(i).Bitmap->IsEmpty();
    EXPECT_EQ(decoded, c.Whole ? c.Count + 2 : std::min(decoded, c.Count / 2));
    TImageIO io;
    LoadLyr(io, file);
    ASSERT_FALSE(io.Aborting());
    const TRGB middle = io.IEBitmap()->Pixels(50, 50);
    EXPECT_EQ(middle.b == 255 && middle.r == 0, c.Whole);
    EXPECT_EQ(io.Params().ReadNote, c.Whole ? "" : TIEDrawBudget::kSpentNote);  // a page cut short says why
  }
}

// Adding, inserting, removing and moving layers keep masks beside their layers and the current
// layer current.
TEST(LayerView, ListOperations) {
  TIELayerView v;
  v.Layers(0).Bitmap->Allocate(4, 3, ie24RGB);
  v.Layers(0).Name = "bg";
  v.LayersRemove(0);  // the only layer stays
  ASSERT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.LayersAdd(), 1);
  EXPECT_EQ(v.Layers(1).Bitmap->Width(), 4);  // like the current one
  v.Layers(1).Name = "a";
  EXPECT_EQ(v.LayersAdd(2, 2, ie8g), 2);
  v.Layers(2).Name = "m";
  v.Layers(2).IsMask = true;
  auto* image = new TIEBitmap(1, 1, ie24RGB);
  EXPECT_EQ(v.LayersAdd(image, false), 3);
  EXPECT_EQ(v.Layers(3).Bitmap.get(), image);
  v.Layers(3).Name = "b";
  TIEBitmap copied(2, 1, ie24RGB);
  EXPECT_EQ(v.LayersAdd(&copied, true), 4);
  EXPECT_NE(v.Layers(4).Bitmap.get(), &copied);
  v.Layers(4).Name = "c";
  auto names = [&] {
    std::string s;
    for (int32_t i = 0; i < v.LayersCount(); ++i) s += v.Layers(i).Name + (i == v.LayersCurrent() ? "*" : "") + " ";
    return s;
  };
  EXPECT_EQ(names(), "bg a m b c* ");
  EXPECT_EQ(v.GetIEBitmap(), v.Layers(4).Bitmap.get());
  EXPECT_EQ(v.IO().IEBitmap(), v.Layers(4).Bitmap.get());  // the component follows the current layer

  v.SetLayersCurrent(3);
  v.LayersMove(1, 4);  // the mask moves along
  EXPECT_EQ(names(), "bg b* c a m ");
  EXPECT_EQ(v.IO().IEBitmap(), v.Layers(1).Bitmap.get());
  v.LayersInsert(4);  // before the mask's layer, not between them
  v.CurrentLayer().Name = "i";
  EXPECT_EQ(names(), "bg b c i* a m ");
  v.SetLayersCurrent(4);
  v.LayersRemove(4);  // with its mask; the current index stays in range
  EXPECT_EQ(names(), "bg b c i* ");
  v.SetLayersCurrent(3);
  v.LayersRemove(1);
  EXPECT_EQ(names(), "bg c i* ");
  v.Layers(2).Selectable = false;
  v.LayersSelectConstrains = true;
  v.SetLayersCurrent(0);
  v.SetLayersCurrent(2);
  EXPECT_EQ(v.LayersCurrent(), 1);
  v.LayersClear();
  EXPECT_EQ(names(), "bg* ");
  EXPECT_TRUE(v.Layers(0).Locked);
  EXPECT_FALSE(v.Layers(0).VisibleBox);
  EXPECT_EQ(v.Layers(0).Bitmap->Width(), 4);
}

// A new layer made like the current one is placed where the current image's pixels are: in memory,
// in a temporary file, or in a platform bitmap of its own (also when the current image wraps a
// platform bitmap of someone else's, which the new layer leaves alone).
TEST(LayerView, NewLayersTakeTheCurrentImagesStorage) {
  enum class Place { Memory, File, OwnPlatform, WrappedPlatform };
  const struct {
    Place Where;
    TIEPixelFormat Format;
    TIELocation Want;
  } cases[] = {
      {Place::Memory, ie24RGB, ieMemory},          {Place::File, ie8g, ieFile},
      {Place::OwnPlatform, ie24RGB, ieTBitmap},    {Place::OwnPlatform, ie8g, ieTBitmap},
      {Place::OwnPlatform, ie1g, ieTBitmap},       {Place::WrappedPlatform, ie24RGB, ieTBitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Where)) + " format " + std::to_string(int(c.Format)));
    struct Threshold {
      explicit Threshold(bool Small) {
        if (Small) MinFileSizeOverride = 1;  // every image goes to a temporary file
      }
      ~Threshold() { MinFileSizeOverride = -1; }
    } threshold(c.Where == Place::File);
    PlatformBitmap outside;
    TIELayerView v;
    v.Background = double(0xFFFFFF);
    TIEBitmap& current = *v.Layers(0).Bitmap;
    if (c.Where == Place::WrappedPlatform) {
      outside.SetPixelFormat(pf24bit);
      outside.SetSize(6, 5);
      current.EncapsulateTBitmap(&outside, true);
    } else {
      current.SetLocation(c.Where == Place::Memory ? ieMemory : c.Where == Place::File ? ieFile : ieTBitmap);
      ASSERT_TRUE(current.Allocate(6, 5, c.Format));
    }
    for (int32_t y = 0; y < current.Height(); ++y) std::memset(current.ScanLine(y), 0x5A, size_t(current.RowLen()));
    current.ReleaseRows();
    ASSERT_EQ(current.Location(), c.Want);
    for (int round = 0; round < 2; ++round) {
      if (round == 0) v.LayersAdd();
      else v.LayersInsert(1);
      SCOPED_TRACE(round == 0 ? "added" : "inserted");
      TIEBitmap& made = *v.CurrentLayer().Bitmap;
      ASSERT_NE(&made, &current);
      EXPECT_EQ(made.Location(), c.Want);
      EXPECT_EQ(made.Width(), 6);
      EXPECT_EQ(made.Height(), 5);
      EXPECT_EQ(made.PixelFormat(), current.PixelFormat());
      if (c.Want == ieTBitmap) {
        ASSERT_NE(made.TBitmap(), nullptr);
        EXPECT_NE(made.TBitmap(), current.TBitmap());
        EXPECT_NE(made.TBitmap(), &outside);
      }
      // Cleared to the background without touching the image it was made like.
      EXPECT_NE(static_cast<uint8_t*>(made.ScanLine(2))[0], 0x5A);
      EXPECT_EQ(static_cast<uint8_t*>(current.ScanLine(2))[0], 0x5A);
      made.ReleaseRows();
      current.ReleaseRows();
    }
    if (c.Where == Place::WrappedPlatform) {
      EXPECT_EQ(outside.ScanLine(0)[0], 0x5A);
    }
    v.LayersRemove(2);  // the new layers go, with their platform bitmaps
    v.LayersRemove(1);
    EXPECT_EQ(v.LayersCount(), 1);
  }
}

// Truncations and byte flips of every fixture (PNG and raw-form layers): no crash, no hang, and a
// load that fails says so.
TEST(LyrReader, DamagedCopies) {
  std::vector<Bytes> sources;
  for (const char* name : kFixtures) sources.push_back(testutil::ReadFileBytes(LyrFixture(std::string(name) + ".lyr")));
  TIEBitmap a(7, 5, ie24RGB), b(3, 4, ie8g);
  b.AlphaChannel()->Fill(100);
  sources.push_back(RawLayerFile({{&a, 0, 0, 255}, {&b, 2, 1, 200}}, -1));
  sources.push_back(RawLayerFile({{&a, 0, 0, 255}, {&b, -1, 3, 90}}, -2));
  DamagedCopies(sources, 2428, 1500, [](TStream& s, std::atomic<bool>&) {
    TImageIO io;
    io.LoadFromStreamFormat(s, ioLYR);
    if (!io.Aborting()) {
      EXPECT_FALSE(io.IEBitmap()->IsEmpty());
    }
  });
}

// The display fields of a layer: every new layer has an identity of its own; the defaults and
// Assign treat the display state as the view's, not the picture's; a loaded layer has no client
// area; a layer told not to free its image leaves it to its owner.
TEST(LayerView, DisplayFields) {
  TIELayer a, b;
  EXPECT_NE(a.GUID, b.GUID);
  EXPECT_NE(a.GUID, TIELayerGUID{});
  EXPECT_EQ(a.GUID[6] >> 4, 4);  // a random GUID
  EXPECT_EQ(a.Rotate, 0);
  EXPECT_EQ(a.RotateCenterX, 0.5);
  EXPECT_EQ(a.RotateCenterY, 0.5);
  EXPECT_TRUE(a.FreeBitmapOnDestroy);

  a.Rotate = 30;
  a.RotateCenterX = 0.1;
  a.ClientAreaBox = TRect{1, 2, 3, 4};
  a.DrawingInfo[5] = 9;
  a.CachedLayerMask = std::make_unique<TIEBitmap>(2, 2, ie8g);
  b.Assign(a);
  EXPECT_EQ(b.ClientAreaBox.Right, 3);
  EXPECT_EQ(b.Rotate, 0);
  EXPECT_NE(b.GUID, a.GUID);
  a.SetDefaults();
  EXPECT_EQ(a.Rotate, 0);
  EXPECT_EQ(a.RotateCenterX, 0.5);
  EXPECT_EQ(a.ClientAreaBox.Bottom, 0);
  EXPECT_EQ(a.DrawingInfo[5], 0);
  EXPECT_EQ(a.CachedLayerMask, nullptr);

  TIELayerView view;
  view.Layers(0).ClientAreaBox = TRect{5, 5, 50, 50};
  const TIELayerGUID before = view.Layers(0).GUID;
  ASSERT_TRUE(view.LayersLoadFromFile(LyrFixture("v6_stack.lyr")));
  EXPECT_EQ(view.Layers(0).ClientAreaBox.Right, 0);
  EXPECT_EQ(view.Layers(0).GUID, before);  // the background layer is the same layer, refilled
  for (int32_t i = 1; i < view.LayersCount(); ++i) EXPECT_NE(view.Layers(i).GUID, before);

  TIEBitmap mine(3, 3, ie24RGB);
  {
    TIELayer borrowed{std::unique_ptr<TIEBitmap>(&mine)};
    borrowed.FreeBitmapOnDestroy = false;
  }
  EXPECT_EQ(mine.Width(), 3);  // still the caller's, still alive
}
