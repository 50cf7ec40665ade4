// Metadata containers of an image's parameter record: the application and comment markers of a JPEG
// file (TIEMarkerList) and the IPTC records (TIEIPTCInfoList) with the IPTC buffer form that JPEG
// APP13 payloads, TIFF tag 33723 and PSD image resource 1028 carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TStream;

// Whether an APP1 payload is an EXIF payload: at least 5 bytes, "Exif" and a zero byte.
bool IsExifPayload(const void* payload, int32_t length);

// Application markers (0xE0..0xEF, APP0..APP15) and comments (0xFE) of a JPEG file, each kept as a
// copy of its payload (the bytes after the marker's length field, at most 65,535 of them).
// Indexes outside 0..Count()-1 raise std::out_of_range.
class TIEMarkerList {
 public:
  TIEMarkerList() = default;
  TIEMarkerList(const TIEMarkerList&) = delete;
  TIEMarkerList& operator=(const TIEMarkerList&) = delete;

  int32_t Count() const { return int32_t(fType.size()); }
  // Pointer to the payload of entry i (nullptr for an empty payload).
  const uint8_t* MarkerData(int32_t i) const;
  uint8_t MarkerType(int32_t i) const;
  uint16_t MarkerLength(int32_t i) const;

  // First entry with that marker byte, or -1.
  int32_t IndexOf(uint8_t marker) const;
  // Append / insert / replace with a copy of datalen bytes of data (a null data gives an empty
  // payload). AddMarker returns the new index; InsertMarker accepts 0..Count().
  int32_t AddMarker(uint8_t marker, const void* data, uint16_t datalen);
  void InsertMarker(int32_t idx, const void* data, uint8_t marker, uint16_t datalen);
  void SetMarker(int32_t idx, uint8_t marker, const void* data, uint16_t datalen);
  void DeleteMarker(int32_t idx);
  void Clear();
  // Replaces the entries with copies of Source's; a null Source (or the list itself) changes nothing.
  void Assign(const TIEMarkerList* Source);

  // Ascending marker byte, the chunks of an embedded ICC profile (APP2 "ICC_PROFILE") in chunk order,
  // and an EXIF APP1 ahead of the other APP1 markers: the order in which a JPEG writer emits them.
  void Sort();

  // The list in a stream: a byte 0, an Int32 count, then per entry the marker byte, an Int32 length
  // and the payload (integers little-endian).
  void SaveToStream(TStream& Stream) const;
  // Reads what SaveToStream wrote. Another leading byte, a count or length that the bytes left
  // cannot hold, a length above 65,535 or a stream that ends early raise EReadError and leave the
  // list as it was.
  void LoadFromStream(TStream& Stream);

 private:
  void CheckIndex(int32_t idx) const;
  int32_t CompareMarkers(int32_t a, int32_t b) const;
  void ExchangeMarkers(int32_t a, int32_t b);

  std::vector<std::vector<uint8_t>> fData;  // payloads
  std::vector<uint8_t> fType;               // marker byte of each payload
};

// One IPTC record header: record number, dataset number and data length.
struct TIPTCInfo {
  int32_t RecordNumber = 0;
  int32_t DataSet = 0;
  int32_t DataLength = 0;
};

// IPTC records (record number, dataset number, data bytes), in file order.
// UserChanged() is true after any change made through the list's methods and false right after
// LoadFromStandardBuffer, so that a writer knows whether a stored IPTC block must be rebuilt.
class TIEIPTCInfoList {
 public:
  TIEIPTCInfoList() = default;
  TIEIPTCInfoList(const TIEIPTCInfoList&) = delete;
  TIEIPTCInfoList& operator=(const TIEIPTCInfoList&) = delete;

  int32_t Count() const { return int32_t(fInfo.size()); }
  // Indexes outside 0..Count()-1 raise std::out_of_range.
  int32_t RecordNumber(int32_t i) const;
  int32_t DataSet(int32_t i) const;
  // Pointer to the data of an item; nullptr when idx is outside 0..Count()-1 or the item is empty.
  const uint8_t* GetItemData(int32_t idx) const;
  // Length of an item's data; 0 when idx is outside 0..Count()-1.
  int32_t GetItemLength(int32_t idx) const;

  // Appends a copy of BufferLength bytes (a null Buffer or a length below 1 gives an empty item);
  // returns the new index.
  int32_t AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer, int32_t BufferLength);
  // The same with the bytes of Value (no terminating zero). InsertStringItem accepts 0..Count().
  int32_t AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  void InsertStringItem(int32_t idx, int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  // First item with both numbers, or -1.
  int32_t IndexOf(int32_t ARecordNumber, int32_t ADataSet) const;
  void DeleteItem(int32_t idx);
  void Clear();
  // Replaces the items with copies of Source's; a null Source (or the list itself) changes nothing.
  void Assign(const TIEIPTCInfoList* Source);

  // Reads the IPTC buffer form: bare records (0x1C, record, dataset, length, data), optionally inside
  // a "Photoshop 3.0" image resource block whose resource 1028 holds them. Reading stops at the
  // first byte that does not start a record and at a record that runs past the data; the records
  // before it are kept. True when at least one record was read.
  bool LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength);
  // Writes the items in the IPTC buffer form: with the image resource header when WriteHeader,
  // else after a version record (2:00). Empty items and items 2:00 are left out; the whole is padded
  // to an even length. No items give an empty Buffer.
  void SaveToStandardBuffer(std::vector<uint8_t>& Buffer, bool WriteHeader) const;

  // The items in a stream: an Int32 0, an Int32 count, then per item its record number, dataset
  // number and data length (Int32 each) and its data (integers little-endian).
  void SaveToStream(TStream& Stream) const;
  // Reads what SaveToStream wrote and sets UserChanged. Another leading number, a count or length
  // that the bytes left cannot hold, a negative length or a stream that ends early raise EReadError
  // and leave the list as it was.
  void LoadFromStream(TStream& Stream);

  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool Value) { fUserChanged = Value; }

 private:
  void CheckIndex(int32_t idx) const;
  void InsertItem(size_t pos, int32_t ARecordNumber, int32_t ADataSet, const void* Buffer, int32_t BufferLength);

  std::vector<TIPTCInfo> fInfo;
  std::vector<std::vector<uint8_t>> fBuffer;
  bool fUserChanged = false;
};
