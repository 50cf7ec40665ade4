/*
 * Finds, extracts and builds the XMP payload of a JPEG APP1 segment, and keeps a list of DICOM
 * data elements that can be copied and streamed. Extraction relies on the packet search for all
 * validation, and building lays out the same identifier, zero byte and packet. In the element
 * list, each way of storing a value keeps one zero byte behind it, which the text reader depends
 * on. Saving and loading must agree on a 16-byte record followed by the value.
 */
#include "imaging/xmpdicom.h"

#include <algorithm>
#include <cstring>

#include "imaging/streams.h"

// ---------------------------------------------------------------------------------------------
// XMP

const uint8_t* XmpFindPacket(const void* payload, int32_t length) {
  // The first 24 characters are compared, so later versions of the identifier are taken too.
  constexpr size_t kCompared = 24;
  // 30 is the 28-character identifier, its zero byte and at least one more byte. The test also
  // guards the 24-byte compare below and rejects negative lengths.
  if (payload == nullptr || length < 30) return nullptr;
  const auto* p = static_cast<const uint8_t*>(payload);
  if (std::memcmp(p, XmpNamespaceId.data(), kCompared) != 0) return nullptr;
  // The 24 characters just matched hold no zero, so the first zero found lies behind them,
  // whatever the length of the version part.
  const void* zero = std::memchr(p, 0, size_t(length));
  if (zero == nullptr) return nullptr;
  return static_cast<const uint8_t*>(zero) + 1;
}

bool XmpLoadFromBuffer(const void* payload, int32_t length, std::string& XMP_Info) {
  const uint8_t* packet = XmpFindPacket(payload, length);
  if (packet == nullptr) return false;
  const auto* end = static_cast<const uint8_t*>(payload) + length;
  // The packet has no length of its own and runs to the end of the payload: with length 40 and the
  // zero at index 28, it is 11 bytes.
  XMP_Info.assign(reinterpret_cast<const char*>(packet), size_t(end - packet));
  return true;
}

void XmpSaveToBuffer(const std::string& XMP_Info, std::vector<uint8_t>& buffer) {
  // The assign discards whatever buffer held; nothing is appended to earlier content.
  buffer.assign(XmpNamespaceId.begin(), XmpNamespaceId.end());
  buffer.push_back(0);
  buffer.insert(buffer.end(), XMP_Info.begin(), XMP_Info.end());
}

// ---------------------------------------------------------------------------------------------
// TIEDICOMTags

int32_t TIEDICOMTags::AddTag(uint16_t Group, uint16_t Element, std::string_view DataType,
                             std::vector<uint8_t> Data, int32_t DataLen) {
  auto tag = std::make_unique<TIEDICOMTag>();
  tag->Group = Group;
  tag->Element = Element;
  if (DataType.size() == 2) tag->DataType = {DataType[0], DataType[1]};
  if (DataLen >= 0 && !Data.empty()) {
    // Limits the length to the bytes really there: 3 bytes with DataLen 10 store length 3 in a
    // 4-byte block, while 6 bytes with DataLen 4 are cut to 4 and the zero.
    const size_t len = std::min(size_t(DataLen), Data.size());
    Data.resize(len + 1);
    Data[len] = 0;
    tag->Data = std::move(Data);
    tag->DataLen = int32_t(len);
  }
  fTags.push_back(std::move(tag));
  return Count() - 1;
}

void TIEDICOMTags::Assign(const TIEDICOMTags* Source) {
  // Assigning the list to itself must stop here, since Clear would destroy the tags about to be
  // copied.
  if (Source == nullptr || Source == this) return;
  Clear();
  for (const auto& src : Source->fTags) {
    auto tag = std::make_unique<TIEDICOMTag>();
    tag->Group = src->Group;
    tag->Element = src->Element;
    tag->DataType = src->DataType;
    if (src->DataLen > 0 && !src->Data.empty()) {
      tag->Data = src->Data;  // the value and its terminating zero
      tag->DataLen = src->DataLen;
    }
    fTags.push_back(std::move(tag));
  }
}

int32_t TIEDICOMTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (size_t i = 0; i < fTags.size(); ++i)
    if (fTags[i]->Group == Group && fTags[i]->Element == Element) return int32_t(i);
  return -1;
}

const TIEDICOMTag* TIEDICOMTags::GetTag(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  // Each tag is its own heap object, so the pointer survives later AddTag calls, but not the
  // removal or replacement of that tag.
  return fTags[size_t(index)].get();
}

std::string TIEDICOMTags::GetTagString(int32_t index) const {
  const TIEDICOMTag* tag = GetTag(index);
  if (tag == nullptr || tag->Data.empty()) return {};
  // The block always ends with a zero byte, so strlen stays inside it.
  return std::string(reinterpret_cast<const char*>(tag->Data.data()));
}

void TIEDICOMTags::DeleteTag(int32_t index) {
  if (index < 0 || index >= Count()) return;
  // Later tags move down by one index, so a loop that deletes several should run from the end.
  fTags.erase(fTags.begin() + index);
}

namespace {
constexpr size_t kTagRecordSize = 16;
}  // namespace

void TIEDICOMTags::SaveToStream(TStream& Stream) const {
  const uint8_t version = 1;
  Stream.WriteBuffer(&version, 1);
  WriteInt32LE(Stream, Count());
  for (const auto& tag : fTags) {
    // The record as it lies in memory on the platform of the format: the place of the value's
    // address is written as zeros.
    uint8_t r[kTagRecordSize] = {};
    r[0] = uint8_t(tag->Group), r[1] = uint8_t(tag->Group >> 8);
    r[2] = uint8_t(tag->Element), r[3] = uint8_t(tag->Element >> 8);
    r[4] = uint8_t(tag->DataType[0]), r[5] = uint8_t(tag->DataType[1]);
    // Bytes 6 to 11 stay zero; the length written next completes the 16-byte record.
    Stream.WriteBuffer(r, 12);
    const int32_t len = tag->Data.empty() ? 0 : tag->DataLen;
    WriteInt32LE(Stream, len);
    Stream.WriteBuffer(tag->Data.data(), len);
  }
}

void TIEDICOMTags::LoadFromStream(TStream& Stream) {
  uint8_t version = 0xFF;
  Stream.ReadBuffer(&version, 1);
  if (version == 0) {
    Clear();
    return;
  }
  if (version != 1) throw EReadError("Stream read error");
  // Each tag takes at least 16 bytes, even without a value, which lets the count be checked
  // against the bytes left before the loop starts.
  const int32_t n = ReadCount(Stream, int64_t(kTagRecordSize));
  // Collected apart from fTags, so an exception midway leaves the present list intact; the move at
  // the end replaces it in one step.
  std::vector<std::unique_ptr<TIEDICOMTag>> tags;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t r[12];
    Stream.ReadBuffer(r, 12);
    auto tag = std::make_unique<TIEDICOMTag>();
    tag->Group = uint16_t(r[0] | r[1] << 8);
    tag->Element = uint16_t(r[2] | r[3] << 8);
    tag->DataType = {char(r[4]), char(r[5])};
    const int32_t len = ReadCount(Stream, 1);
    if (len > 0) {
      // The resize fills with zeros and the read covers only len bytes, so the last one remains as
      // the terminator.
      tag->Data.resize(size_t(len) + 1);  // the value and its terminating zero
      Stream.ReadBuffer(tag->Data.data(), len);
      tag->DataLen = len;
    }
    tags.push_back(std::move(tag));
  }
  fTags = std::move(tags);
}
