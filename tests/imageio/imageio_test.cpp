#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "imageio/layerview.h"
#include "codecs/lzw.h"
#include "imageio/formats.h"
#include "platform/platformbitmap.h"
#include "testutil.h"

namespace {
class FakeView : public TIEView {
 public:
  TIEBitmap Image{3, 2, ie24RGB};
  int32_t Changes = 0;
  int32_t DpiX = 0, DpiY = 0;
  TIEBitmap* GetIEBitmap() override { return &Image; }
  void ImageChanged() override { ++Changes; }
  void SetViewDpi(int32_t x, int32_t y) override {
    DpiX = x;
    DpiY = y;
  }
  int32_t ViewDpiX() override { return DpiX; }
  int32_t ViewDpiY() override { return DpiY; }
  uint32_t Background = 0;
  bool Thumbnails = false;
  uint32_t ViewBackground() override { return Background; }
  void SetViewBackground(uint32_t Value) override { Background = Value; }
  bool IsThumbnailList() override { return Thumbnails; }
};
}  // namespace

TEST(ImageIO, OwnsAttachesAndDetachesItsImage) {
  TImageIO io;
  ASSERT_NE(io.IEBitmap(), nullptr);
  EXPECT_EQ(io.IEBitmap()->Width(), 0);
  EXPECT_EQ(io.Params().DpiX(), 300);  // a record with an owner has the default resolution

  FakeView view;
  io.SetAttachedView(&view);
  EXPECT_EQ(io.IEBitmap(), &view.Image);
  io.Update();
  EXPECT_EQ(view.Changes, 1);
  io.Params().SetDpi(96);
  EXPECT_EQ(view.DpiX, 96);
  io.SetAttachedIEBitmap(nullptr);  // with a view attached: nothing happens
  EXPECT_EQ(io.IEBitmap(), &view.Image);
  io.SetAttachedView(nullptr);
  ASSERT_NE(io.IEBitmap(), nullptr);
  EXPECT_NE(io.IEBitmap(), &view.Image);
  EXPECT_EQ(io.IEBitmap()->Width(), 0);

  TIEBitmap mine(5, 5, ie8g);
  auto attached = TImageIO::CreateFromBitmap(&mine);
  EXPECT_EQ(attached->IEBitmap(), &mine);
  int32_t w = 0, h = 0;
  EXPECT_TRUE(attached->OwnerImageSize(w, h));
  EXPECT_EQ(w, 5);
  attached->SetAttachedView(&view);
  attached->ViewBitmapChanged(true);  // the view goes away: the component falls back to its own image
  EXPECT_NE(attached->IEBitmap(), &view.Image);
  EXPECT_NE(attached->IEBitmap(), nullptr);
}

TEST(ImageIO, SharedStepsOfEveryLoadAndSave) {
  TImageIO io;
  EXPECT_TRUE(io.PrepareBitmap());
  io.IEBitmap()->Allocate(2, 2, ie8g);
  EXPECT_TRUE(io.PrepareBitmap(IEFormatSet({ie8g, ie24RGB})));
  EXPECT_FALSE(io.PrepareBitmap(IEFormatSet({ie1g})));
  io.SetAttachedIEBitmap(nullptr);
  EXPECT_FALSE(io.PrepareBitmap());

  std::vector<int32_t> seen;
  int32_t finished = 0;
  io.OnProgress = [&](void*, int32_t per) { seen.push_back(per); };
  io.OnFinishWork = [&](void*) { ++finished; };
  io.DoFinishWork();
  EXPECT_EQ(seen, std::vector<int32_t>{100});
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(io.ReportProgress(40));
  io.SetAborting(true);
  EXPECT_FALSE(io.ReportProgress(50));

  struct Case {
    int32_t in, out;
  };
  for (const Case c : {Case{0, 300}, Case{1, 300}, Case{2, 2}, Case{72, 72}}) {
    io.Params().SetDpiX(c.in);
    io.Params().SetDpiY(c.in);
    io.ApplyDefaultDpi();
    EXPECT_EQ(io.Params().DpiX(), c.out);
    EXPECT_EQ(io.Params().DpiY(), c.out);
  }

  TImageIO idle;
  idle.WaitThreads(true);  // no worker: still marks the component as aborting
  EXPECT_TRUE(idle.Aborting());
  EXPECT_EQ(idle.AsyncRunning(), 0);
}

// The attachments (platform bitmap, view resolution and background), the pause of the workers,
// resolution equalising, the EXIF thumbnail, parameters from a buffer, and the layers of a layered
// document handed to a layer view.
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A 24-bit BMP of W x H whose pixel (x, y) is blue x, green y, red 7, at the given pixels per metre.
Bytes Bmp24(int32_t W, int32_t H, uint32_t PelsX = 3937, uint32_t PelsY = 3937) {
  const size_t row = (size_t(W) * 3 + 3) & ~size_t(3);
  Bytes b(54 + row * size_t(H), 0);
  b[0] = 'B', b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(W));
  Put32(b, 22, uint32_t(H));
  b[26] = 1, b[28] = 24;
  Put32(b, 38, PelsX);
  Put32(b, 42, PelsY);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = b.data() + 54 + size_t(H - 1 - y) * row + size_t(x) * 3;
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
    }
  return b;
}

}  // namespace

// A component attached to a platform bitmap loads into that bitmap; detached, the image keeps a copy.
TEST(ImageIO, PlatformBitmapReceivesTheLoad) {
  PlatformBitmap pb;
  pb.SetPixelFormat(pf24bit);
  pb.SetSize(2, 2);
  auto io = TImageIO::CreateFromBitmap(&pb);
  EXPECT_EQ(io->Bitmap(), &pb);
  EXPECT_EQ(io->IEBitmap()->Location(), ieTBitmap);
  const Bytes bmp = Bmp24(5, 3);
  TIEMemStream s(bmp.data(), int64_t(bmp.size()));
  io->LoadFromStreamFormat(s, ioBMP);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(io->Bitmap(), &pb);
  ASSERT_EQ(pb.Width(), 5);
  ASSERT_EQ(pb.Height(), 3);
  const uint8_t* row = pb.ScanLine(2);
  EXPECT_EQ(row[4 * 3 + 0], 4);  // blue x
  EXPECT_EQ(row[4 * 3 + 1], 2);  // green y
  EXPECT_EQ(row[4 * 3 + 2], 7);

  // Detached, the component's image no longer uses the caller's bitmap but keeps the picture.
  io->SetAttachedBitmap(nullptr);
  EXPECT_NE(io->Bitmap(), &pb);  // at most a platform bitmap of the image's own
  EXPECT_EQ(io->IEBitmap()->Width(), 5);
  EXPECT_EQ(io->IEBitmap()->Pixels_ie24RGB(4, 2), (TRGB{4, 2, 7}));
  pb.SetSize(1, 1);
  EXPECT_EQ(io->IEBitmap()->Width(), 5);

  // A component attached to someone's image gets an image of its own to wrap the bitmap with.
  TIEBitmap theirs(4, 4, ie8g);
  auto other = TImageIO::CreateFromBitmap(&theirs);
  other->SetAttachedBitmap(&pb);
  EXPECT_NE(other->IEBitmap(), &theirs);
  EXPECT_EQ(theirs.Width(), 4);
  EXPECT_EQ(other->Bitmap(), &pb);
  other->SetIEBitmap(&theirs);  // another image: the bitmap is forgotten
  EXPECT_EQ(other->Bitmap(), nullptr);
}

// The view's resolution comes into the record when its image changes; the background is the
// view's, changed only where the component may change it.
TEST(ImageIO, ViewResolutionAndBackground) {
  FakeView view;
  view.DpiX = 150, view.DpiY = 75, view.Background = 0x0000FF;
  TImageIO io;
  io.SetBackground(0x112233);
  EXPECT_EQ(io.Background(), 0x112233u);
  io.SetAttachedView(&view);
  io.ViewBitmapChanged(false);
  EXPECT_EQ(io.Params().DpiX(), 150);
  EXPECT_EQ(io.Params().DpiY(), 75);
  EXPECT_EQ(io.Background(), 0x0000FFu);
  io.SetBackground(0x00FF00);  // ChangeBackground off: the view keeps its own
  EXPECT_EQ(view.Background, 0x0000FFu);
  io.ChangeBackground = true;
  io.SetBackground(0x00FF00);
  EXPECT_EQ(view.Background, 0x00FF00u);
  EXPECT_EQ(io.Background(), 0x00FF00u);
  view.Thumbnails = true;  // a thumbnail list keeps its background
  io.SetBackground(0xABCDEF);
  EXPECT_EQ(view.Background, 0x00FF00u);
  io.SetAttachedView(nullptr);
  EXPECT_EQ(io.Background(), 0x112233u);  // the component's own again
}

// An image control for the attachment tests: a 3 x 2 picture whose top-left pixel is (1, 2, 3), and
// the components that asked to be told of its destruction (told, as a control does, when it goes).
namespace {
class FakeControl : public TIEImageControl {
 public:
  PlatformBitmap Picture;
  std::vector<TImageIO*> Notified;
  FakeControl() {
    Picture.SetPixelFormat(pf24bit);
    Picture.SetSize(3, 2);
    Picture.ScanLine(0)[0] = 3, Picture.ScanLine(0)[1] = 2, Picture.ScanLine(0)[2] = 1;
  }
  ~FakeControl() override {
    const std::vector<TImageIO*> notified = std::move(Notified);
    for (TImageIO* io : notified) io->TImageRemoved(this);
  }
  PlatformBitmap* PictureBitmap() override { return &Picture; }
  void FreeNotification(TImageIO* IO) override { Notified.push_back(IO); }
  void RemoveFreeNotification(TImageIO* IO) override { std::erase(Notified, IO); }
  void PictureChanged() override { ++Changes; }
  int32_t Changes = 0;  // loads that told the control its picture changed
  bool PictureIntact() { return Picture.Width() == 3 && Picture.Height() == 2 && Picture.ScanLine(0)[2] == 1; }
};

struct Attachments {
  FakeView view;
  TIEBitmap image{4, 4, ie8g};
  PlatformBitmap bitmap;
  FakeControl control, other;
};
}  // namespace

// A control attached to a component: its picture is wrapped by the component's own image; the other
// attachments forget it (and the component's request to be told), nullptr to them leaves it
// attached; nullptr to the control's own setter frees the component's image but not the picture.
TEST(ImageIO, AttachedImageControl) {
  // What the component holds after the step.
  enum Holds { kControl, kOther, kView, kCaller, kBitmap, kEmpty };
  struct Case {
    const char* name;
    std::function<void(TImageIO&, Attachments&)> step;
    Holds holds;
  };
  const Case cases[] = {
      {"AttachedView", [](TImageIO& io, Attachments& w) { io.SetAttachedView(&w.view); }, kView},
      {"AttachedIEBitmap", [](TImageIO& io, Attachments& w) { io.SetAttachedIEBitmap(&w.image); }, kCaller},
      {"AttachedBitmap", [](TImageIO& io, Attachments& w) { io.SetAttachedBitmap(&w.bitmap); }, kBitmap},
      {"another control", [](TImageIO& io, Attachments& w) { io.SetAttachedTImage(&w.other); }, kOther},
      {"AttachedView(nullptr)", [](TImageIO& io, Attachments&) { io.SetAttachedView(nullptr); }, kControl},
      {"AttachedIEBitmap(nullptr)", [](TImageIO& io, Attachments&) { io.SetAttachedIEBitmap(nullptr); }, kControl},
      {"AttachedBitmap(nullptr)", [](TImageIO& io, Attachments&) { io.SetAttachedBitmap(nullptr); }, kControl},
      {"AttachedTImage(nullptr)", [](TImageIO& io, Attachments&) { io.SetAttachedTImage(nullptr); }, kEmpty},
      // Without a control the image is the view's: it is not the component's to free.
      {"AttachedTImage(nullptr) with a view",
       [](TImageIO& io, Attachments& w) {
         io.SetAttachedView(&w.view);
         io.SetAttachedTImage(nullptr);
       },
       kView},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attachments w;
    TImageIO io;
    EXPECT_EQ(io.AttachedTImage(), nullptr);
    io.SetAttachedView(&w.view);
    io.SetAttachedTImage(&w.control);
    ASSERT_EQ(io.AttachedTImage(), &w.control);
    EXPECT_EQ(io.AttachedView(), nullptr);
    EXPECT_NE(io.IEBitmap(), &w.view.Image);
    EXPECT_EQ(io.Bitmap(), &w.control.Picture);
    EXPECT_EQ(io.IEBitmap()->Pixels_ie24RGB(0, 0), (TRGB{3, 2, 1}));
    EXPECT_EQ(w.control.Notified, std::vector<TImageIO*>{&io});

    c.step(io, w);
    const bool control = c.holds == kControl, other = c.holds == kOther;
    EXPECT_EQ(io.AttachedTImage(), control ? &w.control : other ? &w.other : nullptr);
    EXPECT_EQ(w.control.Notified.size(), control ? 1u : 0u);
    EXPECT_EQ(w.other.Notified.size(), other ? 1u : 0u);
    EXPECT_EQ(io.AttachedView(), c.holds == kView ? &w.view : nullptr);
    ASSERT_NE(io.IEBitmap(), nullptr);
    switch (c.holds) {
      case kControl: EXPECT_EQ(io.IEBitmap()->TBitmap(), &w.control.Picture); break;
      case kOther: EXPECT_EQ(io.IEBitmap()->TBitmap(), &w.other.Picture); break;
      case kView: EXPECT_EQ(io.IEBitmap(), &w.view.Image); break;
      case kCaller: EXPECT_EQ(io.IEBitmap(), &w.image); break;
      case kBitmap: EXPECT_EQ(io.Bitmap(), &w.bitmap); break;
      case kEmpty:
        EXPECT_EQ(io.IEBitmap()->Width(), 0);
        EXPECT_EQ(io.Bitmap(), nullptr);
        break;
    }
    EXPECT_TRUE(w.control.PictureIntact());
    EXPECT_EQ(w.view.Image.Width(), 3);
    EXPECT_EQ(w.image.Width(), 4);
  }
}

// A load into a component attached to a control fills the control's picture; whichever of the two
// goes away first, the other is not left pointing at it.
TEST(ImageIO, AttachedImageControlReceivesTheLoadAndOutlivesOrNot) {
  const std::string file = testutil::DataFile("bmppcx/bmp_im3_24.bmp");  // 13 x 7
  FakeControl control;
  TImageIO io;
  io.SetAttachedTImage(&control);
  io.LoadFromFile(file);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(control.Changes, 1);  // the control repaints the new picture
  EXPECT_EQ(io.Bitmap(), &control.Picture);
  ASSERT_EQ(control.Picture.Width(), 13);
  ASSERT_EQ(control.Picture.Height(), 7);
  ASSERT_EQ(control.Picture.PixelFormat(), pf24bit);
  const uint8_t* top = control.Picture.ScanLine(0);
  EXPECT_EQ((TRGB{top[0], top[1], top[2]}), (TRGB{11, 0, 0}));  // stored blue, green, red
  const uint8_t* bottom = control.Picture.ScanLine(6) + 12 * 3;
  EXPECT_EQ((TRGB{bottom[0], bottom[1], bottom[2]}), (TRGB{165, 255, 255}));

  for (const bool controlFirst : {true, false}) {
    SCOPED_TRACE(controlFirst ? "the control goes first" : "the component goes first");
    auto shortLived = std::make_unique<FakeControl>();
    auto component = std::make_unique<TImageIO>();
    component->SetAttachedTImage(shortLived.get());
    if (controlFirst) {
      shortLived.reset();
      EXPECT_EQ(component->AttachedTImage(), nullptr);
      EXPECT_EQ(component->Bitmap(), nullptr);
      EXPECT_EQ(component->IEBitmap()->Width(), 0);
      component->LoadFromFile(file);  // into an image of its own
      EXPECT_FALSE(component->Aborting());
      EXPECT_EQ(component->IEBitmap()->Width(), 13);
    } else {
      component.reset();
      EXPECT_TRUE(shortLived->Notified.empty());
    }
  }
}

// A worker asked to pause waits at its next progress report: while paused its progress does not
// move and the load does not end; resumed it completes.
TEST(ImageIO, SuspendedWorkerWaitsUntilResumed) {
  testutil::TempDir dir;
  const std::string file = dir.File("rows.bmp");
  testutil::WriteFileBytes(file, Bmp24(40, 200));
  for (const bool resumeByWait : {false, true}) {
    SCOPED_TRACE(resumeByWait ? "WaitThreads resumes" : "ResumeThreads");
    TIEBitmap image;
    auto io = TImageIO::CreateFromBitmap(&image);
    io->SetAsyncMode(true);
    std::atomic<int32_t> reports{0};
    std::atomic<bool> finished{false}, asked{false};
    io->OnProgress = [&](void*, int32_t) {
      // The first report asks for the pause from inside the worker: it pauses at its next one.
      if (reports++ == 0 && !asked.exchange(true)) io->SuspendThreads();
    };
    io->OnFinishWork = [&](void*) { finished = true; };
    io->LoadFromFile(file);
    while (io->SuspendedThreadsCount() == 0) std::this_thread::yield();
    io->SuspendThreads();  // already paused: returns at once
    const int32_t seen = reports;
    EXPECT_EQ(seen, 1);
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::yield();
      ASSERT_EQ(reports, seen);
      ASSERT_FALSE(finished);
      ASSERT_EQ(io->AsyncRunning(), 1);
    }
    if (!resumeByWait) io->ResumeThreads();
    io->WaitThreads(false);
    EXPECT_TRUE(finished);
    EXPECT_GT(reports, seen);
    EXPECT_EQ(io->SuspendedThreadsCount(), 0);
    EXPECT_FALSE(io->Aborting());
    ASSERT_EQ(image.Width(), 40);
    EXPECT_EQ(image.Pixels_ie24RGB(39, 199), (TRGB{39, 199, 7}));
  }
}

// Different resolutions are equalised by stretching the lower one's side: by nearest pixel in the
// image's own format, or filtered into colour.
TEST(ImageIO, AutoAdjustDpiEqualisesTheResolution) {
  const Bytes bmp = Bmp24(4, 3, 3937, 7874);  // 100 x 200 dpi
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    TImageIO io;
    io.AutoAdjustDPI = true;
    io.FilteredAdjustDPI = filtered;
    TIEMemStream s(bmp.data(), int64_t(bmp.size()));
    io.LoadFromStreamFormat(s, ioBMP);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.Width(), 8);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(io.Params().DpiX(), 200);
    EXPECT_EQ(io.Params().DpiY(), 200);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 1), (TRGB{0, 1, 7}));
    EXPECT_EQ(b.Pixels_ie24RGB(7, 1), (TRGB{3, 1, 7}));
    if (!filtered) {
      EXPECT_EQ(b.Pixels_ie24RGB(3, 2), (TRGB{1, 2, 7}));  // a copy of source column 1
    }
  }
  // Off, or with equal resolutions, nothing is resampled.
  TImageIO off;
  TIEMemStream s(bmp.data(), int64_t(bmp.size()));
  off.LoadFromStreamFormat(s, ioBMP);
  EXPECT_EQ(off.IEBitmap()->Width(), 4);
  EXPECT_EQ(off.Params().DpiX(), 100);
}

// The EXIF thumbnail is the owner's image at 160 pixels wide, smoothed.
TEST(ImageIO, UpdateEXIFThumbnailResamplesTheImage) {
  TImageIO io;
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_TRUE(b.Allocate(320, 200, ie8g));
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 320; ++x) b.SetPixels_ie8(x, y, x < 160 ? 0 : 255);
  ASSERT_TRUE(io.Params().UpdateEXIFThumbnail());
  TIEBitmap* t = io.Params().EXIF_Bitmap();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Width(), 160);
  EXPECT_EQ(t->Height(), 100);
  EXPECT_EQ(t->Pixels(10, 50).r, 0);
  EXPECT_EQ(t->Pixels(150, 50).r, 255);
  // Smoothed: the columns beside the edge mix both sides.
  EXPECT_GT(t->Pixels(79, 50).r, 0);
  EXPECT_LT(t->Pixels(80, 50).r, 255);
  EXPECT_EQ(b.Width(), 320);  // the image itself is untouched

  TIOParamsVals alone;
  EXPECT_FALSE(alone.UpdateEXIFThumbnail());
  EXPECT_EQ(alone.EXIF_Bitmap(), nullptr);
  TImageIO empty;
  EXPECT_FALSE(empty.Params().UpdateEXIFThumbnail());
}

TEST(ImageIO, ParamsFromBufferByTypeOrContent) {
  const Bytes bmp = Bmp24(6, 5);
  for (const int32_t format : {ioBMP, 0}) {
    SCOPED_TRACE(format);
    TImageIO io;
    io.ParamsFromBuffer(bmp.data(), int32_t(bmp.size()), format);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_EQ(io.Params().Width, 6);
    EXPECT_EQ(io.Params().Height, 5);
    EXPECT_TRUE(io.IEBitmap()->IsEmpty());  // parameters only
  }
  TImageIO unknown;
  const Bytes junk(32, 0x5A);
  unknown.ParamsFromBuffer(junk.data(), int32_t(junk.size()), 0);
  EXPECT_TRUE(unknown.Aborting());
  EXPECT_EQ(unknown.Params().FileType, 0);
  TImageIO none;
  none.ParamsFromBuffer(nullptr, 10, ioBMP);
  EXPECT_TRUE(none.Aborting());
}

// With PSD_LoadLayers a layer view receives the document's layers; without a layer view the
// merged image is read as always.
TEST(ImageIO, PsdLayersGoIntoTheLayerView) {
  const std::string psd = testutil::DataFile("tgapsd/layers3.psd");
  TIELayerView view;
  view.IO().Params().PSD_LoadLayers = true;
  view.IO().LoadFromFile(psd);
  ASSERT_FALSE(view.IO().Aborting());
  // The document's two layers, at their places, the last one current.
  ASSERT_EQ(view.LayersCount(), 2);
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(view.IO().IEBitmap(), view.Layers(1).Bitmap.get());
  const int32_t places[2][4] = {{5, 4, 20, 12}, {20, 10, 9, 7}};
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(view.Layers(i).PosX, places[i][0]) << i;
    EXPECT_EQ(view.Layers(i).PosY, places[i][1]) << i;
    EXPECT_EQ(view.Layers(i).Bitmap->Width(), places[i][2]) << i;
    EXPECT_EQ(view.Layers(i).Bitmap->Height(), places[i][3]) << i;
  }

  TImageIO plain;
  plain.Params().PSD_LoadLayers = true;
  plain.LoadFromFile(psd);
  ASSERT_FALSE(plain.Aborting());
  EXPECT_EQ(plain.IEBitmap()->Width(), plain.Params().Width);
  EXPECT_FALSE(plain.IEBitmap()->IsEmpty());
}

// The GIF row is readable while the decoder hook is installed, and writable only with an encoder.
TEST(ImageIO, GifRowFollowsTheLzwHooks) {
  TIEFileFormatInfo* gif = FormatInfoByType(ioGIF);
  ASSERT_NE(gif, nullptr);
  const TGIFLZWDecompFunc decoder = DefaultGIFLZWDecompFunc;
  ASSERT_NE(decoder, nullptr);
  DefaultGIFLZWDecompFunc = nullptr;
  UpdateGifLzwAvailability();
  EXPECT_EQ(gif->ReadFunction, nullptr);
  EXPECT_FALSE(HasReaderForFile("a.gif"));
  DefaultGIFLZWDecompFunc = decoder;
  UpdateGifLzwAvailability();
  EXPECT_EQ(gif->ReadFunction, &PlaceholderReadImage);
  EXPECT_TRUE(HasReaderForFile("a.gif"));
  EXPECT_EQ(gif->WriteFunction, nullptr);  // no GIF encoder in this program
}
