#include "imaging/support.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "imaging/ietypes.h"
#include "imaging/streams.h"

namespace {

uint8_t* AllocZeroed(int64_t Size) {
  void* p = std::calloc(size_t(std::max<int64_t>(Size, 1)), 1);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

TIEByteArray::TIEByteArray(int32_t InitBlockSize) {
  fBlockSize = std::max(InitBlockSize, 1);
  fRSize = fBlockSize;
  fData = AllocZeroed(fRSize);
}

TIEByteArray::~TIEByteArray() { std::free(fData); }

void TIEByteArray::SetSize(int32_t Value) {
  if (Value < 0) throw std::length_error("TIEByteArray: negative size");
  const bool grow = Value > fRSize;
  const bool shrink = Value <= fSize && int64_t(Value) < int64_t(fRSize) - fBlockSize;
  if (grow || shrink) {
    int64_t reserve = int64_t(Value) + fBlockSize;
    if (grow) reserve = std::max(reserve, int64_t(fRSize) * 2);
    reserve = std::min<int64_t>(reserve, INT32_MAX);
    if (reserve < Value || reserve > IEMaxBlockSize) throw std::length_error("TIEByteArray: size too large");
    uint8_t* p = AllocZeroed(reserve);
    std::memcpy(p, fData, size_t(std::min(fSize, Value)));
    std::free(fData);
    fData = p;
    fRSize = int32_t(reserve);
  } else if (Value > fSize) {
    std::memset(fData + fSize, 0, size_t(Value - fSize));
  }
  fSize = Value;
}

void TIEByteArray::AddByte(uint8_t v) {
  if (fSize == INT32_MAX) throw std::length_error("TIEByteArray: size too large");
  SetSize(fSize + 1);
  fData[fSize - 1] = v;
}

int32_t TIEByteArray::AppendFromStream(TStream& Stream, int32_t Count) {
  if (Count <= 0) return 0;
  if (Count > INT32_MAX - fSize) throw std::length_error("TIEByteArray: size too large");
  const int32_t old = fSize;
  SetSize(old + Count);
  const int64_t got = std::clamp<int64_t>(Stream.Read(fData + old, Count), 0, Count);
  if (got < Count) SetSize(old + int32_t(got));
  return int32_t(got);
}

void TIEByteArray::Clear() {
  uint8_t* p = AllocZeroed(fBlockSize);
  std::free(fData);
  fData = p;
  fSize = 0;
  fRSize = fBlockSize;
}
