// One frame of AVI files, read through FFmpeg's libraries, against the ffmpeg tool's own extraction
// of the same frame. The videos are made at test time by the ffmpeg tool from its test pattern,
// whose frames differ from each other (a running counter and a moving gradient).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/avi.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/ioparams.h"
#include "imaging/streams.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

bool HaveFfmpeg() {
  static const bool have = RunCommand("command -v ffmpeg && command -v ffprobe").ExitCode == 0;
  return have;
}

#define SKIP_WITHOUT_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed"

struct TVideo {
  const char* Name;
  const char* Encode;  // the ffmpeg tool's output options
  int32_t Width, Height;
  const char* Rate;  // frames per second
  int32_t DelayMs;
  int32_t MaxDifference;  // largest difference of a sample from the tool's extraction
};

// Seven frames each. Raw RGB rows of an odd width are padded in the file; MPEG-4 has a key frame
// every third frame, so later frames are decoded from the key frame before them.
const TVideo kVideos[] = {
    {"raw RGB", "-c:v rawvideo -pix_fmt bgr24", 61, 47, "25", 40, 0},
    {"MJPEG", "-c:v mjpeg -pix_fmt yuvj420p -q:v 4", 64, 48, "10", 100, 0},
    {"MPEG-4 part 2", "-c:v mpeg4 -pix_fmt yuv420p -q:v 4 -g 3", 64, 48, "30000/1001", 33, 0},
};
constexpr int32_t kFrames = 7;

std::string MakeVideo(const testutil::TempDir& Dir, const std::string& Name, const std::string& Encode,
                      int32_t Width, int32_t Height, const std::string& Rate, int32_t Frames,
                      const std::string& Filter = "") {
  const std::string path = Dir.File(Name);
  std::ostringstream cmd;
  cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << Width << "x" << Height << ":rate=" << Rate
      << " -frames:v " << Frames << (Filter.empty() ? "" : " -vf " + ShellQuote(Filter)) << " " << Encode << " "
      << ShellQuote(path) << " 2>&1";
  const auto made = RunCommand(cmd.str());
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  return path;
}

// The ffmpeg tool's decoding of frame Index, as rows of blue, green, red (and alpha) bytes, top first.
std::vector<uint8_t> ToolFrame(const std::string& Path, int32_t Index, bool Alpha = false) {
  const std::string out = Path + ".frame";
  std::ostringstream cmd;
  cmd << "ffmpeg -v error -y -i " << ShellQuote(Path) << " -vf 'select=eq(n\\," << Index
      << ")' -frames:v 1 -f rawvideo -pix_fmt " << (Alpha ? "bgra " : "bgr24 ") << ShellQuote(out) << " 2>&1";
  const auto run = RunCommand(cmd.str());
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  return testutil::ReadFileBytes(out);
}

struct TRead {
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  bool Aborted = false;
};

void Read(TStream& Stream, TRead& R, int32_t Index, bool Preview = false) {
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  R.Params.SetImageIndex(Index);
  ReadAVIStream(Stream, R.Bitmap, R.Params, progress, Preview);
  R.Aborted = aborting;
}

void ReadFile(const std::string& Path, TRead& R, int32_t Index, bool Preview = false) {
  TIEWideFileStream file(Path, fmOpenRead);
  Read(file, R, Index, Preview);
}

// The largest difference between the image's samples and the tool's rows.
int32_t MaxDifference(TIEBitmap& Bitmap, const std::vector<uint8_t>& Tool) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (Tool.size() != size_t(w) * size_t(h) * 3) return 256;
  int32_t worst = 0;
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    for (int32_t i = 0; i < w * 3; ++i)
      worst = std::max(worst, std::abs(int32_t(row[i]) - int32_t(Tool[size_t(y) * size_t(w) * 3 + size_t(i)])));
  }
  return worst;
}

// The chosen frame is the tool's frame of that number, for every codec; the frame count and the
// time between frames come from the file.
TEST(AviReader, FramesMatchTheFfmpegTool) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  for (const TVideo& v : kVideos) {
    SCOPED_TRACE(v.Name);
    const std::string path = MakeVideo(dir, std::string(v.Name).substr(0, 3) + ".avi", v.Encode, v.Width, v.Height,
                                       v.Rate, kFrames);
    EXPECT_NE(ToolFrame(path, 0), ToolFrame(path, 4)) << "the pattern's frames must differ";
    for (int32_t index : {0, 1, 4, kFrames - 1}) {
      SCOPED_TRACE("frame " + std::to_string(index));
      TRead r;
      ReadFile(path, r, index);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
      EXPECT_FALSE(r.Bitmap.HasAlphaChannel());
      EXPECT_EQ(r.Bitmap.Width(), v.Width);
      EXPECT_EQ(r.Bitmap.Height(), v.Height);
      EXPECT_EQ(r.Params.Width, v.Width);
      EXPECT_EQ(r.Params.Height, v.Height);
      EXPECT_EQ(r.Params.SamplesPerPixel, 3);
      EXPECT_EQ(r.Params.AVI_FrameCount(), kFrames);
      EXPECT_EQ(r.Params.ImageCount(), kFrames);
      EXPECT_EQ(r.Params.AVI_FrameDelayTime, v.DelayMs);
      EXPECT_LE(MaxDifference(r.Bitmap, ToolFrame(path, index)), v.MaxDifference);
    }
  }
}

// The alpha of a codec that has one becomes the image's alpha channel; 32-bit frames whose alpha
// is 0 everywhere are opaque.
TEST(AviReader, AlphaOfTheCodecBecomesTheAlphaChannel) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  const std::string graded = MakeVideo(dir, "png.avi", "-c:v png", 64, 48, "10", 3,
                                       "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4'");
  TRead r;
  ReadFile(graded, r, 2);
  ASSERT_FALSE(r.Aborted);
  ASSERT_TRUE(r.Bitmap.HasAlphaChannel());
  EXPECT_EQ(r.Params.SamplesPerPixel, 4);
  const std::vector<uint8_t> tool = ToolFrame(graded, 2, true);
  ASSERT_EQ(tool.size(), size_t(64 * 48 * 4));
  std::vector<uint8_t> colour, alpha;
  for (size_t i = 0; i < tool.size(); i += 4) {
    colour.insert(colour.end(), tool.begin() + ptrdiff_t(i), tool.begin() + ptrdiff_t(i) + 3);
    alpha.push_back(tool[i + 3]);
  }
  EXPECT_EQ(MaxDifference(r.Bitmap, colour), 0);
  TIEBitmap* a = r.Bitmap.AlphaChannel();
  for (int32_t y = 0; y < 48; ++y) {
    const auto* row = static_cast<const uint8_t*>(a->ScanLine(y));
    ASSERT_TRUE(std::equal(row, row + 64, alpha.begin() + y * 64)) << "row " << y;
  }

  const std::string unused = MakeVideo(dir, "bgra.avi", "-c:v rawvideo -pix_fmt bgra", 64, 48, "10", 2,
                                       "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0'");
  TRead opaque;
  ReadFile(unused, opaque, 1);
  ASSERT_FALSE(opaque.Aborted);
  EXPECT_FALSE(opaque.Bitmap.HasAlphaChannel());
  EXPECT_EQ(opaque.Params.SamplesPerPixel, 3);
  EXPECT_EQ(MaxDifference(opaque.Bitmap, ToolFrame(unused, 1)), 0);
}

// What cannot give the frame is refused before the image is allocated: a frame number outside the
// video, a size past the pixel limit, content that is no AVI. A parameters-only read allocates
// nothing either.
TEST(AviReader, RefusesBeforeAllocating) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  const TVideo& v = kVideos[1];
  const std::string path = MakeVideo(dir, "clip.avi", v.Encode, v.Width, v.Height, v.Rate, kFrames);
  for (int32_t index : {kFrames, kFrames + 100, -1}) {
    SCOPED_TRACE(index);
    TRead r;
    ReadFile(path, r, index);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
  {
    testutil::ScopedPixelLimit limit(int64_t(v.Width) * v.Height - 1);
    TRead r;
    ReadFile(path, r, 0);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
  // A sound file (RIFF, but WAVE), an AVI holding only sound, and a bare header.
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -f wav " + ShellQuote(dir.File("sound.avi")))
                .ExitCode,
            0);
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a pcm_s16le " +
                       ShellQuote(dir.File("silent.avi")))
                .ExitCode,
            0);
  testutil::WriteFileBytes(dir.File("text.avi"), std::string("RIFF\x10\0\0\0AVI LIST not a video", 29));
  for (const char* name : {"sound.avi", "silent.avi", "text.avi"}) {
    SCOPED_TRACE(name);
    TRead r;
    ReadFile(dir.File(name), r, 0);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }

  TRead preview;
  ReadFile(path, preview, 3, true);
  EXPECT_FALSE(preview.Aborted);
  EXPECT_TRUE(preview.Bitmap.IsEmpty());
  EXPECT_EQ(preview.Params.Width, v.Width);
  EXPECT_EQ(preview.Params.Height, v.Height);
  EXPECT_EQ(preview.Params.AVI_FrameCount(), kFrames);
  EXPECT_EQ(preview.Params.AVI_FrameDelayTime, v.DelayMs);
}

// The packets of the video stream: where each starts in the file and how long it is.
std::vector<std::pair<int64_t, int64_t>> Packets(const std::string& Path) {
  const auto run = RunCommand("ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 " +
                              ShellQuote(Path) + " 2>/dev/null");
  std::vector<std::pair<int64_t, int64_t>> packets;
  std::istringstream lines(run.Output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // ffprobe prints size first, then pos, for this entry order.
    const int64_t a = std::stoll(line.substr(0, comma)), b = std::stoll(line.substr(comma + 1));
    packets.emplace_back(std::max(a, b), std::min(a, b));
  }
  return packets;
}

// A file cut short gives the frames it holds whole, and refuses a frame it holds only in part or
// not at all.
TEST(AviReader, FileCutShort) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  for (const TVideo& v : kVideos) {
    SCOPED_TRACE(v.Name);
    const std::string path = MakeVideo(dir, "whole.avi", v.Encode, v.Width, v.Height, v.Rate, kFrames);
    const std::vector<uint8_t> whole = testutil::ReadFileBytes(path);
    const auto packets = Packets(path);
    ASSERT_EQ(packets.size(), size_t(kFrames));
    const std::vector<uint8_t> frame0 = ToolFrame(path, 0);
    // Cut in the middle of frame 0, and in the middle of frame 3 (frames 0 to 2 whole).
    const int64_t inFrame0 = packets[0].first + packets[0].second / 2;
    const int64_t inFrame3 = packets[3].first + packets[3].second / 2;
    const std::string cut0 = dir.File("cut0.avi"), cut3 = dir.File("cut3.avi");
    testutil::WriteFileBytes(cut0, std::vector<uint8_t>(whole.begin(), whole.begin() + inFrame0));
    testutil::WriteFileBytes(cut3, std::vector<uint8_t>(whole.begin(), whole.begin() + inFrame3));
    const struct {
      const std::string& File;
      int32_t Index;
      bool Read;
    } cases[] = {{cut0, 0, false}, {cut3, 0, true}, {cut3, 2, true}, {cut3, 3, false}, {cut3, 5, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.File + " frame " + std::to_string(c.Index));
      TRead r;
      ReadFile(c.File, r, c.Index);
      EXPECT_EQ(r.Aborted, !c.Read);
      if (c.Read) {
        EXPECT_LE(MaxDifference(r.Bitmap, ToolFrame(path, c.Index)), v.MaxDifference);
      }
    }
  }
}

// Damaged files (bytes changed, cut at random) never crash the reader: it refuses them or gives an
// image of the size it reports.
TEST(AviReader, DamagedFilesAreRefusedOrRead) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  std::mt19937 rng(20240611);
  for (const TVideo& v : kVideos) {
    SCOPED_TRACE(v.Name);
    const std::vector<uint8_t> whole =
        testutil::ReadFileBytes(MakeVideo(dir, "clip.avi", v.Encode, 24, 16, v.Rate, 4));
    for (int i = 0; i < 150; ++i) {
      const std::vector<uint8_t> damaged = testutil::Damaged(whole, rng, 8);
      TIEMemStream stream(damaged.data(), int64_t(damaged.size()));
      TRead r;
      Read(stream, r, int32_t(rng() % 5));
      if (!r.Aborted) {
        EXPECT_EQ(r.Bitmap.Width(), r.Params.Width);
        EXPECT_EQ(r.Bitmap.Height(), r.Params.Height);
      }
    }
  }
}

// A stream load reads the AVI where it starts in the stream, through the stream itself, also on
// several threads at once.
TEST(AviReader, ReadsFromTheStreamPosition) {
  SKIP_WITHOUT_FFMPEG();
  testutil::TempDir dir;
  const TVideo& v = kVideos[2];
  const std::string path = MakeVideo(dir, "clip.avi", v.Encode, v.Width, v.Height, v.Rate, kFrames);
  std::vector<uint8_t> bytes(13, 0xAB);
  const std::vector<uint8_t> avi = testutil::ReadFileBytes(path);
  bytes.insert(bytes.end(), avi.begin(), avi.end());
  std::vector<std::vector<uint8_t>> tool;
  for (int32_t i = 0; i < kFrames; ++i) tool.push_back(ToolFrame(path, i));

  std::vector<int32_t> worst(kFrames, 256);
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < kFrames; ++i) {
    threads.emplace_back([&, i] {
      TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
      stream.SetPosition(13);
      TRead r;
      Read(stream, r, i);
      if (!r.Aborted) worst[size_t(i)] = MaxDifference(r.Bitmap, tool[size_t(i)]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int32_t i = 0; i < kFrames; ++i) EXPECT_LE(worst[size_t(i)], v.MaxDifference) << "frame " << i;
}

}  // namespace
