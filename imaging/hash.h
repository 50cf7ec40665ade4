// Message digests of the image library: MD5, SHA-1 and SHA-256, fed in pieces. The algorithm
// identifiers are the values the design's cryptography calls use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint32_t CALG_MD5 = 0x8003;
inline constexpr uint32_t CALG_SHA1 = 0x8004;
inline constexpr uint32_t CALG_SHA_256 = 0x800C;

class TIEHash {
 public:
  virtual ~TIEHash() = default;
  // A new digest of the algorithm, or nullptr for an algorithm that is not offered.
  static std::unique_ptr<TIEHash> Create(uint32_t AlgId);
  virtual void Update(const void* Data, size_t Size) = 0;
  // The digest as lower-case hexadecimal text. Ends the digest: no Update may follow.
  virtual std::string HexDigest() = 0;
};
