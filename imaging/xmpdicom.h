// The XMP packet of a JPEG APP1 payload, and the list of data elements met in a DICOM file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TStream;

// ---------------------------------------------------------------------------------------------
// XMP

// Namespace identifier that starts the XMP APP1 payload of a JPEG file; a zero byte follows it and
// then the XMP packet, to the end of the payload.
inline constexpr std::string_view XmpNamespaceId = "http://ns.adobe.com/xap/1.0/";

// Pointer to the XMP packet inside an APP1 payload, or nullptr when the payload is no XMP payload
// (shorter than 30 bytes, another identifier, or no zero byte after it).
const uint8_t* XmpFindPacket(const void* payload, int32_t length);
// Stores the packet's bytes, unchanged, in XMP_Info (the image's XMP text) and returns true;
// returns false and leaves XMP_Info alone when the payload is no XMP payload.
bool XmpLoadFromBuffer(const void* payload, int32_t length, std::string& XMP_Info);
// Builds an APP1 payload from XMP_Info: the identifier, its zero byte, then the packet.
void XmpSaveToBuffer(const std::string& XMP_Info, std::vector<uint8_t>& buffer);

// ---------------------------------------------------------------------------------------------
// DICOM data elements

// One data element. Data holds the value's DataLen bytes and one more, a terminating zero, so that
// text values can be read as zero-terminated text; it is empty when the element has no value block.
struct TIEDICOMTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  std::array<char, 2> DataType{};  // value representation, e.g. "US"; two zero bytes when none
  std::vector<uint8_t> Data;
  int32_t DataLen = 0;
};
using PIEDICOMTag = TIEDICOMTag*;

// Every data element of a DICOM file, in the order they were added.
class TIEDICOMTags {
 public:
  TIEDICOMTags() = default;
  TIEDICOMTags(const TIEDICOMTags&) = delete;
  TIEDICOMTags& operator=(const TIEDICOMTags&) = delete;

  int32_t Count() const { return int32_t(fTags.size()); }
  void Clear() { fTags.clear(); }

  // Appends a tag and returns its index. The list takes Data over. DataType is kept only when it
  // has exactly 2 characters. The value is the first DataLen bytes of Data (fewer when Data holds
  // fewer) and the list adds the terminating zero itself. A negative DataLen stores length 0 and no
  // data; an empty Data stores no data.
  int32_t AddTag(uint16_t Group, uint16_t Element, std::string_view DataType, std::vector<uint8_t> Data,
                 int32_t DataLen);
  // Replaces the tags with copies of Source's; a null Source (or the list itself) changes nothing.
  void Assign(const TIEDICOMTags* Source);

  // First tag with both numbers, or -1.
  int32_t IndexOf(uint16_t Group, uint16_t Element) const;
  // The tag at index, nullptr outside 0..Count()-1.
  const TIEDICOMTag* GetTag(int32_t index) const;
  // The tag's value read as zero-terminated 8-bit text; empty when there is no such tag or no data.
  std::string GetTagString(int32_t index) const;
  // Removes the tag at index; nothing outside 0..Count()-1.
  void DeleteTag(int32_t index);

  // The list in a stream: a version byte 1, an Int32 count, then per tag a 16-byte record (Group
  // and Element as Words, the two DataType characters, 6 zero bytes, DataLen as an Int32; integers
  // little-endian) and its DataLen value bytes.
  void SaveToStream(TStream& Stream) const;
  // Reads what SaveToStream wrote; a version byte 0 stands for an empty list. Each value gets its
  // terminating zero byte. Another version, a count or length that the bytes left cannot hold, a
  // negative length or a stream that ends early raise EReadError and leave the list as it was.
  void LoadFromStream(TStream& Stream);

 private:
  std::vector<std::unique_ptr<TIEDICOMTag>> fTags;
};
