// Metadata of CIFF camera RAW files (a byte-order mark, the header length and "HEAPCCDR", then a
// heap of tagged records that may hold further heaps): the make, model, description and software
// texts and the image size into the EXIF fields, the camera's shot-information and settings
// records into the maker note, and the smallest embedded JPEG picture as the EXIF thumbnail. The
// pixels of RAW files come from the reader plug-in, not from here.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/ioparams.h"

class TIEBufferedReadStream;

// Reads the CIFF file that starts at Stream's position into IOParams (offsets count from there).
// A file that is not CIFF is left alone; a damaged one gives what could be read. The EXIF
// thumbnail is created, and empty when the file has no JPEG picture. Always returns false (the
// caller ignores the result).
// MakerNote, when given, receives the maker-note directory handed to the EXIF tag handler: a
// 16-bit record count, then per record a 12-byte entry (tag, type 3 SHORT, word count, offset of
// its words from the directory's start), then the words, all little-endian.
bool ReadCIFFMetadata(TIEBufferedReadStream& Stream, TIOParamsVals& IOParams,
                      std::vector<uint8_t>* MakerNote = nullptr);
