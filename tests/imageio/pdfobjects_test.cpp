/*
 * Builds small PDF documents from the object model and compares the text they write with expected
 * bytes, down to the offsets in the cross-reference table. TDoc goes through a fixed order of
 * calls: Begin adds the catalog and resources, the caller adds images, contents and pages, and End
 * adds the page tree and the information dictionary. WriteTo then writes the objects, which
 * records their positions, and the table that uses those positions. Two special streams let the
 * same document be written at huge offsets and onto a full disk. The remaining tests check the
 * text of single objects, dictionary lookup and who frees what.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imageio/pdfobjects.h"
#include "common/testutil.h"
#include "golden_pdf.h"

using namespace std::string_literals;

namespace {

std::string Written(TIEPDFObject& Obj) {
  TMemoryStream ms;
  Obj.Write(ms);
  return std::string(ms.Bytes().begin(), ms.Bytes().end());
}

// Holds positions from Base on and keeps the (few) bytes written, so that a small document can be
// "written" at offsets past 2^31 without a huge file.
class TOffsetStream : public TStream {
 public:
  explicit TOffsetStream(int64_t Base) : fPos(Base) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Takes the whole buffer each time, so a failure in a test that uses this stream comes from the
  // offsets and not from a short write.
  int64_t Write(const void* Buffer, int64_t Count) override {
    fBytes.append(static_cast<const char*>(Buffer), size_t(Count));
    fPos += Count;
    return Count;
  }
  // Answers only the question "where am I" (offset 0 from the current position). A writer that
  // tried to go back and patch earlier bytes would get the exception.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin != soCurrent || Offset != 0) throw EStreamError("cannot seek");
    return fPos;
  }
  const std::string& Bytes() const { return fBytes; }

 private:
  int64_t fPos;
  std::string fBytes;
};

// Takes Limit bytes, then refuses the rest (a full disk).
class TFullStream : public TMemoryStream {
 public:
  explicit TFullStream(int64_t Limit) : fLimit(Limit) {}
  // Returns a short count instead of raising, as a system write does: with a limit of 10 and 8
  // bytes held, a write of 5 stores 2. The code that writes the objects has to notice the count
  // and raise.
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t room = std::max<int64_t>(0, fLimit - Size());
    return TMemoryStream::Write(Buffer, std::min(Count, room));
  }

 private:
  int64_t fLimit;
};

// A document built with the object-model calls; frees every listed object once.
struct TDoc {
  // Place i in the list is object number i + 1 in the file, so the order of the calls that add
  // objects decides the numbers the tests expect.
  TIEPDFObjectList Objects;
  std::vector<TIEPDFDictionaryObject*> Pages;
  // Null until End has run. The list owns the object too, so the destructor must not delete it
  // separately.
  TIEPDFDictionaryObject* Info = nullptr;
  TDoc() = default;
  // A copy would hold the same raw pointers, and both destructors would delete them.
  TDoc(const TDoc&) = delete;
  TDoc& operator=(const TDoc&) = delete;
  ~TDoc() {
    for (TIEPDFObject* o : Objects) delete o;
  }

  // Catalog and the shared resources dictionary (objects 1 and 2).
  TIEPDFDictionaryObject* Begin() {
    PdfCreateCatalog(Objects);
    auto* res = new TIEPDFDictionaryObject();
    // The resources are in the object list and are also handed to PdfCreatePage. The mark keeps
    // containers from deleting them, so the delete in the destructor is the only one.
    res->DontFree = true;
    auto* procSet = new TIEPDFArrayObject();
    procSet->Add(new TIEPDFNameObject("PDF"));
    procSet->Add(new TIEPDFNameObject("ImageB"));
    res->AddObject("ProcSet", procSet);
    res->AddObject("XObject", new TIEPDFDictionaryObject());
    PdfAddIndirectObject(Objects, res);
    return res;
  }

  // Call once, after the last page: the page tree is built from Pages as it stands now. The
  // information dictionary comes last, as object 4 without pages and object 7 with one.
  void End(const std::string& Title) {
    PdfCreatePageTree(Objects, Pages);
    Info = new TIEPDFDictionaryObject();
    if (!Title.empty()) Info->AddObject("Title", new TIEPDFStringObject(Title));
    // A constant date, since the expected file is compared byte for byte.
    Info->AddObject("CreationDate", new TIEPDFStringObject("D:20240131235959"));
    PdfAddIndirectObject(Objects, Info);
  }

  // The objects must be written before the table, because writing them sets the Position values
  // that the table lists. The calls can be repeated on another stream, and the positions are then
  // set anew.
  void WriteTo(TStream& s) const {
    PdfWriteHeader(s);
    PdfWriteIndirectObjects(s, Objects);
    PdfWriteXrefAndTrailer(s, Objects, Info);
  }
};

// The one-page document of a 16 x 2 black-and-white image, uncompressed, on a 595 x 842 page.
void BuildOnePage(TDoc& d) {
  TIEPDFDictionaryObject* res = d.Begin();

  // One bit per pixel: 16 pixels are 2 bytes, so the first two bytes are the white row and the
  // last two the black one.
  const uint8_t pixels[] = {0xFF, 0xFF, 0x00, 0x00};
  auto* image = new TIEPDFStreamObject(pixels, sizeof pixels);
  image->dict->AddObject("ColorSpace", new TIEPDFNameObject("DeviceGray"));
  image->dict->AddObject("BitsPerComponent", new TIEPDFNumericObject(1));
  // The stream object starts with its own Length entry. Inserting at 0 and 1 puts Type and Subtype
  // before it, while the entries added with AddObject follow it; the byte comparison depends on
  // this order.
  image->dict->InsertObject(0, "Type", new TIEPDFNameObject("XObject"));
  image->dict->InsertObject(1, "Subtype", new TIEPDFNameObject("Image"));
  image->dict->AddObject("Width", new TIEPDFNumericObject(16));
  image->dict->AddObject("Height", new TIEPDFNumericObject(2));
  PdfAddIndirectObject(d.Objects, image);

  // The picture fills the page width of 595. Its height is 595 * 2 / 16 = 74.375, cut to 74, and
  // its lower edge is at 842 - 74 = 768, which puts it at the top of the page.
  const std::string text = "q\n595 0 0 74 0 768 cm\n/lm1 Do\nQ";
  auto* content = new TIEPDFStreamObject(text.data(), int64_t(text.size()));
  PdfAddIndirectObject(d.Objects, content);

  // IndexOf gives -1 for a missing key, which would be a wild index here. Begin has added XObject,
  // so the entry exists and is a dictionary, as the cast requires.
  auto* xobjects = static_cast<TIEPDFDictionaryObject*>(res->items[size_t(res->IndexOf("XObject"))].Object);
  // The image has its Index only after PdfAddIndirectObject, so the reference cannot be made
  // earlier. The same holds for the content's Index below.
  xobjects->AddObject("lm1", new TIEPDFRefObject(image->Index, 0));

  auto* box = new TIEPDFArrayObject();
  for (double v : {0.0, 0.0, 595.0, 842.0}) box->Add(new TIEPDFNumericObject(v));
  PdfCreatePage(d.Objects, d.Pages, res, content->Index, box);
  d.End("Scan");
}



}  // namespace

TEST(PdfFile, OnePageDocumentIsByteExactAndPassesQpdf) {
  ASSERT_EQ(OnePagePdf().size(), 831u);
  TDoc d;
  BuildOnePage(d);
  TMemoryStream ms;
  d.WriteTo(ms);
  const std::string out(ms.Bytes().begin(), ms.Bytes().end());
  EXPECT_EQ(out, OnePagePdf());

  // Offsets of the seven objects in order: catalog, resources, image, content, page, page tree,
  // information. They are checked against the recorded positions and against the golden text
  // itself.
  const int64_t offsets[] = {15, 64, 136, 284, 365, 470, 528};
  ASSERT_EQ(d.Objects.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(d.Objects[i]->Index, int32_t(i + 1));
    EXPECT_EQ(d.Objects[i]->Position, offsets[i]) << "object " << i + 1;
    EXPECT_EQ(OnePagePdf().compare(size_t(offsets[i]), 8, std::to_string(i + 1) + " 0 obj\n"), 0);
  }
  // The table takes 169 bytes: 5 for "xref", 4 for "0 8", and 8 entries of 20 bytes each. So the
  // trailer starts at 596 + 169 = 765.
  EXPECT_EQ(OnePagePdf().compare(596, 5, "xref\n"), 0);
  EXPECT_EQ(OnePagePdf().compare(765, 8, "trailer\n"), 0);

  testutil::TempDir dir;
  testutil::WriteFileBytes(dir.File("one.pdf"), ms.Bytes());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("one.pdf")), "");
}

TEST(PdfFile, EmptyDocumentSkeleton) {
  TDoc d;
  d.Begin();
  d.End("");
  TMemoryStream ms;
  d.WriteTo(ms);
  const std::string out(ms.Bytes().begin(), ms.Bytes().end());
  ASSERT_EQ(d.Objects.size(), 4u);
  EXPECT_NE(out.find("3 0 obj\n<< /Type /Pages\n/Kids []\n/Count 0\n>>\nendobj\n"), std::string::npos);
  // Four objects and the free entry 0 make five entries, which is also the Size in the trailer.
  EXPECT_NE(out.find("xref\n0 5\n0000000000 65535 f \n"), std::string::npos);
  EXPECT_NE(out.find("<< /Size 5\n/Root 1 0 R\n/Info 4 0 R\n>>"), std::string::npos);
  // "startxref" contains the same text, but it stands later in the file, so the first match is the
  // table.
  const size_t x = out.find("xref\n");
  EXPECT_NE(out.find("startxref\n" + std::to_string(x) + "\n%%EOF\n"), std::string::npos);

  testutil::TempDir dir;
  testutil::WriteFileBytes(dir.File("empty.pdf"), ms.Bytes());
  EXPECT_EQ(testutil::QpdfCheck(dir.File("empty.pdf")), "");
}

TEST(PdfFile, OffsetsPast2GiBAreWrittenInFull) {
  TDoc d;
  BuildOnePage(d);
  // Above 2^31 (2147483648) but still ten digits, the width of an offset in the table.
  const int64_t base = 3000000000;
  TOffsetStream s(base);
  d.WriteTo(s);
  EXPECT_EQ(d.Objects[6]->Position, base + 528);
  const std::string& out = s.Bytes();
  EXPECT_NE(out.find("0 8\n0000000000 65535 f \n3000000015 00000 n \n3000000064 00000 n \n"), std::string::npos);
  EXPECT_NE(out.find("3000000528 00000 n \ntrailer\n"), std::string::npos);
  EXPECT_NE(out.find("startxref\n3000000596\n%%EOF\n"), std::string::npos);
  EXPECT_EQ(out.size(), 831u + 7);  // only startxref grows: "3000000596" for "596"

  // Past ten digits no cross-reference entry can hold the offset: refused, not garbled.
  TDoc big;
  BuildOnePage(big);
  // Writing starts at 9999999899. The second object, 64 bytes on, still has a ten-digit offset,
  // but the third, at 136, would be at 10000000035.
  TOffsetStream s2(9999999999 - 100);
  EXPECT_THROW(big.WriteTo(s2), EWriteError);
}

TEST(PdfFile, EveryShortWriteRaises) {
  TDoc d;
  BuildOnePage(d);
  // Tries a disk that fills up after each possible number of bytes, from 0 to 830, so that no
  // single write in the chain can lose its error.
  for (int64_t limit = 0; limit < int64_t(OnePagePdf().size()); ++limit) {
    TFullStream s(limit);
    EXPECT_THROW(d.WriteTo(s), EWriteError) << "limit " << limit;
  }
  TFullStream exact(int64_t(OnePagePdf().size()));
  EXPECT_NO_THROW(d.WriteTo(exact));
  EXPECT_EQ(exact.Size(), int64_t(OnePagePdf().size()));
}

TEST(PdfObjects, WrittenText) {
  using Make = std::function<TIEPDFObject*()>;
  // The cases hold functions that make objects, not the objects themselves. A container frees what
  // it holds, so each case needs a fresh tree of its own.
  auto num = [](double v) -> Make { return [v] { return new TIEPDFNumericObject(v); }; };
  auto str = [](std::string v) -> Make { return [v] { return new TIEPDFStringObject(v); }; };
  auto name = [](std::string v) -> Make { return [v] { return new TIEPDFNameObject(v); }; };
  auto array = [](std::vector<Make> items) -> Make {
    return [items] {
      auto* a = new TIEPDFArrayObject();
      for (const Make& m : items) a->Add(m());
      return a;
    };
  };
  auto dict = [](std::vector<std::pair<std::string, Make>> entries) -> Make {
    return [entries] {
      auto* d = new TIEPDFDictionaryObject();
      for (const auto& [k, m] : entries) d->AddObject(k, m());
      return d;
    };
  };
  const Make ref5 = [] { return new TIEPDFRefObject(5, 0); };

  // The cases fix the rules of the text: numbers have no exponent and no negative zero, and NaN
  // becomes 0. Strings escape parentheses, backslashes and the named control characters and keep
  // other bytes raw. Names write delimiters, "#" and bytes outside "!" to "~" as "#" and two hex
  // digits. Each array item is followed by a space and each dictionary entry by a line break.
  const std::vector<std::pair<Make, std::string>> cases = {
      {num(595), "595"},
      {num(0), "0"},
      {num(-0.0), "0"},
      {num(-1), "-1"},
      {num(1.5), "1.5"},
      {num(0.5), "0.5"},
      {num(-0.25), "-0.25"},
      {num(-12.125), "-12.125"},
      {num(1E15), "1000000000000000"},
      {num(1E20), "100000000000000000000"},
      {num(1e-7), "0.0000001"},
      {num(-3e-6), "-0.000003"},
      {num(std::numeric_limits<double>::quiet_NaN()), "0"},
      {[] { return new TIEPDFBooleanObject(true); }, "true"},
      {[] { return new TIEPDFBooleanObject(false); }, "false"},
      {ref5, "5 0 R"},
      {str("(a)"), "(\\(a\\))"},
      {str("a\\b\nc"), "(a\\\\b\\nc)"},
      {str("\b\t\n\f\r"), "(\\b\\t\\n\\f\\r)"},
      {str("\xE9\x01\x7F"s + '\0'), "(\xE9\x01\x7F"s + '\0' + ")"},
      {str(""), "()"},
      {name("Catalog"), "/Catalog"},
      {name("A B"), "/A#20B"},
      {name("\xE9"), "/#E9"},
      {name("a#b/c(d)<e>[f]{g}%"), "/a#23b#2Fc#28d#29#3Ce#3E#5Bf#5D#7Bg#7D#25"},
      {name("!~"s + '\0' + "\x7F"), "/!~#00#7F"},
      {array({}), "[]"},
      {array({ref5}), "[5 0 R ]"},
      {array({name("PDF"), name("ImageB")}), "[/PDF /ImageB ]"},
      {array({array({}), array({num(1)}), dict({})}), "[[] [1 ] << >> ]"},
      {dict({}), "<< >>"},
      {dict({{"Type", name("Catalog")}, {"Pages", [] { return new TIEPDFRefObject(6, 0); }}}),
       "<< /Type /Catalog\n/Pages 6 0 R\n>>"},
      {dict({{"A", dict({{"B", num(1)}})}, {"C", array({})}}), "<< /A << /B 1\n>>\n/C []\n>>"},
      {[] { return new TIEPDFStreamObject(); }, "<< /Length 0\n>>\nstream\n\nendstream"},
      {[] { return new TIEPDFStreamObject(nullptr, 0); }, "<< /Length 0\n>>\nstream\n\nendstream"},
      {[] {
         auto* s = new TIEPDFStreamObject("abc", 3);
         s->dict->AddObject("Filter", new TIEPDFNameObject("LZWDecode"));
         s->dict->InsertObject(0, "Type", new TIEPDFNameObject("XObject"));
         s->dict->InsertObject(1, "Subtype", new TIEPDFNameObject("Image"));
         return s;
       },
       "<< /Type /XObject\n/Subtype /Image\n/Length 3\n/Filter /LZWDecode\n>>\nstream\nabc\nendstream"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::unique_ptr<TIEPDFObject> obj(cases[i].first());
    EXPECT_EQ(Written(*obj), cases[i].second) << "case " << i;
    // Writing must leave the object as it was, since a document can be written more than once.
    EXPECT_EQ(Written(*obj), cases[i].second) << "case " << i << ", written again";
  }
}

TEST(PdfObjects, DictionaryLookupAndOwnership) {
  TIEPDFDictionaryObject d;
  d.AddObject("A", new TIEPDFNumericObject(1));
  d.AddObject("length", new TIEPDFNumericObject(2));
  d.AddObject("Length", new TIEPDFNumericObject(3));
  d.InsertObject(99, "Z", new TIEPDFNumericObject(4));  // past the end: appended
  // Lookup ignores case and gives the first match: "length" at 1 wins over "Length" at 2, and
  // adding a duplicate key replaces nothing.
  EXPECT_EQ(d.IndexOf("LENGTH"), 1);
  EXPECT_EQ(d.IndexOf("a"), 0);
  EXPECT_EQ(d.IndexOf("Z"), 3);
  EXPECT_EQ(d.IndexOf("Lengt"), -1);

  // An object marked DontFree survives the containers that hold it (the sanitizer would report
  // a double free or a use after free otherwise); everything else is freed with them.
  auto shared = std::make_unique<TIEPDFNameObject>("Shared");
  shared->DontFree = true;
  {
    // On the heap because outer takes ownership and deletes it. The shared name is now held by the
    // array, the dictionary and the stream's dictionary, and none of them may free it.
    auto* a = new TIEPDFArrayObject();
    a->Add(shared.get());
    a->Add(new TIEPDFNumericObject(1));
    TIEPDFDictionaryObject outer;
    outer.AddObject("S", shared.get());
    outer.AddObject("Arr", a);
    TIEPDFStreamObject s;
    s.dict->AddObject("S", shared.get());
  }
  EXPECT_EQ(Written(*shared), "/Shared");

  EXPECT_EQ(PadLeftChar("15", 10, '0'), "0000000015");
  // A text longer than the width comes back whole, so padding alone does not keep an offset within
  // ten digits.
  EXPECT_EQ(PadLeftChar("12345678901", 10, '0'), "12345678901");
  // A null buffer is accepted only with a count of zero, and a negative count is refused.
  EXPECT_THROW(TIEPDFStreamObject(nullptr, 5), Exception);
  EXPECT_THROW(TIEPDFStreamObject("x", -1), Exception);
}
