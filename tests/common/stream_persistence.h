// Checks shared by the containers that save themselves to a stream and load themselves back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/testutil.h"
#include "imaging/streams.h"

namespace testutil {

// The bytes Object.SaveToStream writes.
template <class T>
std::vector<uint8_t> SavedToStream(const T& Object) {
  TMemoryStream m;
  Object.SaveToStream(m);
  return m.Bytes();
}

// Object.LoadFromStream over a read-only block of exactly Data's bytes; the position it ended at.
template <class T>
int64_t LoadFromBytes(T& Object, const std::vector<uint8_t>& Data) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  Object.LoadFromStream(s);
  return s.Position();
}

// Every cut of Saved and each of Malformed goes to Refused, which loads it and checks that it was
// refused; 300 copies of Saved with up to 4 bytes flipped (seeded by Seed) load or raise EReadError,
// never reading past their bytes, and what loads passes Check.
template <class T>
void CheckDamagedStreams(const std::vector<uint8_t>& Saved, const std::vector<std::vector<uint8_t>>& Malformed,
                         const std::function<void(const std::vector<uint8_t>&)>& Refused, unsigned Seed,
                         const std::function<void(const T&)>& Check = {}) {
  for (size_t n = 0; n < Saved.size(); ++n) Refused(std::vector<uint8_t>(Saved.begin(), Saved.begin() + long(n)));
  for (const std::vector<uint8_t>& m : Malformed) Refused(m);
  std::mt19937 rng(Seed);
  for (int round = 0; round < 300; ++round) {
    const std::vector<uint8_t> d = Damaged(Saved, rng, 4);
    T object;
    try {
      EXPECT_LE(LoadFromBytes(object, d), int64_t(d.size()));
      if (Check) Check(object);
    } catch (const EReadError&) {
    }
  }
}

}  // namespace testutil
