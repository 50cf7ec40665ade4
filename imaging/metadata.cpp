/*
 * Keeps JPEG markers and IPTC records in memory and converts them to and from stream and IPTC
 * buffer forms. Each list is a pair of parallel vectors in which the same index means the same
 * entry, so every edit touches both. Payloads are copied in on each add, insert or replace, and
 * the pointers handed out refer to the list's own storage, valid only until it next changes. The
 * stream loaders build local vectors and move them in at the end, whereas the IPTC buffer loader
 * clears the list first and appends record by record. IPTC edits also raise a changed flag.
 */
#include "imaging/metadata.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "imaging/helpers.h"
#include "imaging/streams.h"

// The length test runs before memcmp, so a shorter payload is not read past its end. memcmp is
// needed because the compared text includes a zero byte, at which a string compare would stop.
bool IsExifPayload(const void* payload, int32_t length) {
  return payload != nullptr && length >= 5 && std::memcmp(payload, "Exif\0", 5) == 0;
}

// ---------------------------------------------------------------------------------------------
// TIEMarkerList

namespace {

// Both lists take payloads through this copy, so the caller may free its buffer afterwards. Null
// data gives an empty vector even when len is above 0.
std::vector<uint8_t> CopyBlock(const void* data, size_t len) {
  if (data == nullptr || len == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + len);
}

}  // namespace

void TIEMarkerList::CheckIndex(int32_t idx) const {
  if (idx < 0 || idx >= Count()) throw std::out_of_range("Marker index out of bounds");
}

const uint8_t* TIEMarkerList::MarkerData(int32_t i) const {
  CheckIndex(i);
  // data() of an empty vector may be non-null, so the empty case is turned into nullptr
  // explicitly.
  return fData[size_t(i)].empty() ? nullptr : fData[size_t(i)].data();
}

uint8_t TIEMarkerList::MarkerType(int32_t i) const {
  CheckIndex(i);
  return fType[size_t(i)];
}

uint16_t TIEMarkerList::MarkerLength(int32_t i) const {
  CheckIndex(i);
  // The cast loses nothing: the methods that add or replace take a 16-bit length, and
  // LoadFromStream rejects anything above 0xFFFF. A new way to fill fData must keep that limit.
  return uint16_t(fData[size_t(i)].size());
}

int32_t TIEMarkerList::IndexOf(uint8_t marker) const {
  for (size_t i = 0; i < fType.size(); ++i)
    if (fType[i] == marker) return int32_t(i);
  return -1;
}

int32_t TIEMarkerList::AddMarker(uint8_t marker, const void* data, uint16_t datalen) {
  fData.push_back(CopyBlock(data, datalen));
  fType.push_back(marker);
  return Count() - 1;
}

void TIEMarkerList::InsertMarker(int32_t idx, const void* data, uint8_t marker, uint16_t datalen) {
  // Unlike CheckIndex, this accepts idx equal to Count(), which appends. With 3 entries, 3 is
  // valid and 4 throws.
  if (idx < 0 || idx > Count()) throw std::out_of_range("Marker index out of bounds");
  fData.insert(fData.begin() + idx, CopyBlock(data, datalen));
  fType.insert(fType.begin() + idx, marker);
}

void TIEMarkerList::SetMarker(int32_t idx, uint8_t marker, const void* data, uint16_t datalen) {
  CheckIndex(idx);
  // The copy is complete before the old payload is replaced, so data may point into the entry
  // being set.
  fData[size_t(idx)] = CopyBlock(data, datalen);
  fType[size_t(idx)] = marker;
}

void TIEMarkerList::DeleteMarker(int32_t idx) {
  CheckIndex(idx);
  fData.erase(fData.begin() + idx);
  fType.erase(fType.begin() + idx);
}

void TIEMarkerList::Clear() {
  fData.clear();
  fType.clear();
}

void TIEMarkerList::Assign(const TIEMarkerList* Source) {
  if (Source == nullptr || Source == this) return;
  fData = Source->fData;
  fType = Source->fType;
}

// Negative, zero or positive, as a sort comparison expects. Indexes are not checked here or in
// ExchangeMarkers; Sort supplies them.
int32_t TIEMarkerList::CompareMarkers(int32_t a, int32_t b) const {
  static const char kIccId[12] = "ICC_PROFILE";  // with its terminating zero
  const std::vector<uint8_t>& da = fData[size_t(a)];
  const std::vector<uint8_t>& db = fData[size_t(b)];
  // An ICC chunk has the 12-byte identifier, then a sequence byte and a chunk count byte, hence at
  // least 14 bytes. Chunks 3 and 1 give 3 - 1 = 2, so chunk 1 goes first. Without this case equal
  // marker bytes would compare as 0 and the profile pieces could be emitted out of order.
  if (fType[size_t(a)] == 0xE2 && fType[size_t(b)] == 0xE2 && da.size() > 13 && db.size() > 13 &&
      std::memcmp(da.data(), kIccId, sizeof(kIccId)) == 0 && std::memcmp(db.data(), kIccId, sizeof(kIccId)) == 0)
    return int32_t(da[12]) - int32_t(db[12]);  // ICC chunk sequence numbers
  return int32_t(fType[size_t(a)]) - int32_t(fType[size_t(b)]);
}

// Swaps payload and marker byte together; swapping just one would attach payloads to the wrong
// markers. The vectors swap their storage, so no payload bytes are copied.
void TIEMarkerList::ExchangeMarkers(int32_t a, int32_t b) {
  std::swap(fData[size_t(a)], fData[size_t(b)]);
  std::swap(fType[size_t(a)], fType[size_t(b)]);
}

void TIEMarkerList::Sort() {
  QuickSortItems(
      Count(), [this](int32_t a, int32_t b) { ExchangeMarkers(a, b); },
      [this](int32_t a, int32_t b) { return CompareMarkers(a, b); });
  // An EXIF APP1 goes ahead of the other APP1 markers (an XMP packet, for example).
  const int32_t p = IndexOf(0xE1);
  if (p < 0) return;
  // After the sort the APP1 entries are adjacent, starting at p. With XMP at 2 and 3 and EXIF at
  // 4, the swap puts EXIF at 2 and the first XMP packet at 4.
  for (int32_t i = p + 1; i < Count(); ++i) {
    const std::vector<uint8_t>& d = fData[size_t(i)];
    if (fType[size_t(i)] == 0xE1 && IsExifPayload(d.data(), int32_t(d.size()))) ExchangeMarkers(i, p);
  }
}

void TIEMarkerList::SaveToStream(TStream& Stream) const {
  const uint8_t version = 0;
  Stream.WriteBuffer(&version, 1);
  WriteInt32LE(Stream, Count());
  for (size_t i = 0; i < fData.size(); ++i) {
    Stream.WriteBuffer(&fType[i], 1);
    WriteInt32LE(Stream, int32_t(fData[i].size()));
    Stream.WriteBuffer(fData[i].data(), int64_t(fData[i].size()));
  }
}

void TIEMarkerList::LoadFromStream(TStream& Stream) {
  uint8_t version = 0xFF;
  Stream.ReadBuffer(&version, 1);
  if (version != 0) throw EReadError("Stream read error");
  // The second argument is the smallest size of an entry: 1 marker byte plus a 4-byte length. It
  // lets a count too large for the bytes left be refused before the loop starts.
  const int32_t n = ReadCount(Stream, 5);  // a marker byte and a length each
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t> type;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t marker = 0;
    Stream.ReadBuffer(&marker, 1);
    const int32_t len = ReadCount(Stream, 1);
    if (len > 0xFFFF) throw EReadError("Stream read error");
    std::vector<uint8_t> payload(static_cast<size_t>(len));
    Stream.ReadBuffer(payload.data(), len);
    data.push_back(std::move(payload));
    type.push_back(marker);
  }
  // Reached only when every entry was read, so an exception above leaves the old contents in
  // place.
  fData = std::move(data);
  fType = std::move(type);
}

// ---------------------------------------------------------------------------------------------
// TIEIPTCInfoList

namespace {

constexpr uint8_t kRecordStart = 0x1C;
constexpr char kResourceSignature[] = "Photoshop 3.0";  // followed by a zero byte
constexpr uint8_t kIptcResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
// 14 bytes of signature with its zero, 6 of resource type and number, 2 of empty name and 4 of
// size make 26. The size therefore occupies bytes 22 to 25.
constexpr size_t kResourceHeaderLength = 26;
// A complete record in the short form: start byte, record 2, dataset 0, length 2, then the two
// data bytes.
constexpr uint8_t kVersionRecord[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};

uint32_t ReadBE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24 as
// a signed int would not fit.
uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void AppendBE32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 24));
  v.push_back(uint8_t(x >> 16));
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// Item lengths are kept as int32_t, so a longer string throws here, before the list is touched,
// instead of wrapping to a wrong length.
int32_t StringLength(const std::string& s) {
  if (s.size() > size_t(INT32_MAX)) throw std::length_error("IPTC item too long");
  return int32_t(s.size());
}

}  // namespace

void TIEIPTCInfoList::CheckIndex(int32_t idx) const {
  if (idx < 0 || idx >= Count()) throw std::out_of_range("IPTC item index out of bounds");
}

int32_t TIEIPTCInfoList::RecordNumber(int32_t i) const {
  CheckIndex(i);
  return fInfo[size_t(i)].RecordNumber;
}

int32_t TIEIPTCInfoList::DataSet(int32_t i) const {
  CheckIndex(i);
  return fInfo[size_t(i)].DataSet;
}

const uint8_t* TIEIPTCInfoList::GetItemData(int32_t idx) const {
  if (idx < 0 || idx >= Count() || fBuffer[size_t(idx)].empty()) return nullptr;
  return fBuffer[size_t(idx)].data();
}

int32_t TIEIPTCInfoList::GetItemLength(int32_t idx) const {
  if (idx < 0 || idx >= Count()) return 0;
  return fInfo[size_t(idx)].DataLength;
}

// The shared insertion path for buffer and string items; callers guarantee that pos is within
// 0..Count(). DataLength comes from the copy, not from BufferLength, so a null Buffer with length
// 10 is recorded as 0 and the header agrees with the stored bytes.
void TIEIPTCInfoList::InsertItem(size_t pos, int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                                 int32_t BufferLength) {
  std::vector<uint8_t> data = BufferLength > 0 ? CopyBlock(Buffer, size_t(BufferLength)) : std::vector<uint8_t>();
  fInfo.insert(fInfo.begin() + ptrdiff_t(pos), TIPTCInfo{ARecordNumber, ADataSet, int32_t(data.size())});
  fBuffer.insert(fBuffer.begin() + ptrdiff_t(pos), std::move(data));
  fUserChanged = true;
}

int32_t TIEIPTCInfoList::AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                                       int32_t BufferLength) {
  InsertItem(fInfo.size(), ARecordNumber, ADataSet, Buffer, BufferLength);
  return Count() - 1;
}

int32_t TIEIPTCInfoList::AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, Value.data(), StringLength(Value));
}

void TIEIPTCInfoList::InsertStringItem(int32_t idx, int32_t ARecordNumber, int32_t ADataSet,
                                       const std::string& Value) {
  if (idx < 0 || idx > Count()) throw std::out_of_range("IPTC item index out of bounds");
  InsertItem(size_t(idx), ARecordNumber, ADataSet, Value.data(), StringLength(Value));
}

int32_t TIEIPTCInfoList::IndexOf(int32_t ARecordNumber, int32_t ADataSet) const {
  for (size_t i = 0; i < fInfo.size(); ++i)
    if (fInfo[i].RecordNumber == ARecordNumber && fInfo[i].DataSet == ADataSet) return int32_t(i);
  return -1;
}

void TIEIPTCInfoList::DeleteItem(int32_t idx) {
  CheckIndex(idx);
  fInfo.erase(fInfo.begin() + idx);
  fBuffer.erase(fBuffer.begin() + idx);
  fUserChanged = true;
}

void TIEIPTCInfoList::Clear() {
  fInfo.clear();
  fBuffer.clear();
  fUserChanged = true;
}

void TIEIPTCInfoList::Assign(const TIEIPTCInfoList* Source) {
  if (Source == nullptr || Source == this) return;
  fInfo = Source->fInfo;
  fBuffer = Source->fBuffer;
  // The flag is set whatever Source's own flag says, because this list's contents were replaced.
  fUserChanged = true;
}

// Works in three steps: narrow pos and end to the resource's data if there is a signature, move to
// the first record, then walk the records. Buffer must not point into this list's own items, as
// Clear drops them before anything is read.
bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength) {
  Clear();
  if (Buffer == nullptr || BufferLength <= 0) return false;
  const auto* buf = static_cast<const uint8_t*>(Buffer);
  size_t pos = 0;
  size_t end = size_t(BufferLength);

  // Leaves out the terminating zero, so only the 13 visible characters have to match.
  const size_t sigLength = sizeof(kResourceSignature) - 1;
  if (end >= sigLength && std::memcmp(buf, kResourceSignature, sigLength) == 0) {
    // Image resource block: find resource 1028, then skip its name (a length byte and the text,
    // padded to an even count) and its 32-bit size. The records are limited to that size.
    size_t found = end;
    for (size_t i = 0; i + sizeof(kIptcResource) <= end; ++i)
      if (std::memcmp(buf + i, kIptcResource, sizeof(kIptcResource)) == 0) {
        found = i;
        break;
      }
    pos = end;  // nothing to read unless the resource is whole
    if (found < end) {
      size_t p = found + sizeof(kIptcResource);
      if (p < end) {
        // Rounds the length byte plus the text up to an even count. A name of 0 characters takes 2
        // bytes, 3 take 4 and 4 take 6.
        const size_t nameField = (size_t(buf[p]) + 2) & ~size_t(1);
        if (end - p >= nameField + 4) {
          p += nameField;
          const uint64_t size = ReadBE32(buf + p);
          p += 4;
          pos = p;
          // Only ever shrinks the range: a stated size larger than the bytes left keeps the end of
          // the buffer.
          if (size < end - p) end = p + size_t(size);
        }
      }
    }
  }

  // A run of 0x1C bytes starts a record at its last byte.
  while (pos < end && buf[pos] != kRecordStart) ++pos;
  while (pos + 1 < end && buf[pos + 1] == kRecordStart) ++pos;

  bool any = false;
  while (pos < end) {
    // 5 bytes is the shortest record header: start byte, record, dataset and a 16-bit length.
    if (buf[pos] != kRecordStart || end - pos < 5) break;
    const uint8_t record = buf[pos + 1];
    const uint8_t dataSet = buf[pos + 2];
    uint64_t length;
    size_t dataStart;
    // The top bit of the length field selects the form, so a short length reaches at most 0x7FFF.
    if (buf[pos + 3] & 0x80) {
      // Extended form: the 32-bit length follows the two length bytes.
      if (end - pos < 9) break;
      length = ReadBE32(buf + pos + 5);
      dataStart = pos + 9;
    } else {
      length = ReadBE16(buf + pos + 3);
      dataStart = pos + 5;
    }
    // The header checks above ensure dataStart is not beyond end, so the unsigned subtraction
    // cannot wrap. Passing this test also keeps length within int32_t, since end came from one.
    if (length > end - dataStart) break;  // runs past the data
    AddBufferItem(record, dataSet, buf + dataStart, int32_t(length));
    any = true;
    pos = dataStart + size_t(length);
  }
  // Each AddBufferItem call set the flag, so it is reset after the loop; freshly parsed records
  // count as unchanged.
  fUserChanged = false;
  return any;
}

void TIEIPTCInfoList::SaveToStandardBuffer(std::vector<uint8_t>& Buffer, bool WriteHeader) const {
  Buffer.clear();
  if (fInfo.empty()) return;
  if (WriteHeader) {
    Buffer.assign(kResourceSignature, kResourceSignature + sizeof(kResourceSignature));  // with its zero
    Buffer.insert(Buffer.end(), kIptcResource, kIptcResource + sizeof(kIptcResource));
    Buffer.insert(Buffer.end(), 6, 0);  // empty name padded to even, size filled in below
  } else {
    Buffer.assign(kVersionRecord, kVersionRecord + sizeof(kVersionRecord));
  }
  // Counts record bytes only, without the resource header or the padding byte, because that is
  // what the size field states.
  uint64_t total = 0;
  for (size_t i = 0; i < fInfo.size(); ++i) {
    const TIPTCInfo& info = fInfo[i];
    const std::vector<uint8_t>& data = fBuffer[i];
    if (data.empty() || (info.RecordNumber == 2 && info.DataSet == 0)) continue;
    Buffer.push_back(kRecordStart);
    // The format has one byte for each number, so values within 0..255 come back unchanged on
    // loading.
    Buffer.push_back(uint8_t(info.RecordNumber));
    Buffer.push_back(uint8_t(info.DataSet));
    // From 0x8000 on, a 16-bit length would have its top bit set and be read as the extended form.
    // An item of 32,768 bytes is written as 80 04 followed by 00 00 80 00, where 04 is the number
    // of length bytes.
    if (data.size() < 0x8000) {
      Buffer.push_back(uint8_t(data.size() >> 8));
      Buffer.push_back(uint8_t(data.size()));
      total += 5;
    } else {
      Buffer.push_back(0x80);
      Buffer.push_back(0x04);
      AppendBE32(Buffer, uint32_t(data.size()));
      total += 9;
    }
    Buffer.insert(Buffer.end(), data.begin(), data.end());
    total += data.size();
  }
  // Without the header, the 7-byte version record and one item of 3 bytes (5 + 3) make 15, padded
  // to 16.
  if (Buffer.size() % 2 != 0) Buffer.push_back(0);
  if (WriteHeader) {
    const uint32_t size = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
    // Filled in last because the total is known only after the loop has skipped or written each
    // item. Most significant byte first, as ReadBE32 expects.
    Buffer[kResourceHeaderLength - 4] = uint8_t(size >> 24);
    Buffer[kResourceHeaderLength - 3] = uint8_t(size >> 16);
    Buffer[kResourceHeaderLength - 2] = uint8_t(size >> 8);
    Buffer[kResourceHeaderLength - 1] = uint8_t(size);
  }
}

void TIEIPTCInfoList::SaveToStream(TStream& Stream) const {
  WriteInt32LE(Stream, 0);
  WriteInt32LE(Stream, Count());
  for (size_t i = 0; i < fInfo.size(); ++i) {
    WriteInt32LE(Stream, fInfo[i].RecordNumber);
    WriteInt32LE(Stream, fInfo[i].DataSet);
    // Written from the stored bytes themselves, so the length always matches the data that follows
    // it.
    WriteInt32LE(Stream, int32_t(fBuffer[i].size()));
    Stream.WriteBuffer(fBuffer[i].data(), int64_t(fBuffer[i].size()));
  }
}

void TIEIPTCInfoList::LoadFromStream(TStream& Stream) {
  if (ReadInt32LE(Stream) != 0) throw EReadError("Stream read error");
  // 12 is the size of an item without data: three 4-byte integers.
  const int32_t n = ReadCount(Stream, 12);  // a 12-byte record each
  std::vector<TIPTCInfo> info;
  std::vector<std::vector<uint8_t>> buffer;
  for (int32_t i = 0; i < n; ++i) {
    TIPTCInfo item;
    item.RecordNumber = ReadInt32LE(Stream);
    item.DataSet = ReadInt32LE(Stream);
    item.DataLength = ReadCount(Stream, 1);
    std::vector<uint8_t> data(static_cast<size_t>(item.DataLength));
    Stream.ReadBuffer(data.data(), item.DataLength);
    info.push_back(item);
    buffer.push_back(std::move(data));
  }
  // As with the markers, both vectors are replaced only after a complete read, and the flag
  // changes with them.
  fInfo = std::move(info);
  fBuffer = std::move(buffer);
  fUserChanged = true;
}
