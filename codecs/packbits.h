// PackBits run-length decoding (the byte-oriented scheme of TIFF compression 32773 and of layered
// image files): a header byte n read as signed, 0..127 copies the next n + 1 bytes, -1..-127 repeats
// the next byte 1 - n times, -128 is skipped.
#pragma once

#include <cstdint>

// Unpacks the SourceLength bytes of Source into Dest, which holds DestLength bytes. Runs and copies
// are cut at the end of either buffer. Returns the number of bytes written to Dest.
int64_t PackBitsDecode(const uint8_t* Source, int64_t SourceLength, uint8_t* Dest, int64_t DestLength);
