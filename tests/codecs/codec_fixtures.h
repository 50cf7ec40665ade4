// Small helpers of the codec tests: bit strings, a minimal TIFF writer and strip reader, a minimal PDF
// writer, and a seeded row generator. The independent tools (libtiff's tiffcp, poppler, qpdf, Pillow)
// read or write the files these make.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace codectest {

// "0101 1..." (spaces ignored) to bytes, most significant bit first, the last byte padded with 0.
inline std::vector<uint8_t> BitsToBytes(const std::string& bits, int64_t* bitCount = nullptr) {
  std::vector<uint8_t> out;
  int64_t n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if ((n & 7) == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n & 7));
    ++n;
  }
  if (bitCount) *bitCount = n;
  return out;
}

inline std::string BytesToBits(const std::vector<uint8_t>& bytes, int64_t count = -1) {
  std::string s;
  for (int64_t i = 0; i < int64_t(bytes.size()) * 8 && (count < 0 || i < count); ++i)
    s += (bytes[size_t(i >> 3)] >> (7 - (i & 7))) & 1 ? '1' : '0';
  return s;
}

inline std::string NoSpaces(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c == '0' || c == '1') r += c;
  return r;
}

inline uint8_t Reverse8(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= uint8_t(0x80 >> i);
  return r;
}

// A packed 1-bit image, rows of ceil(Width / 8) bytes, most significant bit first.
struct BitImage {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Bits;
  int64_t RowBytes() const { return (int64_t(Width) + 7) / 8; }
  uint8_t* Row(int32_t y) { return Bits.data() + y * RowBytes(); }
  const uint8_t* Row(int32_t y) const { return Bits.data() + y * RowBytes(); }
  int Pixel(int32_t y, int32_t x) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void Set(int32_t y, int32_t x, int v) {
    uint8_t& b = Row(y)[x >> 3];
    const uint8_t m = uint8_t(0x80 >> (x & 7));
    b = v ? uint8_t(b | m) : uint8_t(b & ~m);
  }
};

// Rows that exercise every coding mode: noise of several densities, long runs, copies of the previous
// row, shifted copies, all black and all white. Padding bits stay 0.
inline BitImage MakeTestImage(int32_t width, int32_t height, uint32_t seed) {
  BitImage im{width, height, std::vector<uint8_t>(size_t((int64_t(width) + 7) / 8 * height), 0)};
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < height; ++y) {
    const int kind = int(rng() % 7);
    for (int32_t x = 0; x < width; ++x) {
      int v = 0;
      switch (kind) {
        case 0: v = int(rng() & 1); break;
        case 1: v = (rng() % 29) == 0; break;  // sparse black
        case 2: v = (rng() % 29) != 0; break;  // sparse white
        case 3: v = y > 0 ? im.Pixel(y - 1, x) : 0; break;
        case 4: v = y > 0 ? im.Pixel(y - 1, (x + 2) % width) : 1; break;
        case 5: v = ((x / (1 + int(rng() % 3) + y % 97)) & 1); break;
        default: v = (y & 1); break;  // all white or all black
      }
      im.Set(y, x, v);
    }
  }
  return im;
}

inline BitImage Complement(const BitImage& im) {
  BitImage r = im;
  for (auto& b : r.Bits) b = uint8_t(~b);
  // Padding bits back to 0, so images compare by bytes.
  if (im.Width % 8)
    for (int32_t y = 0; y < im.Height; ++y) r.Row(y)[im.RowBytes() - 1] &= uint8_t(0xFF << (8 - im.Width % 8));
  return r;
}

inline void ClearPadding(BitImage& im) {
  if (im.Width % 8)
    for (int32_t y = 0; y < im.Height; ++y) im.Row(y)[im.RowBytes() - 1] &= uint8_t(0xFF << (8 - im.Width % 8));
}

// ---------------------------------------------------------------------------------------------
// TIFF

struct TiffPage {
  uint32_t Width = 0, Height = 0, BitsPerSample = 1, SamplesPerPixel = 1, Compression = 1, Photometric = 0,
           FillOrder = 1, T4Options = 0, T6Options = 0, RowsPerStrip = 0;
  std::vector<uint8_t> Strip;  // the page's data, strips concatenated
  uint32_t StripCount = 0;
};

// Writes a little-endian single-strip TIFF.
inline std::vector<uint8_t> MakeTiff(const TiffPage& p) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint32_t v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i))); };
  std::vector<std::pair<uint16_t, uint32_t>> tags = {
      {256, p.Width}, {257, p.Height}, {258, p.BitsPerSample}, {259, p.Compression}, {262, p.Photometric},
      {266, p.FillOrder}, {273, 0}, {277, p.SamplesPerPixel}, {278, p.Height}, {279, uint32_t(p.Strip.size())}};
  if (p.Compression == 3) tags.push_back({292, p.T4Options});
  if (p.Compression == 4) tags.push_back({293, p.T6Options});
  const uint32_t dataOffset = 8 + 2 + uint32_t(tags.size()) * 12 + 4;
  put16(uint32_t(tags.size()));
  for (auto [tag, value] : tags) {
    put16(tag);
    const bool isShort = tag == 258 || tag == 259 || tag == 262 || tag == 266 || tag == 277;
    put16(isShort ? 3 : 4);
    put32(1);
    put32(tag == 273 ? dataOffset : value);
  }
  put32(0);
  f.insert(f.end(), p.Strip.begin(), p.Strip.end());
  return f;
}

// Reads the first page of a classic TIFF of either byte order.
inline TiffPage ReadTiff(const std::vector<uint8_t>& f) {
  TiffPage p;
  if (f.size() < 8) return p;
  const bool le = f[0] == 'I';
  auto rd16 = [&](size_t o) -> uint32_t {
    if (o + 2 > f.size()) return 0;
    return le ? uint32_t(f[o] | f[o + 1] << 8) : uint32_t(f[o] << 8 | f[o + 1]);
  };
  auto rd32 = [&](size_t o) -> uint32_t {
    if (o + 4 > f.size()) return 0;
    return le ? uint32_t(f[o]) | uint32_t(f[o + 1]) << 8 | uint32_t(f[o + 2]) << 16 | uint32_t(f[o + 3]) << 24
              : uint32_t(f[o]) << 24 | uint32_t(f[o + 1]) << 16 | uint32_t(f[o + 2]) << 8 | uint32_t(f[o + 3]);
  };
  const size_t ifd = rd32(4);
  const uint32_t n = rd16(ifd);
  std::map<uint32_t, std::vector<uint32_t>> tags;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + i * 12;
    const uint32_t tag = rd16(e), type = rd16(e + 2), count = rd32(e + 4);
    const uint32_t size = type == 3 ? 2 : 4;
    size_t at = count * size <= 4 ? e + 8 : rd32(e + 8);
    std::vector<uint32_t> values;
    for (uint32_t k = 0; k < count && k < 100000; ++k) values.push_back(type == 3 ? rd16(at + k * 2) : rd32(at + k * 4));
    tags[tag] = values;
  }
  auto one = [&](uint32_t tag, uint32_t def) { return tags.count(tag) && !tags[tag].empty() ? tags[tag][0] : def; };
  p.Width = one(256, 0);
  p.Height = one(257, 0);
  p.BitsPerSample = one(258, 1);
  p.Compression = one(259, 1);
  p.Photometric = one(262, 0);
  p.FillOrder = one(266, 1);
  p.SamplesPerPixel = one(277, 1);
  p.RowsPerStrip = one(278, p.Height);
  p.T4Options = one(292, 0);
  p.T6Options = one(293, 0);
  const auto& offsets = tags[273];
  const auto& counts = tags[279];
  p.StripCount = uint32_t(offsets.size());
  for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
    if (size_t(offsets[i]) + counts[i] <= f.size())
      p.Strip.insert(p.Strip.end(), f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
  return p;
}

// Runs tiffcp with the given options on a file and returns the page it writes.
inline TiffPage Tiffcp(const testutil::TempDir& dir, const std::vector<uint8_t>& input, const std::string& options) {
  const std::string in = dir.File("tiffcp-in.tif"), out = dir.File("tiffcp-out.tif");
  testutil::WriteFileBytes(in, input);
  std::filesystem::remove(out);
  const auto r = testutil::RunCommand("tiffcp " + options + " " + testutil::ShellQuote(in) + " " +
                                      testutil::ShellQuote(out));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return ReadTiff(testutil::ReadFileBytes(out));
}

// ---------------------------------------------------------------------------------------------
// PDF

// A one-page PDF. Object 4 is the page's content stream, object 5 the stream given (with its
// dictionary entries, without /Length).
inline std::string MakePdf(int32_t pageWidth, int32_t pageHeight, const std::string& content,
                           const std::string& streamDict, const std::vector<uint8_t>& stream) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pageWidth) + " " +
      std::to_string(pageHeight) + "] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>");
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  obj("<< " + streamDict + " /Length " + std::to_string(stream.size()) + " >>\nstream\n" +
      std::string(stream.begin(), stream.end()) + "\nendstream");
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The next token of a portable anymap header from Pos on: comments and white space before it are
// skipped, the white space after it is left at Pos.
inline std::string PnmToken(const std::vector<uint8_t>& f, size_t& pos) {
  std::string t;
  while (pos < f.size()) {
    if (f[pos] == '#') {
      while (pos < f.size() && f[pos] != '\n') ++pos;
    } else if (isspace(f[pos])) {
      if (!t.empty()) break;
      ++pos;
    } else {
      t += char(f[pos++]);
    }
  }
  return t;
}

// Reads a binary PBM (P4) file into a bit image (1 = black).
inline BitImage ReadPbm(const std::vector<uint8_t>& f) {
  BitImage im;
  size_t pos = 0;
  auto token = [&]() { return PnmToken(f, pos); };
  if (token() != "P4") return im;
  im.Width = std::stoi(token());
  im.Height = std::stoi(token());
  ++pos;
  im.Bits.assign(f.begin() + std::min(pos, f.size()), f.end());
  im.Bits.resize(size_t(im.RowBytes() * im.Height), 0);
  ClearPadding(im);
  return im;
}

}  // namespace codectest
