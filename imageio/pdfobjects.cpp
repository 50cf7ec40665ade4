/*
 * Builds the objects of a PDF file in memory and writes them out as PDF 1.4 text and binary data.
 * PdfAddIndirectObject numbers an object by its place in the object list, and other objects then
 * refer to it by that number. Arrays and dictionaries own the objects put into them, except those
 * marked DontFree. A file is written in a fixed order: header, indirect objects, then
 * cross-reference table and trailer, because the table uses the offsets left in Position by the
 * step before. The catalog has to be the first object in the list, since the trailer names object
 * 1 as the root.
 */
#include "imageio/pdfobjects.h"

#include <charconv>
#include <cmath>

#include "imaging/helpers.h"

namespace {

constexpr std::string_view LF = "\n";

void FreeUnlessDontFree(TIEPDFObject* Obj) {
  if (Obj != nullptr && !Obj->DontFree) delete Obj;
}

// '#' is in the list because it starts an escape: a name holding "#41" written as it stands would
// be read back as "A".
bool IsNameDelimiter(uint8_t c) {
  switch (c) {
    case '#': case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

uint8_t AsciiLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Copies the number Obj has now, so Obj must already have gone through PdfAddIndirectObject. The
// new reference belongs to whoever receives it.
TIEPDFRefObject* RefTo(const TIEPDFObject* Obj) { return new TIEPDFRefObject(Obj->Index, 0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text of numbers, strings and names

std::string PdfNumberText(double Value) {
  if (!std::isfinite(Value) || Value == 0) return "0";  // also turns -0 into "0"
  // The shortest round-trip text in fixed notation: whole numbers come out without a point and
  // fractions without trailing zeros. A double needs at most about 330 characters this way.
  char buf[400];
  // PDF numbers have no exponent form, so 1e21 has to come out as a 1 and 21 zeros, not as
  // "1e+21".
  const auto res = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

// Parentheses are escaped even when balanced, so a(b) becomes a\(b\). A raw carriage return would
// be read back as a line feed, hence its escape. Bytes without a case here, those above 127
// included, pass through unchanged.
std::string PdfEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s) {
    switch (ch) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += ch; break;
    }
  }
  return out;
}

std::string PdfEncodeName(std::string_view s) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that a byte such as 0xE9 gives the digits E and 9; as a negative char it would
    // index outside Hex.
    const auto c = uint8_t(ch);
    if (c >= 0x21 && c <= 0x7E && !IsNameDelimiter(c)) {
      out += ch;
    } else {
      out += '#';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Object classes

void TIEPDFRefObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, IntToStrA(ObjectNumber) + " " + IntToStrA(GenerationNumber) + " R");
}

void TIEPDFBooleanObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, Value ? "true" : "false");
}

void TIEPDFNumericObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, PdfNumberText(Value));
}

void TIEPDFStringObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, "(");
  PdfWriteString(Stream, PdfEscapeString(Value));
  PdfWriteString(Stream, ")");
}

void TIEPDFNameObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, "/");
  PdfWriteString(Stream, PdfEncodeName(Value));
}

// Deletes the items last to first, leaving those marked DontFree.
TIEPDFArrayObject::~TIEPDFArrayObject() {
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) FreeUnlessDontFree(*it);
}

// Takes over Obj even when it fails: if the list cannot grow, Obj is freed before the exception
// goes on, so callers can pass a new object directly.
void TIEPDFArrayObject::Add(TIEPDFObject* Obj) {
  try {
    Items.push_back(Obj);
  } catch (...) {
    FreeUnlessDontFree(Obj);
    throw;
  }
}

void TIEPDFArrayObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, "[");
  for (TIEPDFObject* item : Items) {
    item->Write(Stream);
    // The space keeps neighbouring numbers apart; 0 and 612 would otherwise read as 0612.
    PdfWriteString(Stream, " ");
  }
  PdfWriteString(Stream, "]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() {
  for (auto it = items.rbegin(); it != items.rend(); ++it) FreeUnlessDontFree(it->Object);
}

void TIEPDFDictionaryObject::AddObject(std::string_view Key, TIEPDFObject* Obj) {
  InsertObject(Count(), Key, Obj);
}

// Pos is clamped to 0..Count(), so a position out of range inserts at the nearer end. Existing
// keys are not looked up: a repeated key becomes a second entry. As with the array, Obj is freed
// if the insertion throws.
void TIEPDFDictionaryObject::InsertObject(int32_t Pos, std::string_view Key, TIEPDFObject* Obj) {
  if (Pos < 0) Pos = 0;
  if (Pos > Count()) Pos = Count();
  try {
    items.insert(items.begin() + Pos, TIEPDFDictItem{std::string(Key), Obj});
  } catch (...) {
    FreeUnlessDontFree(Obj);
    throw;
  }
}

// Compares without regard to ASCII case and returns the first match, or -1; "length" finds an
// entry stored as "Length".
int32_t TIEPDFDictionaryObject::IndexOf(std::string_view Key) const {
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& k = items[i].Key;
    if (k.size() != Key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) same = AsciiLower(uint8_t(k[j])) == AsciiLower(uint8_t(Key[j]));
    if (same) return int32_t(i);
  }
  return -1;
}

void TIEPDFDictionaryObject::Write(TStream& Stream) {
  Position = Stream.Position();
  PdfWriteString(Stream, "<< ");
  for (const TIEPDFDictItem& e : items) {
    // Keys are names too; the encoding leaves the letters and digits of every real key unchanged.
    PdfWriteString(Stream, "/");
    PdfWriteString(Stream, PdfEncodeName(e.Key));
    PdfWriteString(Stream, " ");
    e.Object->Write(Stream);
    PdfWriteString(Stream, LF);
  }
  PdfWriteString(Stream, ">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() : dict(std::make_unique<TIEPDFDictionaryObject>()) {
  // The 0 only holds the place; Write puts in the real length.
  dict->AddObject("Length", new TIEPDFNumericObject(0));
}

// Copies the bytes, so the caller keeps its buffer. A null pointer is accepted only with length 0.
TIEPDFStreamObject::TIEPDFStreamObject(const void* copydata, int64_t copylength) : TIEPDFStreamObject() {
  if (copylength < 0 || copylength > IEMaxBlockSize || (copylength > 0 && copydata == nullptr))
    throw Exception("Invalid PDF stream data");
  if (copylength > 0) {
    const auto* p = static_cast<const uint8_t*>(copydata);
    data.assign(p, p + copylength);
  }
}

void TIEPDFStreamObject::Write(TStream& Stream) {
  Position = Stream.Position();
  // Length takes the true byte count, in the place the entry holds (callers may have inserted
  // entries before it). A dictionary that lost its Length entry gets one at the end.
  auto* len = new TIEPDFNumericObject(double(length()));
  const int32_t i = dict->IndexOf("Length");
  if (i < 0) {
    dict->AddObject("Length", len);
  } else {
    // The new number was allocated before the old one is freed, so a failed allocation leaves the
    // dictionary intact. Replacing the value on each call lets Write run again after the data has
    // changed.
    FreeUnlessDontFree(dict->items[size_t(i)].Object);
    dict->items[size_t(i)].Object = len;
  }
  dict->Write(Stream);
  PdfWriteString(Stream, "\nstream\n");
  if (!data.empty()) Stream.WriteBuffer(data.data(), length());
  // The line feed before endstream is not part of the data: 5 bytes of data give a Length of 5.
  PdfWriteString(Stream, "\nendstream");
}

// ---------------------------------------------------------------------------------------------
// Document-level operations

void PdfWriteLine(TStream& Stream, std::string_view s) {
  PdfWriteString(Stream, s);
  PdfWriteString(Stream, LF);
}

void PdfWriteString(TStream& Stream, std::string_view s) {
  if (!s.empty()) Stream.WriteBuffer(s.data(), int64_t(s.size()));
}

// Text already Width long or longer is returned whole, never cut.
std::string PadLeftChar(std::string_view s, int32_t Width, char Fill) {
  if (Width <= 0 || s.size() >= size_t(Width)) return std::string(s);
  return std::string(size_t(Width) - s.size(), Fill) + std::string(s);
}

// Numbers start at 1, as entry 0 of the cross-reference table is reserved. The table is written in
// list order, so the list must not be reordered or shortened once objects are numbered.
void PdfAddIndirectObject(TIEPDFObjectList& Objects, TIEPDFObject* Obj) {
  Objects.push_back(Obj);
  Obj->Index = int32_t(Objects.size());
}

void PdfWriteHeader(TStream& Stream) {
  PdfWriteLine(Stream, "%PDF-1.4");
  // A comment line with four bytes above 127, by which PDF files show programs that they hold
  // binary data.
  PdfWriteLine(Stream, "%\xC8\xD2\xF0\xFE");
}

void PdfWriteIndirectObjects(TStream& Stream, const TIEPDFObjectList& Objects) {
  for (TIEPDFObject* obj : Objects) {
    const int64_t p = Stream.Position();
    PdfWriteLine(Stream, IntToStrA(obj->Index) + " 0 obj");
    obj->Write(Stream);
    PdfWriteString(Stream, LF);
    PdfWriteLine(Stream, "endobj");
    // Must follow Write, which set Position to the start of the body. The table needs the start of
    // the "obj" line: with the header at offset 0, object 1 starts at 15, Write stores 23, and
    // this restores 15. Offsets are stream positions, so the PDF has to begin at position 0.
    obj->Position = p;
  }
}

void PdfWriteXrefAndTrailer(TStream& Stream, const TIEPDFObjectList& Objects, const TIEPDFDictionaryObject* Info) {
  // A cross-reference entry holds an offset in exactly ten digits.
  constexpr int64_t MaxXrefOffset = 9999999999;
  const int64_t x = Stream.Position();
  // One more than the object count, for entry 0: three objects give 4.
  const std::string size = IntToStrA(int64_t(Objects.size()) + 1);
  PdfWriteLine(Stream, "xref");
  PdfWriteLine(Stream, "0 " + size);
  PdfWriteLine(Stream, "0000000000 65535 f ");
  for (const TIEPDFObject* obj : Objects) {
    if (obj->Position < 0 || obj->Position > MaxXrefOffset)
      throw EWriteError("PDF object offset out of the cross-reference range");
    // Ten digits, these nine characters and the line feed make the 20 bytes the format demands of
    // an entry, so the trailing space must stay.
    PdfWriteLine(Stream, PadLeftChar(IntToStrA(obj->Position), 10, '0') + " 00000 n ");
  }
  PdfWriteLine(Stream, "trailer");
  PdfWriteLine(Stream, "<< /Size " + size);
  PdfWriteLine(Stream, "/Root 1 0 R");
  if (Info != nullptr && Info->Index > 0) PdfWriteLine(Stream, "/Info " + IntToStrA(Info->Index) + " 0 R");
  PdfWriteLine(Stream, ">>");
  PdfWriteLine(Stream, "startxref");
  PdfWriteLine(Stream, IntToStrA(x));
  PdfWriteLine(Stream, "%%EOF");
}

// Call it on an empty list, so that the catalog becomes object 1. Its Pages entry is added by
// PdfCreatePageTree.
TIEPDFDictionaryObject* PdfCreateCatalog(TIEPDFObjectList& Objects) {
  auto* catalog = new TIEPDFDictionaryObject();
  catalog->AddObject("Type", new TIEPDFNameObject("Catalog"));
  PdfAddIndirectObject(Objects, catalog);
  return catalog;
}

void PdfCreatePage(TIEPDFObjectList& Objects, std::vector<TIEPDFDictionaryObject*>& Pages,
                   const TIEPDFDictionaryObject* Resources, int32_t ContentsNumber, TIEPDFArrayObject* MediaBox) {
  auto* page = new TIEPDFDictionaryObject();
  page->AddObject("Type", new TIEPDFNameObject("Page"));
  if (Resources != nullptr) page->AddObject("Resources", RefTo(Resources));
  // The page takes over MediaBox, so pages cannot share one array unless it is marked DontFree.
  page->AddObject("MediaBox", MediaBox);
  page->AddObject("Contents", new TIEPDFRefObject(ContentsNumber, 0));
  PdfAddIndirectObject(Objects, page);
  Pages.push_back(page);
}

// Call it once, after the last page is created: Kids and Count cover just the pages given, and a
// second call would add another Parent to each of them.
TIEPDFDictionaryObject* PdfCreatePageTree(TIEPDFObjectList& Objects,
                                          const std::vector<TIEPDFDictionaryObject*>& Pages) {
  auto* tree = new TIEPDFDictionaryObject();
  // Numbered before the loop, because the Parent references copy the tree's number.
  PdfAddIndirectObject(Objects, tree);
  tree->AddObject("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject();
  tree->AddObject("Kids", kids);
  for (TIEPDFDictionaryObject* page : Pages) {
    kids->Add(RefTo(page));
    page->AddObject("Parent", RefTo(tree));
  }
  tree->AddObject("Count", new TIEPDFNumericObject(double(Pages.size())));
  if (auto* catalog = dynamic_cast<TIEPDFDictionaryObject*>(Objects.front())) catalog->AddObject("Pages", RefTo(tree));
  return tree;
}
