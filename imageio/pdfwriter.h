// The PDF page writer: one document under construction, one page per image (an image XObject, a
// content stream that places it at the top left of the page scaled to fit, a page dictionary), and
// the finished file written through the PDF object model.
//
// Page kinds follow the image's pixel format: ie1g gives a 1-bit DeviceGray page, ie8g an 8-bit
// DeviceGray page and ie24RGB an 8-bit DeviceRGB page; callers convert every other format first.
// The encoded image data of an open document wait in a temporary file, not in memory, so a long
// document needs no more memory than its largest page; they are copied into the output when the
// document is written.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "imageio/ioparams.h"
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
  // Where the encoded image data wait until the document is written.
  std::unique_ptr<TStream> Spill;
  // The handle owns every listed object (containers hold references to them, never the objects).
};

// The local time written as the document's creation date. Tests replace it.
using TPdfClock = std::tm (*)();
extern TPdfClock PdfClock;

// Starts a document: catalog (object 1) and shared resources (object 2). Writes nothing.
TIEPDFHandle* PdfBeginDocument();
// Adds one page. Sets *Progress.Aborting and adds no page when the image is empty, of a format the
// writer does not take, or cannot be encoded.
void PdfAddImagePage(TIEPDFHandle* Handle, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// Writes the whole document into Stream (document properties from Params as they are now) and frees
// the handle. Raises EWriteError (or the stream's error) when the output takes fewer bytes; the
// handle is freed in every case. Nothing happens for a null handle.
void PdfEndDocument(TIEPDFHandle*& Handle, TStream& Stream, TIOParamsVals& Params);
// A one-page document into Stream.
void PdfSaveSingleImage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

// PDF RunLengthDecode encoding of Count bytes into Dest, which must hold PackBitsBound(Count) bytes.
// Returns the bytes written, end-of-data byte included.
int64_t PackBitsEncode(const uint8_t* Source, int64_t Count, uint8_t* Dest);
inline int64_t PackBitsBound(int64_t Count) { return 2 * Count + 2; }

// A file written under a temporary name in the folder of its final name and renamed over the final
// name (an atomic replace) only once it is complete: a failed, cancelled or killed write never damages
// or removes a file that has the final name.
class TIEReplacingFile {
 public:
  // Creates the temporary file. Raises EFCreateError naming the final file when it cannot.
  explicit TIEReplacingFile(const std::string& FinalName);
  // A file not committed is removed.
  ~TIEReplacingFile();
  TIEReplacingFile(const TIEReplacingFile&) = delete;
  TIEReplacingFile& operator=(const TIEReplacingFile&) = delete;
  TStream& Stream() { return *fStream; }
  const std::string& FinalName() const { return fFinalName; }
  // Makes the data durable and renames the file over the final name. Raises EWriteError when that
  // fails; the temporary file is then removed and the final name untouched.
  void Commit();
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
