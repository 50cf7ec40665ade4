// The lossless JPEG process (Huffman-coded differences from one of seven predictors) as DICOM
// stores it, decoded from memory. Every read of the coded data stays inside the data: byte
// stuffing is undone as the bits are taken, and a marker ends the bits until the next restart.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "codecs/dicom.h"

namespace {

struct THuffmanTable {
  bool Defined = false;
  std::array<uint8_t, 256> LookupLength{};  // code length of the code the next 8 bits start with
  std::array<uint8_t, 256> LookupValue{};
  std::array<int32_t, 18> MinCode{};
  std::array<int32_t, 18> MaxCode{};  // -1 where no code has that length
  std::array<int32_t, 18> ValuePtr{};
  std::vector<uint8_t> Values;
};

// Canonical codes: increasing within a length, doubled when the length grows. False for counts
// that do not form a code.
bool BuildTable(const uint8_t* Counts, const uint8_t* Values, int32_t ValueCount, THuffmanTable& t) {
  t = THuffmanTable{};
  t.Values.assign(Values, Values + ValueCount);
  int32_t code = 0, k = 0;
  for (int32_t len = 1; len <= 16; ++len) {
    const int32_t n = Counts[len - 1];
    t.MinCode[size_t(len)] = code;
    t.ValuePtr[size_t(len)] = k;
    for (int32_t i = 0; i < n; ++i, ++code, ++k) {
      if (code >= (1 << len)) return false;
      if (len <= 8) {
        const int32_t first = code << (8 - len), span = 1 << (8 - len);
        for (int32_t j = 0; j < span; ++j) {
          t.LookupLength[size_t(first + j)] = uint8_t(len);
          t.LookupValue[size_t(first + j)] = Values[k];
        }
      }
    }
    t.MaxCode[size_t(len)] = n ? code - 1 : -1;
    code <<= 1;
  }
  t.MaxCode[17] = std::numeric_limits<int32_t>::max();
  t.Defined = true;
  return true;
}

// Bits of the entropy-coded data, most significant first. FF 00 is a data byte FF; any other
// marker ends the bits (zeros follow) until Restart moves past the next restart marker.
class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size, size_t Pos) : fData(Data), fSize(Size), fPos(Pos) {}

  uint32_t Peek(int32_t n) {
    Fill();
    return fAcc >> (32 - n);
  }
  void Skip(int32_t n) {
    fAcc <<= n;
    fBits -= n;
  }
  uint32_t Get(int32_t n) {
    if (n == 0) return 0;
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  size_t Position() const { return fPos; }
  // Whether bits beyond the end of the data (where it ends without a marker) were taken.
  bool Overrun() const { return fPadBits > fBits; }
  // Drops the bits left and moves past the next restart marker FF D0..D7 (if there is one).
  void Restart() {
    fAcc = 0;
    fBits = 0;
    fPadBits = 0;
    fAtMarker = false;
    while (fPos + 1 < fSize && !(fData[fPos] == 0xFF && fData[fPos + 1] >= 0xD0 && fData[fPos + 1] <= 0xD7)) ++fPos;
    fPos = std::min(fPos + 2, fSize);
  }

 private:
  void Fill() {
    while (fBits <= 24) {
      fAcc |= uint32_t(NextByte()) << (24 - fBits);
      fBits += 8;
    }
  }
  uint8_t NextByte() {
    if (fAtMarker) return 0;
    if (fPos >= fSize) {
      fPadBits = std::min(fPadBits + 8, 64);
      return 0;
    }
    const uint8_t b = fData[fPos];
    if (b != 0xFF) {
      ++fPos;
      return b;
    }
    if (fPos + 1 < fSize && fData[fPos + 1] == 0x00) {
      fPos += 2;
      return 0xFF;
    }
    fAtMarker = true;  // a marker (or FF at the very end): the coded data ends here
    return 0;
  }

  const uint8_t* fData;
  size_t fSize;
  size_t fPos;
  uint32_t fAcc = 0;
  int32_t fBits = 0;
  int32_t fPadBits = 0;  // zero bits fed past the end of the data, of those still in fAcc or taken
  bool fAtMarker = false;
};

// The difference category of the next code; -1 when the bits form no code of the table.
int32_t DecodeCategory(TBitReader& bits, const THuffmanTable& t) {
  const uint32_t peek = bits.Peek(8);
  if (t.LookupLength[peek]) {
    bits.Skip(t.LookupLength[peek]);
    return t.LookupValue[peek];
  }
  int32_t code = int32_t(bits.Get(8));
  for (int32_t len = 9; len <= 16; ++len) {
    code = code << 1 | int32_t(bits.Get(1));
    if (t.MaxCode[size_t(len)] >= 0 && code <= t.MaxCode[size_t(len)] && code >= t.MinCode[size_t(len)]) {
      const int32_t i = t.ValuePtr[size_t(len)] + code - t.MinCode[size_t(len)];
      return i < int32_t(t.Values.size()) ? t.Values[size_t(i)] : -1;
    }
  }
  return -1;
}

bool DecodeDifference(TBitReader& bits, const THuffmanTable& t, int32_t& Diff) {
  const int32_t cat = DecodeCategory(bits, t);
  if (cat < 0 || cat > 16) return false;
  if (cat == 0) {
    Diff = 0;
  } else if (cat == 16) {
    Diff = 32768;
  } else {
    const auto v = int32_t(bits.Get(cat));
    Diff = v >= (1 << (cat - 1)) ? v : v - ((1 << cat) - 1);
  }
  return true;
}

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

bool DecodeLosslessJpeg(const uint8_t* Data, int64_t DataLen, TLosslessJpegFrame& Frame, const TLosslessBegin& Begin,
                        const TLosslessLine& Line) {
  Frame = TLosslessJpegFrame{};
  if (!Data || DataLen < 32) return false;
  const auto size = size_t(DataLen);
  std::array<THuffmanTable, 4> tables;
  int32_t tableCount = 0;
  int32_t restartInterval = 0;
  bool frameSeen = false, scanSeen = false;
  int32_t scanComponents = 0, predictor = 1, pointTransform = 0;
  std::array<int32_t, 4> componentTable{};
  size_t pos = 2;  // past the start-of-image marker
  while (!scanSeen && pos < size) {
    if (Data[pos] != 0xFF) return false;
    if (pos + 1 >= size) break;
    const uint8_t marker = Data[pos + 1];
    pos += 2;
    if (marker == 0x00 || marker == 0x01 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8) continue;
    if (pos + 2 > size) return false;
    const size_t length = BE16(Data + pos);
    if (length < 2 || pos + length > size) return false;
    const uint8_t* seg = Data + pos + 2;
    const size_t segLen = length - 2;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (segLen < 6) return false;
      Frame.Lossless = marker == 0xC3;
      Frame.Precision = seg[0];
      Frame.Lines = BE16(seg + 1);
      Frame.SamplesPerLine = BE16(seg + 3);
      Frame.Components = seg[5];
      frameSeen = true;
    } else if (marker == 0xC4) {
      size_t p = 0;
      while (segLen - p > 17) {
        const int32_t id = seg[p] & 0x0F;
        const uint8_t* counts = seg + p + 1;
        int32_t total = 0;
        for (int32_t i = 0; i < 16; ++i) total += counts[i];
        if (total > 17 || id > 3 || p + 17 + size_t(total) > segLen) return false;
        for (int32_t i = 0; i < total; ++i)
          if (seg[p + 17 + size_t(i)] > 16) return false;
        if (++tableCount > 4) return false;
        if (!BuildTable(counts, seg + p + 17, total, tables[size_t(id)])) return false;
        p += 17 + size_t(total);
      }
    } else if (marker == 0xDA) {
      if (segLen < 1) return false;
      scanComponents = seg[0];
      if (scanComponents < 1 || scanComponents > 4 || segLen < 4 + 2 * size_t(scanComponents)) return false;
      for (int32_t k = 0; k < scanComponents; ++k) componentTable[size_t(k)] = seg[2 + 2 * k] >> 4;
      predictor = seg[1 + 2 * scanComponents];
      pointTransform = seg[3 + 2 * scanComponents] & 0x0F;
      scanSeen = true;
    } else if (marker == 0xDD) {
      if (segLen < 2) return false;
      restartInterval = BE16(seg);
    } else if (marker == 0xD9) {
      break;
    }
    pos += length;
  }
  if (!frameSeen) return false;
  if (!Frame.Lossless) return true;  // another process's frame: the caller decides
  if (!scanSeen) return false;
  const int32_t P = Frame.Precision, W = Frame.SamplesPerLine, H = Frame.Lines, C = Frame.Components;
  if (P < 2 || P > 16 || pointTransform >= P || C < 1 || C > 4 || scanComponents != C) return false;
  // Every sample takes at least one bit of coded data.
  if (!IEPixelsWithinLimit(W, H) || int64_t(W) * H * C > DataLen * 8) return false;
  for (int32_t k = 0; k < C; ++k) {
    int32_t t = componentTable[size_t(k)];
    if (t > 3 || !tables[size_t(t)].Defined) {
      // A component naming a table that was not defined uses the first one that was.
      t = -1;
      for (int32_t i = 0; i < 4 && t < 0; ++i)
        if (tables[size_t(i)].Defined) t = i;
      if (t < 0) return false;
    }
    componentTable[size_t(k)] = t;
  }

  if (!Begin(Frame)) return true;
  const uint32_t mask = P <= 8 ? 0xFFu : 0xFFFFu;
  const int32_t initial = 1 << (P - pointTransform - 1);
  TBitReader bits(Data, size, pos);
  const size_t stride = size_t(W) * C;
  std::vector<uint16_t> above(stride, 0), current(stride, 0);
  int64_t untilRestart = restartInterval;
  bool firstLine = true;  // the first line of the image or of a restart interval
  bool resetNext = true;  // the next pixel starts the prediction afresh
  for (int32_t y = 0; y < H; ++y) {
    uint16_t* out = current.data();
    const uint16_t* up = above.data();
    for (int32_t x = 0; x < W; ++x) {
      if (restartInterval && untilRestart == 0) {
        bits.Restart();
        untilRestart = restartInterval;
        resetNext = true;
        firstLine = true;
      }
      for (int32_t k = 0; k < C; ++k) {
        int32_t diff;
        if (!DecodeDifference(bits, tables[size_t(componentTable[size_t(k)])], diff)) return false;
        const size_t i = size_t(x) * C + size_t(k);
        int32_t pred;
        if (resetNext) {
          pred = initial;
        } else if (firstLine) {
          pred = out[i - C];  // the sample to the left
        } else if (x == 0) {
          pred = up[i];  // the sample above
        } else {
          const int32_t Ra = out[i - C], Rb = up[i], Rc = up[i - C];
          switch (predictor) {
            case 2: pred = Rb; break;
            case 3: pred = Rc; break;
            case 4: pred = Ra + Rb - Rc; break;
            case 5: pred = Ra + ((Rb - Rc) >> 1); break;
            case 6: pred = Rb + ((Ra - Rc) >> 1); break;
            case 7: pred = (Ra + Rb) >> 1; break;
            default: pred = Ra; break;
          }
        }
        out[i] = uint16_t(uint32_t(pred + diff) & mask);
      }
      resetNext = false;
      if (restartInterval) --untilRestart;
    }
    firstLine = false;
    if (bits.Overrun()) return false;  // the data ended inside this line: the lines before it stay
    Line(y, current.data());
    std::swap(above, current);
  }
  return true;
}
