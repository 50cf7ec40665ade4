// TIFF directories: the entries of one directory as loaded, the walk of the directory chain and the
// access to tag values. Every offset and count read from the file is checked against the stream
// before it is used; a revisited directory offset ends the walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class TStream;

// One directory entry as loaded. DataPos is the value field as a 32-bit number in the file's byte
// order, so an inline SHORT or BYTE of a big-endian file sits in its high bits.
struct TTIFFTAG {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  int32_t DataNum = 0;
  uint32_t DataPos = 0;
};

// The reading context of one directory. StreamBase is added to every offset; StreamSize is the size
// of the stream (offsets at or past it read nothing).
struct TTIFFEnv {
  bool Intel = true;
  TStream* Stream = nullptr;
  std::vector<TTIFFTAG> IFD;
  int64_t StreamBase = 0;
  int64_t StreamSize = 0;
};

// A Word and a 32-bit value at p, little-endian when Intel, else big-endian.
inline uint16_t TIFFGet16(const uint8_t* p, bool Intel) {
  return Intel ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t TIFFGet32(const uint8_t* p, bool Intel) {
  return Intel ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
               : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Tag access. Each looks the tag up in the loaded entries and gives the default when it is absent.
int32_t TIFFTagIndex(const TTIFFEnv& Env, uint16_t Tag);
// The value field as BYTE (first byte), SHORT (first 16 bits) or the whole 32 bits for other types.
int32_t TIFFGetInteger(const TTIFFEnv& Env, uint16_t Tag, int32_t Default);
// Value number Index of a SHORT or LONG tag (inline or at the offset); Default for other types,
// Index past the count, or a value outside the stream.
int32_t TIFFGetIntegerIndexed(const TTIFFEnv& Env, uint16_t Tag, int32_t Index, int32_t Default);
// Value number Index of a RATIONAL or SRATIONAL tag (numerator and denominator as signed numbers;
// a denominator 0 counts as 1).
double TIFFGetRational(const TTIFFEnv& Env, uint16_t Tag, double Default);
double TIFFGetRationalIndexed(const TTIFFEnv& Env, uint16_t Tag, int32_t Index, double Default);
// The SHORT or LONG values of a tag; empty when absent, of another type, or not inside the stream.
std::vector<uint32_t> TIFFGetIntegerArray(const TTIFFEnv& Env, uint16_t Tag);
// Count x the type's size bytes of the tag (inline or at the offset); empty when absent or when they
// do not lie inside the stream.
std::vector<uint8_t> TIFFGetRawData(const TTIFFEnv& Env, uint16_t Tag);
// The tag's bytes as text (cut before the first zero byte when CutAtZero). Counts above 1,048,575
// leave Text as it was; so does an absent tag.
void TIFFGetString(const TTIFFEnv& Env, uint16_t Tag, bool CutAtZero, std::string& Text);
// The inline value bytes in file order, as text of count (1 to 4) bytes.
void TIFFGetMiniString(const TTIFFEnv& Env, uint16_t Tag, std::string& Text);
// UTF-16 text: (count - 2) div 2 characters at the offset, or one inline character for counts up to 4.
void TIFFGetWideString(const TTIFFEnv& Env, uint16_t Tag, std::u16string& Text);
// The tag's count, 0 when absent.
int32_t TIFFTagLength(const TTIFFEnv& Env, uint16_t Tag);

// The directories read from TIFF structures since start (each visit of the chain walk, and each
// directory whose entries are loaded): a measure of the work the files cost, read by tests and
// benchmarks. Nothing else reads it.
extern std::atomic<int64_t> TIFFDirectoriesRead;

// Walks the directory chain from FirstOffset (relative to Env.StreamBase) and puts the offset of
// each directory in Offsets: a directory without entries, or one that does not lie inside the
// stream, ends the chain, and so does a revisited offset.
void TIFFDirectoryChain(int64_t FirstOffset, const TTIFFEnv& Env, std::vector<int64_t>& Offsets);

// Loads the entries of the directory at Offset (relative to Env.StreamBase) into Env.IFD, those that
// lie inside the stream. False when it has none or does not lie inside the stream.
bool LoadTIFFIFD(int64_t Offset, TTIFFEnv& Env);

// Walks the directory chain from FirstOffset and loads directory Index (-1: none) into Env.IFD.
// Count receives the number of directories in the chain. False when directory Index was not found.
bool ReadTIFFIFD(int32_t Index, int64_t FirstOffset, TTIFFEnv& Env, int32_t& Count);

// Bytes of one value of a TIFF field type (1 for unknown types).
int32_t TypeSize(uint16_t Type);
// The loaded entry of Tag, nullptr when absent.
const TTIFFTAG* FindTag(const TTIFFEnv& Env, uint16_t Tag);
