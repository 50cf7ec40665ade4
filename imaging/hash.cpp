/*
 * Computes MD5, SHA-1 and SHA-256 over data that arrives in pieces. The shared base gathers input
 * into 64-byte blocks and hands each full one to the virtual Compress, which folds it into the
 * state h of the derived class. HexDigest sends the padding through the same Update path, so the
 * message ends exactly on a block boundary, and then prints h. One object serves one message: a
 * second HexDigest would pad again and give another value.
 */
#include "imaging/hash.h"

#include <algorithm>
#include <cstring>

namespace {

// For both rotations n must lie between 1 and 31, because shifting a 32-bit value by 32 is
// undefined. The callers pass constants from 1 to 30.
inline uint32_t RotL(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t RotR(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// The 64-byte block framing shared by the three digests: Compress takes one block; the message
// length in bits goes into the last 8 bytes of the padding, little-endian (MD5) or big-endian.
class TBlockHash : public TIEHash {
 public:
  void Update(const void* Data, size_t Size) override {
    const auto* p = static_cast<const uint8_t*>(Data);
    // Padding bytes are counted here too, since Finish feeds them through Update.
    fLength += Size;
    while (Size > 0) {
      // Takes no more than the block still has room for. With an empty block, 100 bytes compress
      // the first 64 and leave 36 waiting, so fFill is below 64 whenever Update returns.
      const size_t n = std::min(Size, size_t(64) - fFill);
      std::memcpy(fBlock + fFill, p, n);
      fFill += n;
      p += n;
      Size -= n;
      if (fFill == 64) {
        Compress(fBlock);
        fFill = 0;
      }
    }
  }

 protected:
  virtual void Compress(const uint8_t* Block) = 0;
  // Appends 0x80, zeros up to byte 56 and the 8-byte length. A 3-byte message gets 52 zeros and
  // fills one block; a 60-byte message has no room left for the length, so the zeros run on into a
  // second block.
  void Finish(bool LittleEndianLength) {
    // Must be taken before the first padding byte, because Update would add the padding to
    // fLength.
    const uint64_t bits = fLength * 8;
    const uint8_t one = 0x80;
    Update(&one, 1);
    const uint8_t zero = 0;
    while (fFill != 56) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (LittleEndianLength ? 8 * i : 56 - 8 * i));
    // These 8 bytes bring fFill from 56 to 64, so Update compresses the last block and h is final
    // on return.
    Update(len, 8);
  }

 private:
  uint8_t fBlock[64] = {};
  size_t fFill = 0;
  uint64_t fLength = 0;
};

// Little-endian throughout: message words, length and printed state all put the low byte first.
class TMD5 : public TBlockHash {
 public:
  std::string HexDigest() override {
    Finish(true);
    uint8_t out[16];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(h[i] >> (8 * k));
    return Hex(out, 16);
  }

 protected:
  void Compress(const uint8_t* b) override {
    static constexpr uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    // The words are assembled byte by byte, so the result depends neither on the machine's byte
    // order nor on the alignment of b.
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
             uint32_t(b[4 * i + 3]) << 24;
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3];
    // Four rounds of 16 steps, each with its own mixing function f and its own order g of the
    // message words. Step 16 reads word 1, step 32 word 5 and step 48 word 0.
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (bb & c) | (~bb & d);
        g = i;
      } else if (i < 32) {
        f = (d & bb) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) % 16;
      }
      // The registers shift by one place. The new bb needs the old a and the old bb, so a is
      // overwritten last, from the saved d.
      const uint32_t t = d;
      d = c;
      c = bb;
      bb = bb + RotL(a + f + K[i] + m[g], S[i]);
      a = t;
    }
    // Adding to the earlier state instead of replacing it chains each block to those before it.
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
  }

 private:
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

// Each byte is widened before its shift; as a plain int, a byte of 128 or more shifted by 24 would
// reach the sign bit.
uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// N is deduced from the state array: five words give 40 hexadecimal digits, eight give 64.
template <size_t N>
std::string BigEndianHex(const uint32_t (&h)[N]) {
  uint8_t out[N * 4];
  for (size_t i = 0; i < N; ++i)
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(h[i] >> (24 - 8 * k));
  return Hex(out, N * 4);
}

class TSHA1 : public TBlockHash {
 public:
  std::string HexDigest() override {
    Finish(false);
    return BigEndianHex(h);
  }

 protected:
  void Compress(const uint8_t* b) override {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = BE32(b + 4 * i);
    // Stretches the 16 message words to 80. Each new word depends on earlier ones, so the loop
    // must run upwards.
    for (int i = 16; i < 80; ++i) w[i] = RotL(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (bb & c) | (~bb & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = bb ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (bb & c) | (bb & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = bb ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // Formed from all five old registers before the shift below overwrites them.
      const uint32_t t = RotL(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = RotL(bb, 30);
      bb = a;
      a = t;
    }
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }

 private:
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

class TSHA256 : public TBlockHash {
 public:
  std::string HexDigest() override {
    Finish(false);
    return BigEndianHex(h);
  }

 protected:
  void Compress(const uint8_t* b) override {
    static constexpr uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = BE32(b + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = RotR(w[i - 15], 7) ^ RotR(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = RotR(w[i - 2], 17) ^ RotR(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eight working registers are kept in an array, v[0] to v[7], so that one move can shift
    // them all.
    uint32_t v[8];
    std::memcpy(v, h, sizeof v);
    for (int i = 0; i < 64; ++i) {
      const uint32_t S1 = RotR(v[4], 6) ^ RotR(v[4], 11) ^ RotR(v[4], 25);
      const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + S1 + ch + K[i] + w[i];
      const uint32_t S0 = RotR(v[0], 2) ^ RotR(v[0], 13) ^ RotR(v[0], 22);
      const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const uint32_t t2 = S0 + maj;
      // The ranges overlap, hence memmove. The old v[7] drops out, having already gone into t1,
      // and v[4] now holds the old v[3], to which t1 is added.
      std::memmove(v + 1, v, 7 * sizeof(uint32_t));
      v[4] += t1;
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }

 private:
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

}  // namespace

// The caller owns the digest. Its state starts from the member initializers, so a new message
// needs a new object.
std::unique_ptr<TIEHash> TIEHash::Create(uint32_t AlgId) {
  switch (AlgId) {
    case CALG_MD5: return std::make_unique<TMD5>();
    case CALG_SHA1: return std::make_unique<TSHA1>();
    case CALG_SHA_256: return std::make_unique<TSHA256>();
    default: return nullptr;
  }
}
