#include "imageio/imageio.h"

#include <gtest/gtest.h>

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
