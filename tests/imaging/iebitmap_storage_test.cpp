// Storage of TIEBitmap: every pixel format in every place, moves between places, and the setters
// that rebuild the storage. The same table runs a second time with every image forced into a
// temporary file, which catches code that holds two rows of one file-backed image at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/startup.h"

namespace fs = std::filesystem;

namespace {

// Memory and Fragments both report ieMemory as their Location. They differ only in whether
// single-block allocation was refused while the storage was being made, so a test tells them apart
// by FragmentsCount().
enum class Place { Memory, Fragments, File, TBitmap };
const char* PlaceName(Place p) {
  switch (p) {
    case Place::Memory: return "Memory";
    case Place::Fragments: return "Fragments";
    case Place::File: return "File";
    case Place::TBitmap: return "TBitmap";
  }
  return "?";
}

constexpr Place kPlaces[] = {Place::Memory, Place::Fragments, Place::File, Place::TBitmap};
// The last pixel format, ienull, is left out because it stands for an empty image and Allocate
// refuses it.
constexpr TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
// Odd sizes on purpose of the checks: 13 pixels of ie1g end in the middle of a byte, 13 pixels of
// ie24RGB need padding (39 bytes in a 40-byte row), and 7 rows do not divide evenly over 4
// fragments.
constexpr int32_t kW = 13, kH = 7;

// Refuses one pixel block (so that row fragments are used) while it is installed.
class RefuseBlocks {
 public:
  // The hooks are installed by address, so this object must outlive every allocation it is meant
  // to steer. The destructor sets the hooks to null instead of restoring earlier ones, so two of
  // these must not be nested.
  explicit RefuseBlocks(bool blocks = true, bool fragments = false) {
    fHooks.AllowAlloc = [blocks, fragments](TIEAllocKind k, int64_t) {
      // True lets the allocation through. The defaults refuse blocks and allow fragments; (true,
      // true) refuses every kind, which leaves only the file.
      return k == TIEAllocKind::Block ? !blocks : !fragments;
    };
    SetIEMemoryHooks(&fHooks);
  }
  ~RefuseBlocks() { SetIEMemoryHooks(nullptr); }

 private:
  TIEMemoryHooks fHooks;
};

// Wraps modulo 256. Row 1, byte 2, seed 1 gives 37 + 22 + 5 + 3 = 67. Neighbouring rows differ by
// 37 and neighbouring bytes by 11, so a row that is swapped or shifted shows up, and the seed
// tells an image from its alpha channel.
uint8_t PatternByte(int32_t row, int32_t i, int32_t seed) { return uint8_t(row * 37 + i * 11 + seed * 5 + 3); }

// Bytes of a row that hold pixels, and the mask of the last one.
int32_t PixelBytes(TIEPixelFormat pf, int32_t w) { return (w * IEBitsOf(pf) + 7) / 8; }
// Pixels fill a byte from the high bit down. For ie1g and a width of 13, 5 bits remain: 0xFF00 >>
// 5 is 0x7F8, cut to 0xF8, the top five bits. A row that ends on a byte boundary gets the full
// mask.
uint8_t LastMask(TIEPixelFormat pf, int32_t w) {
  const int32_t bits = (w * IEBitsOf(pf)) % 8;
  return bits == 0 ? 0xFF : uint8_t(0xFF00 >> bits);
}

// Each row pointer is used up before the next ScanLine call, since a file-backed image need not
// keep an earlier row valid. The whole last byte is written, including bits beyond the width;
// HasPattern masks those out.
void WritePattern(TIEBitmap& b, int32_t seed) {
  const int32_t w = b.Width(), h = b.Height();
  const int32_t n = PixelBytes(b.PixelFormat(), w);
  for (int32_t r = 0; r < h; ++r) {
    auto* p = static_cast<uint8_t*>(b.ScanLine(r));
    for (int32_t i = 0; i < n; ++i) p[i] = PatternByte(r, i, seed);
  }
  // The palette carries the seed too, so a copy that takes the pixels but a wrong palette is
  // noticed. The sum i * 3 + seed wraps at 256.
  if (b.PixelFormat() == ie8p)
    for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3 + seed)});
}

// Checks the pattern in the top-left w x h pixels.
::testing::AssertionResult HasPattern(TIEBitmap& b, int32_t seed, int32_t w, int32_t h) {
  // The format comes from the image, not from the caller, so tests that care about conversion must
  // check PixelFormat() themselves. w and h may be smaller than the image, which is how kept
  // corners are checked after a resize.
  const TIEPixelFormat pf = b.PixelFormat();
  const int32_t n = PixelBytes(pf, w);
  for (int32_t r = 0; r < h; ++r) {
    const auto* p = static_cast<const uint8_t*>(b.ScanLine(r));
    if (!p) return ::testing::AssertionFailure() << "no row " << r;
    for (int32_t i = 0; i < n; ++i) {
      // After an ie1g image grows from 13 to 33 pixels, the low three bits of byte 1 belong to new
      // pixels and no longer hold the pattern, so only the top five are compared.
      const uint8_t mask = i == n - 1 ? LastMask(pf, w) : 0xFF;
      if ((p[i] & mask) != (PatternByte(r, i, seed) & mask))
        return ::testing::AssertionFailure() << "row " << r << " byte " << i << ": " << int(p[i]) << " instead of "
                                             << int(PatternByte(r, i, seed));
    }
  }
  // The palette has to match the format in both directions: ie8p needs all 256 entries, and any
  // other format must have none.
  if (pf == ie8p) {
    if (b.PaletteLength() != 256) return ::testing::AssertionFailure() << "palette length " << b.PaletteLength();
    for (int32_t i = 0; i < 256; ++i)
      if (!(b.Palette(i) == TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3 + seed)}))
        return ::testing::AssertionFailure() << "palette entry " << i;
  } else if (b.PaletteLength() != 0) {
    return ::testing::AssertionFailure() << "palette on a format without one";
  }
  return ::testing::AssertionSuccess();
}

// The parameter is the forced mode: false lets each image go where its settings lead, true makes
// the file threshold 0 for images created during the test. Expected() holds the difference, so the
// test bodies serve both runs.
class StorageTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fSavedFolder = LibraryTempFolder;
    LibraryTempFolder = fDir.Path().string();
    // An image takes its threshold when it is constructed, so this must be set before the test
    // body creates one. TearDown puts back -1, which means no override.
    if (Forced()) MinFileSizeOverride = 0;
  }
  void TearDown() override {
    MinFileSizeOverride = -1;
    LibraryTempFolder = fSavedFolder;
    // Images are locals of the test body and are gone by now, so anything still in the folder was
    // really left behind.
    EXPECT_TRUE(fs::is_empty(fDir.Path())) << "a temporary file was left behind";
  }
  bool Forced() const { return GetParam(); }

  // The place an image really ends on when asked for p.
  TIELocation Expected(Place p, TIEPixelFormat pf) const {
    if (p == Place::File) return ieFile;
    // A format the platform bitmap cannot hold is not converted. The image falls through to the
    // ordinary choice between memory and file below.
    if (p == Place::TBitmap && IEPlatformBitmapHolds(pf)) return ieTBitmap;
    return Forced() ? ieFile : ieMemory;
  }

  // The place is chosen before Allocate, which reads it. In the forced run the threshold of 0
  // sends Memory and Fragments to a file as well.
  std::unique_ptr<TIEBitmap> Make(Place p, TIEPixelFormat pf) {
    auto b = std::make_unique<TIEBitmap>();
    switch (p) {
      case Place::Memory: b->SetLocation(ieMemory); break;
      case Place::Fragments: b->SetLocation(ieMemory); break;
      // No SetLocation is needed, because a new image already asks for ieFile; the threshold of 0
      // makes even this small image large enough for it.
      case Place::File: b->SetMinFileSize(0); break;
      case Place::TBitmap: b->SetLocation(ieTBitmap); break;
    }
    if (p == Place::Fragments) {
      // Refusal is limited to this one allocation, so later work on the image, such as creating
      // its alpha channel, can use blocks again.
      RefuseBlocks refuse;
      EXPECT_TRUE(b->Allocate(kW, kH, pf));
    } else {
      EXPECT_TRUE(b->Allocate(kW, kH, pf));
    }
    return b;
  }

  void MoveTo(TIEBitmap& b, Place p) {
    // An image from Place::File still has a threshold of 0, which would send it straight back to a
    // file. One TiB puts the threshold out of reach. In the forced run it stays as it is, since
    // ending in a file is what Expected() wants there.
    if (p != Place::File && !Forced()) b.SetMinFileSize(int64_t(1) << 40);
    switch (p) {
      case Place::Memory: EXPECT_TRUE(b.SetLocation(ieMemory)); break;
      case Place::Fragments: {
        RefuseBlocks refuse;
        EXPECT_TRUE(b.SetLocation(ieMemory));
        break;
      }
      case Place::File:
        // Asking for ieFile is not enough: below the threshold such a request ends in memory, so
        // the threshold has to drop first.
        b.SetMinFileSize(0);
        EXPECT_TRUE(b.SetLocation(ieFile));
        break;
      case Place::TBitmap: EXPECT_TRUE(b.SetLocation(ieTBitmap)); break;
    }
  }

  testutil::TempDir fDir;
  std::string fSavedFolder;
};

TEST_P(StorageTest, EveryFormatInEveryPlaceKeepsItsRows) {
  for (Place p : kPlaces)
    for (TIEPixelFormat pf : kFormats) {
      SCOPED_TRACE(std::string(PlaceName(p)) + " format " + std::to_string(int(pf)));
      auto b = Make(p, pf);
      EXPECT_EQ(b->Location(), Expected(p, pf));
      EXPECT_EQ(b->PixelFormat(), pf);  // never converted on the way
      EXPECT_EQ(b->Width(), kW);
      EXPECT_EQ(b->Height(), kH);
      EXPECT_EQ(b->BitCount(), IEBitsOf(pf));
      EXPECT_EQ(b->ChannelCount(), IEChannelsOf(pf));
      // Rows are padded to 32 bits. For ie24RGB, 13 * 24 = 312 bits round up to 10 words, or 40
      // bytes; for ie1g, 13 bits take one word, 4 bytes.
      EXPECT_EQ(b->RowLen(), ((kW * IEBitsOf(pf) + 31) / 32) * 4);
      if (p == Place::Fragments && !Forced()) {
        EXPECT_EQ(b->FragmentsCount(), 4);
      }
      // New image memory is zero-filled.
      for (int32_t r = 0; r < kH; ++r) {
        const auto* row = static_cast<const uint8_t*>(b->ScanLine(r));
        // Only bytes that hold pixels are counted; row padding is not part of the promise.
        ASSERT_EQ(std::count(row, row + PixelBytes(pf, kW), 0), PixelBytes(pf, kW));
      }
      WritePattern(*b, 1);
      EXPECT_TRUE(HasPattern(*b, 1, kW, kH));
      EXPECT_FALSE(b->StorageFailed());
    }
}

TEST_P(StorageTest, MovesBetweenPlacesKeepPixelsPaletteAndAlpha) {
  for (Place from : kPlaces)
    for (Place to : kPlaces) {
      if (from == to || (from == Place::Memory && to == Place::Fragments) ||
          (from == Place::Fragments && to == Place::Memory))
        continue;  // the same Location value: nothing moves
      for (TIEPixelFormat pf : kFormats) {
        SCOPED_TRACE(std::string(PlaceName(from)) + " -> " + PlaceName(to) + " format " + std::to_string(int(pf)));
        auto b = Make(from, pf);
        WritePattern(*b, 2);
        // The first call creates the channel, fully opaque and as ie8g. The pointer is kept to
        // prove later that the move reuses this object and does not replace it.
        TIEBitmap* alpha = b->AlphaChannel();
        ASSERT_NE(alpha, nullptr);
        EXPECT_TRUE(alpha->Full());
        EXPECT_EQ(alpha->PixelFormat(), ie8g);
        WritePattern(*alpha, 3);
        MoveTo(*b, to);
        const TIELocation before = Expected(from, pf), wanted = Expected(to, pf);
        EXPECT_EQ(b->Location(), wanted == before ? before : wanted);
        EXPECT_EQ(b->PixelFormat(), pf);
        EXPECT_EQ(b->Width(), kW);
        EXPECT_TRUE(HasPattern(*b, 2, kW, kH));
        ASSERT_TRUE(b->HasAlphaChannel());
        EXPECT_EQ(b->AlphaChannel(), alpha);  // the same alpha channel object
        EXPECT_TRUE(HasPattern(*b->AlphaChannel(), 3, kW, kH));
        // A format the platform bitmap cannot hold was in memory already. Asking for ieMemory then
        // moves nothing, so no fragments can be expected.
        if (to == Place::Fragments && !Forced() && wanted != before) {
          EXPECT_GT(b->FragmentsCount(), 0);
        }
        // And back again.
        MoveTo(*b, from);
        EXPECT_TRUE(HasPattern(*b, 2, kW, kH));
        EXPECT_FALSE(b->StorageFailed());
      }
    }
}

// Goes from 13 x 7 to 33 x 10 and down to 5 x 2, each in two steps, so every setter rebuilds the
// storage once on its own. Pixels, palette and alpha must all survive in the part common to both
// sizes.
TEST_P(StorageTest, SizeSettersKeepTheTopLeftInEveryPlace) {
  for (Place p : kPlaces)
    for (TIEPixelFormat pf : {ie1g, ie8p, ie16g, ie24RGB, ie48RGB}) {
      SCOPED_TRACE(std::string(PlaceName(p)) + " format " + std::to_string(int(pf)));
      auto b = Make(p, pf);
      WritePattern(*b, 4);
      WritePattern(*b->AlphaChannel(), 5);
      ASSERT_TRUE(b->SetWidth(kW + 20));
      ASSERT_TRUE(b->SetHeight(kH + 3));
      EXPECT_EQ(b->Width(), kW + 20);
      EXPECT_EQ(b->Height(), kH + 3);
      EXPECT_EQ(b->PixelFormat(), pf);
      EXPECT_TRUE(HasPattern(*b, 4, kW, kH));
      TIEBitmap* a = b->AlphaChannel();
      EXPECT_EQ(a->Width(), kW + 20);
      EXPECT_EQ(a->Height(), kH + 3);
      EXPECT_TRUE(HasPattern(*a, 5, kW, kH));
      // Uncovered alpha is opaque.
      EXPECT_EQ(static_cast<uint8_t*>(a->ScanLine(kH + 2))[kW + 10], 255);
      EXPECT_EQ(static_cast<uint8_t*>(a->ScanLine(0))[kW + 19], 255);
      ASSERT_TRUE(b->SetWidth(5));
      ASSERT_TRUE(b->SetHeight(2));
      EXPECT_TRUE(HasPattern(*b, 4, 5, 2));
      EXPECT_TRUE(HasPattern(*b->AlphaChannel(), 5, 5, 2));
    }
}

// Growing past the pixel limit is refused as a new allocation is, whatever holds the pixels.
TEST_P(StorageTest, SizeSettersRefuseSizesBeyondThePixelLimit) {
  testutil::ScopedPixelLimit limit(4000);
  for (Place p : kPlaces) {
    SCOPED_TRACE(PlaceName(p));
    auto b = Make(p, ie24RGB);
    WritePattern(*b, 6);
    // 4000 / 7 is 571, and 572 * 7 = 4004 pixels is just over the limit. For the height, 4000 / 13
    // is 307, and 308 * 13 = 4004 as well. The accepted width at the end gives 571 * 7 = 3997.
    EXPECT_FALSE(b->SetWidth(4000 / kH + 1));
    EXPECT_FALSE(b->SetHeight(4000 / kW + 1));
    EXPECT_EQ(b->Width(), kW);
    EXPECT_EQ(b->Height(), kH);
    EXPECT_TRUE(HasPattern(*b, 6, kW, kH));
    // The platform bitmap has its own size, so a refused setter must leave that one alone too, not
    // just the numbers the image reports.
    if (b->TBitmap()) {
      EXPECT_EQ(b->TBitmap()->Width(), kW);
      EXPECT_EQ(b->TBitmap()->Height(), kH);
    }
    EXPECT_TRUE(b->SetWidth(4000 / kH));  // up to the limit
  }
}

TEST_P(StorageTest, CopiesAndSwitches) {
  for (Place p : kPlaces) {
    SCOPED_TRACE(PlaceName(p));
    auto src = Make(p, ie8p);
    WritePattern(*src, 6);
    WritePattern(*src->AlphaChannel(), 7);
    for (Place q : kPlaces) {
      auto dst = Make(q, ie24RGB);
      // Assign replaces everything: the destination gives up ie24RGB for the source's ie8p and
      // receives its palette and alpha channel.
      dst->Assign(src.get());
      EXPECT_EQ(dst->PixelFormat(), ie8p);
      EXPECT_TRUE(HasPattern(*dst, 6, kW, kH));
      ASSERT_TRUE(dst->HasAlphaChannel());
      EXPECT_TRUE(HasPattern(*dst->AlphaChannel(), 7, kW, kH));
      EXPECT_TRUE(HasPattern(*src, 6, kW, kH));  // the source is untouched

      auto other = Make(q, ie8g);
      other->AlphaChannel();
      TIEBitmap* keptAlpha = other->AlphaChannel();
      // AssignImage takes pixels and palette but leaves alpha alone. The destination keeps its own
      // channel object, still opaque, and does not get pattern 7 from the source.
      other->AssignImage(src.get());
      EXPECT_TRUE(HasPattern(*other, 6, kW, kH));
      EXPECT_EQ(other->AlphaChannel(), keptAlpha);
      EXPECT_TRUE(other->AlphaChannel()->Full());

      TIEBitmap target;
      // SwitchTo hands the contents over instead of copying them: the target ends up with pixels,
      // palette and alpha, and the giver is left empty with format ienull.
      dst->SwitchTo(target);
      EXPECT_TRUE(dst->IsEmpty());
      EXPECT_FALSE(dst->HasAlphaChannel());
      EXPECT_EQ(dst->PixelFormat(), ienull);
      EXPECT_TRUE(HasPattern(target, 6, kW, kH));
      EXPECT_TRUE(HasPattern(*target.AlphaChannel(), 7, kW, kH));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FileForced" : "AsChosen";
                         });

// ---------------------------------------------------------------------------------------------

class TempFolder {
 public:
  // The old folder is saved in the initializer list, before the body overwrites it. Tests declare
  // this object ahead of their images, so the images are destroyed first, while the folder still
  // exists.
  TempFolder() : fSaved(LibraryTempFolder) { LibraryTempFolder = fDir.Path().string(); }
  ~TempFolder() { LibraryTempFolder = fSaved; }
  size_t Count() const { return size_t(std::distance(fs::directory_iterator(fDir.Path()), fs::directory_iterator())); }
  // The image's pixels are in a file on the folder's file system that has no name there (nothing
  // of it can outlive the process).
  bool HoldsUnnamed(TIEBitmap& b) const {
    struct stat st {}, dir {};
    // FileName() has to be a path that still reaches the open file after its directory entry is
    // gone, which a link count of 0 shows. Comparing st_dev proves that the data lies on the
    // folder's file system and not somewhere else.
    return ::stat(b.FileBuffer().FileName().c_str(), &st) == 0 && ::stat(fDir.Path().c_str(), &dir) == 0 &&
           S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_dev == dir.st_dev;
  }

 private:
  testutil::TempDir fDir;
  std::string fSaved;
};

}  // namespace

TEST(Storage, ThresholdFromPhysicalMemory) {
  struct Case {
    int64_t physical;
    int64_t expected;
  };
  // The threshold is one eighth of physical memory: 4 GiB gives 512 MiB and 2 GiB gives 256 MiB.
  // When the memory size is reported as 0, a fixed 32 MiB is used.
  for (Case c : {Case{int64_t(4) << 30, int64_t(512) << 20}, Case{int64_t(2) << 30, int64_t(256) << 20}, Case{0, 33554432}}) {
    TIEMemoryHooks hooks;
    hooks.PhysicalMemory = c.physical;
    SetIEMemoryHooks(&hooks);
    TIEBitmap b;
    // The hooks are removed before the value is read, which shows that the threshold is fixed at
    // construction. The override below is tested the same way.
    SetIEMemoryHooks(nullptr);
    EXPECT_EQ(b.MinFileSize(), c.expected);
  }
  MinFileSizeOverride = 1234;
  TIEBitmap b;
  MinFileSizeOverride = -1;
  EXPECT_EQ(b.MinFileSize(), 1234);
}

TEST(Storage, PlaceBySizeAgainstTheThreshold) {
  TempFolder folder;
  // 10 x 10 ie8g: 12 bytes a row, 120 bytes.
  struct Case {
    TIELocation asked;
    int64_t threshold;
    TIELocation expected;
  };
  // The two requests treat equality differently. Asked for ieFile, 120 bytes at a threshold of 120
  // go to the file; asked for ieMemory, they stay in memory and leave it only when the size is
  // above the threshold, as with 119.
  for (Case c : {Case{ieFile, 120, ieFile}, Case{ieMemory, 120, ieMemory}, Case{ieFile, 121, ieMemory},
                 Case{ieMemory, 121, ieMemory}, Case{ieMemory, 119, ieFile}}) {
    TIEBitmap b;
    b.SetLocation(c.asked);
    b.SetMinFileSize(c.threshold);
    ASSERT_TRUE(b.Allocate(10, 10, ie8g));
    EXPECT_EQ(b.Location(), c.expected) << c.asked << " " << c.threshold;
  }
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, RowLayoutOfEachPlace) {
  TempFolder folder;
  TIEBitmap m;
  m.SetLocation(ieMemory);
  ASSERT_TRUE(m.Allocate(5, 4, ie24RGB));
  const auto* top = static_cast<uint8_t*>(m.ScanLine(0));
  const auto* bottom = static_cast<uint8_t*>(m.ScanLine(3));
  // Five ie24RGB pixels take 15 bytes, padded to 16, so row 0 starts 48 bytes after row 3. The
  // lowest row is the start of the block, which is why the 64-byte alignment is checked there.
  EXPECT_EQ(top - bottom, 3 * m.RowLen());  // DIB order: the top row is last
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bottom) % 64, 0u);

  TIEBitmap f;
  f.SetMinFileSize(0);
  ASSERT_TRUE(f.Allocate(5, 4, ie8g));
  ASSERT_EQ(f.Location(), ieFile);
  std::memset(f.ScanLine(0), 0xAB, 5);
  // Gives up the row that ScanLine holds before the same part of the file is mapped directly
  // through the buffer.
  f.ReleaseRows();
  auto* p = static_cast<uint8_t*>(f.FileBuffer().Map(0, 8, iedRead));
  EXPECT_EQ(p[0], 0xAB);  // row 0 is at position 0 of the file
  f.FileBuffer().UnMap(p);
  EXPECT_TRUE(folder.HoldsUnnamed(f));
  EXPECT_EQ(folder.Count(), 0u);
  f.FreeImage(true);
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, RowLengthsAndAlignment) {
  TIEBitmap a(8, 1, ie1g);
  EXPECT_EQ(a.RowLen(), 4);
  TIEBitmap b(3, 1, ie24RGB);
  EXPECT_EQ(b.RowLen(), 12);
  TIEBitmap c;
  EXPECT_FALSE(c.SetBitAlignment(8));  // a new image is ieFile: nothing changes
  EXPECT_EQ(c.BitAlignment(), 32);
  c.SetLocation(ieMemory);
  ASSERT_TRUE(c.Allocate(3, 2, ie24RGB));
  WritePattern(c, 8);
  // Without padding, three ie24RGB pixels need 9 bytes instead of 12. The rows have to be moved to
  // their new distance, so the pattern is checked again.
  EXPECT_TRUE(c.SetBitAlignment(8));
  EXPECT_EQ(c.RowLen(), 9);
  EXPECT_TRUE(HasPattern(c, 8, 3, 2));
  EXPECT_FALSE(c.SetBitAlignment(12));  // not a whole number of bytes
  EXPECT_EQ(c.RowLen(), 9);
}

TEST(Storage, AllocateKeepsOrDropsAsTheRulesSay) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));
  static_cast<uint8_t*>(b.ScanLine(1))[2] = 77;
  b.AlphaChannel();
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));  // same size and format: pixels kept
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(1))[2], 77);
  EXPECT_TRUE(b.HasAlphaChannel());
  ASSERT_TRUE(b.Allocate(4, 5, ie8g));
  EXPECT_FALSE(b.HasAlphaChannel());  // a real allocation drops the alpha channel
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(1))[2], 0);
  // Written again because the reallocation cleared it. Without a nonzero value here, the final
  // check for 0 could not tell a fresh image from the copied one.
  static_cast<uint8_t*>(b.ScanLine(1))[2] = 77;
  TIEBitmap other(4, 5, ie8g);
  other.Assign(&b);
  ASSERT_TRUE(other.Allocate(4, 5, ie8g));  // after Assign: reallocated
  EXPECT_EQ(static_cast<uint8_t*>(other.ScanLine(1))[2], 0);
}

TEST(Storage, SizesBeyondTheLimitFailWithoutWrapping) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat pf;
  };
  // The sizes overflow at different steps: 2000000000 squared still fits in 64 bits but not once
  // multiplied by 24, while a row of INT32_MAX pixels has a bit count beyond 32 bits. The rest are
  // negative, zero or unknown values.
  for (Case c : {Case{2000000000, 2000000000, ie24RGB}, Case{INT32_MAX, 1, ie48RGB}, Case{INT32_MAX, 4, ie32RGB},
                 Case{-1, 5, ie8g}, Case{5, 0, ie8g}, Case{5, 5, ienull}, Case{5, 5, TIEPixelFormat(42)}}) {
    // Starts with a valid palette image, because a failed Allocate must also discard the old
    // contents. The size setters do the opposite and keep them.
    TIEBitmap b(3, 3, ie8p);
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.pf)) << c.w << "x" << c.h;
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.PaletteLength(), 0);
  }
}

TEST(Storage, PaletteIndexOutOfRange) {
  TIEBitmap b(2, 2, ie8p);
  // Writes outside 0 to 255 are ignored, and reads outside it return a default TRGB. A format
  // without a palette reports length 0 and a null buffer.
  b.SetPalette(5, TRGB{1, 2, 3});
  b.SetPalette(300, TRGB{9, 9, 9});
  b.SetPalette(-1, TRGB{9, 9, 9});
  EXPECT_EQ(b.Palette(5), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.Palette(300), TRGB{});
  TIEBitmap g(2, 2, ie24RGB);
  EXPECT_EQ(g.PaletteLength(), 0);
  EXPECT_EQ(g.PaletteBuffer(), nullptr);
}

TEST(Storage, FallBackChain) {
  TempFolder folder;
  {
    // The order tried for a small image is one block, then fragments, then a file. Each scope
    // closes off one more step; 100 x 9 ie24RGB is 2700 bytes, far below the threshold, so memory
    // is the first choice.
    RefuseBlocks refuse(true, false);
    TIEBitmap b(100, 9, ie24RGB);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.FragmentsCount(), 4);
    WritePattern(b, 9);
    EXPECT_TRUE(HasPattern(b, 9, 100, 9));
  }
  {
    RefuseBlocks refuse(true, true);
    TIEBitmap b(100, 9, ie24RGB);
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_TRUE(folder.HoldsUnnamed(b));
    // With this switch off and all memory refused, nothing is left to try and Allocate fails. The
    // switches are globals set back by hand, so only EXPECT is used in between: a failing ASSERT
    // would return and leave them changed for later tests.
    FileFallbackEnabled = false;
    TIEBitmap c;
    EXPECT_FALSE(c.Allocate(100, 9, ie24RGB));
    EXPECT_TRUE(c.IsEmpty());
    FileFallbackEnabled = true;
  }
  {
    RefuseBlocks refuse(true, false);
    // The hook would permit fragments here, so it is the switch alone that skips them and sends
    // the image to the file.
    FragmentsEnabled = false;
    TIEBitmap b(100, 9, ie24RGB);
    FragmentsEnabled = true;
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(b.FragmentsCount(), 0);
  }
  {
    // A file that cannot be made falls back to memory.
    LibraryTempFolder = "/nonexistent-folder-for-test";
    TIEBitmap b;
    b.SetMinFileSize(0);
    EXPECT_TRUE(b.Allocate(10, 10, ie8g));
    EXPECT_EQ(b.Location(), ieMemory);
  }
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, FragmentsDoubleUntilTheyAreTooSmall) {
  TempFolder folder;
  // 1 MiB rows, 100 rows: 4 fragments of 25 MiB are refused, 8 of 13 MiB are taken.
  TIEMemoryHooks hooks;
  hooks.AllowAlloc = [](TIEAllocKind k, int64_t size) { return k == TIEAllocKind::Fragment && size < (20 << 20); };
  SetIEMemoryHooks(&hooks);
  TIEBitmap b;
  b.SetLocation(ieMemory);
  const bool ok = b.Allocate(1 << 20, 100, ie8g);
  // Refusing every fragment: 16 would be below 10 MiB each, so it gives up and takes the file.
  hooks.AllowAlloc = [](TIEAllocKind, int64_t) { return false; };
  TIEBitmap c;
  c.SetLocation(ieMemory);
  const bool ok2 = c.Allocate(1 << 20, 100, ie8g);
  // Both results are kept in variables and asserted only after this line. An ASSERT before it
  // could return with the library still pointing at the local hooks object.
  SetIEMemoryHooks(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.FragmentsCount(), 8);
  // With 13 rows in a fragment, row 12 is the last of the first fragment and row 13 the first of
  // the second. Writing the last byte of each row exposes a wrong fragment boundary or offset.
  for (int32_t r : {0, 12, 13, 99}) static_cast<uint8_t*>(b.ScanLine(r))[(1 << 20) - 1] = uint8_t(r + 1);
  for (int32_t r : {0, 12, 13, 99}) EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(r))[(1 << 20) - 1], r + 1);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(c.Location(), ieFile);
  c.FreeImage(true);
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, SettersKeepTheOldStorageWhenTheNewCannotBePlaced) {
  TempFolder folder;
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(kW, kH, ie24RGB));
  WritePattern(b, 10);
  WritePattern(*b.AlphaChannel(), 11);
  {
    RefuseBlocks refuse(true, true);
    // Memory is refused and the file is switched off, so each setter has no place for its new
    // storage. It must fail before it touches size, alignment, pixels or alpha.
    FileFallbackEnabled = false;
    EXPECT_FALSE(b.SetWidth(kW * 2));
    EXPECT_FALSE(b.SetHeight(kH * 2));
    EXPECT_FALSE(b.SetBitAlignment(8));
    FileFallbackEnabled = true;
  }
  EXPECT_EQ(b.Width(), kW);
  EXPECT_EQ(b.Height(), kH);
  EXPECT_EQ(b.BitAlignment(), 32);
  EXPECT_TRUE(HasPattern(b, 10, kW, kH));
  EXPECT_TRUE(HasPattern(*b.AlphaChannel(), 11, kW, kH));

  b.SetMinFileSize(0);
  ASSERT_TRUE(b.SetLocation(ieFile));
  ASSERT_EQ(b.Location(), ieFile);
  {
    RefuseBlocks refuse(true, true);
    FileFallbackEnabled = false;
    // Makes memory the wanted place; with a threshold of 0 the image would simply belong in its
    // file and nothing would be tried.
    b.SetMinFileSize(int64_t(1) << 40);
    EXPECT_FALSE(b.SetLocation(ieMemory));
    FileFallbackEnabled = true;
  }
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_TRUE(HasPattern(b, 10, kW, kH));
  // A platform bitmap larger than the memory: the image stays where it is.
  TIEMemoryHooks small;
  // The image needs 7 rows of 40 bytes, 280 in all, more than the 100 bytes of memory claimed
  // here. SetLocation still returns true in this case, so a caller must read Location() to learn
  // where the image is.
  small.PhysicalMemory = 100;
  SetIEMemoryHooks(&small);
  b.SetMinFileSize(1 << 30);
  EXPECT_TRUE(b.SetLocation(ieTBitmap));
  SetIEMemoryHooks(nullptr);
  EXPECT_NE(b.Location(), ieTBitmap);
  EXPECT_TRUE(HasPattern(b, 10, kW, kH));
  b.FreeImage(true);
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, PlatformBitmapChangesAreSeen) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(6, 4, ie8g));
  ASSERT_EQ(b.Location(), ieTBitmap);
  ASSERT_NE(b.TBitmap(), nullptr);
  // An ie8g image gets a grey ramp as its colour table, and that ramp is what separates it from
  // ie8p further down.
  EXPECT_EQ(b.TBitmap()->ColorTableEntry(200), (TRGB{200, 200, 200}));
  EXPECT_EQ(b.ScanLine(0), b.TBitmap()->ScanLine(0));
  WritePattern(*b.AlphaChannel(), 12);
  // Something draws on the bitmap and enlarges it: size, rows and the alpha channel follow.
  b.TBitmap()->SetSize(10, 5);
  EXPECT_EQ(b.Width(), 10);
  EXPECT_EQ(b.Height(), 5);
  EXPECT_EQ(b.ScanLine(4), b.TBitmap()->ScanLine(4));
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_EQ(a->Width(), 10);
  for (int32_t r = 0; r < 5; ++r) {
    const auto* p = static_cast<uint8_t*>(a->ScanLine(r));
    EXPECT_EQ(std::count(p, p + 10, 255), 10) << "re-allocated alpha must be opaque, row " << r;
  }
  // A colour table that is no grey ramp makes it a palette image.
  const TRGB red{0, 0, 255};
  b.TBitmap()->SetColorTable(5, 1, &red);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.Palette(5), red);
  // Works in the other direction too: a palette change made through the image lands in the
  // bitmap's own colour table.
  b.SetPalette(6, red);
  EXPECT_EQ(b.TBitmap()->ColorTableEntry(6), red);
}

TEST(Storage, GetRowHoldsSeveralFileRows) {
  TempFolder folder;
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(4, 3, ie8g));
  ASSERT_EQ(b.Location(), ieFile);
  // Unlike ScanLine, GetRow keeps a row valid until its FreeRow, so two rows of a file image can
  // be written side by side. They may be released in any order.
  auto* r0 = static_cast<uint8_t*>(b.GetRow(0));
  auto* r2 = static_cast<uint8_t*>(b.GetRow(2));
  r0[0] = 10;
  r2[0] = 12;
  b.FreeRow(2);
  b.FreeRow(0);
  b.FreeRow(1);  // never taken: ignored
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(0))[0], 10);
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(2))[0], 12);
  b.GetRow(1);  // left held: FreeImage releases it
  b.FreeImage(true);
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, FailedFileReadIsReported) {
  TempFolder folder;
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(100, 100, ie8g));
  ASSERT_TRUE(fs::exists(b.FileBuffer().FileName()));
  // The file had 10000 bytes and keeps 10, so row 50, at position 5000, is no longer there. The
  // failure is remembered in StorageFailed() until FreeImage clears it.
  ASSERT_EQ(::truncate(b.FileBuffer().FileName().c_str(), 10), 0);
  b.ScanLine(50);
  EXPECT_TRUE(b.StorageFailed());
  b.FreeImage(true);
  EXPECT_FALSE(b.StorageFailed());
}

TEST(Storage, CopyOfAFileImageWhoseRowsAreLostFails) {
  // File to file (one block copy) and file to memory (row by row).
  TempFolder folder;
  for (const bool toFile : {true, false}) {
    for (const bool truncated : {false, true}) {
      SCOPED_TRACE(std::string(toFile ? "to file" : "to memory") + (truncated ? ", truncated" : ""));
      TIEBitmap src;
      src.SetMinFileSize(0);
      ASSERT_TRUE(src.Allocate(100, 100, ie8g));
      for (int32_t y = 0; y < 100; ++y) std::memset(src.ScanLine(y), y, 100);
      // Lets go of the last row before the file is cut, so that later reads have to go to the file
      // itself.
      src.ReleaseRows();
      if (truncated) {
        ASSERT_EQ(::truncate(src.FileBuffer().FileName().c_str(), 10), 0);
      }
      TIEBitmap copy;
      copy.SetMinFileSize(toFile ? 0 : int64_t(1) << 40);
      copy.SetLocation(toFile ? ieFile : ieMemory);
      EXPECT_EQ(copy.Assign(&src), !truncated);
      TIEBitmap part;
      part.SetMinFileSize(toFile ? 0 : int64_t(1) << 40);
      part.SetLocation(toFile ? ieFile : ieMemory);
      EXPECT_EQ(part.AssignImage(&src), !truncated);
      // Moves and resizes that would lose the rows keep the old storage instead.
      src.SetMinFileSize(int64_t(1) << 40);
      EXPECT_EQ(src.SetLocation(ieMemory), !truncated);
      EXPECT_EQ(src.Location(), truncated ? ieFile : ieMemory);
    }
  }
  for (const bool truncated : {false, true}) {
    TIEBitmap b;
    // The threshold stays at 0, so the narrower image would be a file again; the resize fails on
    // reading the old rows, and the width remains 100.
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(100, 100, ie8g));
    b.ReleaseRows();
    if (truncated) {
      ASSERT_EQ(::truncate(b.FileBuffer().FileName().c_str(), 10), 0);
    }
    EXPECT_EQ(b.SetWidth(50), !truncated);
    EXPECT_EQ(b.Width(), truncated ? 100 : 50);
  }
}

TEST(Storage, EightThreadsAllocateFileImagesAtOnce) {
  TempFolder folder;
  constexpr int kThreads = 8, kEach = 10;
  // Sized in advance so that each thread writes to slots of its own and no lock is needed. Growing
  // the vector from several threads would be a data race.
  std::vector<std::unique_ptr<TIEBitmap>> images(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&images, t] {
      for (int i = 0; i < kEach; ++i) {
        auto b = std::make_unique<TIEBitmap>();
        b->SetMinFileSize(0);
        b->Allocate(64, 64, ie24RGB);
        // The slot number, at most 79, goes into the last row. If two images shared a file, one
        // would read back the other's number.
        static_cast<uint8_t*>(b->ScanLine(63))[0] = uint8_t(t * kEach + i);
        images[size_t(t * kEach + i)] = std::move(b);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(images[i]->Location(), ieFile);
    names.insert(images[i]->FileBuffer().FileName());
    EXPECT_TRUE(folder.HoldsUnnamed(*images[i]));
    EXPECT_EQ(static_cast<uint8_t*>(images[i]->ScanLine(63))[0], uint8_t(i));
  }
  // Compared while all 80 images are alive, since a name may be used again once its image is
  // freed.
  EXPECT_EQ(names.size(), images.size());
  EXPECT_EQ(folder.Count(), 0u);
  images.clear();
  EXPECT_EQ(folder.Count(), 0u);
}

TEST(Storage, FullDiskMakesTheAllocationFailCleanly) {
  TempFolder folder;
  // A file size limit in a child process stands for a full disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child; when it is ignored, the oversized write or
    // extension fails with an error the library can handle. The limit is 64 KiB, while the image
    // needs 3 MiB.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{65536, 65536};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    {
      // The file cannot be had: the image goes to memory instead.
      TIEBitmap b;
      b.SetMinFileSize(0);
      // Each exit code marks one step, so the status the parent prints tells which expectation
      // failed.
      if (!b.Allocate(1024, 1024, ie24RGB)) ::_exit(11);
      if (b.Location() != ieMemory) ::_exit(12);
    }
    {
      // No memory either: the allocation fails and leaves an empty image.
      RefuseBlocks refuse(true, true);
      TIEBitmap b;
      b.SetMinFileSize(0);
      if (b.Allocate(1024, 1024, ie24RGB)) ::_exit(13);
      if (!b.IsEmpty()) ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder.Count(), 0u);
}

// A header can claim any size: an image of more than a gigapixel is refused, even where its bytes
// would fit the size limit (1-bit pixels).
TEST(Storage, MoreThanAGigapixelIsRefused) {
  TIEBitmap b;
  // 1.6 billion pixels at one bit each are only about 200 MB, so it is the pixel count that
  // refuses this one. The second case has about 4.29 billion pixels, too many for a signed 32-bit
  // count.
  EXPECT_FALSE(b.Allocate(40000, 40000, ie1g));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_FALSE(b.Allocate(65500, 65500, ie24RGB));
}
