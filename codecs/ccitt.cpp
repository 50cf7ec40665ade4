#include "codecs/ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "imaging/helpers.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Code tables

// One entry of a run-code list: code length in bits, code value (low Len bits, most significant
// first) and the run it stands for (-1: no run, -3: end of line).
struct TRunCode {
  uint8_t Len;
  uint32_t Code;
  int32_t Run;
};

constexpr int32_t kNoRun = -1;
constexpr int32_t kEndOfLine = -3;
constexpr uint8_t kNoCode = 128;     // result of a tree walk that finds no code
constexpr uint8_t kInnerNode = 128;  // node value of an inner tree node
constexpr int32_t kWhite = 0;        // colour indexes of the run-code lists and trees
constexpr int32_t kBlack = 1;

constexpr TRunCode Bits(const char* bits, int32_t run) {
  uint32_t v = 0;
  uint8_t n = 0;
  for (; bits[n] != 0; ++n) v = (v << 1) | (bits[n] == '1' ? 1u : 0u);
  return TRunCode{n, v, run};
}

constexpr const char* kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

// Make-up codes 64 to 1728.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

constexpr const char* kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// Make-up codes 1792 to 2560, the same for both colours.
constexpr const char* kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

using TRunCodeList = std::array<TRunCode, 128>;

constexpr TRunCodeList MakeRunCodeList(const char* const* terminating, const char* const* makeUp) {
  TRunCodeList list{};
  for (int32_t i = 0; i < 64; ++i) list[i] = Bits(terminating[i], i);
  for (int32_t i = 0; i < 27; ++i) list[64 + i] = Bits(makeUp[i], (i + 1) * 64);
  for (int32_t i = 0; i < 13; ++i) list[91 + i] = Bits(kExtendedMakeUp[i], (28 + i) * 64);
  list[104] = TRunCode{12, 1, kEndOfLine};
  // A 1 bit after 8, 9 or 10 zero bits: no run.
  for (int32_t i = 0; i < 3; ++i) list[105 + i] = TRunCode{uint8_t(9 + i), 1, kNoRun};
  // An end of line preceded by 1 to 20 further zero bits (fill).
  for (int32_t i = 0; i < 20; ++i) list[108 + i] = TRunCode{uint8_t(13 + i), 1, kEndOfLine};
  return list;
}

constexpr TRunCodeList kRunCodes[2] = {MakeRunCodeList(kWhiteTerminating, kWhiteMakeUp),
                                       MakeRunCodeList(kBlackTerminating, kBlackMakeUp)};

static_assert(kRunCodes[kWhite][91].Run == 1792 && kRunCodes[kWhite][103].Run == 2560);
static_assert(kRunCodes[kBlack][90].Run == 1728 && kRunCodes[kBlack][127].Len == 32);

// The two-dimensional mode codes, in the order they are tested.
enum : int32_t {
  kModeNone = 0,  // twelve 0 bits, or no code
  kModePass = 1,
  kModeHorizontal = 2,
  kModeV0 = 6,  // 3..9: vertical, a1 = b1 + (index - 6)
  kModeUncompressed2D = 10,
  kModeUncompressed1D = 11,
  kModeEOL = 12
};
constexpr TRunCode kModeCodes[13] = {
    Bits("000000000000", 0), Bits("0001", 0),    Bits("001", 0),        Bits("0000010", 0),
    Bits("000010", 0),       Bits("010", 0),     Bits("1", 0),          Bits("011", 0),
    Bits("000011", 0),       Bits("0000011", 0), Bits("0000001111", 0), Bits("000000001111", 0),
    Bits("000000000001", 0)};

// ---------------------------------------------------------------------------------------------
// Decode trees: one per colour. Node 0 is the root; a child index of 0 means "no child".

struct TTreeNode {
  uint8_t Value = kInnerNode;  // entry index 0..127 for a leaf
  uint16_t Child[2] = {0, 0};
};

std::vector<TTreeNode> g_Trees[2];

void CCITTTreeInsert(std::vector<TTreeNode>& tree, const TRunCode& code, uint8_t entry) {
  size_t node = 0;
  for (int32_t i = code.Len - 1; i >= 0; --i) {
    const uint32_t bit = (code.Code >> i) & 1;
    if (tree[node].Value != kInnerNode) throw std::logic_error("CCITT code table is not prefix-free");
    uint16_t child = tree[node].Child[bit];
    if (child == 0) {
      child = uint16_t(tree.size());
      tree.push_back(TTreeNode{});
      tree[node].Child[bit] = child;
    } else if (i == 0) {
      throw std::logic_error("CCITT code table is not prefix-free");
    }
    node = child;
  }
  tree[node].Value = entry;
}

void CCITTBuildTrees() {
  for (int32_t colour = 0; colour < 2; ++colour) {
    std::vector<TTreeNode> tree(1);
    tree.reserve(1024);
    for (int32_t i = 0; i < 128; ++i) CCITTTreeInsert(tree, kRunCodes[colour][i], uint8_t(i));
    g_Trees[colour] = std::move(tree);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading bits. Positions are bit positions in reading order; bytes past DataLen read as 0.

struct TBitSource {
  const uint8_t* Data;
  int64_t Len;  // bytes
  bool Reversed;

  uint8_t Byte(int64_t i) const {
    if (i < 0 || i >= Len) return 0;
    return Reversed ? ReversedBitsTable[Data[i]] : Data[i];
  }
  int64_t End() const { return Len * 8; }
};

// The 32 bits that start at a bit position, the first one in the most significant bit.
uint32_t CCITTPeekBits(const TBitSource& src, int64_t pos) {
  const int64_t byte = pos >> 3;
  const int32_t shift = int32_t(pos & 7);
  uint64_t v = 0;
  for (int32_t i = 0; i < 5; ++i) v = (v << 8) | src.Byte(byte + i);
  return uint32_t(v >> (8 - shift));
}

// The first n (1..32) bits at a position.
uint32_t CCITTGetBits(const TBitSource& src, int64_t pos, int32_t n) { return CCITTPeekBits(src, pos) >> (32 - n); }

int32_t CCITTGetBitAt(const TBitSource& src, int64_t pos) { return int32_t((src.Byte(pos >> 3) >> (7 - (pos & 7))) & 1); }

// Walks a colour's tree. Returns the entry index and its code length, kNoCode when 32 bits hold no
// code, and the longest end of line (entry 127) at or past the end of the data.
uint8_t CCITTFindRunCode(const TBitSource& src, int64_t pos, int32_t colour, int32_t& len) {
  if (pos >= src.End()) {
    len = kRunCodes[colour][127].Len;
    return 127;
  }
  const std::vector<TTreeNode>& tree = g_Trees[colour];
  len = 1;
  if (tree.empty()) return kNoCode;
  const uint32_t bits = CCITTPeekBits(src, pos);
  size_t node = 0;
  for (int32_t i = 0; i < 32; ++i) {
    const uint16_t child = tree[node].Child[(bits >> (31 - i)) & 1];
    if (child == 0) return kNoCode;
    node = child;
    if (tree[node].Value != kInnerNode) {
      len = i + 1;
      return tree[node].Value;
    }
  }
  return kNoCode;
}

// Index of the first mode code (in list order) that the next bits equal; kModeNone when none does.
int32_t CCITTFind2DMode(const TBitSource& src, int64_t pos) {
  const uint32_t bits = CCITTPeekBits(src, pos);
  for (int32_t k = 0; k < 13; ++k) {
    const TRunCode& c = kModeCodes[k];
    if ((bits >> (32 - c.Len)) == c.Code) return k;
  }
  return kModeNone;
}

// 1-based position of the first 1 bit among the next 11 bits, 0 when there is none.
int32_t CCITTUncompressedCode(const TBitSource& src, int64_t pos) {
  const uint32_t bits = CCITTGetBits(src, pos, 11);
  for (int32_t i = 0; i < 11; ++i)
    if (bits & (1u << (10 - i))) return i + 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Row helpers (rows of ceil(Width / 8) bytes, most significant bit first).

inline int32_t CCITTGetBit(const uint8_t* row, int32_t pos) { return (row[pos >> 3] >> (7 - (pos & 7))) & 1; }

// The first position at or after Start (from 0) and below Width whose bit equals Bit; Width when there
// is none. Whole bytes and groups of eight bytes that cannot hold it are skipped.
int32_t CCITTNextChangingElement(const uint8_t* row, int32_t start, int32_t width, int32_t bit) {
  int32_t p = std::max(start, 0);
  if (p >= width) return width;
  while ((p & 7) != 0) {
    if (CCITTGetBit(row, p) == bit) return p;
    if (++p >= width) return width;
  }
  const uint8_t skip = bit ? 0x00 : 0xFF;
  const uint64_t skip64 = bit ? 0 : ~uint64_t(0);
  const int32_t nbytes = int32_t((int64_t(width) + 7) >> 3);
  int32_t byte = p >> 3;
  while (byte + 8 <= nbytes) {
    uint64_t w;
    std::memcpy(&w, row + byte, 8);
    if (w != skip64) break;
    byte += 8;
  }
  while (byte < nbytes && row[byte] == skip) ++byte;
  for (p = int32_t(std::min<int64_t>(int64_t(byte) * 8, width)); p < width; ++p)
    if (CCITTGetBit(row, p) == bit) return p;
  return width;
}

// Sets the bits From to To - 1 to 0 (black), clipped to the row.
void CCITTClearRun(uint8_t* row, int64_t from, int64_t to, int32_t width) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, width);
  if (from >= to) return;
  int64_t p = from;
  while (p < to && (p & 7) != 0) {
    row[p >> 3] &= uint8_t(~(0x80 >> (p & 7)));
    ++p;
  }
  if (to - p >= 8) {
    const int64_t whole = (to - p) >> 3;
    std::memset(row + (p >> 3), 0, size_t(whole));
    p += whole * 8;
  }
  while (p < to) {
    row[p >> 3] &= uint8_t(~(0x80 >> (p & 7)));
    ++p;
  }
}

inline int64_t RowBytes(int32_t width) { return width <= 0 ? 0 : (int64_t(width) + 7) >> 3; }

// Decoder colours are bit values: 1 white, 0 black.
constexpr int32_t kWhiteBit = 1;

// b1 and b2 of the reference row for a0 (-1: before the row) whose colour has bit value ColourBit.
void FindB1B2(const uint8_t* ref, int64_t a0, int32_t colourBit, int32_t width, int32_t& b1, int32_t& b2) {
  int32_t q;
  if (a0 < 0 && colourBit == kWhiteBit)
    q = -1;  // the imaginary white pixel before the row
  else
    q = CCITTNextChangingElement(ref, int32_t(std::max<int64_t>(a0, 0)), width, colourBit);
  b1 = q >= width ? width : CCITTNextChangingElement(ref, q + 1, width, colourBit ^ 1);
  b2 = b1 >= width ? width : CCITTNextChangingElement(ref, b1 + 1, width, colourBit);
}

int64_t Decode1D(uint8_t* row, const TBitSource& src, int64_t bitPos, int32_t width) {
  if (width > 0) std::memset(row, 0xFF, size_t(RowBytes(width)));
  int64_t pos = std::clamp<int64_t>(bitPos, 0, src.End());
  int64_t a = 0;
  int32_t colour = kWhite;
  bool makeUp = false;
  bool begun = false;  // a code of this row has been read (skipped bits do not count)
  while (a < width || makeUp) {
    int32_t len;
    const uint8_t entry = CCITTFindRunCode(src, pos, colour, len);
    if (entry == kNoCode) {
      ++pos;
      continue;
    }
    const int32_t run = kRunCodes[colour][entry].Run;
    if (run == kEndOfLine) {
      if (!begun) {
        pos += len;
        begun = true;
        continue;
      }
      // The row ends here; the end of line is left for the next row.
      if (colour == kBlack) CCITTClearRun(row, a, width, width);
      break;
    }
    begun = true;
    if (run >= 0) {
      if (colour == kBlack) CCITTClearRun(row, a, a + run, width);
      a += run;
    }
    makeUp = entry >= 64;
    if (entry < 64) colour ^= 1;
    pos += len;
  }
  return std::min(pos, src.End());
}

// Reads one run (make-up codes and a terminating code) of a colour. Returns the run, -1 when a
// no-run code or no code was met (the bits read stay consumed) and kEndOfLine when an end of line was
// met (the position is left at its start).
int64_t ReadRun(const TBitSource& src, int64_t& pos, int32_t colour) {
  int64_t sum = 0;
  for (;;) {
    int32_t len;
    const uint8_t entry = CCITTFindRunCode(src, pos, colour, len);
    if (entry == kNoCode) return -1;
    const int32_t run = kRunCodes[colour][entry].Run;
    if (run == kEndOfLine) return kEndOfLine;
    pos += len;
    if (run < 0) return -1;
    sum += run;
    if (entry < 64) return sum;
  }
}

int64_t Decode2D(uint8_t* row, const TBitSource& src, bool eolFlag, int64_t bitPos, uint8_t* refRow,
                 int32_t width) {
  const int64_t rowBytes = RowBytes(width);
  if (rowBytes > 0) std::memset(row, 0xFF, size_t(rowBytes));
  const int64_t end = src.End();
  int64_t pos = std::clamp<int64_t>(bitPos, 0, end);
  const int64_t s = pos;
  int64_t a0 = -1;
  int32_t colour = kWhiteBit;  // bit value of a0's colour
  while (a0 < width && pos < end) {
    const int64_t start = pos;
    int32_t k = CCITTFind2DMode(src, pos);
    pos += kModeCodes[k].Len;
    if (eolFlag && k == kModeNone) {
      // Fill before an end of line: the zero bits up to and including the next 1 bit.
      while (pos < end && CCITTGetBitAt(src, pos) == 0) ++pos;
      if (pos < end) ++pos;
      k = kModeEOL;
    }
    if (k == kModePass) {
      int32_t b1, b2;
      FindB1B2(refRow, a0, colour, width, b1, b2);
      if (colour != kWhiteBit) CCITTClearRun(row, a0, b2, width);
      a0 = b2;
    } else if (k == kModeHorizontal) {
      const int64_t a = std::max<int64_t>(a0, 0);
      const int64_t r1 = ReadRun(src, pos, colour == kWhiteBit ? kWhite : kBlack);
      const int64_t r2 = r1 < 0 ? r1 : ReadRun(src, pos, colour == kWhiteBit ? kBlack : kWhite);
      if (r1 == kEndOfLine || r2 == kEndOfLine) {
        // An end of line inside the runs ends the row; the next row finds it.
        if (colour != kWhiteBit && a0 >= 0) CCITTClearRun(row, a0, width, width);
        break;
      }
      if (r1 < 0 || r2 < 0) continue;  // dropped; its bits stay consumed
      if (colour == kWhiteBit)
        CCITTClearRun(row, a + r1, a + r1 + r2, width);
      else
        CCITTClearRun(row, a, a + r1, width);
      a0 = std::min<int64_t>(a + r1 + r2, width);
    } else if (k >= 3 && k <= 9) {
      int32_t b1, b2;
      FindB1B2(refRow, a0, colour, width, b1, b2);
      const int64_t lo = std::max<int64_t>(a0, 0);
      const int64_t a1 = std::clamp<int64_t>(int64_t(b1) + (k - kModeV0), lo, width);
      if (colour != kWhiteBit) CCITTClearRun(row, lo, a1, width);
      a0 = a1;
      colour ^= 1;
    } else if (k == kModeUncompressed2D || k == kModeUncompressed1D) {
      a0 = std::max<int64_t>(a0, 0);
      while (a0 < width && pos < end) {
        const int32_t code = CCITTUncompressedCode(src, pos);
        if (code == 0) {  // not an uncompressed-mode code: leave the mode
          pos += 11;
          break;
        }
        pos += code;
        if (code <= 5) {  // code - 1 white pixels and one black pixel
          a0 += code - 1;
          CCITTClearRun(row, a0, a0 + 1, width);
          a0 += 1;
        } else if (code == 6) {  // five white pixels
          a0 += 5;
        } else {  // exit: code - 7 white pixels, then the colour that follows
          a0 += code - 7;
          colour = CCITTGetBitAt(src, pos) ? 0 : kWhiteBit;
          ++pos;
          break;
        }
      }
      a0 = std::min<int64_t>(a0, width);
    } else if (k == kModeEOL) {
      if (start == s) {
        const int32_t tag = pos < end ? CCITTGetBitAt(src, pos) : 0;
        ++pos;
        if (tag == 1) {
          pos = Decode1D(row, src, pos, width);
          break;
        }
        continue;
      }
      // An end of line after the row has begun ends it; the next row finds it.
      if (colour != kWhiteBit && a0 >= 0) CCITTClearRun(row, a0, width, width);
      pos = start;
      break;
    }
    // kModeNone without EOLFlag: twelve bits consumed, nothing else.
  }
  if (rowBytes > 0) std::memcpy(refRow, row, size_t(rowBytes));
  return std::min(pos, end);
}

// ---------------------------------------------------------------------------------------------
// Writing bits

class TBitWriter {
 public:
  TBitWriter(uint8_t pendingByte, int32_t pendingBits, bool reversed, size_t reserve) : fReversed(reversed) {
    fBytes.reserve(reserve);
    if (pendingBits > 0 && pendingBits < 8) {
      const uint8_t b = reversed ? ReversedBitsTable[pendingByte] : pendingByte;
      fAcc = b >> (8 - pendingBits);
      fAccBits = pendingBits;
    }
  }

  // Appends the low n (0..32) bits of a code value, most significant first.
  void CCITTPutBits(uint32_t code, int32_t n) {
    if (n <= 0) return;
    fAcc = (fAcc << n) | (code & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)));
    fAccBits += n;
    while (fAccBits >= 8) {
      fBytes.push_back(uint8_t(fAcc >> (fAccBits - 8)));
      fAccBits -= 8;
    }
  }
  void Put(const TRunCode& c) { CCITTPutBits(c.Code, c.Len); }
  void PadToByte() {
    if (fAccBits > 0) CCITTPutBits(0, 8 - fAccBits);
  }

  // Writes the complete bytes and hands back the bits of a last partial byte.
  void Finish(TStream& stream, std::atomic<bool>* aborting, uint8_t& pendingByte, int32_t& pendingBits) {
    if (fReversed)
      for (uint8_t& b : fBytes) b = ReversedBitsTable[b];
    if (!fBytes.empty()) {
      std::atomic<bool> local{false};
      SafeStreamWrite(stream, aborting ? *aborting : local, fBytes.data(), int64_t(fBytes.size()));
    }
    if (fAccBits > 0) {
      const uint8_t b = uint8_t(fAcc << (8 - fAccBits));
      pendingByte = fReversed ? ReversedBitsTable[b] : b;
      pendingBits = fAccBits;
    } else {
      pendingByte = 0;
      pendingBits = 0;
    }
  }

 private:
  std::vector<uint8_t> fBytes;
  uint64_t fAcc = 0;
  int32_t fAccBits = 0;
  bool fReversed;
};

const TRunCode kEOL = Bits("000000000001", 0);

// One run of a colour: make-up codes while it is at least 64, then the terminating code.
void CCITTPutRun(TBitWriter& w, int64_t run, int32_t colour) {
  const TRunCodeList& codes = kRunCodes[colour];
  while (run >= 64) {
    const int64_t m = run > 2560 ? 2560 : (run / 64) * 64;
    w.Put(codes[size_t(63 + m / 64)]);
    run -= m;
  }
  w.Put(codes[size_t(run)]);
}

// One-dimensional coding of a row (0 bits white, 1 bits black): alternating runs from white.
void CCITTEncodeRuns(TBitWriter& w, const uint8_t* row, int32_t width) {
  int32_t pos = 0;
  int32_t colour = kWhite;
  for (;;) {
    const int32_t next = CCITTNextChangingElement(row, pos, width, colour ^ 1);
    CCITTPutRun(w, next - pos, colour);
    pos = next;
    if (pos >= width) break;
    colour ^= 1;
  }
}

// Two-dimensional coding of a row against the reference row (0 bits white, 1 bits black).
void CCITTEncode2DRow(TBitWriter& w, const uint8_t* row, const uint8_t* ref, int32_t width) {
  if (width <= 0) return;
  int32_t a0 = -1;  // the imaginary white pixel before the row
  int32_t colour = kWhite;
  int32_t a1 = CCITTNextChangingElement(row, 0, width, 1);
  int32_t b1 = CCITTNextChangingElement(ref, 0, width, 1);
  for (;;) {
    const int32_t b2 = b1 >= width ? width : CCITTNextChangingElement(ref, b1 + 1, width, colour);
    if (b2 < a1) {
      w.Put(kModeCodes[kModePass]);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      w.Put(kModeCodes[kModeV0 + (a1 - b1)]);
      a0 = a1;
      colour ^= 1;
    } else {
      const int32_t a2 = a1 >= width ? width : CCITTNextChangingElement(row, a1 + 1, width, colour);
      w.Put(kModeCodes[kModeHorizontal]);
      CCITTPutRun(w, a1 - std::max(a0, 0), colour);
      CCITTPutRun(w, a2 - a1, colour ^ 1);
      a0 = a2;
    }
    if (a0 >= width) break;
    // The pixel at a0 has a0's colour: a1 is the next pixel of the other colour, b1 the first
    // changing element of the reference row to the right of a0 with the other colour.
    a1 = CCITTNextChangingElement(row, a0 + 1, width, colour ^ 1);
    const int32_t q = CCITTNextChangingElement(ref, a0, width, colour);
    b1 = q >= width ? width : CCITTNextChangingElement(ref, q + 1, width, colour ^ 1);
  }
}

// Makes the reference row at least Width bits, rounded up to 32 bits (at least 4 bytes); new bytes
// are 0, all white.
void EnsureRefRow(std::vector<uint8_t>& refRow, int32_t width) {
  const size_t refBytes = size_t(std::max<int64_t>(((int64_t(std::max(width, 0)) + 31) / 32) * 4, 4));
  if (refRow.size() < refBytes) refRow.resize(refBytes, 0);
}

void CopyToRefRow(std::vector<uint8_t>& refRow, const uint8_t* row, int32_t width) {
  EnsureRefRow(refRow, width);
  if (width > 0) std::memcpy(refRow.data(), row, size_t(RowBytes(width)));
}

size_t ScratchReserve(int32_t width) { return size_t(64 + RowBytes(std::max(width, 0)) * 2); }

}  // namespace

void CCITTStartup() { CCITTBuildTrees(); }

void CCITTShutdown() {
  for (auto& t : g_Trees) std::vector<TTreeNode>().swap(t);
}

int64_t CCITTDecodeHuffmanRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, int32_t FillOrder,
                              int32_t Width) {
  const TBitSource src{Data, std::max<int64_t>(DataLen, 0), FillOrder != 1};
  const int64_t pos = Decode1D(Row, src, 0, Width);
  return std::min((pos + 7) >> 3, src.Len);
}

int64_t CCITTDecode1DRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, int32_t FillOrder, int64_t BitPos,
                         int32_t Width) {
  const TBitSource src{Data, std::max<int64_t>(DataLen, 0), FillOrder != 1};
  return Decode1D(Row, src, BitPos, Width);
}

int64_t CCITTDecodeRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, bool EOLFlag, int32_t FillOrder,
                       int64_t BitPos, uint8_t* RefRow, int32_t Width) {
  const TBitSource src{Data, std::max<int64_t>(DataLen, 0), FillOrder != 1};
  return Decode2D(Row, src, EOLFlag, BitPos, RefRow, Width);
}

void CCITTEncodeG3Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder) {
  TBitWriter w(PendingByte, PendingBits, FillOrder != 1, ScratchReserve(Width));
  PendingBits = 0;
  w.Put(kEOL);
  if (Row == nullptr) {
    std::vector<uint8_t>().swap(RefRow);
  } else if (RefRow.empty()) {
    w.CCITTPutBits(1, 1);  // tag: one-dimensional row
    CCITTEncodeRuns(w, Row, Width);
    CopyToRefRow(RefRow, Row, Width);
  } else {
    w.CCITTPutBits(0, 1);  // tag: two-dimensional row
    EnsureRefRow(RefRow, Width);
    CCITTEncode2DRow(w, Row, RefRow.data(), Width);
    CopyToRefRow(RefRow, Row, Width);
  }
  w.Finish(Stream, Aborting, PendingByte, PendingBits);
}

void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder) {
  TBitWriter w(PendingByte, PendingBits, FillOrder != 1, ScratchReserve(Width));
  PendingBits = 0;
  if (Row == nullptr) {
    w.Put(kEOL);  // end-of-facsimile block
    w.Put(kEOL);
    w.PadToByte();
    std::vector<uint8_t>().swap(RefRow);
  } else {
    EnsureRefRow(RefRow, Width);  // an all-white line before the first row
    CCITTEncode2DRow(w, Row, RefRow.data(), Width);
    CopyToRefRow(RefRow, Row, Width);
  }
  w.Finish(Stream, Aborting, PendingByte, PendingBits);
}
