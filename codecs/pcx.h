// PaintBrush images (PCX) and their multipage container (DCX): the reader of one PCX image from
// the stream's position, the reader of one DCX page and the page count of a DCX stream. A file
// that cannot be decoded sets *Progress.Aborting and leaves the image empty; rows that the data do
// not reach are zero and fail the read. Readers keep no state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the PCX image at the stream's position. DataSize: the bytes of the image from there,
// header included (bounded by what the stream holds); the 256-colour palette is its last 768.
// Preview reads the parameters only.
void ReadPCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int64_t DataSize,
                   TProgressRec& Progress, bool Preview);
// Reads page DCX_ImageIndex (limited to the pages there are) of the DCX stream at the position.
void ReadDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview);
// The page offsets of a DCX table at the stream's position (after the 4-byte magic): until a 0 or
// 1024 of them. The position is moved past what was read.
std::vector<uint32_t> ReadDCXPageTable(TStream& Stream);
// The byte size of each page: from its offset to the nearest larger offset of any page, or to
// StreamSize (the bytes from the table's start) when none is larger.
std::vector<int64_t> DCXPageSizes(const std::vector<uint32_t>& Offsets, int64_t StreamSize);
// The number of pages of the DCX stream at the position (0 when it is none). The position is kept.
int32_t DCXPageCount(TStream& Stream);
