// AVI files through the load dispatch: by their name, by their content, from a stream. The videos
// are made at test time by the ffmpeg tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/streams.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// The ffmpeg tool's frame Index of Path as rows of blue, green, red bytes, top first.
std::vector<uint8_t> ToolFrame(const std::string& Path, int32_t Index) {
  const std::string out = Path + ".frame";
  // ffmpeg's filter parser takes a bare comma as the start of the next filter, so the one inside
  // eq() is escaped; the single quotes bring that backslash through the shell. For Index 2 the
  // filter reads select=eq(n\,2), with n counted from 0.
  const auto run = RunCommand("ffmpeg -v error -y -i " + ShellQuote(Path) + " -vf 'select=eq(n\\," +
                              std::to_string(Index) + ")' -frames:v 1 -f rawvideo -pix_fmt bgr24 " + ShellQuote(out) +
                              " 2>&1");
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  return testutil::ReadFileBytes(out);
}

// Copies Width * 3 bytes of each scan line, leaving out any padding after the pixels, so that the
// result compares byte for byte with ToolFrame: a 32x24 image gives 2304 bytes. The bitmap must
// hold 24-bit pixels.
std::vector<uint8_t> Rows(TIEBitmap& Bitmap) {
  std::vector<uint8_t> rows;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    rows.insert(rows.end(), row, row + Bitmap.Width() * 3);
  }
  return rows;
}

TEST(AviLoad, ByNameByContentAndFromAStream) {
  if (RunCommand("command -v ffmpeg").ExitCode != 0) GTEST_SKIP() << "the ffmpeg tool is not installed";
  testutil::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  const auto made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=20 -frames:v 4 "
                               "-c:v mjpeg -pix_fmt yuvj422p " + ShellQuote(clip) + " 2>&1");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const std::vector<uint8_t> frame2 = ToolFrame(clip, 2);
  const std::vector<uint8_t> bytes = testutil::ReadFileBytes(clip);
  // The extension no longer says AVI, so this copy can be recognised only by its bytes.
  const std::string renamed = dir.File("clip.dat");
  testutil::WriteFileBytes(renamed, bytes);

  enum class How { ByName, ByContent, Stream, StreamAsAvi };
  for (How how : {How::ByName, How::ByContent, How::Stream, How::StreamAsAvi}) {
    SCOPED_TRACE(int(how));
    // A new object for each way of loading, so that values left by an earlier load cannot satisfy
    // the checks.
    TImageIO io;
    io.Params().SetImageIndex(2);
    // Seven filler bytes stand before the video, and the stream is set just past them: a reader
    // that counted offsets from the start of the stream instead of its current position would miss
    // the header.
    std::vector<uint8_t> prefixed(7, 0x55);
    prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
    TIEMemStream stream(prefixed.data(), int64_t(prefixed.size()));
    stream.SetPosition(7);
    switch (how) {
      case How::ByName: io.LoadFromFile(clip); break;
      case How::ByContent: io.LoadFromFileAuto(renamed); break;
      case How::Stream: io.LoadFromStream(stream); break;
      case How::StreamAsAvi: io.LoadFromStreamFormat(stream, ioAVI); break;
    }
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioAVI);
    EXPECT_EQ(io.Params().FileName, how == How::ByName ? clip : how == How::ByContent ? renamed : "");
    EXPECT_EQ(io.Params().AVI_FrameCount(), 4);
    // Milliseconds: the clip is made at 20 frames a second, and 1000 / 20 = 50.
    EXPECT_EQ(io.Params().AVI_FrameDelayTime, 50);
    EXPECT_EQ(io.Params().DpiX(), 300);
    EXPECT_EQ(io.IEBitmap()->Width(), 32);
    EXPECT_EQ(io.IEBitmap()->Height(), 24);
    EXPECT_EQ(Rows(*io.IEBitmap()), frame2);
  }

  // A file named .avi that holds something else, and a frame past the last, fail the load.
  testutil::WriteFileBytes(dir.File("picture.avi"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  TImageIO wrong;
  wrong.LoadFromFile(dir.File("picture.avi"));
  EXPECT_TRUE(wrong.Aborting());
  TImageIO past;
  // Image indexes count from 0, so the four frames are 0 to 3 and 4 is the first one past the end.
  past.Params().SetImageIndex(4);
  past.LoadFromFile(clip);
  EXPECT_TRUE(past.Aborting());
}

}  // namespace
