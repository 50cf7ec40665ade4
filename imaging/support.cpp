/*
 * Supplies a growable byte buffer, an integer hash table, a zero-filled pixel raster and a pool of
 * worker threads, which do not depend on one another. The buffer and the raster hold raw blocks
 * released with std::free, and their sizes are checked before memory is requested. The hash table
 * starts a bucket with one key held in parallel arrays and moves it to linked items when a second
 * key lands there; lookup, value access and iteration follow that bucket state. The pool gives a
 * worker its own error slot, which Join reads once the threads have ended.
 */
#include "imaging/support.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "imaging/helpers.h"
#include "imaging/ietypes.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

namespace {

// Asks for at least one byte, so a null result means failure even for size 0.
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
  // Shrinking needs Value <= fSize: otherwise the next AddByte after a doubling would cut the
  // reserve back and cost a copy per byte. With blocks of 100 and a reserve of 402, cutting a size
  // of 402 to 301 reallocates to 401, while 302 keeps the block.
  const bool shrink = Value <= fSize && int64_t(Value) < int64_t(fRSize) - fBlockSize;
  if (grow || shrink) {
    int64_t reserve = int64_t(Value) + fBlockSize;
    // A full reserve of 201 asked for 202 bytes becomes max(302, 402) = 402.
    if (grow) reserve = std::max(reserve, int64_t(fRSize) * 2);
    reserve = std::min<int64_t>(reserve, INT32_MAX);
    if (reserve < Value || reserve > IEMaxBlockSize) throw std::length_error("TIEByteArray: size too large");
    // Allocated before the old block is freed, so a failure leaves the array unchanged. Pointers
    // from Data() are stale after the swap.
    uint8_t* p = AllocZeroed(reserve);
    std::memcpy(p, fData, size_t(std::min(fSize, Value)));
    std::free(fData);
    fData = p;
    fRSize = int32_t(reserve);
  } else if (Value > fSize) {
    // Bytes beyond fSize can still hold data from an earlier, larger size.
    std::memset(fData + fSize, 0, size_t(Value - fSize));
  }
  fSize = Value;
}

void TIEByteArray::AddByte(uint8_t v) {
  // Tested first because fSize + 1 would overflow.
  if (fSize == INT32_MAX) throw std::length_error("TIEByteArray: size too large");
  SetSize(fSize + 1);
  fData[fSize - 1] = v;
}

int32_t TIEByteArray::AppendFromStream(TStream& Stream, int32_t Count) {
  if (Count <= 0) return 0;
  if (Count > INT32_MAX - fSize) throw std::length_error("TIEByteArray: size too large");
  const int32_t old = fSize;
  SetSize(old + Count);
  // The stream reads straight into the newly grown tail; a short read then gives back the unused
  // part.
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

// ---------------------------------------------------------------------------------------------
// THash1

THash1::THash1(int32_t Hbits) {
  if (Hbits < 0 || Hbits > 24) throw std::invalid_argument("THash1: hash bits out of range");
  fHbits = Hbits;
  // A power of two, so that fHdim - 1 works as the bucket mask.
  fHdim = int32_t(1) << Hbits;
  fMainKeys.assign(size_t(fHdim), 0);
  fMainChains.assign(size_t(fHdim), nullptr);
  fMainKeysUse.assign(size_t(fHdim), kEmpty);
  fMainKeysValue.assign(size_t(fHdim), 0);
}

THash1Item* THash1::NewItem(int32_t Key, int32_t Value) {
  fItems.push_back(THash1Item{Key, nullptr, Value});
  return &fItems.back();
}

bool THash1::Insert2(int32_t kk, int32_t& ptr1, THash1Item*& ptr2) {
  // With Hbits 4, keys 5 and 21 both fall in bucket 5, and -1 falls in bucket 15.
  const int32_t b = int32_t(uint32_t(kk) & uint32_t(fHdim - 1));
  ptr1 = b;
  ptr2 = nullptr;
  const size_t i = size_t(b);
  switch (fMainKeysUse[i]) {
    case kEmpty:
      fMainKeys[i] = kk;
      fMainKeysValue[i] = 0;
      fMainKeysUse[i] = kDirect;
      break;
    case kDirect: {
      if (fMainKeys[i] == kk) return false;
      // The resident key moves into the first item with its value. From here on the bucket's own
      // key and value entries are no longer consulted by lookups.
      THash1Item* first = NewItem(fMainKeys[i], fMainKeysValue[i]);
      first->nextitem = NewItem(kk, 0);
      fMainChains[i] = first;
      fMainKeysUse[i] = kChain;
      ptr2 = first->nextitem;
      break;
    }
    default: {
      THash1Item* last = fMainChains[i];
      // Checks the whole chain for a duplicate and stops at its last item, so chains keep
      // insertion order.
      while (true) {
        if (last->key == kk) return false;
        if (!last->nextitem) break;
        last = last->nextitem;
      }
      last->nextitem = NewItem(kk, 0);
      ptr2 = last->nextitem;
      break;
    }
  }
  ++nkeys;
  return true;
}

bool THash1::Insert(int32_t kk) {
  int32_t p1;
  THash1Item* p2;
  return Insert2(kk, p1, p2);
}

bool THash1::KeyPresent(int32_t kk) const {
  const size_t i = size_t(uint32_t(kk) & uint32_t(fHdim - 1));
  switch (fMainKeysUse[i]) {
    case kDirect: return fMainKeys[i] == kk;
    case kChain:
      for (const THash1Item* it = fMainChains[i]; it; it = it->nextitem)
        if (it->key == kk) return true;
      return false;
    default: return false;
  }
}

void THash1::SetValue(int32_t ptr1, THash1Item* ptr2, int32_t Value) {
  // A chain item takes precedence over the bucket. Without one, a bucket out of range is ignored
  // here and reads as 0 in GetValue.
  if (ptr2) ptr2->value = Value;
  else if (ptr1 >= 0 && ptr1 < fHdim) fMainKeysValue[size_t(ptr1)] = Value;
}

int32_t THash1::GetValue(int32_t ptr1, THash1Item* ptr2) const {
  if (ptr2) return ptr2->value;
  return ptr1 >= 0 && ptr1 < fHdim ? fMainKeysValue[size_t(ptr1)] : 0;
}

bool THash1::IterateBegin() {
  fIteratePtr1 = -1;
  fIteratePtr2 = nullptr;
  return IterateNext();
}

bool THash1::IterateNext() {
  // Finishes the current chain before moving to the next bucket.
  if (fIteratePtr2 && fIteratePtr2->nextitem) {
    fIteratePtr2 = fIteratePtr2->nextitem;
    return true;
  }
  fIteratePtr2 = nullptr;
  while (++fIteratePtr1 < fHdim) {
    const uint8_t use = fMainKeysUse[size_t(fIteratePtr1)];
    if (use == kDirect) return true;
    if (use == kChain) {
      fIteratePtr2 = fMainChains[size_t(fIteratePtr1)];
      return true;
    }
  }
  // Parks the position just past the last bucket, so further calls keep returning false and
  // IterateGetValue gives 0.
  fIteratePtr1 = fHdim;
  return false;
}

int32_t THash1::IterateGetValue() const { return GetValue(fIteratePtr1, fIteratePtr2); }

// ---------------------------------------------------------------------------------------------
// TIEWorkBitmap

TIEWorkBitmap::TIEWorkBitmap(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount) {
  if (BmpWidth > 0 && BmpHeight > 0) AllocateBits(BmpWidth, BmpHeight, BmpBitCount);
}

TIEWorkBitmap::~TIEWorkBitmap() { FreeBits(); }

bool TIEWorkBitmap::AllocateBits(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount) {
  // A raster of the same shape keeps its pixels; it is not zeroed again.
  if (fBits && BmpWidth == fWidth && BmpHeight == fHeight && BmpBitCount == fBitCount) return true;
  // Freed before the checks, so every failure below leaves an empty raster.
  FreeBits();
  if (BmpWidth <= 0 || BmpHeight <= 0 || BmpBitCount <= 0) return false;
  const int64_t rowLen = RowByteLength(BmpWidth, BmpBitCount, 32);
  // Dividing the limit avoids overflow in rowLen * BmpHeight.
  if (rowLen <= 0 || rowLen > IEMaxBlockSize / BmpHeight) return false;
  // Whole 64-byte units, as aligned_alloc requires.
  const int64_t size = (rowLen * BmpHeight + 63) / 64 * 64;
  // Three rows of 32 bytes need 96 bytes and get 128.
  void* p = std::aligned_alloc(64, size_t(size));
  if (!p) return false;
  std::memset(p, 0, size_t(size));
  fBits = static_cast<uint8_t*>(p);
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = BmpBitCount;
  fRowLen = rowLen;
  return true;
}

void TIEWorkBitmap::FreeBits() {
  std::free(fBits);
  fBits = nullptr;
  fWidth = fHeight = fBitCount = 0;
  fRowLen = 0;
}

// The leading :: reaches the global function; the plain name would find this member.
void TIEWorkBitmap::SetBit(int32_t row, int32_t col, bool value) { ::SetBit(ScanLine(row), col, value); }

// ---------------------------------------------------------------------------------------------
// TIEThreadPool

TIEThreadPool::~TIEThreadPool() {
  // Destroying a joinable std::thread ends the program. Errors caught from workers are dropped
  // here, unlike in Join.
  for (std::thread& t : fThreads)
    if (t.joinable()) t.join();
}

void TIEThreadPool::Add(std::function<void()> Work) {
  // The slot must exist before the thread starts, since the worker holds its address.
  fErrors.emplace_back();
  const size_t slot = fErrors.size() - 1;
  try {
    // The slot is written only by its worker, and read only after the worker is joined.
    std::exception_ptr* error = &fErrors[slot];
    fThreads.emplace_back([Work = std::move(Work), error]() {
      // An exception leaving a thread's function would call std::terminate.
      try {
        Work();
      } catch (...) {
        *error = std::current_exception();
      }
    });
  } catch (...) {
    // No worker was started, so its slot goes too.
    fErrors.pop_back();
    throw;
  }
}

void TIEThreadPool::Join() {
  for (std::thread& t : fThreads)
    if (t.joinable()) t.join();
  fThreads.clear();
  std::exception_ptr first;
  // First means first added, not first to fail; later errors are discarded.
  for (const std::exception_ptr& e : fErrors)
    if (e && !first) first = e;
  // Cleared before rethrowing, so the pool can be filled again even after an error.
  fErrors.clear();
  if (first) std::rethrow_exception(first);
}
