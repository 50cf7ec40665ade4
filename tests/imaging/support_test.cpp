#include "imaging/support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "imaging/streams.h"

TEST(TIEByteArray, GrowsGeometricallyAndKeepsTheBytes) {
  TIEByteArray a(16);
  EXPECT_EQ(a.Reserved(), 16);
  for (int i = 0; i < 20; ++i) {
    a.AddByte(uint8_t(i));
    if (i == 16) {
      EXPECT_EQ(a.Reserved(), 33);  // 17 + one block
    }
  }
  ASSERT_EQ(a.Size(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.Data()[i], i);
  // A byte at a time: the reserve at least doubles, so a million bytes need few reallocations.
  int32_t grows = 0, last = a.Reserved();
  for (int i = 0; i < 1000000; ++i) {
    a.AddByte(uint8_t(i));
    if (a.Reserved() != last) ++grows;
    last = a.Reserved();
  }
  EXPECT_LT(grows, 20);
  EXPECT_EQ(a.Data()[20 + 999999], uint8_t(999999));
  // Shrinking below the reserve minus a block gives back memory and keeps the head.
  a.SetSize(10);
  EXPECT_EQ(a.Reserved(), 26);
  EXPECT_EQ(a.Data()[9], 9);
  a.SetSize(12);
  EXPECT_EQ(a.Data()[11], 0);  // new bytes are zero
  EXPECT_THROW(a.SetSize(-1), std::length_error);
  a.Clear();
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Reserved(), 16);
}

TEST(TIEByteArray, AppendFromStreamKeepsOnlyTheBytesRead) {
  TMemoryStream m;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  m.Write(bytes, 5);
  m.SetPosition(0);
  TIEByteArray a(4);
  a.AddByte(9);
  EXPECT_EQ(a.AppendFromStream(m, 3), 3);
  EXPECT_EQ(a.AppendFromStream(m, 100), 2);
  ASSERT_EQ(a.Size(), 6);
  EXPECT_EQ(a.Data()[0], 9);
  EXPECT_EQ(a.Data()[5], 5);
  EXPECT_EQ(a.AppendFromStream(m, 10), 0);
  EXPECT_EQ(a.Size(), 6);
}
