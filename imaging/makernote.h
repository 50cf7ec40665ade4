// The container of a camera's maker note (EXIF tag 37500), kept as a small self-contained tag
// directory read with the TIFF tag routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/streams.h"
#include "imaging/tifftags.h"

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
