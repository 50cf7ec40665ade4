// CCITT fax codecs: row decoders for Modified Huffman rows, Group 3 one- and two-dimensional rows and
// Group 4 rows, and row encoders for Group 3 two-dimensional and Group 4 coding.
//
// Rows are Width pixels at one bit each, packed from the most significant bit of the first byte on.
// Decoded rows use 1 for white and 0 for black. The encoders code the bits as they stand: 0 bits as
// white runs and 1 bits as black runs.
//
// FillOrder 1 takes and puts bits from the most significant bit of each byte first; any other value
// from the least significant bit first.
//
// The decoders need the decode trees that CCITTStartup builds during the library start-up; they are
// read-only afterwards, so any number of rows may be decoded on several threads at once. All other
// state lives in the caller's variables. The decoders never fail: corrupt data gives wrong pixels,
// never an exception, a hang or a read outside Data.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "imaging/streams.h"

// Builds and frees the two decode trees (white and black run codes).
void CCITTStartup();
void CCITTShutdown();

// Decodes one Modified Huffman row that starts at bit 0 of Data into Row (ceil(Width / 8) bytes).
// Returns the bytes of Data used (each row starts on a byte boundary), never more than DataLen.
int64_t CCITTDecodeHuffmanRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, int32_t FillOrder,
                              int32_t Width);

// Decodes one one-dimensional row that starts at bit BitPos of Data. Returns the bit position after
// the row (at most DataLen * 8). An end of line met after the row has begun ends the row and is left
// for the next row; the end of the data reads as an end of line.
int64_t CCITTDecode1DRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, int32_t FillOrder, int64_t BitPos,
                         int32_t Width);

// Decodes one two-dimensional row (Group 3 two-dimensional, Group 4) against RefRow, the previous
// row (all white, 0xFF, before the first row), and copies the result into RefRow. EOLFlag: a run of
// twelve or more 0 bits up to the next 1 bit is an end of line (fill before end of line). Returns the
// bit position after the row (at most DataLen * 8).
int64_t CCITTDecodeRow(uint8_t* Row, const uint8_t* Data, int64_t DataLen, bool EOLFlag, int32_t FillOrder,
                       int64_t BitPos, uint8_t* RefRow, int32_t Width);

// Row encoders. Call once per row, top to bottom, then once with Row nil to finish. The caller owns
// the state: PendingByte and PendingBits (the partly filled output byte and how many of its bits, from
// the first bit in fill order, are in use) start at 0, and RefRow (the reference line) starts empty
// and is emptied again by the finishing call. The complete bytes of each call are written to Stream;
// when the stream takes fewer, *Aborting is set and coding goes on.
//
// Group 3: every row starts with an end of line and a tag bit (1 and one-dimensional coding for the
// first row, 0 and two-dimensional coding for the later ones); the finishing call adds one end of
// line, of which up to seven bits may stay pending.
void CCITTEncodeG3Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder);
// Group 4: the rows back to back against an all-white first reference line; the finishing call adds
// the end-of-facsimile block and 0 bits up to the byte boundary, so nothing stays pending.
void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder);
