// Shapes of the Lempel-Ziv-Welch coders that the parameter record and the library start-up
// hand around as hooks (the coders themselves are in codecs/lzw).
#pragma once

#include <cstdint>

#include "imaging/streams.h"

// Decodes a TIFF LZW strip one row at a time. First call: Id nil, CompBuf the whole strip of CompLen
// bytes (kept by the caller until the state is freed); the state is created and the first row
// returned. Later calls with any non-nil CompBuf return the next row (CompBuf and CompLen are not
// looked at again). A call with CompBuf nil frees the state, sets Id nil and returns nil. The row
// pointer (LineSize bytes) stays valid until the next call; nil from a row call means bad data.
// FillOrder 2 reads every byte with its bits reversed. The end of the strip reads as End.
using TTIFFLZWDecompFunc = uint8_t* (*)(const uint8_t* CompBuf, int64_t CompLen, int32_t LineSize, void*& Id,
                                        int32_t FillOrder);

// Encodes a byte sequence, handed over in pieces, into one TIFF LZW stream on outstream. First call:
// id nil; the state is created on outstream (later calls write to that stream). Each call with indata
// assigned codes the next inputlen bytes; the call with indata nil finishes the stream (last code,
// End, zero bits to the byte boundary), frees the state and sets id nil; with indata nil and a
// negative inputlen the state is freed without writing anything (after a failed write, when the
// stream is given up). The pieces form one continuous code stream. Stream write failures raise
// EWriteError.
using TTIFFLZWCompFunc = void (*)(const uint8_t* indata, int64_t inputlen, TStream& outstream, void*& id);

// Decodes the LZW image data of one GIF frame (the stream positioned at its minimum-code-size byte,
// 2 to kGIFMaxMinCodeSize) into FData, Width x Height palette indexes, rows top to bottom in display
// order; Interlaced places the rows of the four passes. On success the stream is left after the
// terminating empty sub-block; when the data cannot be decoded the stream is set back to where the
// call began and the pixels not yet decoded keep their values.
using TGIFLZWDecompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                   uint8_t* FData);

// Shape of a GIF frame compressor. This program writes no GIF files and has none.
using TGIFLZWCompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                 const uint8_t* FData, int32_t BitsPerPixel);

// The library-wide hooks, written by InitLZWHooks during the library start-up and only read afterwards.
// Every new parameter record copies them.
extern TGIFLZWDecompFunc DefaultGIFLZWDecompFunc;
extern TGIFLZWCompFunc DefaultGIFLZWCompFunc;
extern TTIFFLZWDecompFunc DefaultTIFFLZWDecompFunc;
extern TTIFFLZWCompFunc DefaultTIFFLZWCompFunc;
