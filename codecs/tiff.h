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
#include "imaging/tifftags.h"
#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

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

// The directories of a TIFF structure, as one walk over its chain finds them: made once per file and
// handed to every page read, so that reading each page of a file costs one walk and the pages' own
// directories, not a walk per page.
struct TTIFFDirectoryIndex {
  bool Intel = true;
  int64_t StreamBase = 0;  // where the structure starts: the index serves that structure only
  int64_t StreamSize = 0;
  std::vector<int64_t> Offsets;  // of each directory in the chain, from StreamBase
};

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
//   Directories: nullptr, or an index of this structure made by an earlier read, by which the read
//     goes straight to its page; when it holds none, the read walks the chain and hands back the
//     index it made.
void ReadTIFFStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParamsVals* IOParams,
                    TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& AlphaChannel,
                    bool RelativeOffsets, bool IgnoreAlpha, bool ThumbnailMode,
                    std::shared_ptr<const TTIFFDirectoryIndex>* Directories = nullptr);

// Number of directories of the TIFF structure at the stream's position.
int32_t TIFFPageCount(TStream& Stream);
