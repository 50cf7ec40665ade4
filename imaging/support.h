// Small support classes of the image library.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "imaging/ietypes.h"

class TStream;

// A growable byte buffer. The reserve grows at least geometrically, so that filling it a byte at a
// time costs linear time; it shrinks when the size drops more than one block below the reserve.
// Allocation failures raise std::bad_alloc.
class TIEByteArray {
 public:
  explicit TIEByteArray(int32_t InitBlockSize);
  TIEByteArray(const TIEByteArray&) = delete;
  TIEByteArray& operator=(const TIEByteArray&) = delete;
  ~TIEByteArray();

  uint8_t* Data() { return fData; }
  const uint8_t* Data() const { return fData; }
  int32_t Size() const { return fSize; }
  // Bytes reserved.
  int32_t Reserved() const { return fRSize; }
  // Changes the size keeping the first min(old, new) bytes; new bytes are zero. Raises
  // std::length_error for a negative size or one beyond the library's limits.
  void SetSize(int32_t Value);
  void AddByte(uint8_t v);
  // Appends up to Count bytes read from Stream; returns the bytes read (the array keeps only those).
  int32_t AppendFromStream(TStream& Stream, int32_t Count);
  // Empties the array and goes back to one block of reserve.
  void Clear();

 private:
  uint8_t* fData = nullptr;
  int32_t fSize = 0;
  int32_t fRSize = 0;
  int32_t fBlockSize = 0;
};

// One chained key of THash1.
struct THash1Item {
  int32_t key = 0;
  THash1Item* nextitem = nullptr;
  int32_t value = 0;
};

// An integer-keyed hash table with 2^Hbits buckets (a key's bucket is its low Hbits bits). A bucket
// holds one key directly, with its value beside it, or a chain of items once a second key arrives.
// The two locators that Insert2 hands out name a key for SetValue and GetValue: the bucket, and the
// chain item (nullptr for a key held directly). A locator stays valid until the next insertion into
// the same bucket (which may move a directly held key into a chain).
class THash1 {
 public:
  // Hbits 0..24; others raise std::invalid_argument.
  explicit THash1(int32_t Hbits);
  THash1(const THash1&) = delete;
  THash1& operator=(const THash1&) = delete;

  // Inserts kk; false when it is already there. ptr1 receives the bucket, ptr2 the chain item of
  // the key (nullptr when the bucket holds it directly). A new key's value is 0.
  bool Insert2(int32_t kk, int32_t& ptr1, THash1Item*& ptr2);
  bool Insert(int32_t kk);
  bool KeyPresent(int32_t kk) const;
  // The value of the key named by the locators.
  void SetValue(int32_t ptr1, THash1Item* ptr2, int32_t Value);
  int32_t GetValue(int32_t ptr1, THash1Item* ptr2) const;
  // Walk over every key: buckets in index order, a chain from its first item. Begin and Next
  // return false when no key is left; IterateGetValue is the value at the current position.
  bool IterateBegin();
  bool IterateNext();
  int32_t IterateGetValue() const;

  int32_t Hbits() const { return fHbits; }
  int32_t Hdim() const { return fHdim; }
  // Number of keys inserted.
  int32_t nkeys = 0;

 private:
  enum : uint8_t { kEmpty = 0, kDirect = 1, kChain = 2 };
  THash1Item* NewItem(int32_t Key, int32_t Value);

  std::vector<int32_t> fMainKeys;        // kDirect: the key
  std::vector<THash1Item*> fMainChains;  // kChain: the first item
  std::vector<uint8_t> fMainKeysUse;
  std::vector<int32_t> fMainKeysValue;   // kDirect: the value
  std::deque<THash1Item> fItems;         // every chain item (stable addresses)
  int32_t fHbits = 0;
  int32_t fHdim = 0;
  int32_t fIteratePtr1 = -1;
  THash1Item* fIteratePtr2 = nullptr;
};

// A plain raster of BitCount bits per pixel, rows bottom-up and 32-bit aligned, in one zero-filled
// 64-byte-aligned block. The element accessors do not check their row and column.
class TIEWorkBitmap {
 public:
  // Allocates when the width and height are above 0 (check Bits() for success).
  TIEWorkBitmap(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount);
  TIEWorkBitmap(const TIEWorkBitmap&) = delete;
  TIEWorkBitmap& operator=(const TIEWorkBitmap&) = delete;
  ~TIEWorkBitmap();

  // Nothing when size and bit count are already these; otherwise a new zero-filled raster. False,
  // with the raster empty, for a size or bit count that is not positive, a raster beyond
  // IEMaxBlockSize or memory that cannot be had.
  bool AllocateBits(int32_t BmpWidth, int32_t BmpHeight, int32_t BmpBitCount);
  void FreeBits();

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  int32_t BitCount() const { return fBitCount; }
  int64_t RowLen() const { return fRowLen; }
  uint8_t* Bits() { return fBits; }

  // Row row (0 = top).
  uint8_t* ScanLine(int32_t row) { return fBits + fRowLen * (int64_t(fHeight) - 1 - row); }
  // Element col of the row, elements of 1, 3, 4, 4 and 8 bytes.
  uint8_t* GetPByte(int32_t row, int32_t col) { return ScanLine(row) + col; }
  TRGB* GetPRGB(int32_t row, int32_t col) { return reinterpret_cast<TRGB*>(ScanLine(row) + int64_t(col) * 3); }
  float* GetPSingle(int32_t row, int32_t col) { return reinterpret_cast<float*>(ScanLine(row) + int64_t(col) * 4); }
  int32_t* GetPInteger(int32_t row, int32_t col) {
    return reinterpret_cast<int32_t*>(ScanLine(row) + int64_t(col) * 4);
  }
  double* GetPDouble(int32_t row, int32_t col) { return reinterpret_cast<double*>(ScanLine(row) + int64_t(col) * 8); }
  // Sets (value true) or clears bit col of the row, the high bit of a byte first.
  void SetBit(int32_t row, int32_t col, bool value);

 private:
  int32_t fWidth = 0, fHeight = 0, fBitCount = 0;
  int64_t fRowLen = 0;
  uint8_t* fBits = nullptr;
};

// Worker threads started together and joined together. Used by one thread; the workers must not
// touch the pool.
class TIEThreadPool {
 public:
  TIEThreadPool() = default;
  TIEThreadPool(const TIEThreadPool&) = delete;
  TIEThreadPool& operator=(const TIEThreadPool&) = delete;
  // Joins the workers still running.
  ~TIEThreadPool();

  // Starts a worker running Work (std::system_error when no thread can be started).
  void Add(std::function<void()> Work);
  // Waits for every worker in the order they were added and empties the pool. An exception that
  // left a worker is raised here (the first one), after all have ended.
  void Join();
  int32_t Count() const { return int32_t(fThreads.size()); }

 private:
  std::vector<std::thread> fThreads;
  std::deque<std::exception_ptr> fErrors;  // one slot per worker; a deque keeps the slots in place
};
