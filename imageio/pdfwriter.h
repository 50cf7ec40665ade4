// The PDF page writer: one document under construction, one page per image (an image XObject, a
// content stream that places it at the top left of the page scaled to fit, a page dictionary), and
// the finished file written through the PDF object model.
//
// Page kinds follow the image's pixel format: ie1g gives a 1-bit DeviceGray page, ie8g an 8-bit
// DeviceGray page and ie24RGB an 8-bit DeviceRGB page; callers convert every other format first.
// The encoded image data of an open document wait in a file without a name, not in memory, so a
// long document needs no more memory than its largest page; they are copied into the output when
// the document is written. The file lies in the temporary folder; when that folder cannot take it
// (missing, or full, also in the middle of a document) the data move to one in the document's own
// folder, and when that cannot take them either, into memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ioparams.h"
#include "imageio/imageio.h"  // TIENameTaken
#include "imageio/pdfobjects.h"
#include "imaging/streams.h"

class TIEBitmap;
class TIEPDFSpilledStream;

struct TIEPDFHandle {
  TIEPDFHandle();
  ~TIEPDFHandle();
  TIEPDFObjectList Objects;                    // every indirect object; object number = position + 1
  std::vector<TIEPDFDictionaryObject*> Pages;  // page dictionaries in page order
  std::vector<TIEPDFSpilledStream*> Images;    // image streams in page order
  std::vector<TIEPDFStreamObject*> Contents;   // content streams in page order
  TIEPDFDictionaryObject* Resources = nullptr;  // shared by every page (object 2)
  TIEPDFDictionaryObject* Catalog = nullptr;    // object 1
  // Where the encoded image data wait until the document is written (see above): the stream, its
  // place (TPdfSpillPlace), and the bytes of the pages added so far.
  std::unique_ptr<TStream> Spill;
  int32_t SpillPlace = 0;
  int64_t SpillUsed = 0;
  // The folder of the document's file, the second place of the waiting data (empty: none).
  std::string SpillFolder;
  // The handle owns every listed object (containers hold references to them, never the objects).
};

// The local time written as the document's creation date. Tests replace it.
using TPdfClock = std::tm (*)();
extern TPdfClock PdfClock;

// The places of a document's waiting data, in the order they are tried.
enum TPdfSpillPlace : int32_t { psNone = 0, psTempFolder = 1, psDocumentFolder = 2, psMemory = 3 };

// Makes the nameless file for a document's waiting data in Folder; raises when it cannot. The
// default makes a TIETemporaryFileStream there. Tests replace it.
using TPdfSpillMaker = std::unique_ptr<TStream> (*)(const std::string& Folder);
extern TPdfSpillMaker PdfSpillMaker;

// Starts a document: catalog (object 1) and shared resources (object 2). Writes nothing. Folder is
// the folder of the document's file (empty when it has none): its waiting data go there when the
// temporary folder cannot take them.
TIEPDFHandle* PdfBeginDocument(const std::string& Folder = std::string());
// Adds one page. Sets *Progress.Aborting and adds no page when the image is empty, of a format the
// writer does not take, or cannot be encoded. When the waiting data cannot be written where they
// are, they move to the next place and the page is encoded again; a page that no place can take
// raises EWriteError and adds nothing.
void PdfAddImagePage(TIEPDFHandle* Handle, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// One page encoded ahead of the document it goes into (on another thread, say): the image data and
// the entries that describe them. Data lie in memory, or in a temporary file for a large page (made
// by PdfSpillMaker in the temporary folder; in memory when that folder cannot take them).
struct TIEPDFEncodedPage {
  TIEPDFEncodedPage();
  ~TIEPDFEncodedPage();
  TIEPDFEncodedPage(TIEPDFEncodedPage&&) noexcept;
  TIEPDFEncodedPage& operator=(TIEPDFEncodedPage&&) noexcept;
  std::unique_ptr<TStream> Data;  // the encoded data from position 0; none when not encoded
  int64_t Length = 0;
  std::unique_ptr<TIEPDFDictionaryObject> Image;  // filter, decode parameters, colour space, bits
  int32_t Width = 0, Height = 0;
  int32_t PaperWidth = 0, PaperHeight = 0;
  bool Encoded() const { return Data != nullptr; }
};
// Encodes the image as PdfAddImagePage would add it (the same bytes), into Page. Sets
// *Progress.Aborting and leaves Page empty when the image cannot be a page or cannot be encoded.
void PdfEncodePage(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, TIEPDFEncodedPage& Page);
// Adds an encoded page to the document and empties Page; false (nothing added) for an empty Page.
// Raises as PdfAddImagePage does when no place takes the data.
bool PdfAddEncodedPage(TIEPDFHandle* Handle, TIEPDFEncodedPage& Page);
// Writes the whole document into Stream (document properties from Params as they are now) and frees
// the handle. Raises EWriteError (or the stream's error) when the output takes fewer bytes; the
// handle is freed in every case. Nothing happens for a null handle. When the output fails while the
// waiting data lie in the document's folder, they move to memory and the document is written again
// from where it started in Stream.
void PdfEndDocument(TIEPDFHandle*& Handle, TStream& Stream, TIOParamsVals& Params);
// A one-page document into Stream; Folder as for PdfBeginDocument.
void PdfSaveSingleImage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                        const std::string& Folder = std::string());

// PDF RunLengthDecode encoding of Count bytes into Dest, which must hold PackBitsBound(Count) bytes.
// Returns the bytes written, end-of-data byte included.
int64_t PackBitsEncode(const uint8_t* Source, int64_t Count, uint8_t* Dest);
inline int64_t PackBitsBound(int64_t Count) { return 2 * Count + 2; }

// A file written in the folder of its final name without a name of its own (a hidden temporary name
// where the file system cannot make nameless files) and put in place under the final name only once
// it is complete and durable: a failed, cancelled or killed write never damages or removes a file
// that has the final name, and leaves no incomplete file behind (except, on a file system without
// nameless files, the hidden temporary file of a killed write).
class TIEReplacingFile {
 public:
  // Creates the temporary file. Raises EFCreateError naming the final file when it cannot. Nameless
  // false makes the hidden named file at once (as on a file system without nameless files).
  explicit TIEReplacingFile(const std::string& FinalName, bool Nameless = true);
  // A file not committed is removed.
  ~TIEReplacingFile();
  TIEReplacingFile(const TIEReplacingFile&) = delete;
  TIEReplacingFile& operator=(const TIEReplacingFile&) = delete;
  TStream& Stream() { return *fStream; }
  // The name the file is to take; after Commit, the name it took.
  const std::string& FinalName() const { return fFinalName; }
  // Makes the data durable and puts the file in place under the final name: over a file of that
  // name when Replace (atomically: the name always leads to the old file or the new one; the new
  // file takes the permissions the old one has then), else only where the name is free at that
  // moment, so that a file that took the name meanwhile is never replaced nor lends its
  // permissions. A taken name goes to NameTaken, and the file takes the first free name it gives;
  // without NameTaken, or when it gives none, Commit raises EFCreateError. Raises EWriteError when
  // it fails otherwise; the new file is then gone and the final name untouched.
  void Commit(bool Replace = true, const TIENameTaken& NameTaken = {});
  // Removes the temporary file (nothing when already committed).
  void Discard();

 private:
  std::string fFinalName;
  std::string fTempName;
  std::unique_ptr<THandleStream> fStream;
  int fHandle = -1;
};

// Document information text: PDFDocEncoding when every character has a code there, else UTF-16BE
// with a byte-order mark. Text is UTF-8.
std::string PdfTextString(const std::string& Utf8);
