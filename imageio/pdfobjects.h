// The PDF object model and the file skeleton. A document is built in memory as a tree of typed
// PDF values; when it is finished, the header, every indirect object in object-number order, the
// cross-reference table and the trailer are written to a stream in one pass. Every byte goes
// through TStream::WriteBuffer, so a stream that takes fewer bytes than asked raises EWriteError
// and a truncated file is never reported as written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/streams.h"

// Base of every PDF value.
class TIEPDFObject {
 public:
  TIEPDFObject() = default;
  TIEPDFObject(const TIEPDFObject&) = delete;
  TIEPDFObject& operator=(const TIEPDFObject&) = delete;
  virtual ~TIEPDFObject() = default;

  // Writes the object's text at the stream's position. Every override first stores that position
  // in Position.
  virtual void Write(TStream& Stream) = 0;

  // Object number once listed as an indirect object (PdfAddIndirectObject); 0 before.
  int32_t Index = 0;
  // Byte offset in the output stream. For an indirect object, PdfWriteIndirectObjects sets it to the
  // offset of the line that opens the object, which the cross-reference table prints.
  int64_t Position = 0;
  // When true, the array or dictionary holding the object does not free it.
  bool DontFree = false;
};

// The list of indirect objects; object number = position + 1. It does not own the objects:
// whoever builds the document frees each of them exactly once.
using TIEPDFObjectList = std::vector<TIEPDFObject*>;

// A reference to an indirect object: "5 0 R".
class TIEPDFRefObject : public TIEPDFObject {
 public:
  TIEPDFRefObject(int32_t ObjNumber, int32_t GenNumber)
      : ObjectNumber(ObjNumber), GenerationNumber(GenNumber) {}
  void Write(TStream& Stream) override;

  int32_t ObjectNumber;
  int32_t GenerationNumber;
};

// "true" or "false".
class TIEPDFBooleanObject : public TIEPDFObject {
 public:
  explicit TIEPDFBooleanObject(bool vv) : Value(vv) {}
  void Write(TStream& Stream) override;

  bool Value;
};

// A number, written by PdfNumberText.
class TIEPDFNumericObject : public TIEPDFObject {
 public:
  explicit TIEPDFNumericObject(double vv) : Value(vv) {}
  void Write(TStream& Stream) override;

  double Value;
};

// A literal string of 8-bit bytes, written in parentheses with PdfEscapeString.
class TIEPDFStringObject : public TIEPDFObject {
 public:
  explicit TIEPDFStringObject(std::string vv) : Value(std::move(vv)) {}
  void Write(TStream& Stream) override;

  std::string Value;
};

// A name, written as "/" and PdfEncodeName of its bytes.
class TIEPDFNameObject : public TIEPDFObject {
 public:
  explicit TIEPDFNameObject(std::string vv) : Value(std::move(vv)) {}
  void Write(TStream& Stream) override;

  std::string Value;
};

// An array: "[", each item followed by one space, "]". Owns its items unless they are DontFree.
class TIEPDFArrayObject : public TIEPDFObject {
 public:
  TIEPDFArrayObject() = default;
  ~TIEPDFArrayObject() override;
  void Write(TStream& Stream) override;

  // Appends Obj; the array takes it over (an object that cannot be appended is freed unless it is
  // DontFree).
  void Add(TIEPDFObject* Obj);

  std::vector<TIEPDFObject*> Items;
};

// One dictionary entry: the key text (without the "/") and its value.
struct TIEPDFDictItem {
  std::string Key;
  TIEPDFObject* Object;
};

// A dictionary: "<< ", then per entry "/" key " " value LF, then ">>". Entries keep the order in
// which they were added or inserted; duplicate keys are not detected. Owns its values unless they
// are DontFree.
class TIEPDFDictionaryObject : public TIEPDFObject {
 public:
  TIEPDFDictionaryObject() = default;
  ~TIEPDFDictionaryObject() override;
  void Write(TStream& Stream) override;

  // Appends an entry at the end; the dictionary takes Obj over (an object that cannot be added is
  // freed unless it is DontFree).
  void AddObject(std::string_view Key, TIEPDFObject* Obj);
  // Inserts an entry before position Pos (0 = first; Pos is clamped to 0..Count()).
  void InsertObject(int32_t Pos, std::string_view Key, TIEPDFObject* Obj);
  // Position of the first entry whose key equals Key without regard to ASCII case; -1 when none.
  int32_t IndexOf(std::string_view Key) const;
  int32_t Count() const { return int32_t(items.size()); }

  std::vector<TIEPDFDictItem> items;
};

// A stream: its dictionary, LF, "stream", LF, the data bytes, LF, "endstream". The dictionary is
// created holding Length 0; Write sets Length to the true byte count first.
class TIEPDFStreamObject : public TIEPDFObject {
 public:
  TIEPDFStreamObject();
  // Takes a private copy of copylength bytes from copydata. Raises Exception for a negative
  // length, a length above IEMaxBlockSize, or a missing block with a positive length.
  TIEPDFStreamObject(const void* copydata, int64_t copylength);
  void Write(TStream& Stream) override;

  int64_t length() const { return int64_t(data.size()); }

  std::vector<uint8_t> data;
  std::unique_ptr<TIEPDFDictionaryObject> dict;
};

// Number text for PDF: whole numbers as plain integers, other values in plain fixed notation with
// "." as separator, the shortest text that reads back as the same double, never in exponent form
// and without trailing zeros ("595", "-1", "0.5", "0.0000001", "1000000000000000"). A PDF number
// has no form for NaN or infinity; they are written as "0".
std::string PdfNumberText(double Value);
// The bytes of a literal string between its parentheses: backspace, tab, line feed, form feed,
// carriage return, "(", ")" and backslash become two-character escapes; every other byte is kept.
std::string PdfEscapeString(std::string_view s);
// The bytes of a name after its "/": every byte outside "!".."~", and "#" and the delimiters
// ( ) < > [ ] { } / %, become "#" and two upper-case hexadecimal digits.
std::string PdfEncodeName(std::string_view s);

// Writes the bytes of s followed by LF.
void PdfWriteLine(TStream& Stream, std::string_view s);
// Writes the bytes of s.
void PdfWriteString(TStream& Stream, std::string_view s);
// Prepends Fill until the text is at least Width bytes long; a longer text is returned unchanged.
std::string PadLeftChar(std::string_view s, int32_t Width, char Fill);

// Appends Obj to the list and sets its Index to the new count (object numbers 1, 2, 3 ...).
void PdfAddIndirectObject(TIEPDFObjectList& Objects, TIEPDFObject* Obj);
// "%PDF-1.4" LF, then "%" and the bytes C8 D2 F0 FE, LF.
void PdfWriteHeader(TStream& Stream);
// Every listed object in list order: "N 0 obj" LF, the object, LF, "endobj" LF; sets each object's
// Position to the offset of its "N 0 obj" line.
void PdfWriteIndirectObjects(TStream& Stream, const TIEPDFObjectList& Objects);
// The cross-reference table (at the current position) and the trailer, with /Root 1 0 R and /Info
// naming Info (left out when Info is null or not listed). Must follow PdfWriteIndirectObjects.
// Raises EWriteError when an offset needs more than the ten digits of a cross-reference entry.
void PdfWriteXrefAndTrailer(TStream& Stream, const TIEPDFObjectList& Objects, const TIEPDFDictionaryObject* Info);

// Creates the catalog (Type /Catalog), lists it and returns it. It must be the first object listed.
TIEPDFDictionaryObject* PdfCreateCatalog(TIEPDFObjectList& Objects);
// Creates a page dictionary: Type /Page, Resources (a reference, only when Resources is given),
// MediaBox (the page takes the array over), Contents (a reference to ContentsNumber); lists it
// and appends it to Pages.
void PdfCreatePage(TIEPDFObjectList& Objects, std::vector<TIEPDFDictionaryObject*>& Pages,
                   const TIEPDFDictionaryObject* Resources, int32_t ContentsNumber, TIEPDFArrayObject* MediaBox);
// Creates and lists the page tree (Type /Pages, Kids, Count), gives every page a Parent reference
// to it and appends Pages (a reference to it) to the first listed object, the catalog.
TIEPDFDictionaryObject* PdfCreatePageTree(TIEPDFObjectList& Objects,
                                          const std::vector<TIEPDFDictionaryObject*>& Pages);
