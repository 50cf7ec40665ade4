#include "imaging/xmpdicom.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// XMP

const uint8_t* XmpFindPacket(const void* payload, int32_t length) {
  // The first 24 characters are compared, so later versions of the identifier are taken too.
  constexpr size_t kCompared = 24;
  if (payload == nullptr || length < 30) return nullptr;
  const auto* p = static_cast<const uint8_t*>(payload);
  if (std::memcmp(p, XmpNamespaceId.data(), kCompared) != 0) return nullptr;
  const void* zero = std::memchr(p, 0, size_t(length));
  if (zero == nullptr) return nullptr;
  return static_cast<const uint8_t*>(zero) + 1;
}

bool XmpLoadFromBuffer(const void* payload, int32_t length, std::string& XMP_Info) {
  const uint8_t* packet = XmpFindPacket(payload, length);
  if (packet == nullptr) return false;
  const auto* end = static_cast<const uint8_t*>(payload) + length;
  XMP_Info.assign(reinterpret_cast<const char*>(packet), size_t(end - packet));
  return true;
}

void XmpSaveToBuffer(const std::string& XMP_Info, std::vector<uint8_t>& buffer) {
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
  fTags.erase(fTags.begin() + index);
}
