// Little-endian stores and the value sizes of the field types of TIFF-structured metadata, shared
// by the maker-note container and the EXIF block writer.
#pragma once

#include <cstdint>

// A Word and a 32-bit value at p, little-endian.
void PutWord(uint8_t* p, uint32_t v);
void PutLong(uint8_t* p, uint32_t v);
// Bytes of one value of a field type; 0 and unknown types count one byte.
int32_t ValueSize(uint16_t Type);
