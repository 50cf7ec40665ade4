// Loads of raw pixel data through the load/save component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "loadedpixels.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

using loadtest::PixelsOf;
using loadtest::RawData;
using loadtest::TCountingIO;
using loadtest::TPixels;

// The layout of the planar, blue-first RGBA fixture with its 5-byte header.
void DescribeRgbaFixture(TIOParamsVals& P) {
  P.Width = 13;
  P.Height = 7;
  P.BitsPerSample = 8;
  P.SamplesPerPixel = 4;
  P.BMPRAW_ChannelOrder = coBGR;
  P.BMPRAW_Planes = plPlanar;
  P.BMPRAW_RowAlign = 64;
  P.BMPRAW_HeaderSize = 5;
  P.BMPRAW_DataFormat = dfBinary;
}

}  // namespace

// Raw pixel data is read by the given type from a file or a stream, with its alpha as the image's
// alpha channel; it is never taken for anything by its content.
TEST(RawPixelLoads, FileAndStreamByType) {
  const std::string path = RawData("rgba8_bgr_planar_a64_h5.raw");
  const Bytes data = testutil::ReadFileBytes(path);
  // The picture the fixture was made from: its colours and its alpha.
  TImageIO reference;
  reference.LoadFromFile(RawData("ref_rgba.png"));
  ASSERT_FALSE(reference.Aborting());
  const TPixels want = PixelsOf(*reference.IEBitmap());

  TCountingIO file;
  DescribeRgbaFixture(file.Params());
  file.Params().SetDpiX(1);
  file.LoadFromFileFormat(path, ioBMPRAW);
  EXPECT_FALSE(file.Aborting());
  EXPECT_EQ(file.Finished, 1);
  EXPECT_EQ(PixelsOf(*file.IEBitmap()), want);
  EXPECT_EQ(file.Params().FileType, ioBMPRAW);
  EXPECT_EQ(file.Params().FileName, path);
  EXPECT_EQ(file.Params().DpiX(), 300);

  TCountingIO stream;
  DescribeRgbaFixture(stream.Params());
  TMemoryStream m;
  m.WriteBuffer(data.data(), int64_t(data.size()));
  m.SetPosition(0);
  stream.LoadFromStreamFormat(m, ioBMPRAW);
  EXPECT_FALSE(stream.Aborting());
  EXPECT_EQ(stream.Finished, 1);
  EXPECT_EQ(PixelsOf(*stream.IEBitmap()), want);
  EXPECT_EQ(stream.Params().FileType, ioBMPRAW);
  EXPECT_EQ(stream.Params().FileName, "");

  // The memory-block form goes the same way.
  TCountingIO buffer;
  DescribeRgbaFixture(buffer.Params());
  buffer.LoadFromBuffer(data.data(), int32_t(data.size()), ioBMPRAW);
  EXPECT_FALSE(buffer.Aborting());
  EXPECT_EQ(PixelsOf(*buffer.IEBitmap()), want);

  // Nothing recognises raw data by its content.
  TCountingIO content;
  DescribeRgbaFixture(content.Params());
  m.SetPosition(0);
  content.LoadFromStream(m);
  EXPECT_TRUE(content.Aborting());

  // Cut short: the image keeps its size, the load fails.
  testutil::TempDir dir;
  const std::string cut = dir.File("cut.raw");
  testutil::WriteFileBytes(cut, Bytes(data.begin(), data.begin() + int64_t(data.size()) / 2));
  TCountingIO shortFile;
  DescribeRgbaFixture(shortFile.Params());
  shortFile.LoadFromFileFormat(cut, ioBMPRAW);
  EXPECT_TRUE(shortFile.Aborting());
  EXPECT_EQ(shortFile.Finished, 1);
  EXPECT_EQ(shortFile.IEBitmap()->Width(), 13);
  EXPECT_EQ(shortFile.IEBitmap()->Height(), 7);

}
