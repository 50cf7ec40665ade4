// Content tests of the built-in formats: each tells from the bytes at the stream's current position
// whether the stream holds that format. Every test puts the position back where it found it (also
// when the stream raises) and looks only at bytes it actually read, so a short stream simply fails
// the test. Structures are taken to start at the position of the call: offsets inside them count
// from there.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/streams.h"

// TIFF structure whose first directory holds the image width and length tags. A big-endian header
// followed by the byte 0xBA is refused.
bool IsTIFFStream(TStream& Stream);
// TIFF-structured camera RAW: a DNG version of 4 bytes, a colour-filter-array or linear-raw
// photometric interpretation, or sub-directories with a TIFF/EP standard ID and a main image smaller
// than 200 x 200 (a RAW file's small preview).
bool IsRAWTIFFStream(TStream& Stream);
// Little-endian TIFF-like structure whose first directory holds the HD Photo tags.
bool IsHDPStream(TStream& Stream);
// The first four bytes of the PNG signature.
bool IsPNGStream(TStream& Stream);
// "DICM" after the 128-byte preamble.
bool IsDICOMStream(TStream& Stream);
// Icon and cursor directories (header type 1 and 2): every entry has a zero reserved byte, a data
// size and a data offset past the entry itself.
bool IsICOStream(TStream& Stream);
bool IsCURStream(TStream& Stream);
// 18-byte Targa header of an image type, depth and colour-map type the reader knows, and a size.
bool IsTGAStream(TStream& Stream);
// Portable anymap header: magic P1 to P6, then a positive width and height.
bool IsPXMStream(TStream& Stream);
// JPEG 2000 signature box; bare code stream (SOC then SIZ).
bool IsJP2Stream(TStream& Stream);
bool IsJ2KStream(TStream& Stream);
// "RIFF" at the position and "AVI " eight bytes further on.
bool IsAviStream(TStream& Stream);
// A portable anymap header number: a decimal token as a positive Integer; -1 for anything else (or
// a value past the Integer range).
int64_t PXMNumber(const std::string& Token);
// Multipage PCX: the magic, and every page offset of the table inside the stream.
bool IsDCXStream(TStream& Stream);
// Windows metafile (with or without the placeable header) and enhanced metafile.
bool IsWMFStream(TStream& Stream);
bool IsEMFStream(TStream& Stream);
// Photoshop header: signature, version 1, 1 to 24 channels, depth 1 to 16, colour mode below 10.
bool IsPSDStream(TStream& Stream);
// Vector-object file, layer file, and a layer file followed by a vector-object file.
bool IsIEVStream(TStream& Stream);
bool IsLYRStream(TStream& Stream);
bool IsALLStream(TStream& Stream);
// Camera RAW by its file layout: a CIFF heap, the RAF, MRW or X3F signatures, or a TIFF-structured
// RAW (IsRAWTIFFStream).
bool IsRAWStream(TStream& Stream);

// Absolute position of the JPEG start of image (the bytes FF D8 FF) within the 150 bytes from the
// current position, -1 when there is none. Every caller passes Search true. The position is kept.
int64_t FindJpegStart(TStream& Stream, bool Search);

// Reads the next token of a portable anymap header: a run of letters and digits (the byte after it
// is consumed; other bytes before it are skipped), or a comment, returned with its "#" and its
// text trimmed ("#" outside a token runs to the next CR or LF, which is consumed). Empty at the end
// of the stream. A token or comment keeps at most MaxLength characters (the rest is still consumed).
void ReadPXMToken(TStream& Stream, std::string& Token, size_t MaxLength = 65536);
