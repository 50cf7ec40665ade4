// PNG and GIF files through the load/save component: the dispatch reaches the readers, a GIF
// frame's mask becomes the image's alpha channel, a PNG's bKGD becomes the component's background.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codecs/gifpng_fixtures.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"

TEST(GifPngLoad, FilesAndStreamsReachTheReaders) {
  testutil::TempDir dir;
  const std::string png = dir.File("a.png"), gif = dir.File("a.gif");
  testutil::WriteFileBytes(png, gifpngtest::Read("bkgd_rgb8.png"));
  testutil::WriteFileBytes(gif, gifpngtest::Read("transp.gif"));

  TImageIO io;
  io.LoadFromFile(png);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
  EXPECT_EQ(io.Params().FileType, ioPNG);
  EXPECT_EQ(io.Background(), 0x0000FFu);  // the file's red background, as a platform colour

  io.LoadFromFileAuto(gif);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 12);
  ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
  EXPECT_EQ(gifpngtest::ToRgba(*io.IEBitmap()), gifpngtest::Read("transp.f0.rgba"));

  const gifpngtest::Bytes data = gifpngtest::Read("anim.gif");
  TIEMemStream stream(data.data(), int64_t(data.size()));
  io.Params().SetGIF_ImageIndex(1);
  io.LoadFromStream(stream);
  EXPECT_FALSE(io.Aborting());
  // A frame loads as the page the animation shows at that frame: the whole canvas.
  EXPECT_EQ(io.IEBitmap()->Width(), 30);

  TIEMemStream again(data.data(), int64_t(data.size()));
  io.ParamsFromStreamFormat(again, ioGIF);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioGIF);
  EXPECT_EQ(io.Params().ImageCount(), 3);
}

// Frames smaller than the logical screen are composed on the whole screen, as Pillow composes them;
// what no frame covers is transparent. A frame placed far away is clipped to a small screen.
TEST(GifPngLoad, FramesAreComposedOnTheLogicalScreen) {
  testutil::TempDir dir;
  const std::string screen = dir.File("screen.gif"), far = dir.File("far.gif");
  testutil::WriteFileBytes(screen, gifpngtest::Read("screen.gif"));
  testutil::WriteFileBytes(far, gifpngtest::Read("farframe.gif"));
  TImageIO io;
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    io.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(io.LoadFromFileGIF(screen), 2);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 15);
    ASSERT_EQ(b.Height(), 10);
    const gifpngtest::Bytes page = gifpngtest::ToRgba(b), pillow = gifpngtest::Read("screen.c" + std::to_string(i) + ".rgba");
    ASSERT_EQ(page.size(), pillow.size());
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 15; ++x) {
        const size_t at = size_t(y * 15 + x) * 4;
        // Frame 0 covers columns 2 to 11, frame 1 columns 8 to 13 of rows 5 to 8.
        const bool covered = (x >= 2 && x < 12) || (i == 1 && x >= 8 && x < 14 && y >= 5 && y < 9);
        EXPECT_EQ(page[at + 3], covered ? 255 : 0) << x << ", " << y;
        if (covered) {
          EXPECT_EQ(gifpngtest::Bytes(page.begin() + long(at), page.begin() + long(at + 4)),
                    gifpngtest::Bytes(pillow.begin() + long(at), pillow.begin() + long(at + 4)))
              << x << ", " << y;
        }
      }
  }
  io.Params().SetGIF_ImageIndex(1);
  EXPECT_EQ(io.LoadFromFileGIF(far), 2);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(gifpngtest::ToRgba(*io.IEBitmap()), gifpngtest::Read("farframe.f0.rgba"));
}

// A GIF of one frame smaller than its screen (a 75 x 50 screen, a 50 x 50 frame at x = 25) loads as
// the screen, whichever way it is loaded: what the frame does not cover is transparent, the frame's
// pixels are Pillow's composition of the screen.
TEST(GifPngLoad, OneFrameSmallerThanItsScreenIsPlacedOnTheScreen) {
  testutil::TempDir dir;
  const struct {
    const char* Name;
    std::function<void(TImageIO&, const std::string&, const gifpngtest::Bytes&)> Load;
  } loads[] = {
      {"by extension", [](TImageIO& io, const std::string& f, const gifpngtest::Bytes&) { io.LoadFromFile(f); }},
      {"by content", [](TImageIO& io, const std::string& f, const gifpngtest::Bytes&) { io.LoadFromFileAuto(f); }},
      {"frame loader", [](TImageIO& io, const std::string& f, const gifpngtest::Bytes&) { io.LoadFromFileGIF(f); }},
      {"stream",
       [](TImageIO& io, const std::string&, const gifpngtest::Bytes& data) {
         TIEMemStream s(data.data(), int64_t(data.size()));
         io.LoadFromStream(s);
       }},
      {"buffer",
       [](TImageIO& io, const std::string&, const gifpngtest::Bytes& data) {
         io.LoadFromBuffer(data.data(), int32_t(data.size()), ioGIF);
       }},
  };
  for (const char* name : {"onescreen", "onescreen_t"}) {
    const std::string file = dir.File(std::string(name) + ".gif");
    const gifpngtest::Bytes data = gifpngtest::Read(std::string(name) + ".gif");
    testutil::WriteFileBytes(file, data);
    const gifpngtest::Bytes pillow = gifpngtest::Read(std::string(name) + ".c0.rgba");
    for (const auto& load : loads) {
      SCOPED_TRACE(testing::Message() << name << ", " << load.Name);
      TImageIO io;
      load.Load(io, file, data);
      ASSERT_FALSE(io.Aborting());
      TIEBitmap& b = *io.IEBitmap();
      ASSERT_EQ(b.Width(), 75);
      ASSERT_EQ(b.Height(), 50);
      const gifpngtest::Bytes page = gifpngtest::ToRgba(b);
      ASSERT_EQ(page.size(), pillow.size());
      for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 75; ++x) {
          const size_t at = size_t(y * 75 + x) * 4;
          if (x < 25) {
            ASSERT_EQ(page[at + 3], 0) << x << ", " << y;
          } else {
            ASSERT_EQ(page[at + 3], pillow[at + 3]) << x << ", " << y;
            if (page[at + 3] != 0) {
              ASSERT_EQ(gifpngtest::Bytes(page.begin() + long(at), page.begin() + long(at + 3)),
                        gifpngtest::Bytes(pillow.begin() + long(at), pillow.begin() + long(at + 3)))
                  << x << ", " << y;
            }
          }
        }
    }
  }
}
