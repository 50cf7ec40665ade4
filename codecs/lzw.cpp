#include "codecs/lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/helpers.h"

void InitLZWHooks() {
  DefaultGIFLZWDecompFunc = static_cast<void (*)(TStream&, int32_t, int32_t, bool, uint8_t*)>(&GIFLZWDecompress);
  DefaultGIFLZWCompFunc = nullptr;  // no GIF writer in this program
  DefaultTIFFLZWDecompFunc = &TIFFLZWDecompress;
  DefaultTIFFLZWCompFunc = &TIFFLZWCompress;
}

namespace {

constexpr int32_t kClear = 256;
constexpr int32_t kEnd = 257;
constexpr int32_t kFirstCode = 258;
constexpr int32_t kTableSize = 4096;  // codes are at most 12 bits

// ---------------------------------------------------------------------------------------------
// TIFF decoder

struct TTIFFLZWDecoder {
  const uint8_t* Data = nullptr;
  int64_t DataLen = 0;
  int32_t LineSize = 0;
  bool Reversed = false;
  int64_t BitPos = 0;
  int32_t CodeWidth = 9;
  int32_t NextCode = kFirstCode;
  int32_t Prev = -1;
  bool Ended = false;  // End read, or the strip used up: no further codes
  std::vector<uint8_t> Out;
  int64_t Surplus = 0;  // bytes decoded beyond the last row, at Out[LineSize..]
  // The string table as prefix chains: string(code) = string(Prefix) + Suffix.
  uint16_t Prefix[kTableSize];
  uint8_t Suffix[kTableSize];
  uint8_t First[kTableSize];
  uint16_t Length[kTableSize];

  uint8_t In(int64_t i) const {
    if (i >= DataLen) return 0;
    return Reversed ? ReversedBitsTable[Data[i]] : Data[i];
  }

  // The next code at the current width, most significant bit first; -1 at the end of the strip.
  int32_t ReadCode() {
    if (BitPos + CodeWidth > DataLen * 8) return -1;
    const int64_t byte = BitPos >> 3;
    // Inside the strip and in plain bit order (the common case) without the per-byte checks.
    const uint32_t v = byte + 2 < DataLen && !Reversed
                           ? uint32_t(Data[byte]) << 16 | uint32_t(Data[byte + 1]) << 8 | Data[byte + 2]
                           : uint32_t(In(byte)) << 16 | uint32_t(In(byte + 1)) << 8 | In(byte + 2);
    const int32_t shift = 24 - int32_t(BitPos & 7) - CodeWidth;
    BitPos += CodeWidth;
    return int32_t((v >> shift) & ((1u << CodeWidth) - 1));
  }

  void AddEntry(int32_t prefix, uint8_t byte) {
    if (NextCode >= kTableSize) return;  // full table without Clear: go on at 12 bits
    Prefix[NextCode] = uint16_t(prefix);
    Suffix[NextCode] = byte;
    First[NextCode] = First[prefix];
    Length[NextCode] = uint16_t(Length[prefix] + 1);
    ++NextCode;
    if (NextCode == 511)
      CodeWidth = 10;
    else if (NextCode == 1023)
      CodeWidth = 11;
    else if (NextCode == 2047)
      CodeWidth = 12;
  }

  // Appends string(code) at Out[fill], growing the buffer until it fits.
  void Append(int32_t code, int64_t& fill) {
    const int64_t len = Length[code];
    if (int64_t(Out.size()) < fill + len) Out.resize(size_t(std::max<int64_t>(fill + len, int64_t(Out.size()) + 1024)), 0);
    uint8_t* p = Out.data() + fill + len - 1;
    int32_t c = code;
    while (c >= kFirstCode) {
      *p-- = Suffix[c];
      c = Prefix[c];
    }
    *p = uint8_t(c);
    fill += len;
  }

  // Decodes the next row; false when the data are bad.
  bool Row() {
    int64_t fill = 0;
    if (Surplus > 0) {
      std::memmove(Out.data(), Out.data() + LineSize, size_t(Surplus));
      fill = Surplus;
      Surplus = 0;
    }
    while (fill < LineSize && !Ended) {
      int32_t code = ReadCode();
      if (code < 0 || code == kEnd) {
        Ended = true;
        break;
      }
      if (code == kClear) {
        NextCode = kFirstCode;
        CodeWidth = 9;
        do code = ReadCode();
        while (code == kClear);
        if (code < 0 || code == kEnd) {
          Ended = true;
          break;
        }
        if (code >= NextCode) return false;
        Append(code, fill);
        Prev = code;
        continue;
      }
      if (Prev < 0) {  // a strip that does not start with Clear
        if (code >= 256) break;
        Append(code, fill);
        Prev = code;
        continue;
      }
      if (code < NextCode) {
        Append(code, fill);
        AddEntry(Prev, First[code]);
      } else if (code == NextCode) {
        AddEntry(Prev, First[Prev]);
        Append(code, fill);
      } else {
        break;  // undefined code: the row ends with what it has
      }
      Prev = code;
    }
    // Past the end of the strip there is nothing: the rest of the row is zero, not the last row's.
    if (Ended && fill < LineSize) std::memset(Out.data() + fill, 0, size_t(LineSize - fill));
    if (fill > LineSize) Surplus = fill - LineSize;
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// TIFF encoder

constexpr int32_t kHashSize = 5003;
constexpr int32_t kHashShift = 4;

struct TTIFFLZWEncoder {
  TStream* Out = nullptr;
  uint64_t Acc = 0;
  int32_t AccBits = 0;
  int32_t CodeWidth = 9;
  int32_t MaxCode = 511;
  int32_t FreeEnt = kFirstCode;
  bool ClearPending = false;
  int32_t Prefix = -1;  // -1 until the first byte
  int32_t HTab[kHashSize];
  uint16_t CodeTab[kHashSize];
  uint8_t Buf[254];
  int32_t BufLen = 0;

  void ClearHash() { std::fill(std::begin(HTab), std::end(HTab), -1); }

  // The buffer is empty again before the write, which may raise: a failed write never leaves
  // BufLen at the buffer's end.
  void FlushBuf() {
    const int32_t n = BufLen;
    BufLen = 0;
    if (n > 0) Out->WriteBuffer(Buf, n);
  }

  void PutByte(uint8_t b) {
    Buf[BufLen++] = b;
    if (BufLen > 253) FlushBuf();
  }

  void Output(int32_t code) {
    Acc = (Acc << CodeWidth) | uint32_t(code);
    AccBits += CodeWidth;
    while (AccBits >= 8) {
      PutByte(uint8_t(Acc >> (AccBits - 8)));
      AccBits -= 8;
    }
    if (ClearPending) {
      CodeWidth = 9;
      MaxCode = 511;
      ClearPending = false;
    } else if (FreeEnt >= MaxCode && CodeWidth < 12) {
      ++CodeWidth;
      MaxCode = (1 << CodeWidth) - 1;
    }
  }

  void Code(const uint8_t* data, int64_t len) {
    int64_t i = 0;
    if (Prefix < 0 && len > 0) Prefix = data[i++];
    for (; i < len; ++i) {
      const int32_t c = data[i];
      const int32_t key = (c << 12) + Prefix;
      int32_t slot = (c << kHashShift) ^ Prefix;
      if (HTab[slot] == key) {
        Prefix = CodeTab[slot];
        continue;
      }
      if (HTab[slot] >= 0) {
        const int32_t disp = slot == 0 ? 1 : kHashSize - slot;
        bool found = false;
        for (;;) {
          slot -= disp;
          if (slot < 0) slot += kHashSize;
          if (HTab[slot] == key) {
            found = true;
            break;
          }
          if (HTab[slot] < 0) break;
        }
        if (found) {
          Prefix = CodeTab[slot];
          continue;
        }
      }
      Output(Prefix);
      Prefix = c;
      if (FreeEnt > 4093) {
        ClearHash();
        FreeEnt = kFirstCode;
        ClearPending = true;
        Output(kClear);
      } else {
        CodeTab[slot] = uint16_t(FreeEnt++);
        HTab[slot] = key;
      }
    }
  }

  void Finish() {
    if (Prefix >= 0) Output(Prefix);
    Output(kEnd);
    if (AccBits > 0) PutByte(uint8_t(Acc << (8 - AccBits)));
    AccBits = 0;
    FlushBuf();
  }
};

// ---------------------------------------------------------------------------------------------
// GIF decoder

class TGIFDataRows : public TIEGIFRowSink {
 public:
  TGIFDataRows(uint8_t* data, int32_t width, int32_t height) : fData(data), fWidth(width), fHeight(height) {}
  uint8_t* GIFRow(int32_t Row) override { return Row < fHeight ? fData + int64_t(Row) * fWidth : nullptr; }

 private:
  uint8_t* fData;
  int32_t fWidth, fHeight;
};

// Places decoded pixels into the rows, in display order or in the four interlace passes.
class TGIFPixelOutput {
 public:
  TGIFPixelOutput(TIEGIFRowSink& rows, int32_t height, int32_t width, bool interlaced)
      : fRows(rows), fHeight(height), fWidth(width), fInterlaced(interlaced), fStep(interlaced ? 8 : 1) {
    fRowPtr = fHeight > 0 ? fRows.GIFRow(0) : nullptr;
  }

  void Put(uint8_t b) {
    if (fRow >= fHeight) return;  // every row is complete: the rest is dropped
    if (fRowPtr) fRowPtr[fCol] = b;
    if (++fCol < fWidth) return;
    fCol = 0;
    fRow += fStep;
    if (fInterlaced) {
      // Passes whose first row lies beyond the height have no rows.
      static constexpr int32_t kPassStart[4] = {0, 4, 2, 1};
      static constexpr int32_t kPassStep[4] = {8, 8, 4, 2};
      while (fRow >= fHeight && fPass < 3) {
        ++fPass;
        fRow = kPassStart[fPass];
        fStep = kPassStep[fPass];
      }
    }
    // Asked also after the last row, so that the sink knows that row is complete.
    fRowPtr = fRows.GIFRow(fRow);
  }

 private:
  TIEGIFRowSink& fRows;
  int32_t fHeight, fWidth;
  bool fInterlaced;
  int32_t fStep;
  int32_t fPass = 0;
  int32_t fRow = 0;
  int32_t fCol = 0;
  uint8_t* fRowPtr;
};

// Decodes gathered GIF image data; false when the stream must be set back.
bool DecodeGIFData(const std::vector<uint8_t>& data, int32_t n, TGIFPixelOutput& out) {
  const int32_t clear = 1 << n;
  const int32_t end = clear + 1;
  int32_t width = n + 1;
  int32_t next = end + 1;
  int32_t largest = 1 << width;
  const int64_t totalBits = int64_t(data.size()) * 8;
  int64_t bitPos = 0;

  auto readCode = [&]() -> int32_t {
    if (bitPos + width > totalBits) return -1;
    const size_t byte = size_t(bitPos >> 3);
    uint32_t v = data[byte];
    if (byte + 1 < data.size()) v |= uint32_t(data[byte + 1]) << 8;
    if (byte + 2 < data.size()) v |= uint32_t(data[byte + 2]) << 16;
    const int32_t code = int32_t((v >> (bitPos & 7)) & ((1u << width) - 1));
    bitPos += width;
    return code;
  };
  auto bytesUnread = [&]() { return (bitPos + 7) / 8 < int64_t(data.size()); };

  std::vector<uint16_t> prefix(kTableSize, 0);
  std::vector<uint8_t> suffix(kTableSize, 0), first(kTableSize, 0);
  for (int32_t i = 0; i < clear && i < kTableSize; ++i) {
    suffix[size_t(i)] = uint8_t(i);
    first[size_t(i)] = uint8_t(i);
  }
  std::vector<uint8_t> stack(kTableSize + 1);
  int32_t prev = -1;

  for (;;) {
    int32_t code = readCode();
    if (code < 0 || code == end) return true;
    if (code == clear) {
      width = n + 1;
      next = end + 1;
      largest = 1 << width;
      do code = readCode();
      while (code == clear);
      if (code < 0) return true;
      if (code == end) return !bytesUnread();
      if (code >= next) code = 0;
      out.Put(suffix[size_t(code)]);
      prev = code;
      continue;
    }
    if (prev < 0) {  // data that do not start with Clear
      if (code >= clear) return false;
      out.Put(suffix[size_t(code)]);
      prev = code;
      continue;
    }
    if (code > next || (code == next && next >= kTableSize)) return false;
    size_t sp = 0;
    int32_t c = code;
    if (code == next) {
      stack[sp++] = first[size_t(prev)];
      c = prev;
    }
    while (c > end) {
      stack[sp++] = suffix[size_t(c)];
      c = prefix[size_t(c)];
    }
    stack[sp++] = uint8_t(c);
    if (next < kTableSize) {
      prefix[size_t(next)] = uint16_t(prev);
      suffix[size_t(next)] = uint8_t(c);  // the first byte of the string just read
      first[size_t(next)] = first[size_t(prev)];
      ++next;
      if (next >= largest && width < 12) {
        ++width;
        largest <<= 1;
      }
      // A full table without Clear: the codes go on at 12 bits and add nothing.
    }
    prev = code;
    while (sp > 0) out.Put(stack[--sp]);
  }
}

}  // namespace

uint8_t* TIFFLZWDecompress(const uint8_t* CompBuf, int64_t CompLen, int32_t LineSize, void*& Id,
                           int32_t FillOrder) {
  auto* state = static_cast<TTIFFLZWDecoder*>(Id);
  if (CompBuf == nullptr) {
    delete state;
    Id = nullptr;
    return nullptr;
  }
  try {
    if (state == nullptr) {
      if (LineSize <= 0) return nullptr;
      auto fresh = std::make_unique<TTIFFLZWDecoder>();
      fresh->Data = CompBuf;
      fresh->DataLen = std::max<int64_t>(CompLen, 0);
      fresh->LineSize = LineSize;
      fresh->Reversed = FillOrder == 2;
      fresh->Out.assign(size_t(LineSize) + 1, 0);
      for (int32_t i = 0; i < 256; ++i) {
        fresh->Suffix[i] = uint8_t(i);
        fresh->First[i] = uint8_t(i);
        fresh->Length[i] = 1;
      }
      state = fresh.release();
      Id = state;
    }
    if (!state->Row()) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return state->Out.data();
}

void TIFFLZWCompress(const uint8_t* indata, int64_t inputlen, TStream& outstream, void*& id) {
  auto* state = static_cast<TTIFFLZWEncoder*>(id);
  if (indata == nullptr) {
    std::unique_ptr<TTIFFLZWEncoder> owner(state);
    id = nullptr;
    if (owner && inputlen >= 0) owner->Finish();
    return;
  }
  if (state == nullptr) {
    auto fresh = std::make_unique<TTIFFLZWEncoder>();
    fresh->Out = &outstream;
    fresh->ClearHash();
    state = fresh.release();
    id = state;
    state->Output(kClear);
  }
  state->Code(indata, std::max<int64_t>(inputlen, 0));
}

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, TIEGIFRowSink& Rows) {
  const int64_t start = Stream.Position();
  uint8_t n = 0;
  // Minimum code sizes above 8 start with codes wider than a palette index needs; up to 11 the codes
  // still fit in 12 bits, which is how wide they may grow.
  if (Stream.Read(&n, 1) != 1 || n < 2 || n > kGIFMaxMinCodeSize) {
    Stream.Seek(start, soBeginning);
    return;
  }
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t size = 0;
    if (Stream.Read(&size, 1) != 1 || size == 0) break;
    const size_t old = data.size();
    data.resize(old + size);
    const int64_t got = Stream.Read(data.data() + old, size);
    if (got < size) {
      data.resize(old + size_t(std::max<int64_t>(got, 0)));
      break;
    }
  }
  if (data.empty() || Width <= 0 || Height <= 0) return;
  TGIFPixelOutput out(Rows, Height, Width, Interlaced);
  if (!DecodeGIFData(data, n, out)) Stream.Seek(start, soBeginning);
}

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData) {
  TGIFDataRows rows(FData, Width, Height);
  GIFLZWDecompress(Stream, Height, Width, Interlaced, rows);
}
