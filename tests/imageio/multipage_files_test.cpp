// Real animated GIFs (tests/data/make_multipage_fixtures.py) through the library's GIF reader and
// the frame composition, against Pillow and ImageMagick. Skipped while the library has no GIF
// reader.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/gifpng_fixtures.h"
#include "imageio/imageio.h"
#include "imaging/pixelops.h"
#include "testutil.h"

namespace {

// A reference picture as rows of four bytes a pixel, top row first. It stays 0 x 0 with no pixels
// when its file can't be read as one.
struct Rgba {
  int32_t W = 0, H = 0;
  std::vector<uint8_t> Px;
};

// The file holds the width and the height as 4-byte integers in the machine's byte order, then the
// pixels. Anything under 8 bytes has no complete header and gives the empty picture.
Rgba ReadRgba(const std::string& path) {
  const std::vector<uint8_t> b = testutil::ReadFileBytes(path);
  Rgba r;
  if (b.size() < 8) return r;
  std::memcpy(&r.W, b.data(), 4);
  std::memcpy(&r.H, b.data() + 4, 4);
  r.Px.assign(b.begin() + 8, b.end());
  return r;
}

// A failure is recorded with the command's output but does not stop the test, so later
// expectations still report.
void RunOk(const std::string& cmd) {
  const auto r = testutil::RunCommand(cmd);
  EXPECT_EQ(r.ExitCode, 0) << cmd << "\n" << r.Output;
}

class MultipageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOk(testutil::SystemPython() + " " + testutil::ShellQuote(testutil::DataFile("make_multipage_fixtures.py")) +
        " make " + testutil::ShellQuote(fDir.Path().string()));
    // Skipping in SetUp keeps the test body from running, so each test may rely on a reader that
    // can at least load the first frame.
    TImageIO probe;
    probe.LoadFromFileGIF(fDir.File("three.gif"));
    if (probe.Aborting() || probe.IEBitmap()->IsEmpty()) GTEST_SKIP() << "the library has no GIF reader";
  }
  testutil::TempDir fDir;
};

// Every composed frame equals what both decoders show, wherever the composed frame is opaque.
TEST_F(MultipageFiles, EveryFrameAgainstPillowAndImageMagick) {
  // Name serves both as the GIF's stem and as the directory of its reference pictures, for example
  // three.gif and three/pil-0.rgba.
  const struct {
    const char* Name;
    int32_t Frames;
  } files[] = {{"disposals", 4}, {"interlaced", 2}, {"three", 3}};
  for (const auto& f : files) {
    const std::string gif = fDir.File(std::string(f.Name) + ".gif"), ref = fDir.File(f.Name);
    RunOk(testutil::SystemPython() + " " + testutil::ShellQuote(testutil::DataFile("make_multipage_fixtures.py")) +
        " expect " + testutil::ShellQuote(gif) + " " + testutil::ShellQuote(ref));
    // One component loads all frames of a file in turn, so a canvas kept from the previous frame
    // is exercised as well.
    TImageIO io;
    for (int32_t i = 0; i < f.Frames; ++i) {
      SCOPED_TRACE(testing::Message() << f.Name << " frame " << i);
      io.Params().SetGIF_ImageIndex(i);
      // The load returns the number of frames in the file, whichever index was asked for.
      EXPECT_EQ(io.LoadFromFileGIF(gif), f.Frames);
      ASSERT_FALSE(io.Aborting());
      TIEBitmap& b = *io.IEBitmap();
      int32_t opaque = 0;
      for (const char* decoder : {"pil", "im"}) {
        const Rgba want = ReadRgba(ref + "/" + decoder + "-" + std::to_string(i) + ".rgba");
        // Only the area common to both pictures is compared, because the composed page may be
        // larger than the decoder's.
        for (int32_t y = 0; y < std::min(want.H, b.Height()); ++y)
          for (int32_t x = 0; x < std::min(want.W, b.Width()); ++x) {
            if (b.HasAlphaChannel() && b.Alpha(x, y) != 255) continue;
            ++opaque;
            // Four bytes a pixel: with W = 4, pixel (1, 2) starts at (2 * 4 + 1) * 4 = 36.
            const uint8_t* p = want.Px.data() + (size_t(y) * want.W + x) * 4;
            ASSERT_EQ(b.Pixels(x, y), CreateRGB(p[0], p[1], p[2])) << decoder << " at " << x << ", " << y;
          }
      }
      // Without this a page that is transparent throughout, or references that are empty, would
      // pass with nothing compared.
      EXPECT_GT(opaque, 0);
    }
  }
}

// A frame sticking out of the 4 x 4 screen, and a restore-to-previous frame, by hand.
TEST_F(MultipageFiles, StickingOutAndRestoreToPrevious) {
  // One string a row. All pages are 6 x 6, even before the green frame at (2, 2) is drawn, and the
  // blue square of page 1 is gone again in page 2.
  const std::vector<std::vector<std::string>> pages = {
      {"rrrrkk", "rrrrkk", "rrrrkk", "rrrrkk", "kkkkkk", "kkkkkk"},
      {"rrrrkk", "rbbrkk", "rbbrkk", "rrrrkk", "kkkkkk", "kkkkkk"},
      {"rrrrkk", "rrrrkk", "rrgggg", "rrgggg", "kkgggg", "kkgggk"},
  };
  auto colour = [](char c) {
    return c == 'r' ? CreateRGB(255, 0, 0) : c == 'g' ? CreateRGB(0, 255, 0) : c == 'b' ? CreateRGB(0, 0, 255) : TRGB{};
  };
  TImageIO io;
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    io.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(io.LoadFromFileGIF(fDir.File("stickout.gif")), 3);
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 6);
    ASSERT_EQ(b.Height(), 6);
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        EXPECT_EQ(b.Pixels(x, y), colour(pages[size_t(i)][size_t(y)][size_t(x)])) << x << ", " << y;
        // A bitmap without an alpha channel counts as opaque.
        EXPECT_EQ(b.HasAlphaChannel() ? b.Alpha(x, y) : 255, 255) << x << ", " << y;
      }
  }
}

// A comment of the file is the page's once, however many frames the page is composed of.
TEST_F(MultipageFiles, CommentsOnceWhateverTheFrame) {
  std::vector<uint8_t> gif = testutil::ReadFileBytes(fDir.File("three.gif"));
  ASSERT_GT(gif.size(), 13u);
  // The first block follows the 13 bytes of header and screen descriptor and the global colour
  // table, if bit 7 of byte 10 announces one. Its low three bits give the size: 7 means 3 << 8 =
  // 768 bytes, so the comment goes in at 781.
  const size_t blocks = 13 + ((gif[10] & 0x80) ? size_t(3) << ((gif[10] & 7) + 1) : 0);
  // Extension introducer, comment label, a sub-block of 5 bytes, and the zero that ends the
  // sub-blocks.
  const uint8_t comment[] = {0x21, 0xFE, 5, 'h', 'e', 'l', 'l', 'o', 0};
  gif.insert(gif.begin() + long(blocks), std::begin(comment), std::end(comment));
  const std::string path = fDir.File("comment.gif");
  testutil::WriteFileBytes(path, gif);
  // The first has to compose each page from frame 0, the second can continue from its last page;
  // comments and pixels must agree on both ways.
  TImageIO fresh, sequential;
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    fresh.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(fresh.LoadFromFileGIF(path), 3);
    EXPECT_EQ(fresh.Params().GIF_Comments, std::vector<std::string>{"hello"});
    sequential.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(sequential.LoadFromFileGIF(path), 3);
    EXPECT_EQ(sequential.Params().GIF_Comments, std::vector<std::string>{"hello"});
    EXPECT_EQ(gifpngtest::ToRgba(*sequential.IEBitmap()), gifpngtest::ToRgba(*fresh.IEBitmap()));
    fresh.LoadFromFileTIFF(testutil::DataFile("tiff/multi3.tif"));  // forgets the GIF
  }
}

TEST_F(MultipageFiles, TruncatedFramesAndDamagedFilesFailCleanly) {
  TImageIO io;
  for (int32_t i = 0; i < 2; ++i) {
    io.Params().SetGIF_ImageIndex(i);
    io.LoadFromFileGIF(fDir.File("truncated.gif"));
    EXPECT_FALSE(io.Aborting()) << i;
  }
  // The last frame is cut short: the rows its data hold are drawn over the frames before it, and
  // the page is kept.
  const std::vector<uint8_t> before = gifpngtest::ToRgba(*io.IEBitmap());
  io.Params().SetGIF_ImageIndex(2);
  io.LoadFromFileGIF(fDir.File("truncated.gif"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_NE(gifpngtest::ToRgba(*io.IEBitmap()), before);

  // Seeded truncations and byte flips: every frame index loads or fails, nothing else.
  std::mt19937 rng(17);
  for (const char* name : {"disposals.gif", "interlaced.gif", "stickout.gif"}) {
    const std::vector<uint8_t> good = testutil::ReadFileBytes(fDir.File(name));
    for (int round = 0; round < 60; ++round) {
      std::vector<uint8_t> bad = good;
      if (round % 2 == 0) {
        // The new length is between 0 and one less than the old, so the empty file is possible and
        // the whole one is not.
        bad.resize(rng() % bad.size());
      } else {
        for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = uint8_t(rng());
      }
      const std::string path = fDir.File("damaged.gif");
      testutil::WriteFileBytes(path, bad);
      TImageIO d;
      // Five indexes go past the last frame too, and the same component is used again after a
      // failed load.
      for (int32_t i = 0; i < 5; ++i) {
        d.Params().SetGIF_ImageIndex(i);
        d.LoadFromFileGIF(path);
        if (!d.Aborting()) {
          EXPECT_FALSE(d.IEBitmap()->IsEmpty());  // success never comes with an unwritten image
        }
      }
    }
  }
}

}  // namespace
