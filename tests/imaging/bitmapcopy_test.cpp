// Copies between images, wrapping outside pixels, resizing, filling and single-pixel access.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/testutil.h"
#include "imaging/dib.h"
#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "imaging/streams.h"
#include "imaging/tempfile.h"
#include "imagetestutil.h"

namespace {

using BitmapCopyTest = imagetest::TempFolderTest;

using imagetest::AllPixels;
using imagetest::FillRandom;

TEST_F(BitmapCopyTest, AssignIntoAPlatformBitmapKeepsEveryFormat) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB}) {
    SCOPED_TRACE(pf);
    TIEBitmap src(7, 5, pf);
    FillRandom(src, uint32_t(pf));
    TIEBitmap dst;
    dst.SetLocation(ieTBitmap);
    ASSERT_TRUE(dst.Assign(&src));
    EXPECT_EQ(dst.PixelFormat(), pf);
    EXPECT_EQ(dst.Location() == ieTBitmap, IEPlatformBitmapHolds(pf));
    for (int32_t y = 0; y < 5; ++y)
      ASSERT_EQ(std::memcmp(dst.ScanLine(y), src.ScanLine(y), size_t((7 * IEBitsOf(pf) + 7) / 8)), 0) << y;
  }
}

TEST_F(BitmapCopyTest, AssignReportsAFailedPlacementAndKeepsAlphaRules) {
  TIEBitmap src(6, 4, ie24RGB);
  FillRandom(src, 1);
  src.SetAlpha(2, 3, 9);
  TIEBitmap dst;
  ASSERT_TRUE(dst.Assign(&src));
  EXPECT_EQ(dst.Alpha(2, 3), 9);
  EXPECT_EQ(AllPixels(dst), AllPixels(src));
  // AssignImage keeps the destination's alpha channel.
  TIEBitmap plain(6, 4, ie8g);
  ASSERT_TRUE(dst.AssignImage(&plain));
  EXPECT_EQ(dst.PixelFormat(), ie8g);
  EXPECT_TRUE(dst.HasAlphaChannel());
  TIEBitmap empty;
  EXPECT_TRUE(dst.AssignImage(&empty));  // an empty source changes nothing
  EXPECT_EQ(dst.PixelFormat(), ie8g);
  // Assign from an image without alpha removes it.
  ASSERT_TRUE(dst.Assign(&plain));
  EXPECT_FALSE(dst.HasAlphaChannel());
  // No memory and no file: the failure is reported and the image is left empty.
  TIEMemoryHooks hooks;
  hooks.AllowAlloc = [](TIEAllocKind, int64_t) { return false; };
  const bool savedFallback = FileFallbackEnabled;
  FileFallbackEnabled = false;
  SetIEMemoryHooks(&hooks);
  TIEBitmap failed;
  failed.SetLocation(ieMemory);
  const bool ok = failed.Assign(&src);
  const bool ok2 = failed.AssignImage(&src);
  SetIEMemoryHooks(nullptr);
  FileFallbackEnabled = savedFallback;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(failed.Width(), 0);
}

std::vector<uint8_t> AllBytes(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    v.insert(v.end(), row, row + (int64_t(b.Width()) * IEBitsOf(b.PixelFormat()) + 7) / 8);
  }
  b.ReleaseRows();
  return v;
}

// Copies whose source is the image itself, its own alpha channel, or a second image that wraps the
// image's own platform bitmap or memory block (or its alpha channel's block), in every place the
// pixels can live: the copy must read the source before it frees anything of the destination.
TEST_F(BitmapCopyTest, CopiesFromItselfOrItsOwnAlphaChannel) {
  enum TOp { opAssignSelf, opAssignAlpha, opAssignImageSelf, opAssignImageAlpha, opConvertAlpha, opSwitchToAlpha,
             opAlphaSwitchToImage, opAssignWrapper, opAssignImageWrapper, opAssignAlphaWrapper,
             opAssignWrappedAlpha };
  for (TIELocation place : {ieMemory, ieFile, ieTBitmap}) {
    for (TOp op : {opAssignSelf, opAssignAlpha, opAssignImageSelf, opAssignImageAlpha, opConvertAlpha,
                   opSwitchToAlpha, opAlphaSwitchToImage, opAssignWrapper, opAssignImageWrapper,
                   opAssignAlphaWrapper, opAssignWrappedAlpha}) {
      const bool wrapper = op == opAssignWrapper || op == opAssignImageWrapper || op == opAssignAlphaWrapper ||
                           op == opAssignWrappedAlpha;
      if (wrapper && place == ieFile) continue;  // a temporary file cannot be wrapped
      SCOPED_TRACE(testing::Message() << "place " << place << ", case " << op);
      TIEBitmap b;
      b.SetMinFileSize(place == ieFile ? 0 : int64_t(1) << 40);
      b.SetLocation(place);
      // A conversion through ie24RGB is what could change its source: CMYK has no direct rule from grey.
      ASSERT_TRUE(b.Allocate(9, 5, op == opConvertAlpha ? ieCMYK : ie24RGB));
      FillRandom(b, 3);
      TIEBitmap* alpha = b.AlphaChannel();
      ASSERT_TRUE(alpha);
      FillRandom(*alpha, 4);
      alpha->SetFull(false);
      const std::vector<uint8_t> pixels = AllBytes(b), alphaBytes = AllBytes(*alpha);
      const TIEPixelFormat format = b.PixelFormat();
      switch (op) {
        case opAssignSelf:
        case opSwitchToAlpha:
        case opAlphaSwitchToImage:
          if (op == opAssignSelf) {
            EXPECT_TRUE(b.Assign(&b));
          } else if (op == opSwitchToAlpha) {
            b.SwitchTo(*alpha);
          } else {
            alpha->SwitchTo(b);
          }
          EXPECT_EQ(b.PixelFormat(), format);
          EXPECT_EQ(AllBytes(b), pixels);
          ASSERT_TRUE(b.HasAlphaChannel());
          EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          break;
        case opAssignImageSelf:
          EXPECT_TRUE(b.AssignImage(&b));
          EXPECT_EQ(AllBytes(b), pixels);
          EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          break;
        case opAssignAlpha:
          // The image becomes a copy of the channel, which has no alpha channel of its own.
          ASSERT_TRUE(b.Assign(alpha));
          EXPECT_EQ(b.PixelFormat(), ie8g);
          EXPECT_EQ(AllBytes(b), alphaBytes);
          EXPECT_FALSE(b.HasAlphaChannel());
          EXPECT_FALSE(b.IsAlpha());
          break;
        case opAssignImageAlpha:
          // The pixels become the channel's; the channel stays.
          ASSERT_TRUE(b.AssignImage(alpha));
          EXPECT_EQ(b.PixelFormat(), ie8g);
          EXPECT_EQ(AllBytes(b), alphaBytes);
          ASSERT_TRUE(b.HasAlphaChannel());
          EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          break;
        case opConvertAlpha: {
          // The channel's pixels in the image's own format, as from any other grey image; the
          // channel itself is not converted.
          TIEBitmap grey(*alpha), want(9, 5, ieCMYK);
          ASSERT_TRUE(want.CopyAndConvertFormat(grey));
          ASSERT_TRUE(b.CopyAndConvertFormat(*alpha));
          EXPECT_EQ(AllBytes(b), AllBytes(want));
          EXPECT_EQ(b.PixelFormat(), ieCMYK);
          ASSERT_TRUE(b.HasAlphaChannel());
          EXPECT_EQ(b.AlphaChannel()->PixelFormat(), ie8g);
          EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          break;
        }
        case opAssignWrapper:
        case opAssignImageWrapper: {
          // A second image over the image's own pixels (the image keeps owning them).
          TIEBitmap w;
          if (place == ieTBitmap) {
            ASSERT_EQ(b.Location(), ieTBitmap);
            w.EncapsulateTBitmap(b.TBitmap(), true);
          } else {
            ASSERT_EQ(b.Location(), ieMemory);
            ASSERT_EQ(b.FragmentsCount(), 0);
            // The bottom row comes first in the block.
            w.EncapsulateMemory(b.ScanLine(b.Height() - 1), b.Width(), b.Height(), b.PixelFormat(), true, b.Origin());
          }
          ASSERT_EQ(AllBytes(w), pixels);
          PlatformBitmap* own = b.TBitmap();
          if (op == opAssignWrapper) {
            ASSERT_TRUE(b.Assign(&w));
            EXPECT_FALSE(b.HasAlphaChannel());  // the wrapper has none
          } else {
            ASSERT_TRUE(b.AssignImage(&w));
            ASSERT_TRUE(b.HasAlphaChannel());
            EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          }
          EXPECT_EQ(b.PixelFormat(), format);
          EXPECT_EQ(AllBytes(b), pixels);
          if (place == ieTBitmap) {
            // The bitmap stays the image's, still under the second image, which sees it unchanged.
            EXPECT_EQ(b.TBitmap(), own);
            EXPECT_FALSE(b.EncapsulatedFromTBitmap());
            EXPECT_EQ(AllBytes(w), pixels);
          }
          break;
        }
        case opAssignAlphaWrapper: {
          // A second image over the alpha channel's memory block, which the copy frees.
          ASSERT_EQ(alpha->Location(), ieMemory);
          ASSERT_EQ(alpha->FragmentsCount(), 0);
          TIEBitmap w;
          w.EncapsulateMemory(alpha->ScanLine(alpha->Height() - 1), alpha->Width(), alpha->Height(),
                              alpha->PixelFormat(), true, alpha->Origin());
          ASSERT_EQ(AllBytes(w), alphaBytes);
          ASSERT_TRUE(b.Assign(&w));
          EXPECT_EQ(b.PixelFormat(), ie8g);
          EXPECT_EQ(AllBytes(b), alphaBytes);
          EXPECT_FALSE(b.HasAlphaChannel());
          break;
        }
        case opAssignWrappedAlpha: {
          // A second image of pixels of its own whose alpha channel lies over this image's alpha
          // memory, which the copy frees before it takes the channel.
          ASSERT_EQ(alpha->Location(), ieMemory);
          ASSERT_EQ(alpha->FragmentsCount(), 0);
          TIEBitmap w(9, 5, ie24RGB);
          FillRandom(w, 5);
          const std::vector<uint8_t> wPixels = AllBytes(w);
          w.AlphaChannel()->EncapsulateMemory(alpha->ScanLine(alpha->Height() - 1), alpha->Width(),
                                              alpha->Height(), alpha->PixelFormat(), true, alpha->Origin());
          ASSERT_EQ(AllBytes(*w.AlphaChannel()), alphaBytes);
          ASSERT_TRUE(b.Assign(&w));
          EXPECT_EQ(AllBytes(b), wPixels);
          ASSERT_TRUE(b.HasAlphaChannel());
          EXPECT_EQ(AllBytes(*b.AlphaChannel()), alphaBytes);
          break;
        }
      }
    }
  }
}

// What an image holds, for comparing two images.
struct TImageState {
  int32_t Width, Height;
  TIEPixelFormat Format;
  std::vector<uint8_t> Pixels, Alpha;
  bool HasAlpha;
  bool operator==(const TImageState&) const = default;
};

TImageState StateOf(TIEBitmap& b) {
  TImageState s{b.Width(), b.Height(), b.PixelFormat(), AllBytes(b), {}, b.HasAlphaChannel()};
  if (s.HasAlpha) s.Alpha = AllBytes(*b.AlphaChannel());
  return s;
}

// Operations that take a source and give an image new storage or write it in place, from a source
// that lies in that image's own storage: its memory block, one of its row fragments, a row buffer
// handed out for its temporary file, its platform bitmap (its own or a caller's), its alpha
// channel's block or its palette; covered whole, from an offset at another size (so that the
// storage is re-laid), one row down at the same layout, or only through the source's alpha channel.
// Each must read its source before it frees, re-lays or overwrites anything (under the sanitizers a
// read of freed memory fails the run) and make what it makes from an independent copy.
TEST_F(BitmapCopyTest, OperationsReadASourceInTheirOwnStorageFirst) {
  enum TPlace { plMemory, plFragments, plFile, plBitmap, plCallersBitmap };
  enum TCover { cvWhole, cvOffset, cvRowDown, cvSourceAlpha, cvDestAlpha, cvPalette };
  // The bytes of the destination's storage that the source's pixels use, and their layout.
  struct TBlock {
    const uint8_t* Bytes;
    int64_t Size;
    int32_t Width, Height;
    TIEPixelFormat Format;
    TIEBitmapOrigin Origin;
    int32_t RowLen;
  };
  enum TReads { rdImage, rdRows, rdForm };  // the source image, its rows as a buffer, a form written there
  struct TOp {
    const char* Name;
    TReads Reads;
    std::function<bool(TIEBitmap& Dest, TIEBitmap& Source, const TBlock& Block)> Run;
  };
  constexpr int32_t W = 64, H = 8;
  TIEBitmap tiny(2, 2, ie24RGB);
  FillRandom(tiny, 11);
  const std::vector<uint8_t> dib = CreateDIB(tiny);
  std::vector<uint8_t> form(size_t(tiny.CalcRAWSize()));
  tiny.SaveRAWToBufferOrStream(form.data(), nullptr);
  // A mask over the destination with a few pixels set.
  auto maskOver = [](TIEMask& mask, TIEBitmap& d) {
    mask.AllocateBits(std::max(d.Width(), 2), std::max(d.Height(), 2), 1);
    mask.SetPixel(1, 0, 255);
    mask.SetPixel(mask.Width() - 1, mask.Height() - 1, 255);
  };
  const std::vector<TOp> ops = {
      {"Assign", rdImage, [](TIEBitmap& d, TIEBitmap& s, const TBlock&) { return d.Assign(&s); }},
      {"AssignImage", rdImage, [](TIEBitmap& d, TIEBitmap& s, const TBlock&) { return d.AssignImage(&s); }},
      {"SwitchTo", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         s.SwitchTo(d);
         return true;
       }},
      {"Rotate90CW", rdImage, [](TIEBitmap& d, TIEBitmap& s, const TBlock&) { return Rotate90CW(s, d); }},
      {"Rotate90CCW", rdImage, [](TIEBitmap& d, TIEBitmap& s, const TBlock&) { return Rotate90CCW(s, d); }},
      {"BinarizeRgb24", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         TProgressRec progress;
         BinarizeRgb24(s, d, 128, progress);
         return true;
       }},
      {"CopyWithMask1", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         TIEMask mask;
         mask.AllocateBits(s.Width(), s.Height(), 1);
         mask.SetPixel(1, 0, 255);
         mask.SetPixel(s.Width() - 1, s.Height() - 1, 255);
         return s.CopyWithMask1(d, mask, 0x00FF00);
       }},
      {"CopyWithMask2", rdImage,
       [&maskOver](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         TIEMask mask;
         maskOver(mask, d);
         return s.CopyWithMask2(d, mask);
       }},
      {"CopyAndConvertFormat", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) { return d.CopyAndConvertFormat(s); }},
      {"CopyRectTo", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         s.CopyRectTo(d, 0, 0, 0, 1, s.Width(), s.Height());
         return true;
       }},
      {"MergeWithAlpha", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         return d.MergeWithAlpha(s, 1, 1, -1, -1, 200, rfNone, ielNormal);
       }},
      {"RenderToTIEBitmapEx", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         s.RenderToTIEBitmapEx(d, 0, 1, d.Width(), d.Height(), 0, 0, s.Width(), s.Height(), 180, rfNone, ielNormal);
         return true;
       }},
      {"StretchRectTo", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         s.StretchRectTo(d, 1, 0, d.Width(), d.Height(), 0, 0, s.Width(), s.Height(), rfNone, 255);
         return true;
       }},
      {"ICC Apply", rdImage,
       [](TIEBitmap& d, TIEBitmap& s, const TBlock&) {
         TIEICC from, to;
         from.Assign_sRGBProfile();
         to.Assign_sRGBProfile();
         return from.Apply(s, 1, d, 1, to, 0, 0);
       }},
      // Within one image: each row takes the larger alpha of itself and the row above it.
      {"MergeAlphaRectTo itself", rdImage,
       [](TIEBitmap& d, TIEBitmap&, const TBlock&) {
         d.MergeAlphaRectTo(d, 0, 0, 0, 1, d.Width(), d.Height());
         return true;
       }},
      {"CopyFromMemory", rdRows,
       [](TIEBitmap& d, TIEBitmap&, const TBlock& b) {
         return d.CopyFromMemory(b.Bytes, b.Width, b.Height, b.Format, b.Origin, b.RowLen);
       }},
      {"LoadRAW", rdForm,
       [](TIEBitmap& d, TIEBitmap&, const TBlock& b) { return d.LoadRAWFromBufferOrStream(b.Bytes, b.Size, nullptr); }},
      {"LoadRAW stream", rdForm,
       [](TIEBitmap& d, TIEBitmap&, const TBlock& b) {
         TIEMemStream stream(b.Bytes, b.Size);
         return d.LoadRAWFromBufferOrStream(nullptr, 0, &stream);
       }},
      {"CopyFromDIB", rdForm, [](TIEBitmap& d, TIEBitmap&, const TBlock& b) { return CopyFromDIB(d, b.Bytes, b.Size); }},
  };
  TIEMemoryHooks noBlocks;  // row fragments only
  noBlocks.AllowAlloc = [](TIEAllocKind Kind, int64_t) { return Kind == TIEAllocKind::Fragment; };
  for (TPlace place : {plMemory, plFragments, plFile, plBitmap, plCallersBitmap}) {
    for (TCover cover : {cvWhole, cvOffset, cvRowDown, cvSourceAlpha, cvDestAlpha, cvPalette}) {
      // A row buffer of a temporary file holds one row: there is no row below it.
      if (place == plFile && cover == cvRowDown) continue;
      for (const TOp& op : ops) {
        if (op.Reads != rdImage && (cover == cvSourceAlpha || cover == cvRowDown)) continue;
        if (op.Reads == rdForm && cover == cvOffset) continue;  // too small for a form
        SCOPED_TRACE(testing::Message() << "place " << place << ", cover " << cover << ", " << op.Name);
        PlatformBitmap callers;
        TIEBitmap b;
        b.SetMinFileSize(place == plFile ? 0 : int64_t(1) << 40);
        if (place == plBitmap) b.SetLocation(ieTBitmap);
        if (place == plCallersBitmap) b.EncapsulateTBitmap(&callers, true);
        if (place == plFragments) SetIEMemoryHooks(&noBlocks);
        const bool allocated = b.Allocate(W, H, cover == cvPalette ? ie8p : ie24RGB);
        SetIEMemoryHooks(nullptr);
        ASSERT_TRUE(allocated);
        ASSERT_EQ(b.FragmentsCount() > 0, place == plFragments);
        ASSERT_EQ(b.Location(), place == plFile ? ieFile : place >= plBitmap ? ieTBitmap : ieMemory);
        FillRandom(b, 3);
        for (int32_t i = 0; i < b.PaletteLength(); ++i) b.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(7 * i), 5));
        TIEBitmap* alpha = b.AlphaChannel();
        FillRandom(*alpha, 4);
        alpha->SetFull(false);
        ASSERT_EQ(alpha->Location(), ieMemory);
        // What the operation makes from copies of the destination and of the source, taken before
        // the destination hands out a row buffer. The copy is allocated as the destination was, so
        // that an allocation of the same size and format keeps its pixels and alpha channel too.
        TIEBitmap want;
        ASSERT_TRUE(want.Allocate(W, H, b.PixelFormat()));
        b.CopyPaletteTo(&want);
        b.CopyRectTo(want, 0, 0, 0, 0, W, H);
        alpha->CopyRectTo(*want.AlphaChannel(), 0, 0, 0, 0, W, H);
        want.AlphaChannel()->SetFull(false);
        // The block of the destination's storage the source lies in, from its first byte: a row
        // fragment holds rows from the top, the other blocks from the bottom; a temporary file hands
        // out one row.
        TIEBitmap& owner = cover == cvDestAlpha ? *alpha : b;
        const bool topFirst = place == plFragments && cover != cvDestAlpha;
        const bool fileRow = place == plFile && cover != cvDestAlpha;
        const int32_t rows = fileRow ? 1 : topFirst ? owner.Height() / b.FragmentsCount() : owner.Height();
        // A row buffer mapped for reading only: it is never written back over what the operation
        // writes.
        owner.SetAccess(iedRead);
        void* first = fileRow ? owner.GetRow(2) : owner.ScanLine(topFirst ? 0 : owner.Height() - 1);
        auto* start = static_cast<uint8_t*>(first);
        owner.SetAccess(iedRead | iedWrite);
        const int64_t size = int64_t(owner.RowLen()) * rows;
        TBlock block{start, size, owner.Width(), rows, owner.PixelFormat(), topFirst ? ieboTOPLEFT : ieboBOTTOMLEFT,
                     owner.RowLen()};
        uint8_t* at = start;
        if (cover == cvOffset) {
          // Another size, 7 bytes into the block.
          at = start + 7;
          block = TBlock{at, RowByteLength(5, 24, 32) * 2, 5, 2, ie24RGB, ieboBOTTOMLEFT,
                         int32_t(RowByteLength(5, 24, 32))};
        } else if (cover == cvRowDown) {
          // The same layout one row further on: a second image over the same pixels.
          at = start + owner.RowLen();
          block = TBlock{at, size - owner.RowLen(), owner.Width(), rows - 1, owner.PixelFormat(), block.Origin,
                         owner.RowLen()};
        } else if (cover == cvPalette) {
          // The palette read as rows of colour.
          start = at = reinterpret_cast<uint8_t*>(b.PaletteBuffer());
          block = TBlock{at, 256 * 3, 16, 16, ie24RGB, ieboTOPLEFT, 48};
        }
        if (op.Reads == rdForm) {
          const std::vector<uint8_t>& f = std::string(op.Name).starts_with("LoadRAW") ? form : dib;
          ASSERT_LE(int64_t(f.size()), block.Size);
          std::memcpy(start, f.data(), f.size());
        }
        TIEBitmap w;
        if (cover == cvSourceAlpha) {
          // Pixels of its own, its alpha channel over the destination's pixels.
          ASSERT_TRUE(w.Allocate(4, 3, ie24RGB));
          FillRandom(w, 5);
          w.AlphaChannel()->EncapsulateMemory(start, 4, 3, ie8g, true, block.Origin);
        } else {
          w.EncapsulateMemory(at, block.Width, block.Height, block.Format, true, block.Origin);
        }
        TIEBitmap source(w);
        const std::vector<uint8_t> bytes(block.Bytes, block.Bytes + block.Size);
        TBlock copied = block;
        copied.Bytes = bytes.data();
        const bool wantOk = op.Run(want, source, copied);
        const TImageState wanted = StateOf(want);
        EXPECT_EQ(op.Run(b, w, block), wantOk);
        EXPECT_EQ(StateOf(b), wanted);
        // Re-laid, never replaced (a raw form is loaded into an image freed first).
        if (place == plCallersBitmap && op.Reads != rdForm && std::string(op.Name) != "SwitchTo") {
          EXPECT_EQ(b.TBitmap(), &callers);
        }
      }
    }
  }
}

// Copies into a raster or a mask from an image over that raster's or mask's own bits, which the
// copy frees when it allocates: the pixels are read first.
TEST_F(BitmapCopyTest, CopiesIntoARasterOrMaskReadTheirOwnBitsFirst) {
  for (bool mask : {false, true}) {
    for (int32_t offset : {0, 5}) {
      SCOPED_TRACE(testing::Message() << (mask ? "mask" : "raster") << ", offset " << offset);
      TIEDibbitmap raster;
      TIEMask m;
      ASSERT_TRUE(mask ? m.AllocateBits(12, 6, 8) : raster.AllocateBits(12, 6, 24));
      uint8_t* bits = mask ? m.Bits() : raster.Bits();
      const int64_t size = mask ? m.Rowlen() * 6 : int64_t(raster.RowLen()) * 6;
      for (int64_t i = 0; i < size; ++i) bits[i] = uint8_t(i * 37 + 11);
      // A second image over the bits (one pixel row per source row), at the start or a few bytes in.
      TIEBitmap w;
      w.EncapsulateMemory(bits + offset, mask ? 12 : 10, 5, mask ? ie8g : ie24RGB, true, ieboBOTTOMLEFT);
      TIEBitmap source(w);
      TIEDibbitmap wantRaster;
      TIEMask wantMask;
      if (mask) {
        ASSERT_TRUE(CopyToTIEMask(source, wantMask));
        ASSERT_TRUE(CopyToTIEMask(w, m));
        ASSERT_EQ(m.Rowlen(), wantMask.Rowlen());
        EXPECT_EQ(std::memcmp(m.Bits(), wantMask.Bits(), size_t(m.Rowlen() * m.Height())), 0);
      } else {
        ASSERT_TRUE(CopyToTDibBitmap(source, wantRaster, 1, 0, 10, 5));
        ASSERT_TRUE(CopyToTDibBitmap(w, raster, 1, 0, 10, 5));
        ASSERT_EQ(raster.RowLen(), wantRaster.RowLen());
        EXPECT_EQ(std::memcmp(raster.Bits(), wantRaster.Bits(), size_t(raster.RowLen() * raster.Height())), 0);
      }
    }
  }
}

TEST_F(BitmapCopyTest, FileToFileCopiesWithDifferentRowLayouts) {
  TIEBitmap src;
  src.SetMinFileSize(0);
  ASSERT_TRUE(src.Allocate(13, 4, ie24RGB));
  FillRandom(src, 2);
  for (int32_t align : {32, 8}) {
    TIEBitmap dst;
    dst.SetMinFileSize(0);
    if (align == 8) {
      // A destination whose rows are laid out differently is copied row by row.
      dst.SetLocation(ieMemory);
      dst.SetMinFileSize(int64_t(1) << 40);
      ASSERT_TRUE(dst.SetBitAlignment(8));
    }
    ASSERT_TRUE(dst.Assign(&src));
    EXPECT_EQ(AllPixels(dst), AllPixels(src));
  }
}

TEST_F(BitmapCopyTest, FillAndFillRect) {
  TIEBitmap b(5, 3, ie1g);
  b.Fill(1);
  EXPECT_TRUE(b.Full());
  EXPECT_TRUE(b.Pixels_ie1g(4, 2));
  b.Fill(0);
  EXPECT_FALSE(b.Full());
  EXPECT_FALSE(b.Pixels_ie1g(4, 2));
  // ie32RGB keeps the fourth bytes, on a file as well as in memory.
  for (bool file : {false, true}) {
    TIEBitmap c;
    c.SetMinFileSize(file ? 0 : int64_t(1) << 40);
    ASSERT_TRUE(c.Allocate(3, 3, ie32RGB));
    for (int32_t y = 0; y < 3; ++y) static_cast<uint8_t*>(c.ScanLine(y))[7] = uint8_t(40 + y);
    c.Fill(0x0000FF);  // red
    for (int32_t y = 0; y < 3; ++y) {
      const auto* row = static_cast<const uint8_t*>(c.ScanLine(y));
      EXPECT_EQ(row[0], 0);
      EXPECT_EQ(row[2], 255);
      EXPECT_EQ(row[7], 40 + y);
      EXPECT_EQ(row[4 * 2 + 2], 255);
    }
    c.ReleaseRows();
  }
  // Values by format.
  struct F {
    TIEPixelFormat pf;
    double v;
    TRGB want;
    bool full;
  };
  for (F f : {F{ie8g, 255, {255, 255, 255}, true}, F{ie16g, 0x1234, {0x12, 0x12, 0x12}, false},
              F{ie24RGB, 0xFFFFFF, {255, 255, 255}, true}, F{ie24RGB, 0x0080FF, {0, 128, 255}, false},
              F{ie32f, 1, {255, 255, 255}, true}, F{ie32f, 0.5, {127, 127, 127}, false},
              F{ie48RGB, 0x0080FF, {0, 128, 255}, false}, F{ieCMYK, 0xFFFFFF, {255, 255, 255}, true},
              F{ieCIELab, 0, {0, 0, 0}, false}}) {
    SCOPED_TRACE(f.pf);
    TIEBitmap d(4, 2, f.pf);
    d.Fill(f.v);
    EXPECT_EQ(d.Full(), f.full);
    EXPECT_EQ(d.Pixels(3, 1), f.want);
  }
  // FillRect clips to the image.
  TIEBitmap r(5, 5, ie8g);
  r.FillRect(-5, -5, 2, 2, 9);
  int filled = 0;
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      filled += r.Pixels_ie8(x, y) == 9;
      if (x <= 2 && y <= 2) {
        EXPECT_EQ(r.Pixels_ie8(x, y), 9);
      }
    }
  EXPECT_EQ(filled, 9);
  r.FillRect(3, 3, 2, 9, 1);  // empty range
  r.FillRect(6, 0, 9, 9, 1);  // outside
  EXPECT_EQ(r.Pixels_ie8(4, 4), 0);
}

TEST_F(BitmapCopyTest, ResizeGrowsAndShrinksByTheAlignments) {
  TIEBitmap b(4, 4, ie8g);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      b.SetPixels_ie8(x, y, uint8_t(10 * y + x + 1));
      b.SetAlpha(x, y, 50);
    }
  ASSERT_TRUE(b.Resize(6, 6, 200, 7, iehCenter, ievCenter));
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool old = x >= 1 && x <= 4 && y >= 1 && y <= 4;
      ASSERT_EQ(b.Pixels_ie8(x, y), old ? 10 * (y - 1) + x : 200) << x << "," << y;
      ASSERT_EQ(b.Alpha(x, y), old ? 50 : 7) << x << "," << y;
    }
  TIEBitmap s(6, 6, ie24RGB);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) s.SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(x), uint8_t(y), 1));
  ASSERT_TRUE(s.Resize(4, 4, 0, 255, iehRight, ievBottom));
  ASSERT_EQ(s.Width(), 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) ASSERT_EQ(s.Pixels_ie24RGB(x, y), CreateRGB(uint8_t(x + 2), uint8_t(y + 2), 1));
}

// A Resize whose new storage cannot be had (a side past the pixel limit, the first or the second
// one, or no memory at all) leaves the image as it was, wherever it lives: size, pixels and alpha.
TEST_F(BitmapCopyTest, AFailedResizeKeepsTheImage) {
  struct TCase {
    int32_t Width, Height;
    TIEHAlign HorizAlign;
    TIEVAlign VertAlign;
    bool NoMemory;
  };
  const TCase cases[] = {{50, 200000000, iehLeft, ievTop, false},
                         {200000000, 50, iehCenter, ievCenter, false},
                         {50, 200000000, iehRight, ievBottom, false},
                         {120, 90, iehCenter, ievCenter, true}};
  TIEMemoryHooks noMemory;
  noMemory.AllowAlloc = [](TIEAllocKind, int64_t) { return false; };
  for (TIELocation place : {ieMemory, ieFile, ieTBitmap}) {
    for (const TCase& c : cases) {
      if (c.NoMemory && place == ieFile) continue;  // a temporary file needs no memory block
      SCOPED_TRACE(testing::Message() << "place " << place << ", " << c.Width << " x " << c.Height);
      TIEBitmap b;
      b.SetMinFileSize(place == ieFile ? 0 : int64_t(1) << 40);
      b.SetLocation(place);
      ASSERT_TRUE(b.Allocate(100, 100, ie24RGB));
      ASSERT_EQ(b.Location(), place);
      FillRandom(b, 7);
      FillRandom(*b.AlphaChannel(), 8);
      const TImageState before = StateOf(b);
      const bool savedFallback = FileFallbackEnabled;
      if (c.NoMemory) {
        FileFallbackEnabled = false;
        SetIEMemoryHooks(&noMemory);
      }
      const bool resized = b.Resize(c.Width, c.Height, 0, 255, c.HorizAlign, c.VertAlign);
      SetIEMemoryHooks(nullptr);
      FileFallbackEnabled = savedFallback;
      EXPECT_FALSE(resized);
      EXPECT_EQ(StateOf(b), before);
    }
  }
}

TEST_F(BitmapCopyTest, SinglePixelsAndFull) {
  TIEBitmap b(3, 2, ie48RGB);
  b.Fill(0xFFFFFF);
  EXPECT_TRUE(b.Full());
  b.SetPixels_ie48RGB(2, 1, TRGB48{1, 2, 3});
  EXPECT_FALSE(b.Full());
  EXPECT_EQ(b.PPixels_ie48RGB(2, 1)->b, 3);
  EXPECT_EQ(b.Pixels(2, 1), (TRGB{0, 0, 0}));
  TIEBitmap f(2, 2, ie32f);
  f.SetPixels_ie32f(1, 1, std::numeric_limits<float>::quiet_NaN());
  f.SetPixels_ie32f(0, 1, 3.0f);
  EXPECT_EQ(f.Pixels(1, 1), TRGB{});  // NaN reads as black
  EXPECT_EQ(f.Pixels(0, 1), (TRGB{255, 255, 255}));
  TIEBitmap alpha(2, 2, ie24RGB);
  EXPECT_FALSE(alpha.HasAlphaChannel());
  EXPECT_EQ(alpha.Alpha(1, 1), 255);  // created opaque on first use
  alpha.SetAlpha(1, 1, 3);
  EXPECT_EQ(alpha.Alpha(1, 1), 3);
  EXPECT_FALSE(alpha.AlphaChannel()->Full());
  TIEBitmap n;
  EXPECT_EQ(n.Pixels(0, 0), TRGB{});
}

TEST_F(BitmapCopyTest, WrappedPixelsAreUsedInPlace) {
  PlatformBitmap pb;
  pb.SetPixelFormat(pf24bit);
  pb.SetSize(4, 3);
  pb.ScanLine(2)[3] = 77;
  {
    TIEBitmap b(2, 2, ie8g);
    b.EncapsulateTBitmap(&pb, true);
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(b.Pixels_ie24RGB(1, 2).b, 77);
    b.SetPixels_ie24RGB(0, 0, CreateRGB(1, 2, 3));
  }
  EXPECT_EQ(pb.ScanLine(0)[2], 1);  // the caller's bitmap is still there, with the change
  std::vector<uint8_t> mem(size_t(8) * 2, 0);
  mem[8] = 5;  // the second row in memory
  TIEBitmap m;
  m.EncapsulateMemory(mem.data(), 5, 2, ie8g, true, ieboTOPLEFT);
  EXPECT_EQ(m.Pixels_ie8(0, 1), 5);
  m.EncapsulateMemory(mem.data(), 5, 2, ie8g, true, ieboBOTTOMLEFT);
  EXPECT_EQ(m.Pixels_ie8(0, 0), 5);
  m.EncapsulateMemory(nullptr, 5, 2, ie8g, true, ieboBOTTOMLEFT);
  EXPECT_EQ(m.Width(), 5);
}

}  // namespace
