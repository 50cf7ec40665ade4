/*
 * Checks how an XMP packet is found in, taken from and written to a payload, and how a
 * TIEDICOMTags list stores, copies, saves and loads its tags. The XMP tests build payloads with
 * XmpPayload and pass the foreign and cut ones as heap copies of their exact size. The list tests
 * add tags and read back type, length and value, where a stored value carries one zero byte that
 * its length does not count. For the stream tests, Tags flattens a list into plain records, so two
 * whole lists compare with one ==. The tests share no state and can run in any order.
 */
#include "imaging/xmpdicom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/stream_persistence.h"
#include "common/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The packet starts at offset 29: 28 characters of identifier, then one zero byte. The offsets and
// minimum lengths in the tests below rest on this layout.
Bytes XmpPayload(const std::string& packet) {
  Bytes r(XmpNamespaceId.begin(), XmpNamespaceId.end());
  r.push_back(0);
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

// A copy of exactly n bytes on the heap, so that the sanitizer sees any read past them.
std::unique_ptr<uint8_t[]> Exact(const Bytes& b, size_t n) {
  std::unique_ptr<uint8_t[]> r(new uint8_t[n ? n : 1]);
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(r.get(), b.data(), n);
  return r;
}

TEST(Xmp, LoadsThePacketUnchanged) {
  // The byte order mark and the mixed line ends are there to show that nothing is trimmed or
  // converted on the way.
  std::string packet = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\r\n";
  while (packet.size() < 2991) packet += "<rdf:li>line</rdf:li>\n";
  // Cuts the filler to a fixed length, so that the 9 bytes added next make exactly 3000.
  packet.resize(2991);
  packet += "\r\n<?xp?>\n";
  ASSERT_EQ(packet.size(), 3000u);
  const Bytes payload = XmpPayload(packet);
  std::string info = "old";
  ASSERT_TRUE(XmpLoadFromBuffer(payload.data(), int32_t(payload.size()), info));
  EXPECT_EQ(info, packet);
  EXPECT_EQ(XmpFindPacket(payload.data(), int32_t(payload.size())), payload.data() + 29);

  // Saving puts the identifier and its zero byte back in front, so load and save together give the
  // same bytes.
  Bytes saved;
  XmpSaveToBuffer(info, saved);
  EXPECT_EQ(saved, payload);
}

TEST(Xmp, RecognisesOnlyXmpPayloads) {
  struct Case {
    const char* Name;
    Bytes Payload;
    const char* Packet;  // nullptr: no XMP payload
  };
  // At 34 bytes this is long enough for a packet and has a zero at offset 28, so only the
  // identifier can rule it out.
  const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0,
                      0,   0,   0,   0,   0, 0, 0,   0,   0, 0,  0, 0, 0, 0};
  Bytes noZero(XmpNamespaceId.begin(), XmpNamespaceId.end());
  noZero.insert(noZero.end(), {'<', 'x', '/', '>'});
  // Only the first 24 characters of the identifier and the zero at offset 28 decide: with "2.0/"
  // in place of the last four characters the packet is still found.
  Bytes later(XmpNamespaceId.begin(), XmpNamespaceId.begin() + 24);  // "http://ns.adobe.com/xap/"
  const std::string tail = "2.0/";
  later.insert(later.end(), tail.begin(), tail.end());
  later.insert(later.end(), {0, '<', 'x', '/', '>'});
  Bytes otherId = XmpPayload("<x/>");
  // Offset 20 is the 'x' of "xap", inside the 24 characters that must match.
  otherId[20] = 'm';
  const std::vector<Case> cases = {
      {"identifier only (29 bytes)", XmpPayload(""), nullptr},
      {"one packet byte", XmpPayload("<"), "<"},
      {"EXIF payload", exif, nullptr},
      {"no zero byte", noZero, nullptr},
      {"same first 24 characters", later, "<x/>"},
      {"other identifier", otherId, nullptr},
      {"empty", {}, nullptr},
  };
  for (const Case& c : cases) {
    const auto exact = Exact(c.Payload, c.Payload.size());
    // A rejected payload must leave the caller's string as it was, hence a value that can be
    // recognised afterwards.
    std::string info = "kept";
    EXPECT_EQ(XmpLoadFromBuffer(exact.get(), int32_t(c.Payload.size()), info), c.Packet != nullptr) << c.Name;
    EXPECT_EQ(info, c.Packet ? c.Packet : "kept") << c.Name;
  }
  std::string info;
  EXPECT_FALSE(XmpLoadFromBuffer(nullptr, 100, info));
}

TEST(Xmp, CutPayloadsNeverReadOutside) {
  const Bytes payload = XmpPayload("<x:xmpmeta>packet</x:xmpmeta>");
  // The shortest payload accepted is 30 bytes, the 29 before the packet and one of its own. A cut
  // packet is returned as far as it goes: n = 35 gives "<x:xmp".
  for (size_t n = 0; n <= payload.size(); ++n) {
    const auto exact = Exact(payload, n);
    std::string info;
    const bool ok = XmpLoadFromBuffer(exact.get(), int32_t(n), info);
    EXPECT_EQ(ok, n >= 30) << n;
    if (ok) {
      EXPECT_EQ(info, std::string(payload.begin() + 29, payload.begin() + ptrdiff_t(n))) << n;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TIEDICOMTags

Bytes Value(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DicomTags, AddTagKeepsTypeLengthAndTerminator) {
  TIEDICOMTags l;
  struct Case {
    const char* Type;
    Bytes Data;
    // The length passed to AddTag, which may disagree with the block. The stored length is the
    // smaller of the two, and a negative one stores no data at all. Length 0 with a block present
    // still stores the lone terminating zero, unlike a missing block.
    int32_t DataLen;
    // A type that is not exactly two characters long is stored as two zero bytes, not cut to fit.
    std::array<char, 2> ExpectedType;
    Bytes ExpectedData;  // with the terminating zero; empty: no data
    int32_t ExpectedLen;
  };
  const std::vector<Case> cases = {
      {"OB", {1, 2, 3, 4}, 4, {'O', 'B'}, {1, 2, 3, 4, 0}, 4},
      {"", Value("AB"), 2, {0, 0}, {'A', 'B', 0}, 2},
      {"USS", Value("AB"), 2, {0, 0}, {'A', 'B', 0}, 2},
      {"UI", Value("1.2.3"), -1, {'U', 'I'}, {}, 0},          // negative length: no data
      {"UI", {}, 5, {'U', 'I'}, {}, 0},                       // no block
      {"LO", Value("ABCDEF"), 3, {'L', 'O'}, {'A', 'B', 'C', 0}, 3},  // the value is DataLen bytes
      {"LO", Value("AB"), 10, {'L', 'O'}, {'A', 'B', 0}, 2},  // never more than the block holds
      {"LO", Value(std::string("AB\0", 3)), 0, {'L', 'O'}, {0}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // AddTag returns the index of the new tag, which is its position at the end of the list.
    EXPECT_EQ(l.AddTag(0x0010, uint16_t(i), c.Type, c.Data, c.DataLen), int32_t(i));
    const TIEDICOMTag* t = l.GetTag(int32_t(i));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Group, 0x0010);
    EXPECT_EQ(t->Element, i);
    EXPECT_EQ(t->DataType, c.ExpectedType) << i;
    EXPECT_EQ(t->Data, c.ExpectedData) << i;
    EXPECT_EQ(t->DataLen, c.ExpectedLen) << i;
  }
  EXPECT_EQ(l.Count(), int32_t(cases.size()));
}

TEST(DicomTags, TagStringsStopAtTheTerminator) {
  TIEDICOMTags l;
  l.AddTag(0x0010, 0x0010, "PN", Value("Doe^John"), 8);  // no zero in the block: the list adds it
  l.AddTag(0x0008, 0x0060, "CS", Value(std::string("CT\0MR", 5)), 5);
  l.AddTag(0x7FE0, 0x0010, "OW", {}, -1);
  EXPECT_EQ(l.GetTagString(0), "Doe^John");
  // The value holds five bytes, but the string ends at the zero inside it.
  EXPECT_EQ(l.GetTagString(1), "CT");
  EXPECT_EQ(l.GetTagString(2), "");
  EXPECT_EQ(l.GetTagString(3), "");
  EXPECT_EQ(l.GetTagString(-1), "");
  EXPECT_EQ(l.IndexOf(0x0008, 0x0060), 1);
  EXPECT_EQ(l.IndexOf(0x0008, 0x0061), -1);
  EXPECT_EQ(l.GetTag(3), nullptr);
  // Deleting at an index outside the list does nothing.
  l.DeleteTag(3);
  l.DeleteTag(-1);
  EXPECT_EQ(l.Count(), 3);
  l.DeleteTag(0);
  EXPECT_EQ(l.Count(), 2);
  // The tags behind a deleted one move down, so indexes obtained earlier no longer hold.
  EXPECT_EQ(l.GetTagString(0), "CT");
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(DicomTags, AssignCopiesEveryBlock) {
  TIEDICOMTags src;
  src.AddTag(0x0028, 0x0010, "US", {0x00, 0x02, 0, 0}, 4);
  src.AddTag(0x0028, 0x0011, "UL", {0x00, 0x03, 0, 0}, 4);
  src.AddTag(0x0010, 0x0020, "LO", Value("x"), 0);  // length 0: copied without data
  TIEDICOMTags dst;
  dst.AddTag(1, 1, "XX", Value("old"), 3);
  dst.Assign(&src);
  ASSERT_EQ(dst.Count(), 3);
  for (int32_t i = 0; i < 2; ++i) {
    const TIEDICOMTag* s = src.GetTag(i);
    const TIEDICOMTag* d = dst.GetTag(i);
    EXPECT_EQ(d->Group, s->Group);
    EXPECT_EQ(d->Element, s->Element);
    EXPECT_EQ(d->DataType, s->DataType);
    EXPECT_EQ(d->DataLen, 4);
    ASSERT_EQ(d->Data.size(), 5u);
    EXPECT_EQ(d->Data, s->Data);
    // Equal contents at different addresses: each list owns its blocks, which is why clearing the
    // source later leaves the copy intact.
    EXPECT_NE(d->Data.data(), s->Data.data());
  }
  EXPECT_TRUE(dst.GetTag(2)->Data.empty());
  EXPECT_EQ(dst.GetTag(2)->DataLen, 0);
  // The source keeps the lone terminating zero for a length of 0, while its copy has an empty
  // block. Comparing Data between the two lists would therefore fail for such a tag.
  EXPECT_EQ(src.GetTag(2)->Data.size(), 1u);

  // Assigning null or the list itself leaves the tags in place; neither may clear the list first.
  dst.Assign(nullptr);
  dst.Assign(&dst);
  EXPECT_EQ(dst.Count(), 3);
  src.Clear();
  EXPECT_EQ(dst.GetTag(1)->Data, (Bytes{0x00, 0x03, 0, 0, 0}));
}

struct Tag {
  uint16_t Group, Element;
  std::string Type;
  Bytes Data;  // with its terminating zero; empty for no data
  int32_t DataLen;
  bool operator==(const Tag&) const = default;
};

std::vector<Tag> Tags(const TIEDICOMTags& l) {
  std::vector<Tag> r;
  for (int32_t i = 0; i < l.Count(); ++i) {
    const TIEDICOMTag* t = l.GetTag(i);
    // The two type characters have no terminating zero and may both be zero, so the string needs
    // its length given.
    r.push_back({t->Group, t->Element, std::string(t->DataType.data(), 2), t->Data, t->DataLen});
  }
  return r;
}

using testutil::LoadFromBytes;
using testutil::SavedToStream;

using testutil::B;
using testutil::Cat;
// Lowest byte first: 0x7FFFFFF0 becomes F0 FF FF 7F.
Bytes LE32(uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

TEST(DicomTags, StreamRoundTrip) {
  const struct {
    const char* Name;
    std::vector<Tag> Tags;  // values without their terminating zero
  } cases[] = {
      {"empty list", {}},
      {"no data, no type", {{0x7FE0, 0x0010, std::string(2, '\0'), {}, 0}}},
      {"large value", {{0x0010, 0x0010, "PN", Bytes(200000, 'a'), 200000}}},
      {"several",
       {{0x0028, 0x0010, "US", {0x00, 0x02}, 2}, {0x0008, 0x0060, "CS", Value("MR"), 2}, {0xFFFF, 0xFFFF, "OB", {}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEDICOMTags src;
    std::vector<Tag> expected;
    for (const Tag& t : c.Tags) {
      // The cases hold the values without their terminating zero.
      const int32_t len = int32_t(t.Data.size());
      src.AddTag(t.Group, t.Element, t.Type, t.Data, len);
      Bytes stored = t.Data;
      if (len > 0) stored.push_back(0);
      expected.push_back({t.Group, t.Element, t.Type, stored, len});
    }
    const Bytes saved = SavedToStream(src);
    size_t size = 5;
    // The stream has 5 bytes for version and count, then 16 per tag and the value without its
    // terminating zero. The "several" case takes 5 + 3 * 16 + 2 + 2 = 57 bytes.
    for (const Tag& t : expected) size += 16 + size_t(t.DataLen);
    EXPECT_EQ(saved.size(), size);
    TIEDICOMTags back;
    // Loading must replace what the list held, not add to it.
    back.AddTag(1, 2, "XX", Value("replaced"), 8);
    EXPECT_EQ(LoadFromBytes(back, saved), int64_t(saved.size()));
    EXPECT_EQ(Tags(back), expected);
    EXPECT_EQ(Tags(back), Tags(src));
  }
  // The layout, and a version byte 0 that stands for an empty list.
  TIEDICOMTags l;
  l.AddTag(0x0028, 0x0010, "US", {0x00, 0x02}, 2);
  EXPECT_EQ(SavedToStream(l),
            Cat({B({1}), LE32(1), B({0x28, 0, 0x10, 0, 'U', 'S', 0, 0}), LE32(0), LE32(2), B({0, 2})}));
  // Only the version byte is consumed; the two bytes after it stay unread for whatever follows in
  // the stream.
  EXPECT_EQ(LoadFromBytes(l, B({0, 0xAA, 0xBB})), 1);
  EXPECT_EQ(l.Count(), 0);
}

TEST(DicomTags, DamagedStreamsFailAndKeepTheList) {
  TIEDICOMTags src;
  src.AddTag(0x0028, 0x0010, "US", {0x00, 0x02}, 2);
  src.AddTag(0x0010, 0x0010, "PN", Value("Doe^John"), 8);
  const Bytes saved = SavedToStream(src);
  // The sizes sit at the edge of 32-bit arithmetic: 0x08000000 tags of 16 bytes, or a length of
  // 0x7FFFFFF0 plus 16, both come to 0x80000000, which is negative as an int32_t. A bound check
  // that multiplies or adds in 32 bits could let them through.
  const std::vector<Bytes> malformed = {
      Cat({B({2}), LE32(0)}),                                                    // another version
      Cat({B({1}), LE32(0x08000000), Bytes(32, 0)}),                             // count beyond the bytes left
      Cat({B({1}), LE32(1), Bytes(8, 0), LE32(0), LE32(0x7FFFFFF0), Bytes(8, 0)}),  // length beyond the bytes left
      Cat({B({1}), LE32(1), Bytes(8, 0), LE32(0), LE32(0x80000000), Bytes(8, 0)}),  // negative length
  };
  testutil::CheckDamagedStreams<TIEDICOMTags>(
      saved, malformed,
      [](const Bytes& d) {
        TIEDICOMTags l;
        l.AddTag(1, 2, "XX", Value("kept"), 4);
        // The load has to fail with this exception and leave the earlier tag in place, so a list
        // must not be changed before the whole stream has been read.
        EXPECT_THROW(LoadFromBytes(l, d), EReadError) << d.size();
        ASSERT_EQ(l.Count(), 1);
        EXPECT_EQ(l.GetTagString(0), "kept");
      },
      116,
      [](const TIEDICOMTags& l) {
        // Each value read has its terminating zero.
        for (int32_t i = 0; i < l.Count(); ++i) {
          const TIEDICOMTag* t = l.GetTag(i);
          // A value of length 0 is loaded with an empty block, without even the terminating zero.
          EXPECT_EQ(t->Data.size(), t->DataLen > 0 ? size_t(t->DataLen) + 1 : 0u);
        }
      });
}

}  // namespace
