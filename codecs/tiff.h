// TIFF reading: the directory chain, tag access, the page's parameters and metadata (EXIF and GPS
// directories, IPTC, XMP, ICC profile, imaging annotations, XP texts), and the pixel data of one page
// (strips and tiles; none, CCITT, LZW, Deflate, PackBits and JPEG compression; the horizontal
// predictor; grey, palette, RGB, CMYK, CIE Lab and YCbCr samples of 1 to 16 bits).
//
// All state lives in the call: pages may be decoded on several threads at once. Every offset and
// count read from the file is checked against the stream before it is used; directory chains are
// walked with a set of visited offsets, so a cycle ends the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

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

// Walks the directory chain from FirstOffset (relative to Env.StreamBase) and loads directory Index
// (-1: none) into Env.IFD. Count receives the number of directories in the chain. False when
// directory Index was not found. A revisited offset ends the walk.
bool ReadTIFFIFD(int32_t Index, int64_t FirstOffset, TTIFFEnv& Env, int32_t& Count);

// One entry of a page's transfer function.
struct TTIFFColor {
  uint16_t R = 0, G = 0, B = 0;
};

// The description of one page, as its directory gives it (the defaults are those of absent tags).
struct TTIFFVars {
  int32_t ImageWidth = 0, ImageHeight = 0, SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0;
  int32_t TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1;
  std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;
  // 2^BitsPerSample entries when the page has a transfer function (a single curve is given to all
  // three), otherwise none. Carried for callers; decoding does not apply it.
  std::vector<TTIFFColor> TransferFunction;
  int32_t ResolutionUnit = 2;
  double XResolution = 0, YResolution = 0;
  int32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int32_t T4Options = 0, T6Options = 0, FillOrder = 1;
  double XPosition = 0, YPosition = 0;
  std::string DocumentName, ImageDescription, PageName, Software, Artist;
  int32_t PageNumber = 0, PageCount = 0;
  int32_t InkSet = 1, NumberOfInks = 4;
  // The ink values of 0 % and 100 % dot, per sample (as many values as the tag holds, up to 8).
  int32_t DotRange[8] = {};
  int32_t YCbCrSubSampling[2] = {2, 2};
  int32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  // Old-style JPEG, per sample (up to 7): predictors, point transforms, and the offsets of the
  // quantisation, DC and AC tables. Carried for callers; the JPEG decoding reads its own stream.
  int32_t JPEGLosslessPredictors[7] = {}, JPEGPointTransforms[7] = {}, JPEGQTables[7] = {}, JPEGDCTables[7] = {},
          JPEGACTables[7] = {};
  TTIFFLZWDecompFunc LZWDecompFunc = nullptr;
  bool intel = true;
  TIOParamsVals* RefParams = nullptr;
  TIEBitmap* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  int32_t ExtraSamples = 0, ExtraSamplesCount = 0;
  int32_t ExtraSamplesVal[10] = {};
};

// The tags of the loaded page directory into the page record (ByTile: the tile size as the image
// size); false for a page this reader refuses (samples of unequal depth).
bool ReadTIFFPageTags(const TTIFFEnv& Env, TTIFFVars& Vars, bool ByTile);
// The page record of directory Index of the TIFF structure at the stream's position; false when
// the structure or the directory cannot be read, or the page is refused.
bool ReadTIFFPageVars(TStream& Stream, int32_t Index, TTIFFVars& Vars);

// Reads page IOParams->TIFF_ImageIndex() of the TIFF structure at the stream's position into Bitmap
// and IOParams. PageCount receives the number of directories of the chain. Failures set
// *Progress.Aborting; a failure decided before the image is allocated leaves Bitmap untouched.
//   Bitmap, IOParams: nullptr to count the pages only (the read then ends as a failure).
//   Preview: parameters and metadata only.
//   AlphaChannel: transparency of the page, an ie8g image with 255 opaque, created when the page
//     has alpha and IgnoreAlpha is not set.
//   RelativeOffsets: offsets count from the stream position of the header (an EXIF block inside a
//     JPEG file); otherwise from the stream's start.
//   ThumbnailMode: the directory may lack size tags; pages over 400 pixels a side fail.
void ReadTIFFStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParamsVals* IOParams,
                    TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& AlphaChannel,
                    bool RelativeOffsets, bool IgnoreAlpha, bool ThumbnailMode);

// Number of directories of the TIFF structure at the stream's position.
int32_t TIFFPageCount(TStream& Stream);
