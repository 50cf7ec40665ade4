// The multipage loaders with scripted readers: GIF frame composition, the kept canvas between
// frame loads, the TIFF page glue and the page counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/gif.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/multipage.h"
#include "imaging/helpers.h"
#include "imaging/pixelops.h"
#include "testutil.h"

namespace {

const TRGB kRed = CreateRGB(255, 0, 0), kGreen = CreateRGB(0, 255, 0), kBlue = CreateRGB(0, 0, 255),
           kWhite = CreateRGB(255, 255, 255), kBlack = CreateRGB(0, 0, 0), kBack = CreateRGB(10, 20, 30);

TRGB ColourOf(char c) {
  switch (c) {
    case 'r': return kRed;
    case 'g': return kGreen;
    case 'b': return kBlue;
    case 'w': return kWhite;
    case 'k': return kBlack;
    default: return kBack;  // '_' transparent background, 'B' opaque background
  }
}

// One frame of a scripted GIF: its rectangle, format, colours (one letter a pixel, row after
// row), transparency ('0' clear, anything else opaque; empty: no mask) and disposal. FailRows >= 0
// makes the decode fail after that many rows (0: nothing decodable).
struct Frame {
  int32_t X, Y, W, H;
  TIEPixelFormat Format;
  std::string Pixels;
  std::string Mask;
  TIEGIFAction Action;
  int32_t FailRows = -1;
};
struct Gif {
  int32_t WinW, WinH;
  std::vector<Frame> Frames;
};

// A component whose GIF and TIFF readers play a script and count what they were asked.
class TScriptedIO : public TImageIO {
 public:
  Gif Script;
  std::vector<int32_t> Decoded;  // frame or page indexes of full reads, in order
  int32_t Previews = 0;
  int32_t Walks = 0;
  bool ScriptWalk = true;  // false: the library's own walk over the reader's parameters-only pass
  int32_t TiffPages = 5;
  bool LastRelative = false;
  int64_t LastPosition = -1;

 protected:
  void ReadBuiltinFormat(TIEReaderCall& c) override {
    if (c.FileType == ioTIFF) return ReadTiff(c);
    if (c.FileType != ioGIF) return TImageIO::ReadBuiltinFormat(c);
    const int32_t i = c.Params.GIF_ImageIndex();
    const int32_t n = int32_t(Script.Frames.size());
    c.PageCount = n;
    if (i < 0 || i >= n) {
      *c.Progress.Aborting = true;
      return;
    }
    const Frame& f = Script.Frames[size_t(i)];
    c.Params.GIF_XPos = f.X;
    c.Params.GIF_YPos = f.Y;
    c.Params.GIF_Action = f.Action;
    c.Params.GIF_WinWidth = Script.WinW;
    c.Params.GIF_WinHeight = Script.WinH;
    c.Params.GIF_Background = kBack;
    c.Params.Width = f.W;
    c.Params.Height = f.H;
    if (c.Preview) {
      ++Previews;
      return;
    }
    Decoded.push_back(i);
    if (f.FailRows == 0) {
      *c.Progress.Aborting = true;
      return;
    }
    TIEBitmap& b = *c.Bitmap;
    ASSERT_TRUE(b.Allocate(f.W, f.H, f.Format));
    std::vector<TRGB> palette;
    for (int32_t y = 0; y < f.H; ++y)
      for (int32_t x = 0; x < f.W; ++x) {
        const bool decoded = f.FailRows < 0 || y < f.FailRows;
        const TRGB col = decoded ? ColourOf(f.Pixels[size_t(y * f.W + x)]) : kBlack;
        if (f.Format == ie24RGB) b.SetPixels_ie24RGB(x, y, col);
        if (f.Format == ie1g) b.SetPixels_ie1g(x, y, col == kWhite);
        if (f.Format == ie8p) {
          size_t k = 0;
          while (k < palette.size() && !(palette[k] == col)) ++k;
          if (k == palette.size()) palette.push_back(col);
          b.SetPixels_ie8(x, y, uint8_t(k));
        }
      }
    for (size_t k = 0; k < palette.size(); ++k) b.SetPalette(int32_t(k), palette[k]);
    if (!f.Mask.empty() || f.FailRows > 0) {
      c.Mask = std::make_unique<TIEBitmap>(f.W, f.H, ie8g);
      for (int32_t y = 0; y < f.H; ++y)
        for (int32_t x = 0; x < f.W; ++x) {
          const bool decoded = f.FailRows < 0 || y < f.FailRows;
          const bool opaque = f.Mask.empty() || f.Mask[size_t(y * f.W + x)] != '0';
          c.Mask->SetPixels_ie8(x, y, decoded && opaque ? 255 : 0);
        }
    }
    if (f.FailRows > 0) *c.Progress.Aborting = true;
  }

  // The frame count, the union of the frames' rectangles and their areas, from the script.
  bool GifFrameWalk(TStream& Stream, TGIFFramesExtent& Extent) override {
    ++Walks;
    if (!ScriptWalk) return TImageIO::GifFrameWalk(Stream, Extent);
    Extent = TGIFFramesExtent{};
    Extent.FrameCount = int32_t(Script.Frames.size());
    for (const Frame& f : Script.Frames) {
      Extent.Width = std::max(Extent.Width, f.X + f.W);
      Extent.Height = std::max(Extent.Height, f.Y + f.H);
      Extent.Covered += int64_t(f.W) * f.H;
    }
    return Extent.FrameCount > 0;
  }

  void ReadTiff(TIEReaderCall& c) {
    c.PageCount = TiffPages;
    LastRelative = c.RelativeOffsets;
    LastPosition = c.Stream.Position();
    if (c.Preview) {
      ++Previews;
      return;
    }
    const int32_t i = c.Params.TIFF_ImageIndex();
    Decoded.push_back(i);
    if (i >= TiffPages) {
      *c.Progress.Aborting = true;
      return;
    }
    c.Bitmap->Allocate(10 + i, 3, ie24RGB);
    c.Mask = std::make_unique<TIEBitmap>(10 + i, 3, ie8g);
    c.Mask->Fill(77);
  }
};

// The composed page against rows of letters; '_' must be transparent background, '?' transparent
// of any colour, the rest opaque.
void ExpectPage(TImageIO& io, const std::vector<std::string>& Rows) {
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.Height(), int32_t(Rows.size()));
  ASSERT_EQ(b.Width(), int32_t(Rows[0].size()));
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const char c = Rows[size_t(y)][size_t(x)];
      if (c != '?') {
        EXPECT_EQ(b.Pixels(x, y), ColourOf(c)) << "pixel " << x << ", " << y;
      }
      EXPECT_EQ(b.HasAlphaChannel() ? b.Alpha(x, y) : 255, c == '_' || c == '?' ? 0 : 255) << "alpha " << x << ", " << y;
    }
}

class Multipage : public ::testing::Test {
 protected:
  std::string File(const std::string& Name, size_t Size = 64) {
    const std::string path = fDir.File(Name);
    testutil::WriteFileBytes(path, std::vector<uint8_t>(Size, 'G'));
    return path;
  }
  testutil::TempDir fDir;
};

// Each disposal, transparency and an index beyond the last frame.
const Gif kAnimation{4, 3,
                     {
                         {0, 0, 4, 3, ie24RGB, "rrrrrrrrrrrr", "0xxxxxxxxxxx", ioGIF_DontRemove},
                         {1, 1, 2, 2, ie24RGB, "gggg", "", ioGIF_RestorePrev},
                         {2, 0, 2, 1, ie24RGB, "bb", "x0", ioGIF_DrawBackground},
                         {0, 2, 1, 1, ie24RGB, "w", "", ioGIF_None},
                     }};
const std::vector<std::vector<std::string>> kAnimationPages = {
    {"_rrr", "rrrr", "rrrr"},
    {"_rrr", "rggr", "rggr"},
    {"_rbr", "rrrr", "rrrr"},  // the restored rectangle, then blue where the frame is opaque
    {"_r__", "rrrr", "wrrr"},  // the blue frame's rectangle cleared to transparent background
};

TEST_F(Multipage, FramesComposeAsTheAnimationPlays) {
  const std::string path = File("a.gif");
  TScriptedIO sequential;
  for (int32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const std::vector<std::string>& want = kAnimationPages[size_t(std::min(i, 3))];
    // A fresh component decodes every frame up to the one asked for.
    TScriptedIO fresh;
    fresh.Script = kAnimation;
    fresh.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(fresh.LoadFromFileGIF(path), 4);
    EXPECT_FALSE(fresh.Aborting());
    ExpectPage(fresh, want);
    std::vector<int32_t> upTo;
    for (int32_t k = 0; k <= std::min(i, 3); ++k) upTo.push_back(k);
    EXPECT_EQ(fresh.Decoded, upTo);
    EXPECT_EQ(fresh.Params().ImageIndex(), i);
    EXPECT_EQ(fresh.Params().GIF_XPos, 0);
    EXPECT_EQ(fresh.Params().GIF_YPos, 0);
    EXPECT_EQ(fresh.Params().GIF_Action, ioGIF_DrawBackground);
    EXPECT_EQ(fresh.Params().FileName, path);
    EXPECT_EQ(fresh.Params().FileType, ioGIF);
    EXPECT_EQ(fresh.Background(), 10u | 20u << 8 | 30u << 16);
    EXPECT_EQ(fresh.IEBitmap()->PixelFormat(), ie24RGB);

    // One component loading the frames in turn continues from its canvas.
    if (i > 3) continue;
    sequential.Script = kAnimation;
    sequential.Params().SetGIF_ImageIndex(i);
    EXPECT_EQ(sequential.LoadFromFileGIF(path), 4);
    ExpectPage(sequential, want);
  }
  EXPECT_EQ(sequential.Decoded, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(sequential.Walks, 1);
}

TEST_F(Multipage, KeptCanvasIsDroppedByAnyOtherLoadOrAChangedFile) {
  const std::string path = File("a.gif");
  TScriptedIO io;
  io.Script = kAnimation;
  auto load = [&](int32_t i) {
    io.Params().SetGIF_ImageIndex(i);
    io.Decoded.clear();
    io.LoadFromFileGIF(path);
    return io.Decoded;
  };
  load(0);
  EXPECT_EQ(load(1), (std::vector<int32_t>{1}));
  // Another load in between.
  TMemoryStream tiff;
  tiff.SetSize(16);
  io.LoadFromStreamTIFF(tiff);
  EXPECT_EQ(load(2), (std::vector<int32_t>{0, 1, 2}));
  ExpectPage(io, kAnimationPages[2]);
  // The file changed.
  File("a.gif", 65);
  EXPECT_EQ(load(3), (std::vector<int32_t>{0, 1, 2, 3}));
  // Going back starts again.
  EXPECT_EQ(load(1), (std::vector<int32_t>{0, 1}));
  // Stream loads keep nothing.
  io.Decoded.clear();
  TMemoryStream s;
  s.SetSize(64);
  io.Params().SetGIF_ImageIndex(0);
  io.LoadFromStreamGIF(s);
  s.SetPosition(0);
  io.Params().SetGIF_ImageIndex(1);
  EXPECT_EQ(io.LoadFromStreamGIF(s), 4);
  EXPECT_EQ(io.Decoded, (std::vector<int32_t>{0, 0, 1}));
  ExpectPage(io, kAnimationPages[1]);
}

TEST_F(Multipage, FrameStickingOutEnlargesTheCanvasWithOpaqueBackground) {
  const std::string path = File("a.gif");
  TScriptedIO io;
  io.Script = Gif{2, 2,
                  {{0, 0, 2, 2, ie24RGB, "rrrr", "", ioGIF_None},
                   {1, 1, 2, 2, ie24RGB, "gggg", "", ioGIF_None}}};
  io.Params().SetGIF_ImageIndex(0);
  io.LoadFromFileGIF(path);
  ExpectPage(io, {"rrB", "rrB", "BBB"});
  io.Params().SetGIF_ImageIndex(1);
  io.LoadFromFileGIF(path);
  ExpectPage(io, {"rrB", "rgg", "Bgg"});
}

TEST_F(Multipage, CanvasIsTheScreenWithinWhatTheFilesFramesCover) {
  const std::string path = File("a.gif");
  const struct {
    const char* Name;
    Gif Script;
    std::vector<std::string> Page;  // of the last frame
  } cases[] = {
      // Frames smaller than the screen: the page is the screen, transparent where no frame is.
      {"frames inside a larger screen",
       Gif{3, 2, {{0, 0, 2, 2, ie24RGB, "rrrr", "", ioGIF_None}, {1, 0, 1, 1, ie24RGB, "g", "", ioGIF_None}}},
       {"rg_", "rr_"}},
      // A huge declared screen with small frames: the canvas is the frames' union.
      {"huge screen",
       Gif{60000, 60000, {{0, 0, 1, 1, ie24RGB, "r", "", ioGIF_None}, {1, 0, 1, 1, ie24RGB, "g", "", ioGIF_None}}},
       {"rg"}},
      // A frame placed far away: the canvas is the screen and the frame is clipped away.
      {"far frame",
       Gif{2, 2,
           {{0, 0, 1, 1, ie24RGB, "r", "", ioGIF_None}, {65000, 65000, 1, 1, ie24RGB, "g", "", ioGIF_None}}},
       {"r_", "__"}},
      // A frame that reaches a little beyond the screen: clipped to the screen it would not be.
      {"partly outside the screen",
       Gif{2, 1, {{0, 0, 2, 1, ie24RGB, "rr", "", ioGIF_None}, {1, 0, 2, 2, ie24RGB, "gggg", "", ioGIF_None}}},
       {"rgg", "Bgg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedIO io;
    io.Script = c.Script;
    io.Params().SetGIF_ImageIndex(1);
    EXPECT_EQ(io.LoadFromFileGIF(path), 2);
    EXPECT_FALSE(io.Aborting());
    ExpectPage(io, c.Page);
  }
}

TEST_F(Multipage, PageTakesTheFrameFormatOnlyWhenNothingIsLost) {
  const std::string path = File("a.gif");
  struct Case {
    const char* Name;
    Gif Script;
    TIEPixelFormat Want;
    std::vector<std::string> Page;
  } cases[] = {
      {"black and white frames", Gif{2, 1, {{0, 0, 2, 1, ie1g, "kw", "", ioGIF_None}, {1, 0, 1, 1, ie1g, "k", "", ioGIF_None}}},
       ie1g, {"kk"}},
      {"black and white over colour",
       Gif{2, 1, {{0, 0, 2, 1, ie8p, "rg", "", ioGIF_None}, {1, 0, 1, 1, ie1g, "w", "", ioGIF_None}}}, ie24RGB, {"rw"}},
      {"palette frames", Gif{3, 1, {{0, 0, 3, 1, ie8p, "rgb", "", ioGIF_None}, {0, 0, 1, 1, ie8p, "w", "", ioGIF_None}}},
       ie8p, {"wgb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedIO io;
    io.Script = c.Script;
    io.Params().SetGIF_ImageIndex(1);
    io.LoadFromFileGIF(path);
    EXPECT_EQ(io.IEBitmap()->PixelFormat(), c.Want);
    ExpectPage(io, c.Page);
  }
}

TEST_F(Multipage, FailingFramesGiveWhatTheyDecodedOrNothing) {
  const std::string path = File("a.gif");
  // Frame 1 fails after its first row: the page shows that row over frame 0, with Aborting set.
  TScriptedIO io;
  io.Script = Gif{2, 2,
                  {{0, 0, 2, 2, ie24RGB, "rrrr", "", ioGIF_None},
                   {0, 0, 2, 2, ie24RGB, "gggg", "", ioGIF_None, 1},
                   {0, 0, 2, 2, ie24RGB, "bbbb", "", ioGIF_None}}};
  io.Params().SetGIF_ImageIndex(0);
  io.LoadFromFileGIF(path);
  io.Params().SetGIF_ImageIndex(1);
  EXPECT_EQ(io.LoadFromFileGIF(path), 3);
  EXPECT_TRUE(io.Aborting());
  ExpectPage(io, {"gg", "rr"});
  // The failure dropped the canvas: asking for frame 2 starts again and stops at frame 1.
  io.Decoded.clear();
  io.Params().SetGIF_ImageIndex(2);
  io.LoadFromFileGIF(path);
  EXPECT_EQ(io.Decoded, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(io.Aborting());
  ExpectPage(io, {"gg", "rr"});

  // A frame with nothing decodable leaves no page, not the previous frame's again.
  io.Script.Frames[1].FailRows = 0;
  io.Params().SetGIF_ImageIndex(1);
  io.LoadFromFileGIF(path);
  EXPECT_TRUE(io.Aborting());
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

TEST_F(Multipage, SingleFrameIsTakenAsDecoded) {
  const std::string path = File("a.gif");
  TScriptedIO io;
  io.Script = Gif{3, 1, {{0, 0, 3, 1, ie8p, "rgb", "x0x", ioGIF_None}}};
  EXPECT_EQ(io.LoadFromFileGIF(path), 1);
  EXPECT_EQ(io.Decoded, (std::vector<int32_t>{0}));
  EXPECT_EQ(io.Walks, 0);
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8p);
  ExpectPage(io, {"r?b"});
  // A GIF no reader can read: nothing, and 0.
  TScriptedIO none;
  none.Script = Gif{1, 1, {}};
  EXPECT_EQ(none.LoadFromFileGIF(path), 0);
  EXPECT_TRUE(none.Aborting());
}

// A single frame that is not the whole canvas is placed on it as a frame of an animation is, in
// the frame's format when that loses nothing; its rectangle is known without a walk over the file.
TEST_F(Multipage, SingleFrameIsPlacedOnTheCanvasItDoesNotFill) {
  const std::string path = File("a.gif");
  const struct {
    const char* Name;
    Gif Script;
    TIEPixelFormat Want;
    std::vector<std::string> Page;
    bool Alpha;  // the page has an alpha channel
  } cases[] = {
      {"frame to the right of a wider screen", Gif{3, 1, {{1, 0, 2, 1, ie8p, "rg", "", ioGIF_None}}}, ie8p, {"_rg"}, true},
      {"frame above a taller screen", Gif{2, 2, {{0, 0, 2, 1, ie24RGB, "rg", "", ioGIF_None}}}, ie24RGB, {"rg", "__"},
       true},
      {"black and white frame inside the screen", Gif{3, 3, {{1, 1, 1, 1, ie1g, "w", "", ioGIF_None}}}, ie24RGB,
       {"___", "_w_", "___"}, true},
      // Transparency where the frame reaches beyond the screen: that canvas is opaque background.
      {"transparent pixel beyond the screen", Gif{1, 1, {{0, 0, 2, 1, ie24RGB, "rg", "x0", ioGIF_None}}}, ie24RGB,
       {"rB"}, true},
      // The frame is the whole canvas: taken as decoded.
      {"frame as large as the screen", Gif{2, 1, {{0, 0, 2, 1, ie24RGB, "rg", "x0", ioGIF_None}}}, ie24RGB, {"r?"},
       true},
      {"frame larger than the screen", Gif{1, 1, {{0, 0, 2, 1, ie8p, "rg", "", ioGIF_None}}}, ie8p, {"rg"}, false},
      {"screen more than 16 times the frame", Gif{60000, 60000, {{0, 0, 2, 1, ie8p, "rg", "", ioGIF_None}}}, ie8p,
       {"rg"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedIO io;
    io.Script = c.Script;
    EXPECT_EQ(io.LoadFromFileGIF(path), 1);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Decoded, (std::vector<int32_t>{0}));
    EXPECT_EQ(io.Walks, 0);
    EXPECT_EQ(io.IEBitmap()->PixelFormat(), c.Want);
    EXPECT_EQ(io.IEBitmap()->HasAlphaChannel(), c.Alpha);
    ExpectPage(io, c.Page);
    // A second load of the same file gives the same page.
    io.Decoded.clear();
    EXPECT_EQ(io.LoadFromFileGIF(path), 1);
    EXPECT_EQ(io.Decoded, (std::vector<int32_t>{0}));
    ExpectPage(io, c.Page);
  }
}

TEST_F(Multipage, TiffPageWithAndWithoutStreamHeader) {
  const std::string path = File("a.tif");
  TScriptedIO io;
  io.Params().SetTIFF_ImageIndex(4);
  EXPECT_EQ(io.LoadFromFileTIFF(path), 5);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 14);
  EXPECT_TRUE(io.LastRelative);
  EXPECT_EQ(io.Params().FileName, path);
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  EXPECT_EQ(io.IEBitmap()->Alpha(0, 0), 77);

  // A stream header: offsets from the stream's start, and the stream left after the counted data.
  std::vector<uint8_t> data = {'T', 'I', 'F', 'F', 0, 0, 0, 0, 20, 0, 0, 0};
  data.resize(12 + 20 + 7, 1);
  TIEMemStream s(data.data(), int64_t(data.size()));
  io.StreamHeaders = true;
  io.Params().SetTIFF_ImageIndex(1);
  EXPECT_EQ(io.LoadFromStreamTIFF(s), 5);
  EXPECT_FALSE(io.LastRelative);
  EXPECT_EQ(io.LastPosition, 12);
  EXPECT_EQ(s.Position(), 32);
  EXPECT_EQ(io.IEBitmap()->Width(), 11);
  EXPECT_TRUE(io.Params().FileName.empty());

  // Not a TIFF header: nothing is read.
  data[0] = 'X';
  TIEMemStream bad(data.data(), int64_t(data.size()));
  io.Decoded.clear();
  EXPECT_EQ(io.LoadFromStreamTIFF(bad), 0);
  EXPECT_TRUE(io.Aborting());
  EXPECT_TRUE(io.Decoded.empty());
}

TEST_F(Multipage, AsynchronousLoadsHandOffAndReturnMinusOne) {
  const std::string path = File("a.gif");
  TIEBitmap image;
  TScriptedIO io;
  io.Script = kAnimation;
  io.SetAttachedIEBitmap(&image);
  io.SetAsyncMode(true);
  io.Params().SetGIF_ImageIndex(2);
  EXPECT_EQ(io.LoadFromFileGIF(path), -1);
  io.WaitThreads(false);
  ExpectPage(io, kAnimationPages[2]);
  EXPECT_EQ(io.LoadFromFileTIFF(path), -1);
  io.WaitThreads(false);
  EXPECT_EQ(image.Width(), 12);
}

TEST_F(Multipage, Counts) {
  const std::string path = File("a.tif");
  TScriptedIO io;
  TIEWideFileStream f(path, fmOpenRead);
  EXPECT_EQ(io.ReadPageCount(f, ioTIFF), 5);
  EXPECT_EQ(f.Position(), 0);
  EXPECT_EQ(io.Previews, 1);
  EXPECT_THROW(CountTiffPages(fDir.File("none.tif")), EFOpenError);
  EXPECT_THROW(CountDcxPages(fDir.File("none.dcx")), EFOpenError);
  EXPECT_THROW(CountIcoImages(fDir.File("none.ico")), EFOpenError);
  EXPECT_EQ(CountGifFrames(fDir.File("none.gif")), 0);
  // A file the library's own readers cannot read counts nothing.
  EXPECT_EQ(CountGifFrames(path), 0);
}

}  // namespace
