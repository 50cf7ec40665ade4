#include "engine/imagecontrol.h"

#include <gtest/gtest.h>

#include <QImage>
#include <memory>

#include "imageio/imageio.h"
#include "testutil.h"

// A component loads into the control's picture, which the control shows upright; whichever of the
// two goes away first, the other is not left pointing at it.
TEST(ImageControl, ShowsTheLoadAndOutlivesTheComponentOrNot) {
  const std::string file = testutil::DataFile("bmppcx/bmp_im3_24.bmp");  // 13 x 7
  for (const bool controlFirst : {true, false}) {
    SCOPED_TRACE(controlFirst ? "the control goes first" : "the component goes first");
    auto control = std::make_unique<TImage>();
    auto io = std::make_unique<TImageIO>();
    io->SetAttachedTImage(control.get());
    io->LoadFromFile(file);
    ASSERT_FALSE(io->Aborting());
    ASSERT_EQ(control->Picture().Width(), 13);
    control->resize(13, 7);
    const QImage shown = control->grab().toImage();
    EXPECT_EQ(shown.pixel(0, 0), qRgb(0, 0, 11));
    EXPECT_EQ(shown.pixel(12, 6), qRgb(255, 255, 165));

    if (controlFirst) {
      control.reset();
      EXPECT_EQ(io->AttachedTImage(), nullptr);
      EXPECT_EQ(io->Bitmap(), nullptr);
      io->LoadFromFile(file);  // into an image of its own
      EXPECT_EQ(io->IEBitmap()->Width(), 13);
    } else {
      io.reset();
      control.reset();  // tells no component
    }
  }
}
