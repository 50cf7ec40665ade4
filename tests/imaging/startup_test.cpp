/*
 * Checks that library start-ups nest: the unit start-ups run when the count leaves zero, and the
 * library stops when the last shutdown brings it back there. The count and GrayWeights are
 * process-wide, so each test that changes them leaves them as the next one expects.
 */
#include <gtest/gtest.h>

#include "imaging/startup.h"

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
  // Drops every start-up still held, the test environment's included, so that the count really
  // reaches zero.
  for (int32_t i = 0; i < before; ++i) LibraryShutdown();
  EXPECT_FALSE(LibraryStarted());
  LibraryShutdown();  // without a start-up: nothing happens
  EXPECT_EQ(LibraryStartupCount(), 0);
  // A marker that differs from the default 21, so the check below can tell a fresh run.
  GrayWeights.Red = 1;
  for (int32_t i = 0; i < before; ++i) LibraryStartup();
  EXPECT_TRUE(LibraryStarted());
  EXPECT_EQ(GrayWeights.Red, 21);  // the unit start-ups ran again
}

TEST(LibraryStartup, ProcessWideValues) {
  EXPECT_EQ(G8(255, 255, 255), 255);
  // 255 x 21 / 100 is 53.55, cut to 53.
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
