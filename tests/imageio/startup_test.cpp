#include <gtest/gtest.h>

#include "codecs/jpeg.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/librarystartup.h"
#include "imaging/helpers.h"
#include "imaging/startup.h"
#include "imaging/tempfile.h"
#include "testutil.h"

TEST(LibraryStartup, NestedStartupsRunOnceAndShutdownWaitsForTheLast) {
  ASSERT_TRUE(LibraryStarted());  // started by the test environment
  const int32_t before = LibraryStartupCount();
  LibraryStartup();
  EXPECT_EQ(LibraryStartupCount(), before + 1);
  GrayWeights.Red = 99;  // a second start-up must not run the unit start-ups again
  LibraryStartup();
  EXPECT_EQ(GrayWeights.Red, 99);
  LibraryShutdown();
  LibraryShutdown();
  EXPECT_TRUE(LibraryStarted());
  EXPECT_EQ(LibraryStartupCount(), before);
  GrayWeights = TGrayWeights{};
}

TEST(LibraryStartup, LastShutdownStopsAndStartupStartsAgain) {
  const int32_t before = LibraryStartupCount();
  for (int32_t i = 0; i < before; ++i) LibraryShutdown();
  EXPECT_FALSE(LibraryStarted());
  LibraryShutdown();  // without a start-up: nothing happens
  EXPECT_EQ(LibraryStartupCount(), 0);
  GrayWeights.Red = 1;
  QuantizerMethod = 2;
  QuantizerQuality = 3;
  for (int32_t i = 0; i < before; ++i) LibraryStartup();
  EXPECT_TRUE(LibraryStarted());
  EXPECT_EQ(GrayWeights.Red, 21);  // the unit start-ups ran again
  EXPECT_EQ(QuantizerMethod, -1);   // automatic
  EXPECT_EQ(QuantizerQuality, -1);
}

TEST(LibraryStartup, ProcessWideValues) {
  EXPECT_EQ(G8(255, 255, 255), 255);
  EXPECT_EQ(G8(255, 0, 0), 53);
  EXPECT_EQ(CosineTable[0], 0);
  EXPECT_EQ(CosineTable[127], 64);
  EXPECT_EQ(CosineTable[128], 64);
  EXPECT_EQ(CosineTable[255], 128);
  for (int i = 1; i < 256; ++i) EXPECT_GE(CosineTable[i], CosineTable[i - 1]) << i;
  EXPECT_EQ(MinFileSizeOverride.load(), -1);
  EXPECT_TRUE(FileFallbackEnabled.load());
  EXPECT_TRUE(FragmentsEnabled.load());
  EXPECT_TRUE(IsWinNT);
  EXPECT_GE(ProcessorCoreCount(), 1);
}

// The pixel limit is the one asked for before the start-up, fixed while the library runs, and a
// load or allocation beyond it fails like one beyond IEMaxPixels.
TEST(LibraryStartup, PixelLimitIsSetBeforeStartingAndOnlyReadAfterwards) {
  // A 64 x 64 JPEG (4096 pixels) made while the default limit is in force.
  TIEBitmap source(64, 64, ie24RGB);
  TMemoryStream jpeg;
  {
    auto io = TImageIO::CreateFromBitmap(&source);
    TProgressRec progress = io->MakeProgressRec();
    WriteJpegStream(jpeg, source, io->Params(), progress);
    ASSERT_FALSE(io->Aborting());
  }
  EXPECT_EQ(IEPixelLimit(), IEMaxPixels);
  EXPECT_FALSE(SetIEPixelLimit(4000));  // the library runs: refused, nothing changes
  EXPECT_EQ(IEPixelLimit(), IEMaxPixels);

  const int32_t before = LibraryStartupCount();
  for (int32_t i = 0; i < before; ++i) LibraryShutdown();
  EXPECT_EQ(IEPixelLimit(), IEMaxPixels);  // asking only takes effect at the next start-up
  ASSERT_TRUE(SetIEPixelLimit(4000));
  LibraryStartup();
  EXPECT_EQ(IEPixelLimit(), 4000);
  EXPECT_FALSE(SetIEPixelLimit(IEMaxPixels));
  LibraryStartup();  // a nested start-up keeps it
  EXPECT_EQ(IEPixelLimit(), 4000);
  LibraryShutdown();

  EXPECT_TRUE(IEPixelsWithinLimit(4000, 1));
  EXPECT_FALSE(IEPixelsWithinLimit(4001, 1));
  EXPECT_FALSE(IEPixelsWithinLimit(1, 4001));
  EXPECT_FALSE(IEPixelsWithinLimit(0, 1));
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(4000, 1, ie24RGB));
  EXPECT_FALSE(b.Allocate(63, 64, ie24RGB));
  {
    TImageIO io;
    TIEMemStream in(jpeg.Memory(), jpeg.Size());
    io.LoadFromStreamFormat(in, ioJPEG);
    EXPECT_TRUE(io.Aborting());
  }

  LibraryShutdown();
  ASSERT_TRUE(SetIEPixelLimit(int64_t(1) << 40));  // clamped to IEMaxPixels
  for (int32_t i = 0; i < before; ++i) LibraryStartup();
  EXPECT_EQ(IEPixelLimit(), IEMaxPixels);
  EXPECT_TRUE(b.Allocate(64, 64, ie24RGB));
}

// The start-up empties the temporary-folder setting (temporary files then go to the system's
// folder) and touches no file: whatever lies in a folder that was set stays there.
TEST(LibraryStartup, TemporaryFolderSettingIsClearedAndNoFileTouched) {
  testutil::TempDir dir;
  const std::string kept = dir.File("IMG-0A3F51C2.tmp");
  testutil::WriteFileBytes(kept, std::string("not ours to delete"));
  testutil::WriteFileBytes(dir.File("photo.jpg"), std::string("x"));
  const std::string saved = LibraryTempFolder;
  LibraryTempFolder = dir.Path().string();
  const int32_t starts = LibraryStartupCount();
  for (int32_t i = 0; i < starts; ++i) LibraryShutdown();
  for (int32_t i = 0; i < starts; ++i) LibraryStartup();
  EXPECT_EQ(LibraryTempFolder, "");
  EXPECT_NE(IETempFolder().rfind(dir.Path().string(), 0), 0u);  // the system's folder again
  EXPECT_TRUE(FileExistsW(kept));
  EXPECT_TRUE(FileExistsW(dir.File("photo.jpg")));
  LibraryTempFolder = saved;
}
