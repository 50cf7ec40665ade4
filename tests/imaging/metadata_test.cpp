/*
 * Exercises two in-memory metadata lists, one of JPEG markers and one of IPTC items, against byte
 * sequences assembled by hand from small builders. Helpers flatten a list into plain vectors, so
 * one comparison covers order, numbers and payload together. Both lists are checked for editing,
 * copying and stream persistence, where a failed load must leave the old contents in place. The
 * IPTC list is also read from and written to standard buffers, with or without a Photoshop
 * resource header, and there a failed load leaves the list empty instead. Truncated and randomly
 * altered buffers check that the reader stays within its input.
 */
#include "imaging/metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/stream_persistence.h"
#include "common/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testutil::B;
using testutil::Cat;
using testutil::S;
// Most significant byte first, the order of the resource size field: 17 becomes 0, 0, 0, 17. The
// stream layouts use LE32 instead, so the two must not be swapped.
Bytes BE32(uint32_t v) { return B({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// ---------------------------------------------------------------------------------------------
// TIEMarkerList

Bytes IccChunk(int seq) { return Cat({S("ICC_PROFILE"), B({0, seq, 2}), S("profile data")}); }
// The Exif signature with its two zero bytes, followed by a big-endian TIFF header: "MM", the
// number 42 and a first directory offset of 8. That makes 14 bytes.
Bytes ExifPayload() { return Cat({S("Exif"), B({0, 0}), S("MM"), B({0, 42, 0, 0, 0, 8})}); }
Bytes XmpPayload() { return Cat({S("http://ns.adobe.com/xap/1.0/"), B({0}), S("<x:xmpmeta/>")}); }

// The cast keeps only 16 bits of the size, so a payload must not exceed 65535 bytes; 65536 would
// be passed as 0.
void AddM(TIEMarkerList& l, uint8_t marker, const Bytes& d) { l.AddMarker(marker, d.data(), uint16_t(d.size())); }

// Maps a null data pointer to an empty vector. A test that needs to know whether the pointer
// itself is null has to call MarkerData directly.
Bytes Payload(const TIEMarkerList& l, int32_t i) {
  const uint8_t* p = l.MarkerData(i);
  return p ? Bytes(p, p + l.MarkerLength(i)) : Bytes();
}

// Markers go in scrambled so that each ordering rule has work to do: ascending marker code, Exif
// before XMP although both use 0xE1, and ICC chunks by their sequence number, where 2 was added
// before 1.
TEST(MarkerList, SortPutsMarkersInWriteOrder) {
  TIEMarkerList l;
  AddM(l, 0xE1, XmpPayload());
  AddM(l, 0xE0, S("JFIF"));
  AddM(l, 0xE2, IccChunk(2));
  AddM(l, 0xE1, ExifPayload());
  AddM(l, 0xE2, IccChunk(1));
  AddM(l, 0xFE, S("comment"));
  l.Sort();
  // Stops the test here on a wrong count, since the loop below indexes both lists up to 5.
  ASSERT_EQ(l.Count(), 6);
  const std::vector<std::pair<uint8_t, Bytes>> expected = {
      {0xE0, S("JFIF")},     {0xE1, ExifPayload()}, {0xE1, XmpPayload()},
      {0xE2, IccChunk(1)},   {0xE2, IccChunk(2)},   {0xFE, S("comment")}};
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(l.MarkerType(i), expected[size_t(i)].first) << i;
    EXPECT_EQ(Payload(l, i), expected[size_t(i)].second) << i;
  }
}

// Follows one list through a chain of edits, so each expectation depends on the steps before it;
// inserting or moving a step shifts the indexes used later.
TEST(MarkerList, EditingKeepsCopiesAndChecksIndexes) {
  TIEMarkerList l;
  Bytes d = S("abc");
  EXPECT_EQ(l.AddMarker(0xE0, d.data(), 3), 0);
  d[0] = 'X';  // the list holds its own copy
  EXPECT_EQ(Payload(l, 0), S("abc"));
  // Inserting at 0 moves the 0xE0 marker to index 1. Only two of the three bytes are taken, and d
  // was changed above, hence "Xb".
  l.InsertMarker(0, d.data(), 0xFE, 2);
  // Index 2 equals the count at this point, so inserting at the end is allowed. The stated length
  // of 10 is dropped because there is no data to go with it.
  l.InsertMarker(2, nullptr, 0xED, 10);  // no data: an empty payload
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.MarkerType(0), 0xFE);
  EXPECT_EQ(Payload(l, 0), S("Xb"));
  EXPECT_EQ(l.MarkerLength(2), 0);
  EXPECT_EQ(l.MarkerData(2), nullptr);
  EXPECT_EQ(l.IndexOf(0xE0), 1);
  EXPECT_EQ(l.IndexOf(0xE1), -1);
  l.SetMarker(1, 0xE1, "xyz!", 4);
  EXPECT_EQ(l.MarkerType(1), 0xE1);
  EXPECT_EQ(Payload(l, 1), S("xyz!"));
  // 65535 is the largest length a 16-bit marker length can hold; it must come back whole.
  const Bytes big(65535, 7);
  l.SetMarker(2, 0xE2, big.data(), 65535);
  EXPECT_EQ(l.MarkerLength(2), 65535);
  l.DeleteMarker(0);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.MarkerType(0), 0xE1);

  // Two markers remain, so the valid indexes are 0 and 1. Insertion also accepts the count itself,
  // which is why its failing index is 3 and not 2.
  EXPECT_THROW(l.MarkerData(2), std::out_of_range);
  EXPECT_THROW(l.MarkerType(-1), std::out_of_range);
  EXPECT_THROW(l.DeleteMarker(2), std::out_of_range);
  EXPECT_THROW(l.SetMarker(5, 0xE0, nullptr, 0), std::out_of_range);
  EXPECT_THROW(l.InsertMarker(3, nullptr, 0xE0, 0), std::out_of_range);

  TIEMarkerList copy;
  AddM(copy, 0xFE, S("old"));
  copy.Assign(&l);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(Payload(copy, 0), S("xyz!"));
  // Different addresses show that Assign copied the payload, so clearing one list cannot
  // invalidate the other's data.
  EXPECT_NE(copy.MarkerData(0), l.MarkerData(0));
  // Assigning null or the list itself must leave the contents alone; an Assign that cleared first
  // would lose both markers here.
  copy.Assign(nullptr);
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(l.Count(), 2);
}

TEST(MarkerList, IsExifPayload) {
  const Bytes exif = ExifPayload();
  // Five bytes are enough: "Exif" and the zero after it. Four are too few, another fifth byte
  // fails, and a null pointer is refused whatever length is given.
  EXPECT_TRUE(IsExifPayload(exif.data(), 5));
  EXPECT_FALSE(IsExifPayload(exif.data(), 4));
  EXPECT_FALSE(IsExifPayload("Exif!", 5));
  EXPECT_FALSE(IsExifPayload(nullptr, 10));
}

// Least significant byte first, as the persistence streams store their numbers: 2 becomes 2, 0, 0,
// 0.
Bytes LE32(uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

using testutil::LoadFromBytes;
using testutil::SavedToStream;

// Copies the list into type and payload pairs in list order, so a whole list can be compared with
// a literal.
std::vector<std::pair<uint8_t, Bytes>> Markers(const TIEMarkerList& l) {
  std::vector<std::pair<uint8_t, Bytes>> r;
  for (int32_t i = 0; i < l.Count(); ++i) r.push_back({l.MarkerType(i), Payload(l, i)});
  return r;
}

TEST(MarkerList, StreamRoundTrip) {
  const struct {
    const char* Name;
    std::vector<std::pair<uint8_t, Bytes>> Entries;
  } cases[] = {
      {"empty list", {}},
      {"empty payload", {{0xFE, {}}}},
      {"largest payload", {{0xE1, Bytes(65535, 0xC3)}}},
      {"several in order", {{0xE1, XmpPayload()}, {0xE0, S("JFIF")}, {0xE2, IccChunk(1)}, {0xFE, S("c")}}},
  };
  // Entries are stored and reloaded in the order given, without sorting: the case with several
  // markers deliberately has 0xE1 before 0xE0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEMarkerList src;
    for (const auto& [m, d] : c.Entries) AddM(src, m, d);
    const Bytes saved = SavedToStream(src);
    // The list costs 5 bytes, a leading byte and a 4-byte count, and each marker costs 5 more for
    // its type and 4-byte length. One marker holding "ab" therefore takes 5 + 5 + 2 = 12 bytes.
    size_t expected = 5;
    for (const auto& e : c.Entries) expected += 5 + e.second.size();
    EXPECT_EQ(saved.size(), expected);
    TIEMarkerList back;
    // Loading must replace what the list held, even when the stream holds an empty list, so this
    // marker may not survive.
    AddM(back, 0xEF, S("replaced"));
    EXPECT_EQ(LoadFromBytes(back, saved), int64_t(saved.size()));
    EXPECT_EQ(Markers(back), c.Entries);
  }
  // The layout: a byte 0, the count, then marker byte, length and payload.
  TIEMarkerList l;
  AddM(l, 0xFE, S("ab"));
  EXPECT_EQ(SavedToStream(l), Cat({B({0}), LE32(1), B({0xFE}), LE32(2), S("ab")}));
}

TEST(MarkerList, DamagedStreamsFailAndKeepTheList) {
  TIEMarkerList src;
  AddM(src, 0xE0, S("JFIF"));
  AddM(src, 0xE1, ExifPayload());
  AddM(src, 0xFE, S("comment"));
  const Bytes saved = SavedToStream(src);
  // Each entry breaks one rule of the layout. In the last one all 65536 payload bytes are present,
  // so only the 65535 limit of a marker can reject it, not a shortage of data.
  const std::vector<Bytes> malformed = {
      Cat({B({1}), LE32(0)}),                                              // another leading byte
      Cat({B({0}), LE32(0x7FFFFFFF), B({0xE0}), LE32(0)}),                 // count beyond the bytes left
      Cat({B({0}), LE32(0xFFFFFFFF)}),                                     // negative count
      Cat({B({0}), LE32(1), B({0xE0}), LE32(0x7FFFFFF0), Bytes(16, 0)}),   // length beyond the bytes left
      Cat({B({0}), LE32(1), B({0xE0}), LE32(65536), Bytes(65536, 0)}),     // length beyond a marker's
  };
  testutil::CheckDamagedStreams<TIEMarkerList>(
      saved, malformed,
      [](const Bytes& d) {
        TIEMarkerList l;
        // The marker put in first makes a partial load visible: after the exception the list must
        // hold exactly this one, with nothing cleared or added.
        AddM(l, 0xED, S("kept"));
        EXPECT_THROW(LoadFromBytes(l, d), EReadError) << d.size();
        EXPECT_EQ(Markers(l), (std::vector<std::pair<uint8_t, Bytes>>{{0xED, S("kept")}}));
      },
      114);
}

// ---------------------------------------------------------------------------------------------
// TIEIPTCInfoList

struct Item {
  int32_t Record;
  int32_t DataSet;
  Bytes Data;
  // Lets vectors of items be compared directly; record, data set and data must all match.
  bool operator==(const Item&) const = default;
};

// Takes a snapshot of the list with copied data, so the result stays usable after the list is
// changed or destroyed. An item without data becomes an empty vector.
std::vector<Item> Items(const TIEIPTCInfoList& l) {
  std::vector<Item> r;
  for (int32_t i = 0; i < l.Count(); ++i) {
    const uint8_t* p = l.GetItemData(i);
    const int32_t n = l.GetItemLength(i);
    r.push_back({l.RecordNumber(i), l.DataSet(i), p ? Bytes(p, p + n) : Bytes()});
  }
  return r;
}

// Used by the test framework when a comparison fails. It prints the data size and not the bytes,
// because some items here hold up to 100000 of them.
std::ostream& operator<<(std::ostream& os, const Item& it) {
  return os << it.Record << ":" << it.DataSet << " (" << it.Data.size() << " bytes)";
}

// Loads from a heap block of exactly the buffer's size, so that the sanitizer sees any over-read.
bool Load(TIEIPTCInfoList& l, const Bytes& buf) {
  // An empty buffer still gets one byte, so the reader receives a valid pointer with length 0 and
  // the null case stays a separate test.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[buf.size() ? buf.size() : 1]);
  if (!buf.empty()) std::memcpy(exact.get(), buf.data(), buf.size());
  return l.LoadFromStandardBuffer(exact.get(), int32_t(buf.size()));
}

// A record is the tag 0x1C, the record number, the data set, a 2-byte big-endian length and the
// data. This one takes 5 + 4 = 9 bytes and the next 5 + 3 = 8, which gives the resource size of 17
// used below.
const Bytes kRec5 = B({0x1C, 2, 5, 0, 4, 'a', 'b', 'c', 'd'});
const Bytes kRec120 = B({0x1C, 2, 0x78, 0, 3, 'x', 'y', 'z'});

// With the default empty name the header is 26 bytes: 14 for the signature and its zero, 4 for
// "8BIM", 2 for the resource number, 2 for the name and 4 for the size. Other tests rely on that
// offset.
Bytes ResourceHeader(uint32_t size, const Bytes& name = B({0, 0})) {
  return Cat({S("Photoshop 3.0"), B({0}), S("8BIM"), B({4, 4}), name, BE32(size)});
}

TEST(IptcInfoList, LoadsBufferForms) {
  const Item i5{2, 5, S("abcd")};
  const Item i120{2, 120, S("xyz")};
  const Bytes big(32768, 0x5A);
  // A set top bit in the length field marks the extended form, and the remaining bits say how many
  // length bytes follow. Here 0x80 4 announces four bytes, and 0 0 0x80 0 gives 32768, one more
  // than the short form can express.
  const Bytes extended = Cat({B({0x1C, 2, 0x78, 0x80, 4, 0, 0, 0x80, 0}), big});
  struct Case {
    const char* Name;
    Bytes Buffer;
    std::vector<Item> Expected;
  };
  // Several cases place 0x1C inside header fields, where a plain search for the tag would start
  // too early. In the case limited to 0x1C, the records take 9 + 8 + 11 = 28 bytes, exactly that
  // size, so the record after them must be ignored. A two-character name takes three bytes with
  // its length byte and needs a pad byte; a three-character name needs none.
  const std::vector<Case> cases = {
      {"header form", Cat({ResourceHeader(17), kRec5, kRec120, B({0})}), {i5, i120}},
      {"bare form", Cat({kRec5, kRec120}), {i5, i120}},
      {"bare form after other bytes", Cat({B({0, 1, 2}), kRec5}), {i5}},
      {"run of 0x1C starts at its last byte", Cat({B({0x1C, 0x1C}), kRec5}), {i5}},
      {"extended length", extended, {{2, 120, big}}},
      {"record running past the end is dropped", Cat({kRec5, B({0x1C, 2, 7, 0, 9, 'a', 'b'})}), {i5}},
      {"truncated header form", Cat({ResourceHeader(17), kRec5, B({0x1C, 2, 0x78, 0, 3, 'x'})}), {i5}},
      {"reading stops at a byte that starts no record", Cat({kRec5, B({0x1D}), kRec120}), {i5}},
      {"size containing 0x1C", Cat({ResourceHeader(0x1C1C1C09), kRec5}), {i5}},
      {"size 0x1C limits the records",
       Cat({ResourceHeader(0x1C), kRec5, kRec120, B({0x1C, 2, 0x19, 0, 6}), S("hello!"), kRec5}),
       {i5, i120, {2, 25, S("hello!")}}},
      {"records limited to the resource size", Cat({ResourceHeader(9), kRec5, kRec120}), {i5}},
      {"padded resource name", Cat({ResourceHeader(9, Cat({B({3}), S("abc")})), kRec5}), {i5}},
      {"odd-length name with its pad byte", Cat({ResourceHeader(9, Cat({B({2}), S("ab"), B({0x1C})})), kRec5}),
       {i5}},
      {"extended length 0xFFFFFFFF", Cat({kRec5, B({0x1C, 2, 0x78, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF}), S("abc")}),
       {i5}},
      {"extended length 0x80000000", Cat({kRec5, B({0x1C, 2, 0x78, 0x80, 4, 0x80, 0, 0, 0}), S("abc")}), {i5}},
      {"extended length cut", Cat({kRec5, B({0x1C, 2, 0x78, 0x80, 4, 0})}), {i5}},
      {"empty record", Cat({B({0x1C, 2, 0x78, 0, 0}), kRec5}), {{2, 120, {}}, i5}},
      {"header without the IPTC resource", Cat({S("Photoshop 3.0"), B({0}), S("8BIM"), B({4, 5, 0, 0, 0, 0, 0, 9}), kRec5}),
       {}},
      {"header with the resource size cut", Cat({S("Photoshop 3.0"), B({0}), S("8BIM"), B({4, 4, 0, 0, 0x1C, 2})}), {}},
      {"header with the resource name cut", Cat({S("Photoshop 3.0"), B({0}), S("8BIM"), B({4, 4, 0x1C})}), {}},
      {"signature only", S("Photoshop 3.0"), {}},
      {"start of the signature", S("Photosh"), {}},
      {"no record", S("no records here"), {}},
  };
  for (const Case& c : cases) {
    TIEIPTCInfoList l;
    // This item must be gone after every case, including those that find no record, and adding it
    // sets the changed flag that the load has to reset.
    l.AddStringItem(9, 9, "stale");
    // The load reports success exactly when it found at least one record; an empty record counts
    // too.
    EXPECT_EQ(Load(l, c.Buffer), !c.Expected.empty()) << c.Name;
    EXPECT_EQ(Items(l), c.Expected) << c.Name;
    EXPECT_FALSE(l.UserChanged()) << c.Name;
  }
  TIEIPTCInfoList l;
  // A null pointer and a length of zero or less are refused before anything is read.
  EXPECT_FALSE(l.LoadFromStandardBuffer(nullptr, 10));
  EXPECT_FALSE(l.LoadFromStandardBuffer(kRec5.data(), 0));
  EXPECT_FALSE(l.LoadFromStandardBuffer(kRec5.data(), -5));
  EXPECT_EQ(l.Count(), 0);
}

// Every prefix of a valid buffer reads a prefix of its records, without reading past the end.
TEST(IptcInfoList, CutBuffersReadPrefixes) {
  TIEIPTCInfoList src;
  src.AddStringItem(2, 5, "abcd");
  // Data made up of tag bytes catches a reader that, after a cut record, searches on inside its
  // data and reports false records. The temporary vector lives until the end of the call, so its
  // pointer is valid while the item is added.
  src.AddBufferItem(2, 120, Bytes(40000, 0x1C).data(), 40000);
  src.AddStringItem(2, 25, std::string("\x1C\x1C\x02", 3));
  src.AddStringItem(2, 80, "x");
  for (bool header : {true, false}) {
    Bytes full;
    src.SaveToStandardBuffer(full, header);
    TIEIPTCInfoList whole;
    ASSERT_TRUE(Load(whole, full));
    const std::vector<Item> all = Items(whole);
    ASSERT_EQ(all.size(), header ? 4u : 5u);  // the bare form starts with its version record
    for (size_t n = 0; n <= full.size(); ++n) {
      TIEIPTCInfoList l;
      // The return value is ignored because a short prefix may rightly hold no complete record.
      // What matters is which items were read.
      Load(l, Bytes(full.begin(), full.begin() + ptrdiff_t(n)));
      const std::vector<Item> got = Items(l);
      ASSERT_LE(got.size(), all.size()) << n;
      // An item cut in the middle must be left out, not shortened, so each item found has to equal
      // the complete one at the same position.
      for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], all[k]) << "cut at " << n << ", item " << k;
    }
  }
}

TEST(IptcInfoList, FlippedBytesNeverReadOutside) {
  TIEIPTCInfoList src;
  src.AddStringItem(2, 5, "keywords");
  src.AddBufferItem(2, 202, Bytes(33000, 1).data(), 33000);
  src.AddStringItem(2, 120, "caption");
  Bytes full;
  src.SaveToStandardBuffer(full, true);
  // The fixed seed makes every run alter the same bytes, so a failing round number can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = full;
    const int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Mostly the header and record heads, where the sizes are.
      const size_t at = (rng() % 2) ? rng() % 60 : rng() % b.size();
      b[at] = uint8_t(rng());
    }
    TIEIPTCInfoList l;
    Load(l, b);
    int64_t total = 0;
    for (int32_t i = 0; i < l.Count(); ++i) total += l.GetItemLength(i);
    // Records do not overlap, so their data together cannot be longer than the buffer. A larger
    // total would mean that a damaged length was believed.
    ASSERT_LE(total, int64_t(b.size())) << round;
  }
}

TEST(IptcInfoList, SavesBufferForms) {
  TIEIPTCInfoList l;
  // Old contents show that saving an empty list clears the output, with no bare header left
  // behind.
  Bytes buf{1, 2, 3};
  l.SaveToStandardBuffer(buf, true);
  EXPECT_TRUE(buf.empty());

  l.AddStringItem(2, 0, "ab");
  l.AddStringItem(2, 5, "abc");
  l.AddStringItem(2, 120, "");
  l.SaveToStandardBuffer(buf, false);
  // The bare form begins with a version record written by the save itself; the list's own 2:0 item
  // and the empty 2:120 item are left out. The 7 + 8 = 15 bytes are then padded to an even 16.
  EXPECT_EQ(buf, Cat({B({0x1C, 2, 0, 0, 2, 0, 2}), B({0x1C, 2, 5, 0, 3}), S("abc"), B({0})}));

  l.SaveToStandardBuffer(buf, true);
  // The header form has no version record and drops the same two items. Its 26 + 8 = 34 bytes are
  // already even, so no pad byte follows.
  EXPECT_EQ(buf, Cat({ResourceHeader(8), B({0x1C, 2, 5, 0, 3}), S("abc")}));

  // The extended length form, written back with the same header bytes.
  const Bytes big(32768, 0x33);
  const Bytes head = B({0x1C, 2, 0x78, 0x80, 4, 0, 0, 0x80, 0});
  TIEIPTCInfoList e;
  ASSERT_TRUE(Load(e, Cat({head, big})));
  ASSERT_EQ(e.GetItemLength(0), 32768);
  e.SaveToStandardBuffer(buf, true);
  // The record takes 9 + 32768 = 32777 bytes, which is odd, so a zero follows that the size field
  // does not count. In the bare form below, the 7-byte version record makes the total even and no
  // pad is needed.
  EXPECT_EQ(buf, Cat({ResourceHeader(9 + 32768), head, big, B({0})}));
  e.SaveToStandardBuffer(buf, false);
  EXPECT_EQ(buf, Cat({B({0x1C, 2, 0, 0, 2, 0, 2}), head, big}));

  // 32,767 bytes still take the short form.
  TIEIPTCInfoList s;
  s.AddBufferItem(1, 90, Bytes(32767, 1).data(), 32767);
  s.SaveToStandardBuffer(buf, true);
  // Skips the 26-byte header to look at the record head alone: 0x7F 0xFF is 32767 with the top bit
  // still clear.
  EXPECT_EQ(Bytes(buf.begin() + 26, buf.begin() + 31), B({0x1C, 1, 90, 0x7F, 0xFF}));
}

TEST(IptcInfoList, SaveAndLoadRoundTrip) {
  TIEIPTCInfoList src;
  src.AddStringItem(2, 5, "Title");
  src.AddStringItem(2, 25, "one");
  // Two items with the same numbers must both survive, in order. The record 1 item added last must
  // also stay last, since saving does not sort.
  src.AddStringItem(2, 25, "two");
  src.AddBufferItem(2, 202, Bytes(50000, 0xAB).data(), 50000);
  src.AddStringItem(1, 90, "\x1B%G");
  for (bool header : {true, false}) {
    Bytes buf;
    src.SaveToStandardBuffer(buf, header);
    EXPECT_EQ(buf.size() % 2, 0u);
    TIEIPTCInfoList back;
    ASSERT_TRUE(Load(back, buf));
    std::vector<Item> got = Items(back);
    if (!header) {
      // Guards the front and erase calls below, which are undefined on an empty vector.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), (Item{2, 0, B({0, 2})}));  // the version record
      got.erase(got.begin());
    }
    EXPECT_EQ(got, Items(src)) << header;
  }
}

// An independent reader of the resource form: Pillow's IPTC reader on a JPEG whose APP13 holds it.
// (Short lengths only: that reader takes the extended length form differently.)
TEST(IptcInfoList, SavedResourceReadByPillow) {
  TIEIPTCInfoList src;
  src.AddStringItem(2, 5, "Title");
  src.AddStringItem(2, 120, "odd");
  src.AddBufferItem(2, 202, Bytes(3000, 0x41).data(), 3000);
  Bytes buf;
  src.SaveToStandardBuffer(buf, true);
  // The records take 5 + 5, 5 + 3 and 5 + 3000 bytes, 3018 of them counted from the data and heads
  // of the first and last plus the middle 8, for 3023 in all.
  ASSERT_EQ(buf.size(), 26u + 3023 + 1);  // the size field excludes the pad byte
  testutil::TempDir dir;
  testutil::WriteFileBytes(dir.File("iptc.bin"), buf);
  // The script makes a 1x1 JPEG and puts the APP13 segment right after the two start bytes. A JPEG
  // segment length includes its own two bytes, hence the + 2. Sorting the entries and printing
  // only the first 8 bytes of each keeps the output fixed and short.
  const std::string script =
      "import io,sys\n"
      "from PIL import Image, IptcImagePlugin\n"
      "p=open(sys.argv[1],'rb').read()\n"
      "b=io.BytesIO(); Image.new('RGB',(1,1)).save(b,'JPEG'); j=b.getvalue()\n"
      "app=b'\\xff\\xed'+(len(p)+2).to_bytes(2,'big')+p\n"
      "im=Image.open(io.BytesIO(j[:2]+app+j[2:]))\n"
      "for k,v in sorted(IptcImagePlugin.getiptcinfo(im).items()):\n"
      "  print(k[0],k[1],len(v),v[:8].decode())\n";
  testutil::WriteFileBytes(dir.File("read.py"), script);
  const testutil::CommandResult r = testutil::RunCommand(testutil::SystemPython() + " " +
                                                         testutil::ShellQuote(dir.File("read.py")) + " " +
                                                         testutil::ShellQuote(dir.File("iptc.bin")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "2 5 5 Title\n2 120 3 odd\n2 202 3000 AAAAAAAA\n");
}

TEST(IptcInfoList, EditingAndUserChanged) {
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged());
  EXPECT_EQ(l.AddStringItem(2, 5, "abc"), 0);
  EXPECT_TRUE(l.UserChanged());
  EXPECT_EQ(l.AddBufferItem(2, 25, "kw", 2), 1);
  // A null pointer or a negative length still adds an item and returns its index, but the item is
  // empty.
  EXPECT_EQ(l.AddBufferItem(2, 26, nullptr, 5), 2);  // nothing to copy: an empty item
  EXPECT_EQ(l.AddBufferItem(2, 27, "kw", -1), 3);
  EXPECT_EQ(l.GetItemLength(2), 0);
  EXPECT_EQ(l.GetItemData(2), nullptr);
  EXPECT_EQ(l.GetItemLength(3), 0);
  l.InsertStringItem(0, 1, 90, "first");
  EXPECT_EQ(l.RecordNumber(0), 1);
  // The insertion at 0 moved 2:25 from index 1 to index 2.
  EXPECT_EQ(l.IndexOf(2, 25), 2);
  EXPECT_EQ(l.IndexOf(2, 99), -1);
  // Reading data or length outside the list gives null or 0, while the calls below throw for a bad
  // index. Callers may probe the first two but must check the index for the others.
  EXPECT_EQ(l.GetItemData(-1), nullptr);
  EXPECT_EQ(l.GetItemData(l.Count()), nullptr);
  EXPECT_EQ(l.GetItemLength(l.Count()), 0);
  EXPECT_THROW(l.RecordNumber(l.Count()), std::out_of_range);
  EXPECT_THROW(l.DataSet(-1), std::out_of_range);
  EXPECT_THROW(l.DeleteItem(l.Count()), std::out_of_range);
  EXPECT_THROW(l.InsertStringItem(l.Count() + 1, 2, 5, "x"), std::out_of_range);

  // Loading a standard buffer clears the changed flag, and deleting an item sets it again. The
  // second load resets it, so that the checks after Assign start from false.
  ASSERT_TRUE(Load(l, kRec5));
  EXPECT_FALSE(l.UserChanged());
  l.DeleteItem(0);
  EXPECT_TRUE(l.UserChanged());
  ASSERT_TRUE(Load(l, Cat({kRec5, kRec120})));

  // Assign from nil or from itself changes nothing; from another list copies every item.
  l.Assign(nullptr);
  l.Assign(&l);
  EXPECT_FALSE(l.UserChanged());
  EXPECT_EQ(l.Count(), 2);
  TIEIPTCInfoList c;
  c.AddStringItem(9, 9, "old");
  c.Assign(&l);
  EXPECT_TRUE(c.UserChanged());
  EXPECT_EQ(Items(c), Items(l));
  // The copy has its own data, so the Clear below leaves the source list intact.
  EXPECT_NE(c.GetItemData(0), l.GetItemData(0));
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(l.Count(), 2);
}

TEST(IptcInfoList, StreamRoundTrip) {
  const struct {
    const char* Name;
    std::vector<Item> Items;
  } cases[] = {
      {"empty list", {}},
      {"empty item", {{2, 26, {}}}},
      {"large item", {{2, 202, Bytes(100000, 0x5A)}}},
      {"several, record numbers kept whole", {{2, 5, S("Title")}, {1, 90, S("x")}, {300, 70000, S("wide numbers")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEIPTCInfoList src;
    // Adds items through the buffer call so that data of any length, including none, goes in. The
    // numbers 300 and 70000 do not fit in a byte and must still come back unchanged.
    for (const Item& it : c.Items) src.AddBufferItem(it.Record, it.DataSet, it.Data.data(), int32_t(it.Data.size()));
    const Bytes saved = SavedToStream(src);
    TIEIPTCInfoList back;
    back.AddStringItem(9, 9, "replaced");
    // Resets the flag that adding the item set, so the check after loading shows that a stream
    // load marks the list as changed, unlike a load from a standard buffer.
    back.SetUserChanged(false);
    EXPECT_EQ(LoadFromBytes(back, saved), int64_t(saved.size()));
    EXPECT_EQ(Items(back), c.Items);
    EXPECT_TRUE(back.UserChanged());
  }
  TIEIPTCInfoList l;
  l.AddStringItem(2, 5, "ab");
  // All numbers are 4 bytes here, including the leading zero: then the count, record, data set and
  // length, followed by the data. That makes 20 + 2 = 22 bytes.
  EXPECT_EQ(SavedToStream(l), Cat({LE32(0), LE32(1), LE32(2), LE32(5), LE32(2), S("ab")}));
}

TEST(IptcInfoList, DamagedStreamsFailAndKeepTheList) {
  TIEIPTCInfoList src;
  src.AddStringItem(2, 5, "Title");
  src.AddStringItem(2, 25, "keyword");
  const Bytes saved = SavedToStream(src);
  // The damaged counts and lengths must be checked against the bytes left before they are used. A
  // count of 0x10000000 has only 24 bytes behind it, room for two 12-byte item heads, and
  // 0xFFFFFFFF reads as -1.
  const std::vector<Bytes> malformed = {
      Cat({LE32(1), LE32(0)}),                                                  // another leading number
      Cat({LE32(0), LE32(0x10000000), Bytes(24, 0)}),                           // count beyond the bytes left
      Cat({LE32(0), LE32(1), LE32(2), LE32(5), LE32(0x7FFFFFF0), Bytes(8, 0)}),  // length beyond the bytes left
      Cat({LE32(0), LE32(1), LE32(2), LE32(5), LE32(0xFFFFFFFF), Bytes(8, 0)}),  // negative length
  };
  testutil::CheckDamagedStreams<TIEIPTCInfoList>(
      saved, malformed,
      [](const Bytes& d) {
        TIEIPTCInfoList l;
        l.AddStringItem(2, 120, "kept");
        // With the flag cleared beforehand, a failed load has to leave both the item and the
        // unchanged state as they were.
        l.SetUserChanged(false);
        EXPECT_THROW(LoadFromBytes(l, d), EReadError) << d.size();
        EXPECT_EQ(Items(l), (std::vector<Item>{{2, 120, S("kept")}}));
        EXPECT_FALSE(l.UserChanged());
      },
      1141);
}

}  // namespace
