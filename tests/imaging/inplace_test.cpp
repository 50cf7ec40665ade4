// Operations that change an image in place, when memory for the image's storage runs out part way
// and no temporary file can take it: each either makes its full result or leaves the image exactly
// as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/resample.h"
#include "imaging/startup.h"
#include "imaging/tempfile.h"
#include "imagetestutil.h"

namespace {

using InPlaceTest = imagetest::TempFolderTest;
using imagetest::FillRandom;

enum TStorage { stMemory, stFragments, stFile, stPlatformBitmap };

// Everything an image holds that a caller sees.
struct TState {
  int32_t Width = 0, Height = 0;
  TIEPixelFormat Format = ienull;
  TIELocation Location = ieMemory;
  std::vector<uint8_t> Pixels, Palette, Alpha;
  bool HasAlpha = false;
  bool operator==(const TState&) const = default;
};

std::vector<uint8_t> RowBytes(TIEBitmap& b) {
  std::vector<uint8_t> v;
  const int64_t n = (int64_t(b.Width()) * IEBitsOf(b.PixelFormat()) + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    if (row) v.insert(v.end(), row, row + n);
  }
  b.ReleaseRows();
  return v;
}

TState StateOf(TIEBitmap& b) {
  TState s;
  s.Width = b.Width();
  s.Height = b.Height();
  s.Format = b.PixelFormat();
  s.Location = b.Location();
  s.Pixels = RowBytes(b);
  const auto* p = reinterpret_cast<const uint8_t*>(b.PaletteBuffer());
  if (p) s.Palette.assign(p, p + size_t(b.PaletteLength()) * 3);
  s.HasAlpha = b.HasAlphaChannel();
  if (s.HasAlpha) s.Alpha = RowBytes(*b.AlphaChannel());
  return s;
}

// A 12 x 9 image of seeded pixels in the storage asked for, with a seeded alpha channel or none.
std::unique_ptr<TIEBitmap> MakeImage(TStorage Storage, bool Alpha, TIEPixelFormat Format) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetMinFileSize(Storage == stFile ? 0 : int64_t(1) << 40);
  if (Storage == stPlatformBitmap) b->SetLocation(ieTBitmap);
  TIEMemoryHooks fragmentsOnly;
  fragmentsOnly.AllowAlloc = [](TIEAllocKind Kind, int64_t) { return Kind == TIEAllocKind::Fragment; };
  if (Storage == stFragments) SetIEMemoryHooks(&fragmentsOnly);
  const bool ok = b->Allocate(12, 9, Format);
  SetIEMemoryHooks(nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(b->FragmentsCount() > 0, Storage == stFragments);
  FillRandom(*b, 21);
  for (int32_t i = 0; i < b->PaletteLength(); ++i) b->SetPalette(i, CreateRGB(uint8_t(3 * i), uint8_t(i), 40));
  if (Alpha) {
    FillRandom(*b->AlphaChannel(), 22);
    b->AlphaChannel()->SetFull(false);
  }
  return b;
}

// Image memory: counts every request and refuses the FailAt-th (and, FromOn, every later one).
struct TFailPlan {
  int64_t Count = 0;
  int64_t FailAt = 0;  // 0: none fails
  bool FromOn = false;
};

// Runs Op with the plan's memory and no temporary file (a file-held image keeps its own file).
template <typename F>
auto RunStarved(TFailPlan& Plan, F Op) {
  TIEMemoryHooks hooks;
  hooks.AllowAlloc = [&Plan](TIEAllocKind, int64_t) {
    ++Plan.Count;
    if (Plan.FailAt == 0) return true;
    return Plan.FromOn ? Plan.Count < Plan.FailAt : Plan.Count != Plan.FailAt;
  };
  const std::string savedFolder = LibraryTempFolder;
  const bool savedFallback = FileFallbackEnabled;
  LibraryTempFolder = "/nonexistent-folder-for-test";
  FileFallbackEnabled = false;
  SetIEMemoryHooks(&hooks);
  auto result = Op();
  SetIEMemoryHooks(nullptr);
  LibraryTempFolder = savedFolder;
  FileFallbackEnabled = savedFallback;
  return result;
}

TEST_F(InPlaceTest, AnOperationThatCannotFinishLeavesTheImage) {
  using TRun = std::function<std::optional<bool>(TIEBitmap&)>;  // the outcome, when the operation reports one
  struct TOp {
    const char* Name;
    TIEPixelFormat Format;
    TRun Run;
  };
  TIEBitmap other(12, 9, ie8g);
  FillRandom(other, 5);
  FillRandom(*other.AlphaChannel(), 6);
  TProgressRec progress;
  const std::vector<TOp> ops = {
      {"IEResampleBitmap nearest", ie8p, [](TIEBitmap& b) { return IEResampleBitmap(b, 7, 5, rfNone); }},
      {"IEResampleBitmap filtered", ie24RGB, [](TIEBitmap& b) { return IEResampleBitmap(b, 7, 13, rfTriangle); }},
      {"IEResampleBitmap filtered grey", ie8g, [](TIEBitmap& b) { return IEResampleBitmap(b, 5, 4, rfLanczos3); }},
      {"RotateAnyFormat 90", ie8p, [](TIEBitmap& b) { return RotateAnyFormat(b, 90, false, 0); }},
      {"RotateAnyFormat 30", ie24RGB, [](TIEBitmap& b) { return RotateAnyFormat(b, 30, true, 0x102030); }},
      {"RotateAnyFormat 30 grey", ie8g, [](TIEBitmap& b) { return RotateAnyFormat(b, -30, false, 0x808080); }},
      {"RotateFastRgb24 120", ie24RGB,
       [](TIEBitmap& b) { return RotateFastRgb24(b, true, nullptr, nullptr, 0xFF, 120); }},
      {"Rotate90CW into itself", ie24RGB, [](TIEBitmap& b) { return Rotate90CW(b, b); }},
      {"Rotate90CCW into itself", ie24RGB, [](TIEBitmap& b) { return Rotate90CCW(b, b); }},
      {"FlipImage horizontal", ie24RGB, [](TIEBitmap& b) { return FlipImage(b, fdHorizontal); }},
      {"FlipImage vertical", ie8p, [](TIEBitmap& b) { return FlipImage(b, fdVertical); }},
      {"ApplyExifOrientation 3", ie8g, [](TIEBitmap& b) { return ApplyExifOrientation(b, 3); }},
      {"ApplyExifOrientation 6", ie24RGB, [](TIEBitmap& b) { return ApplyExifOrientation(b, 6); }},
      {"BinarizeInPlace", ie24RGB,
       [&progress](TIEBitmap& b) {
         BinarizeInPlace(b, -1, progress);
         return std::optional<bool>();
       }},
      {"OrderedDitherToBits1", ie24RGB,
       [&progress](TIEBitmap& b) {
         OrderedDitherToBits1(b, progress);
         return std::optional<bool>();
       }},
      {"Resize", ie24RGB, [](TIEBitmap& b) { return b.Resize(15, 7, 0x00FF00, 30, iehCenter, ievBottom); }},
      {"SetWidth", ie8g, [](TIEBitmap& b) { return b.SetWidth(17); }},
      {"SetHeight", ie24RGB, [](TIEBitmap& b) { return b.SetHeight(4); }},
      {"SetPixelFormat ie8g", ie24RGB, [](TIEBitmap& b) { return b.SetPixelFormat(ie8g); }},
      {"SetPixelFormat ie8p", ie24RGB, [](TIEBitmap& b) { return b.SetPixelFormat(ie8p); }},
      {"SetPixelFormat ie48RGB", ie8g, [](TIEBitmap& b) { return b.SetPixelFormat(ie48RGB); }},
      {"SetBitAlignment", ie24RGB, [](TIEBitmap& b) { return b.SetBitAlignment(8); }},
      {"SetLocation memory", ie8p, [](TIEBitmap& b) { return b.SetLocation(ieMemory); }},
      {"SetLocation platform bitmap", ie24RGB, [](TIEBitmap& b) { return b.SetLocation(ieTBitmap); }},
      {"SetOrigin", ie24RGB,
       [](TIEBitmap& b) {
         b.SetOrigin(ieboTOPLEFT);
         return std::optional<bool>();
       }},
      {"MoveRegion", ie24RGB,
       [](TIEBitmap& b) {
         b.MoveRegion(1, 1, 6, 5, 4, 3, 0xFFFFFF, true);
         return std::optional<bool>();
       }},
      {"CopyAndConvertFormat", ie24RGB, [&other](TIEBitmap& b) { return b.CopyAndConvertFormat(other); }},
      {"MergeWithAlpha", ie24RGB,
       [&other](TIEBitmap& b) { return b.MergeWithAlpha(other, 2, 1, 8, 6, 200, rfTriangle, ielNormal); }},
  };
  for (const TOp& op : ops) {
    for (TStorage storage : {stMemory, stFragments, stFile, stPlatformBitmap}) {
      for (bool alpha : {false, true}) {
        SCOPED_TRACE(testing::Message() << op.Name << ", storage " << storage << (alpha ? ", alpha" : ""));
        // The full result, and the number of requests the operation makes when all are granted.
        auto reference = MakeImage(storage, alpha, op.Format);
        const TState before = StateOf(*reference);
        TFailPlan all;
        const std::optional<bool> done = RunStarved(all, [&] { return op.Run(*reference); });
        TState full = StateOf(*reference);
        if (done == std::optional<bool>(false)) {
          // Not for this storage (an alignment of a file, say): nothing changes.
          EXPECT_EQ(full, before);
          continue;
        }
        for (int64_t n = 1; n <= all.Count; ++n) {
          for (bool fromOn : {false, true}) {
            SCOPED_TRACE(testing::Message() << "request " << n << (fromOn ? " and later" : " alone") << " refused");
            auto b = MakeImage(storage, alpha, op.Format);
            TFailPlan plan{0, n, fromOn};
            const std::optional<bool> ok = RunStarved(plan, [&] { return op.Run(*b); });
            TState now = StateOf(*b);
            if (now == before) {
              // Unchanged: a failure, unless the result is the image as it was.
              if (ok && !(full == before)) {
                EXPECT_FALSE(*ok);
              }
              continue;
            }
            // Finished: the full result wherever it was placed.
            now.Location = full.Location;
            EXPECT_EQ(now, full) << "neither the full result nor the image as it was";
            if (ok) {
              EXPECT_TRUE(*ok);
            }
          }
        }
      }
    }
  }
}

// An alpha channel whose storage cannot be had is no channel: AlphaChannel gives nullptr and the
// image stays without one, a filtered resize (which writes the channel of its result) fails, and a
// caller's platform bitmap that grows drops the channel it cannot follow.
TEST_F(InPlaceTest, AnAlphaChannelThatCannotBeHadIsAFailure) {
  auto b = MakeImage(stMemory, false, ie24RGB);
  TFailPlan none{0, 1, true};
  EXPECT_EQ(RunStarved(none, [&] { return b->AlphaChannel(); }), nullptr);
  EXPECT_FALSE(b->HasAlphaChannel());
  EXPECT_EQ(b->Alpha(3, 3), 255);
  auto withAlpha = MakeImage(stMemory, true, ie24RGB);
  const TState before = StateOf(*withAlpha);
  // The pixels of the result are granted; its alpha channel is not.
  TFailPlan alphaRefused{0, 2, true};
  EXPECT_FALSE(RunStarved(alphaRefused, [&] { return IEResampleBitmap(*withAlpha, 20, 16, rfTriangle); }));
  EXPECT_EQ(StateOf(*withAlpha), before);
  PlatformBitmap callers;
  callers.SetPixelFormat(pf24bit);
  callers.SetSize(4, 3);
  TIEBitmap wrapper;
  wrapper.EncapsulateTBitmap(&callers, true);
  ASSERT_NE(wrapper.AlphaChannel(), nullptr);
  callers.SetSize(6, 5);
  TFailPlan refused{0, 1, true};
  EXPECT_EQ(RunStarved(refused, [&] { return wrapper.Width(); }), 6);
  EXPECT_FALSE(wrapper.HasAlphaChannel());
}

}  // namespace
