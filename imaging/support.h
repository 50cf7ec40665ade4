// Small support classes of the image library.
#pragma once

#include <cstdint>
#include <memory>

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
