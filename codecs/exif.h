// EXIF metadata: the APP1 "Exif" block of JPEG files, the TIFF structure of TIFF-based camera RAW
// files, the copy of the EXIF fields between parameter records, and the container of a camera's
// maker note (EXIF tag 37500) kept as a small self-contained tag directory.
//
// The tags themselves are decoded by the TIFF reader; everything here works on the caller's
// objects only, so several threads may read EXIF blocks at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codecs/tiff.h"
#include "imaging/streams.h"

class TIOParamsVals;

// Where the value offsets of a maker note count from: the enclosing TIFF header, or the maker
// note's own TIFF header.
enum TIEEXIFMakerNoteBase : uint8_t { iemnAbsolute, iemnTIFFHeader };
// What follows the signature: nothing, an 8-byte TIFF header, or a 4-byte little-endian offset of
// the directory from the note's first byte.
enum TIEEXIFMakerNoteHeaderType : uint8_t { iemnNONE, iemnTIFF, iemnIFDOFFSET };
enum TIEByteOrder : uint8_t { ieboFromEXIF, ieboFromTIFFHeader, ieboLittleEndian, ieboBigEndian };

struct TTIFFHeader {
  uint16_t Id = 0;  // "II" or "MM" as the two bytes read
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
};

// One known maker-note layout. The signature is compared on its whole length.
struct TIEEXIFMakerNoteDeviceInfo {
  std::string_view signature;
  TIEEXIFMakerNoteBase base = iemnAbsolute;
  TIEEXIFMakerNoteHeaderType headerType = iemnNONE;
  TTIFFHeader TIFFHeader;
  TIEByteOrder byteOrder = ieboFromEXIF;
};

// The known layouts; entry 0 (no signature) is the default.
extern const TIEEXIFMakerNoteDeviceInfo MakerNoteDevices[9];

// A camera maker note: the raw bytes as read, the layout they were identified as, and the
// directory rebuilt little-endian in Data (a Word count, 12-byte entries, then the values longer
// than 4 bytes; an entry's offset is its value's position in Data).
class TIETagsHandler {
 public:
  TIETagsHandler();
  TIETagsHandler(const TIETagsHandler&) = delete;
  TIETagsHandler& operator=(const TIETagsHandler&) = delete;

  void Clear();
  void Assign(const TIETagsHandler& Source);
  // Reads the Size bytes of a maker note at Stream's position. LittleEndian is the byte order of
  // the EXIF block; HeaderPos is the stream position of the enclosing TIFF header, from which
  // absolute value offsets count. An implausible note (fewer than 2 bytes, more than the stream
  // holds, more than 256 entries, a directory that does not fit) leaves the handler empty, even
  // without its raw bytes, and gives false.
  bool ReadFromStream(TStream& Stream, int64_t Size, bool LittleEndian, int64_t HeaderPos = 0);
  // Loads the entries of Data into the tag context.
  void Update();
  // Writes the note at Stream's position as its layout stores it: the signature; for a layout with
  // a TIFF header of its own, that header; then the entries in the layout's byte order (LittleEndian
  // is the byte order of the EXIF block the note goes into), a zero next-directory offset, and the
  // values longer than 4 bytes, each padded to an even length. Value offsets count from the note's
  // own header or, for the absolute layouts, from the enclosing TIFF header at stream position
  // HeaderPos. Returns the bytes written; 0, with nothing written, for an empty note and for one
  // that would exceed 65,000 bytes.
  int32_t WriteToStream(TStream& Stream, bool LittleEndian = true, int64_t HeaderPos = 0) const;

  const std::vector<uint8_t>& UnparsedData() const { return fUnparsedData; }
  int32_t UnparsedDataLength() const { return int32_t(fUnparsedData.size()); }
  // Replaces the raw bytes (nullptr or a length of 0 leaves none).
  void SetUnparsedData(const uint8_t* Data, int32_t Length);
  const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  TMemoryStream& Data() { return fData; }
  const TMemoryStream& Data() const { return fData; }
  const TTIFFEnv& TIFFEnv() const { return fTIFFEnv; }

  // The tags of the rebuilt directory, with the TIFF reader's meaning.
  bool TagExists(uint16_t Tag) const { return TIFFTagIndex(fTIFFEnv, Tag) >= 0; }
  int32_t TagLength(uint16_t Tag) const { return TIFFTagLength(fTIFFEnv, Tag); }
  int32_t GetInteger(uint16_t Tag, int32_t Default = 0) const { return TIFFGetInteger(fTIFFEnv, Tag, Default); }
  int32_t GetIntegerIndexed(uint16_t Tag, int32_t Index, int32_t Default = 0) const {
    return TIFFGetIntegerIndexed(fTIFFEnv, Tag, Index, Default);
  }
  double GetRational(uint16_t Tag, double Default = 0) const { return TIFFGetRational(fTIFFEnv, Tag, Default); }
  double GetRationalIndexed(uint16_t Tag, int32_t Index, double Default = 0) const {
    return TIFFGetRationalIndexed(fTIFFEnv, Tag, Index, Default);
  }
  std::vector<uint32_t> GetIntegerArray(uint16_t Tag) const { return TIFFGetIntegerArray(fTIFFEnv, Tag); }
  std::vector<uint8_t> GetRawData(uint16_t Tag) const { return TIFFGetRawData(fTIFFEnv, Tag); }
  std::string GetString(uint16_t Tag) const;
  std::string GetMiniString(uint16_t Tag) const;

 private:
  void IdentifyMakerNote();

  std::vector<uint8_t> fUnparsedData;
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  TMemoryStream fData;
  TTIFFEnv fTIFFEnv;
};

// Parses the APP1 payload of a JPEG file ("Exif", 0, 0, then a TIFF structure whose offsets count
// from byte 6) into Params: the EXIF and GPS fields, the maker note and the thumbnail EXIF_Bitmap
// (24-bit, turned upright by the EXIF orientation; empty when there is none or it cannot be read).
// False, with Params unchanged, when the payload is not an EXIF payload.
bool ExifLoadFromBuffer(const void* Payload, int32_t Length, TIOParamsVals& Params);
// Turns the pixels a reader has just decoded (Bitmap, and AlphaMask when the reader keeps the
// transparency apart; either may be nullptr, as for a read of the parameters only) upright by the
// EXIF/TIFF Orientation, and makes Params describe the upright image: for orientations 5 to 8
// width and height, the original size and the resolution are exchanged; the orientation becomes 1,
// so that nothing turns the image a second time.
void ExifTurnUpright(TIEBitmap* Bitmap, TIEBitmap* AlphaMask, TIOParamsVals& Params, int32_t Orientation);
// Whether an EXIF/TIFF orientation exchanges width and height (5 to 8).
inline bool ExifOrientationSwapsSides(int32_t Orientation) { return Orientation >= 5 && Orientation <= 8; }
// Copies the EXIF fields, tag list and maker note of Source into Dest through Dest's accessors
// (orientation and resolution also set TIFF_Orientation and DpiX/DpiY). EXIF_HasEXIFData and
// EXIF_Bitmap stay as they are.
void ExifCopyFields(const TIOParamsVals& Source, TIOParamsVals& Dest);
// Offset from Stream's position of the first TIFF header in the 128 KB that follow it, or -1. The
// position is kept.
int64_t FindTIFFHeader(TStream& Stream);
// EXIF fields and thumbnail of the TIFF structure at Stream's position (a TIFF-based camera RAW
// file): the narrower of pages 0 and 1 becomes EXIF_Bitmap when it can be read as a thumbnail and
// is not all black. Always true; the position is kept.
bool ExifLoadFromRawStream(TStream& Stream, TIOParamsVals& Params);

// The APP1 payload of a JPEG file for the EXIF fields of Params: "Exif", 0, 0 and a little-endian
// TIFF structure whose first directory holds the image fields and points to the EXIF directory
// (with the maker note) and, when a GPS field is set, the GPS directory; the second directory is
// EXIF_Bitmap as a JPEG thumbnail, stored the way the EXIF orientation turns it upright. Fields at
// their unset values are left out, and number arrays are written whole or not at all. The thumbnail
// is left out when the payload would otherwise not fit in an APP1 marker (65,533 bytes).
void ExifSaveToBuffer(const TIOParamsVals& Params, std::vector<uint8_t>& Buffer);
// The EXIF fields (no thumbnail) of the TIFF structure at Stream's position, whose offsets count
// from there. False, with Params unchanged, when no TIFF header stands there. The position is kept.
bool ExifLoadFromTIFFStream(TStream& Stream, TIOParamsVals& Params);
