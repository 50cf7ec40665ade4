#include "codecs/gif.h"
#include "codecs/png.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "codecs/lzw.h"
#include "gifpng_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

using namespace gifpngtest;

namespace {

struct GifRead {
  bool Aborted = false;
  int32_t Frames = -1;
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEBitmap> Mask;
};

GifRead ReadGif(const Bytes& data, TIOParamsVals& params, int32_t index, bool preview = false,
                bool ignoreAlpha = false) {
  GifRead r;
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  params.SetGIF_ImageIndex(index);
  ReadGIFStream(s, *r.Bitmap, r.Frames, params, progress, preview, r.Mask, ignoreAlpha);
  r.Aborted = aborting;
  return r;
}

// The frame as red, green, blue, alpha with the mask as alpha.
Bytes FrameRgba(GifRead& r) {
  if (r.Mask) r.Bitmap->SetAlphaChannel(std::make_unique<TIEBitmap>(*r.Mask));
  return ToRgba(*r.Bitmap);
}

// The c16 fixture (21 x 19, global table of 16 entries) with its minimum code size byte changed.
Bytes CodeSize(Bytes gif, uint8_t n) {
  gif[13 + 48 + 10] = n;
  return gif;
}

// The c16 fixture with its frame declaring another size.
Bytes Resized(Bytes gif, int32_t w, int32_t h) {
  const size_t d = 13 + 48;  // the image descriptor
  gif[d + 5] = uint8_t(w);
  gif[d + 6] = uint8_t(w >> 8);
  gif[d + 7] = uint8_t(h);
  gif[d + 8] = uint8_t(h >> 8);
  return gif;
}

Bytes Channel(const Bytes& rgba, int from, int count) {
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), rgba.begin() + long(i) + from, rgba.begin() + long(i) + from + count);
  return out;
}

}  // namespace

// Every frame alone (before any composition) against Pillow's and giftopnm's decodings of it, in both
// pixel-format modes, and the frame count against Pillow's.
TEST(GifReader, EveryFrameDecodesLikePillowAndGiftopnm) {
  ASSERT_GT(Cases().Gifs.size(), 15u);
  int giftopnmChecks = 0;
  for (const auto& c : Cases().Gifs) {
    const Bytes data = Read(c.Name + ".gif");
    for (int32_t i = 0; i < c.Decodable; ++i) {
      const std::string frame = c.Name + ".f" + std::to_string(i);
      SCOPED_TRACE(frame);
      TIOParamsVals params;
      GifRead r = ReadGif(data, params, i);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(r.Frames, c.Frames);
      EXPECT_EQ(params.ImageCount(), c.Frames);
      TIEMemStream walk(data.data(), int64_t(data.size()));
      TGIFFramesExtent extent;
      ASSERT_TRUE(GIFFramesExtent(walk, extent));
      EXPECT_EQ(extent.FrameCount, c.Frames);
      const bool bw = c.Name.rfind("bw", 0) == 0;
      EXPECT_EQ(r.Bitmap->PixelFormat(), bw ? ie1g : ie24RGB);
      const Bytes rgba = FrameRgba(r);
      EXPECT_EQ(rgba, Read(frame + ".rgba"));
      if (Exists(frame + ".giftopnm.rgb")) {
        ++giftopnmChecks;
        EXPECT_EQ(Channel(rgba, 0, 3), Read(frame + ".giftopnm.rgb"));
        // giftopnm carries a transparent index over to later frames without one of their own.
        if (params.GIF_FlagTranspColor && Exists(frame + ".giftopnm.alpha")) {
          EXPECT_EQ(Channel(rgba, 3, 1), Read(frame + ".giftopnm.alpha"));
        }
      }
      // Native: the indexes with the frame's table as palette give the same colours.
      TIOParamsVals nativeParams;
      nativeParams.IsNativePixelFormat = true;
      GifRead n = ReadGif(data, nativeParams, i);
      ASSERT_FALSE(n.Aborted);
      EXPECT_EQ(n.Bitmap->PixelFormat(), bw ? ie1g : ie8p);
      if (!bw) {
        EXPECT_EQ(n.Bitmap->PaletteUsed(), 1 << nativeParams.BitsPerSample);
      }
      EXPECT_EQ(FrameRgba(n), rgba);
    }
  }
  EXPECT_GT(giftopnmChecks, 10);
}

TEST(GifReader, TwoColourTablesAndOddWidths) {
  for (const char* name : {"bw9", "bw17", "wb9", "wb17"}) {
    TIOParamsVals params;
    GifRead r = ReadGif(Read(std::string(name) + ".gif"), params, 0);
    ASSERT_FALSE(r.Aborted) << name;
    // (black, white) keeps one bit a pixel; (white, black) becomes colour. The last column stays.
    EXPECT_EQ(r.Bitmap->PixelFormat(), name[0] == 'b' ? ie1g : ie24RGB) << name;
    EXPECT_EQ(params.BitsPerSample, 1);
    EXPECT_EQ(params.ColorMapCount(), 2);
  }
}

TEST(GifReader, FrameParametersComeFromTheBlocksBeforeTheFrame) {
  const Bytes anim = Read("anim.gif");
  TIOParamsVals params;
  GifRead r = ReadGif(anim, params, 2);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Frames, 3);
  EXPECT_EQ(params.GIF_Version, "GIF89a");
  EXPECT_EQ(params.GIF_WinWidth, 30);
  EXPECT_EQ(params.GIF_WinHeight, 20);
  EXPECT_EQ(params.GIF_Background, CreateRGB(48, 207, 159));  // global entry 3
  EXPECT_EQ(params.GIF_XPos, 20);
  EXPECT_EQ(params.GIF_YPos, 10);
  EXPECT_EQ(params.Width, 7);
  EXPECT_EQ(params.Height, 9);
  EXPECT_EQ(params.GIF_DelayTime, 35);
  EXPECT_EQ(params.GIF_Action, ioGIF_RestorePrev);
  EXPECT_TRUE(params.GIF_Interlaced);
  EXPECT_FALSE(params.GIF_FlagTranspColor);
  EXPECT_EQ(params.DpiX(), 300);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  // Every non-empty comment sub-block of the stream, up to its first 0 byte.
  EXPECT_EQ(params.GIF_Comments, (std::vector<std::string>{"first", "sec", "third", "last"}));

  TIOParamsVals second;
  r = ReadGif(anim, second, 1);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(second.GIF_DelayTime, 20);
  EXPECT_EQ(second.GIF_Action, ioGIF_DrawBackground);
  EXPECT_TRUE(second.GIF_FlagTranspColor);
  EXPECT_EQ(second.GIF_TranspColor, CreateRGB(9, 9, 9));  // local table entry 2
  EXPECT_EQ(second.BitsPerSample, 2);
  EXPECT_EQ(second.ColorMapCount(), 4);
  ASSERT_TRUE(r.Mask);  // index 2 occurs in the frame
  EXPECT_EQ(r.Mask->Width(), 10);

  // Beyond the last frame: nothing decoded, no failure, the count given.
  TIOParamsVals beyond;
  r = ReadGif(anim, beyond, 5);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Frames, 3);
  EXPECT_EQ(beyond.ImageCount(), 3);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
}

TEST(GifReader, MaskOnlyWhenTransparentPixelsOccur) {
  const Bytes transp = Read("transp.gif");
  TIOParamsVals params;
  GifRead r = ReadGif(transp, params, 0);
  ASSERT_FALSE(r.Aborted);
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(r.Mask->PixelFormat(), ie8g);
  int zeros = 0;
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 12; ++x) zeros += r.Mask->Pixels_ie8(x, y) == 0;
  EXPECT_GT(zeros, 0);

  TIOParamsVals ignore;
  EXPECT_FALSE(ReadGif(transp, ignore, 0, false, true).Mask);
  TIOParamsVals unused;
  r = ReadGif(Read("transp_unused.gif"), unused, 0);
  ASSERT_FALSE(r.Aborted);
  EXPECT_TRUE(unused.GIF_FlagTranspColor);
  EXPECT_FALSE(r.Mask);
}

TEST(GifReader, TruncatedLzwKeepsTheRowsItDecoded) {
  TIOParamsVals params;
  GifRead cut = ReadGif(Read("lzwcut.gif"), params, 0);
  // Rows were decoded: the frame is kept, without failure, and the rows not reached stay opaque.
  EXPECT_FALSE(cut.Aborted);
  EXPECT_EQ(cut.Frames, 1);
  EXPECT_FALSE(cut.Mask);
  TIOParamsVals full;
  GifRead whole = ReadGif(Read("c16.gif"), full, 0);
  ASSERT_FALSE(whole.Aborted);
  // Nine of the 19 rows are in the data (the padding bits of the last byte may start the tenth,
  // whose missing indexes read 0); the rows after them are zero.
  for (int32_t y = 0; y < 19; ++y)
    for (int32_t x = 0; x < 21; ++x)
      if (y != 9) {
        ASSERT_EQ(cut.Bitmap->Pixels_ie24RGB(x, y), y < 9 ? whole.Bitmap->Pixels_ie24RGB(x, y) : TRGB{}) << x << "," << y;
      }
}

TEST(GifReader, DataThatGoBadAfterSomeRowsKeepThemAndTheWalkGoesOn) {
  const Bytes bad = Read("lzwbad.gif");
  TIOParamsVals params;
  GifRead r = ReadGif(bad, params, 0);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Frames, 2);
  TIOParamsVals full;
  GifRead whole = ReadGif(Read("c16.gif"), full, 0);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 21; ++x)
      ASSERT_EQ(r.Bitmap->Pixels_ie24RGB(x, y), whole.Bitmap->Pixels_ie24RGB(x, y)) << x << "," << y;
  for (int32_t x = 0; x < 21; ++x) ASSERT_EQ(r.Bitmap->Pixels_ie24RGB(x, 18), TRGB{}) << x;
  // The frame after it is reached past the bad data.
  TIOParamsVals second;
  GifRead next = ReadGif(bad, second, 1);
  EXPECT_FALSE(next.Aborted);
  EXPECT_EQ(next.Bitmap->Width(), 5);
}

TEST(GifReader, UndecodableStreamsSetTheAbortFlag) {
  const Bytes good = Read("c16.gif");
  // The first code of the frame's data (after header, global table, descriptor, code size byte and
  // sub-block length) is 31: neither a Clear nor a literal.
  Bytes badCode = good;
  badCode[13 + 48 + 10 + 2] = 0x1F;
  Bytes noImage(good.begin(), good.begin() + 13 + 48);
  noImage.push_back(0x3B);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"not GIF", Bytes{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}},
      {"header only", Bytes(good.begin(), good.begin() + 13)},
      {"no image descriptor", noImage},
      {"undecodable data", badCode},
      {"minimum code size 12", CodeSize(good, 12)},
      {"minimum code size 1", CodeSize(good, 1)},
      // A 2000 x 2000 frame whose few data bytes could never fill it is refused before it is
      // allocated.
      {"size the data cannot fill", Resized(good, 2000, 2000)},
  };
  for (const auto& c : cases) {
    TIOParamsVals params;
    GifRead r = ReadGif(c.data, params, 0);
    EXPECT_TRUE(r.Aborted) << c.name;
    // Nothing decoded is never an image that looks decoded.
    EXPECT_TRUE(r.Bitmap->IsEmpty()) << c.name;
  }
  // A decoder hook that consumes nothing fails the frame; one that does is used instead of the
  // library's.
  TIOParamsVals params;
  params.GIF_LZWDecompFunc = [](TStream&, int32_t, int32_t, bool, uint8_t*) {};
  EXPECT_TRUE(ReadGif(good, params, 0).Aborted);
  EXPECT_TRUE(ReadGif(good, params, 0).Bitmap->IsEmpty());
  TIOParamsVals hooked;
  hooked.GIF_LZWDecompFunc = [](TStream& s, int32_t h, int32_t w, bool, uint8_t* out) {
    uint8_t skip = 0;
    s.Read(&skip, 1);
    while (s.Read(&skip, 1) == 1 && skip != 0) s.Seek(skip, soCurrent);
    for (int64_t i = 0; i < int64_t(w) * h; ++i) out[i] = uint8_t(i % 3);
  };
  GifRead r = ReadGif(good, hooked, 0);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Pixels_ie24RGB(2, 0), CreateRGB(32, 223, 106));  // entry 2 of the table
}

TEST(GifReader, FramesExtentAndFileFrames) {
  Bytes anim = Read("anim.gif");
  anim[6] = 5;  // a logical screen smaller than the frames
  TIEMemStream s(anim.data(), int64_t(anim.size()));
  s.SetPosition(0);
  TGIFFramesExtent e;
  ASSERT_TRUE(GIFFramesExtent(s, e));
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(e.FrameCount, 3);
  EXPECT_EQ(e.Width, 30);
  EXPECT_EQ(e.Height, 20);
  EXPECT_EQ(GIFFileFrames(File("anim.gif")), 3);
  EXPECT_EQ(GIFFileFrames(File("garbage.gif")), 2);
  EXPECT_EQ(GIFFileFrames(File("pillow_anim.gif")), 4);
  EXPECT_EQ(GIFFileFrames(File("rgb8.png")), 0);
  // A cut anywhere never runs past the data.
  for (size_t n = 0; n < anim.size(); n += 7) {
    TIEMemStream cut(anim.data(), int64_t(n));
    TGIFFramesExtent ce;
    GIFFramesExtent(cut, ce);
    EXPECT_LE(ce.FrameCount, 3);
  }
}

// Deleting a frame takes it and its graphic control extension out; the frames kept read as before.
TEST(GifFrames, DeleteTakesOneFrameOutOfTheFile) {
  testutil::TempDir dir;
  for (int32_t index : {0, 1, 2}) {
    const std::string path = dir.File("anim" + std::to_string(index) + ".gif");
    testutil::WriteFileBytes(path, Read("anim.gif"));
    EXPECT_EQ(GIFFileFrames(path, index, true), 2) << index;
    EXPECT_EQ(GIFFileFrames(path), 2) << index;
    const Bytes after = testutil::ReadFileBytes(path);
    EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "GIF89a");
    // The frames left are the original's other frames, each decoded as it was.
    int32_t kept = 0;
    for (int32_t frame = 0; frame < 3; ++frame) {
      if (frame == index) continue;
      TIOParamsVals before, now;
      GifRead a = ReadGif(Read("anim.gif"), before, frame);
      GifRead b = ReadGif(after, now, kept++);
      ASSERT_FALSE(a.Aborted || b.Aborted) << index << " " << frame;
      EXPECT_EQ(FrameRgba(a), FrameRgba(b)) << index << " " << frame;
      EXPECT_EQ(before.GIF_DelayTime, now.GIF_DelayTime) << index << " " << frame;
    }
  }
  // An index that names no frame, or a file that is no GIF, is left as it was.
  const std::string path = dir.File("keep.gif");
  testutil::WriteFileBytes(path, Read("anim.gif"));
  EXPECT_EQ(GIFFileFrames(path, 3, true), 3);
  EXPECT_EQ(testutil::ReadFileBytes(path), Read("anim.gif"));
  const std::string png = dir.File("x.gif");
  testutil::WriteFileBytes(png, Read("rgb8.png"));
  EXPECT_EQ(GIFFileFrames(png, 0, true), 0);
  EXPECT_EQ(testutil::ReadFileBytes(png), Read("rgb8.png"));
}

// A file reached through a symbolic link: the file it leads to loses the frame and the link stays.
TEST(GifFrames, DeleteThroughALinkKeepsTheLink) {
  testutil::TempDir dir;
  const std::string file = dir.File("anim.gif"), link = dir.File("link.gif");
  testutil::WriteFileBytes(file, Read("anim.gif"));
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(GIFFileFrames(link, 1, true), 2);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(GIFFileFrames(file), 2);
}

TEST(GifReader, FramesTheirDataCannotFillAreLeftOutOfTheExtent) {
  const Bytes anim = Read("anim.gif");
  TIEMemStream s(anim.data(), int64_t(anim.size()));
  TGIFFramesExtent e;
  ASSERT_TRUE(GIFFramesExtent(s, e));
  EXPECT_EQ(e.Covered, 30 * 20 + 10 * 6 + 7 * 9);
  const Bytes big = Resized(Read("c16.gif"), 2000, 2000);
  TIEMemStream b(big.data(), int64_t(big.size()));
  ASSERT_TRUE(GIFFramesExtent(b, e));
  EXPECT_EQ(e.FrameCount, 1);
  EXPECT_EQ(e.Width, 0);
  EXPECT_EQ(e.Height, 0);
  EXPECT_EQ(e.Covered, 0);
}

// The canvas of an animation from its logical screen and its frames' rectangle and areas.
TEST(GifCanvas, ScreenEnlargedByTheFramesWithinWhatTheyCover) {
  const struct {
    const char* Name;
    int32_t ScreenW, ScreenH;
    TGIFFramesExtent Frames;  // count, rectangle, area covered
    bool Ok;
    int32_t W, H;
  } cases[] = {
      {"frames inside the screen", 15, 10, {2, 12, 10, 124}, true, 15, 10},
      {"a frame reaching beyond the screen", 2, 2, {2, 3, 3, 8}, true, 3, 3},
      {"screen beyond the pixel limit", 60000, 60000, {2, 2, 1, 2}, true, 2, 1},
      {"screen 16 times the frames' rectangle", 40, 40, {2, 10, 10, 100}, true, 40, 40},
      {"screen more than 16 times the frames' rectangle", 41, 40, {2, 10, 10, 100}, true, 10, 10},
      {"no screen", 0, 0, {2, 10, 10, 200}, true, 10, 10},
      {"canvas 16 times what screen and frames cover", 8, 8, {2, 8, 130, 1}, true, 8, 130},
      {"canvas more than that: the screen", 8, 8, {2, 8, 131, 1}, true, 8, 8},
      {"a frame far from a tiny screen", 1, 1, {2, 32767, 32768, 2}, true, 1, 1},
      {"a frame beyond the pixel limit", 2, 2, {2, 65001, 65001, 2}, true, 2, 2},
      {"screen and frames across each other", 10000, 1, {2, 1, 10000, 2}, true, 10000, 1},
      {"scattered frames and no screen", 0, 0, {2, 30001, 30001, 2}, false, 0, 0},
      {"a tiny frame far inside a huge screen", 32768, 32768, {2, 8192, 8192, 1}, false, 0, 0},
      {"a large screen that the frames fill", 8000, 6000, {2, 8000, 6000, 48000000}, true, 8000, 6000},
      {"no decodable frame", 5, 5, {2, 0, 0, 0}, false, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t w = -1, h = -1;
    EXPECT_EQ(GIFCanvasSize(c.ScreenW, c.ScreenH, c.Frames, w, h), c.Ok) << c.Name;
    EXPECT_EQ(w, c.W) << c.Name;
    EXPECT_EQ(h, c.H) << c.Name;
  }
}

TEST(GifReader, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"anim.gif", "c16_i.gif", "bw17.gif", "transp.gif", "pillow_anim.gif"}) sources.push_back(Read(f));
  std::mt19937 rng(1907);
  LowPixelLimit limit(int64_t(1) << 22);
  for (int round = 0; round < 500; ++round) {
    Bytes d = sources[size_t(round) % sources.size()];
    if (rng() % 2 == 0) {
      d.resize(rng() % d.size());
    } else {
      const int flips = 1 + int(rng() % 4);
      for (int i = 0; i < flips; ++i) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
    }
    TIOParamsVals params;
    params.IsNativePixelFormat = (round & 4) != 0;
    GifRead r = ReadGif(d, params, int32_t(rng() % 4));
    if (r.Mask) {
      EXPECT_EQ(r.Mask->Width(), r.Bitmap->Width());
    }
    TIEMemStream s(d.data(), int64_t(d.size()));
    TGIFFramesExtent e;
    GIFFramesExtent(s, e);
    EXPECT_LE(e.FrameCount, int32_t(d.size()));
  }
}

// A GIF and a PNG decode on two threads at once, each as it does alone.
TEST(GifReader, GifAndPngDecodeOnTwoThreadsAtOnce) {
  const Bytes gif = Read("anim.gif"), png = Read("big_p4_i.png");
  TIOParamsVals gp, pp;
  GifRead first = ReadGif(gif, gp, 0);
  const Bytes gifExpected = FrameRgba(first);
  TIEBitmap pngBitmap;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  {
    TIEMemStream s(png.data(), int64_t(png.size()));
    ReadPNGStream(s, pngBitmap, pp, progress, false);
  }
  const Bytes pngExpected = ToRgba(pngBitmap);
  std::atomic<int> good{0};
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) {
      TIOParamsVals p;
      GifRead r = ReadGif(gif, p, 0);
      if (!r.Aborted && FrameRgba(r) == gifExpected) ++good;
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) {
      TIOParamsVals p;
      TIEBitmap b;
      std::atomic<bool> a{false};
      TProgressRec pr;
      pr.Aborting = &a;
      TIEMemStream s(png.data(), int64_t(png.size()));
      ReadPNGStream(s, b, p, pr, false);
      if (!a && ToRgba(b) == pngExpected) ++good;
    }
  });
  t1.join();
  t2.join();
  EXPECT_EQ(good, 40);
}
