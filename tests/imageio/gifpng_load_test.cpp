// PNG and GIF files through the load/save component: the dispatch reaches the readers, a GIF
// frame's mask becomes the image's alpha channel, a PNG's bKGD becomes the component's background.
#include <gtest/gtest.h>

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
