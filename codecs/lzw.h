// Lempel-Ziv-Welch coders: the TIFF LZW row decoder, the TIFF LZW encoder (whose output is also what a
// PDF /LZWDecode filter with its default early change reads) and the GIF frame decoder. The rest of
// the library reaches them through the four hooks below, set once during the library start-up.
#pragma once

#include <cstdint>

#include "imaging/lzwhooks.h"

// The largest minimum code size of GIF image data: codes start one bit wider and never pass 12 bits.
inline constexpr int32_t kGIFMaxMinCodeSize = 11;
// The most palette indexes one byte of GIF image data can become: a 12-bit code spells at most a
// string of 4096 indexes, and codes of fewer bits spell shorter ones.
inline constexpr int64_t kGIFLZWMaxExpansion = 4096 * 8 / 12 + 1;

void InitLZWHooks();

uint8_t* TIFFLZWDecompress(const uint8_t* CompBuf, int64_t CompLen, int32_t LineSize, void*& Id,
                           int32_t FillOrder);
void TIFFLZWCompress(const uint8_t* indata, int64_t inputlen, TStream& outstream, void*& id);

// Receives the decoded rows of a GIF frame: returns where row Row (0 .. Height - 1) of Width bytes
// goes, or nil to drop it. Each call means that the row asked for before it is complete; once the
// last row is complete a row at or beyond Height is asked for, which gets nil. A GIF reader connects
// it to the image it fills.
class TIEGIFRowSink {
 public:
  virtual ~TIEGIFRowSink() = default;
  virtual uint8_t* GIFRow(int32_t Row) = 0;
};

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData);
// The same, delivering the rows to a sink.
void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, TIEGIFRowSink& Rows);
