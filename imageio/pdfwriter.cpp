#include "imageio/pdfwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "codecs/ccitt.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/tempfile.h"

namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

}  // namespace

TPdfClock PdfClock = LocalNow;

// An image stream whose data wait in the document's spill stream until the document is written. The
// handle's stream is looked up when the data are written: it may have moved since the page was added.
class TIEPDFSpilledStream : public TIEPDFObject {
 public:
  TIEPDFSpilledStream(std::unique_ptr<TStream>& Spill, int64_t Offset, int64_t Length)
      : dict(std::make_unique<TIEPDFDictionaryObject>()), fSpill(Spill), fOffset(Offset), fLength(Length) {
    dict->AddObject("Length", new TIEPDFNumericObject(double(Length)));
  }

  void Write(TStream& Stream) override {
    Position = Stream.Position();
    dict->Write(Stream);
    PdfWriteString(Stream, "\nstream\n");
    fSpill->SetPosition(fOffset);
    if (CopyStreamRange(Stream, *fSpill, fLength) != fLength) throw EReadError("Stream read error");
    PdfWriteString(Stream, "\nendstream");
  }

  std::unique_ptr<TIEPDFDictionaryObject> dict;

 private:
  std::unique_ptr<TStream>& fSpill;
  int64_t fOffset;
  int64_t fLength;
};

// ---------------------------------------------------------------------------------------------
// TIEReplacingFile

namespace {

// A hidden name for the new file beside the final one; the name part stays well below the system's
// limit and never ends inside a multi-byte character.
std::string SiblingTempPrefix(const std::string& FinalName, const std::string& Folder) {
  std::string base(1, '.');
  base.append(FinalName, std::min(Folder.size(), FinalName.size()));
  if (base.size() > 200) {
    size_t n = 200;
    while (n > 0 && (uint8_t(base[n]) & 0xC0) == 0x80) --n;
    base.resize(n);
  }
  return base;
}

// Gives the complete file open as Handle (nameless when TempName is empty, else named TempName) the
// name Name without ever replacing a file of that name: 0, or the system's error (EEXIST when the
// name is taken). Moved: the file was renamed, its temporary name is gone.
int PlaceWithoutReplacing(int Handle, const std::string& TempName, const std::string& Name, bool& Moved) {
  Moved = false;
  if (TempName.empty()) {
    // Linking never replaces a file.
    const std::string self = "/proc/self/fd/" + std::to_string(Handle);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (::renameat2(AT_FDCWD, TempName.c_str(), AT_FDCWD, Name.c_str(), RENAME_NOREPLACE) == 0) {
    Moved = true;
    return 0;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A file system that cannot rename without replacing: a link, which never replaces either.
  if (::link(TempName.c_str(), Name.c_str()) == 0) return 0;
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return err;
  // Neither: the name is checked, then the file renamed onto it.
  struct stat st{};
  if (::lstat(Name.c_str(), &st) == 0) return EEXIST;
  if (std::rename(TempName.c_str(), Name.c_str()) != 0) return errno;
  Moved = true;
  return 0;
}

constexpr int kMaxPlaceAttempts = 64;

}  // namespace

TIEReplacingFile::TIEReplacingFile(const std::string& FinalName, bool Nameless) : fFinalName(FinalName) {
  const std::string folder = ExtractFilePathW(FinalName);
  // A file without a name where the system has them: nothing is left of it when the process dies
  // before it is complete. It gets a name only when it is put in place.
  int err = 0;
  if (Nameless) {
    do {
      fHandle = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fHandle < 0 && errno == EINTR);
  }
  for (int attempt = 0; attempt < 16 && fHandle < 0; ++attempt) {
    MakeTempFileName(SiblingTempPrefix(FinalName, folder), folder, fTempName);
    do {
      fHandle = ::open(fTempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fHandle < 0 && errno == EINTR);
    err = fHandle < 0 ? errno : 0;
    if (fHandle < 0) fTempName.clear();
    if (fHandle < 0 && err != EEXIST) break;
  }
  if (fHandle < 0)
    throw EFCreateError("Cannot create file \"" + ExpandFileName(FinalName) + "\". " + SysErrorMessage(err), err);
  fStream = std::make_unique<THandleStream>(fHandle);
}

TIEReplacingFile::~TIEReplacingFile() { Discard(); }

void TIEReplacingFile::Commit(bool Replace, const TIENameTaken& NameTaken) {
  if (fHandle < 0) throw EWriteError("Stream write error", EBADF);
  const std::string folder = ExtractFilePathW(fFinalName);
  const std::string self = "/proc/self/fd/" + std::to_string(fHandle);
  if (Replace) {
    // The file keeps the permissions of the file it replaces, as they are now; a file put under a
    // free name keeps those of any new file.
    struct stat st{};
    if (::stat(fFinalName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fHandle, st.st_mode & 07777);
  }
  bool ok = ::fsync(fHandle) == 0;
  int err = ok ? 0 : errno;
  bool placed = false;  // the file has its final name
  if (ok && !Replace) {
    // A file that took the name meanwhile stays as it is; the document takes another name.
    for (int attempt = 0;; ++attempt) {
      bool moved = false;
      err = PlaceWithoutReplacing(fHandle, fTempName, fFinalName, moved);
      if (moved) fTempName.clear();
      placed = err == 0;
      if (err != EEXIST || !NameTaken || attempt + 1 >= kMaxPlaceAttempts) break;
      std::string next = NameTaken(fFinalName);
      if (next.empty()) break;
      fFinalName = std::move(next);
    }
    ok = placed;
  } else if (ok && fTempName.empty()) {
    // The nameless file gets a hidden name beside the final one, which the rename then replaces.
    // Only a complete, durable document ever has that name.
    ok = false;
    for (int attempt = 0; attempt < 16 && !ok; ++attempt) {
      std::string name;
      MakeTempFileName(SiblingTempPrefix(fFinalName, folder), folder, name);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fTempName = name;
        ok = true;
      } else if (errno != EEXIST) {
        err = errno;
        break;
      }
    }
  }
  const bool closed = ::close(fHandle) == 0 || errno == EINTR;
  if (ok && !closed) err = errno;
  fHandle = -1;
  fStream.reset();
  if (ok && !closed) {
    ok = false;
    if (placed) ::unlink(fFinalName.c_str());  // put there by us a moment ago
    placed = false;
  }
  if (ok && !placed) {
    ok = std::rename(fTempName.c_str(), fFinalName.c_str()) == 0;
    if (ok) fTempName.clear();
    else err = errno;
  }
  if (!fTempName.empty()) ::unlink(fTempName.c_str());
  fTempName.clear();
  if (!ok) {
    if (err == EEXIST)
      throw EFCreateError("Cannot create file \"" + ExpandFileName(fFinalName) + "\". " + SysErrorMessage(err), err);
    throw EWriteError("Stream write error", err);
  }
}

void TIEReplacingFile::Discard() {
  fStream.reset();
  if (fHandle >= 0) ::close(fHandle);
  fHandle = -1;
  if (!fTempName.empty()) ::unlink(fTempName.c_str());
  fTempName.clear();
}

TIEPDFHandle::TIEPDFHandle() = default;

TIEPDFHandle::~TIEPDFHandle() {
  for (auto it = Objects.rbegin(); it != Objects.rend(); ++it) delete *it;
}

namespace {

// Makes room for Count more objects, so that adding them cannot fail once the objects are made.
// The room grows by halves at the least: room for exactly one more object at every page would copy
// the whole list at every page, a cost that grows with the square of the pages.
void RoomForObjects(TIEPDFObjectList& Objects, size_t Count) {
  const size_t need = Objects.size() + Count;
  if (need > Objects.capacity()) Objects.reserve(std::max(need, Objects.capacity() + Objects.capacity() / 2));
}

// Lists an object that the handle then owns.
template <typename T>
T* List(TIEPDFHandle& h, std::unique_ptr<T> obj) {
  RoomForObjects(h.Objects, 1);
  T* p = obj.release();
  PdfAddIndirectObject(h.Objects, p);
  return p;
}

TIEPDFArrayObject* NameArray(std::initializer_list<const char*> Names) {
  auto* a = new TIEPDFArrayObject();
  for (const char* n : Names) a->Add(new TIEPDFNameObject(n));
  return a;
}

std::unique_ptr<TStream> MakeSpillFile(const std::string& Folder) {
  return TIETemporaryFileStream::CreateIn(Folder, "pdfpages");
}

std::string WithSlash(std::string Folder) {
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder;
}

// A new stream for the waiting data at the first place after Handle's current one that can be had,
// holding a copy of the data so far; nullptr when no place is left. Memory is the last place.
std::unique_ptr<TStream> NextSpill(TIEPDFHandle& Handle, int32_t& Place) {
  Place = Handle.SpillPlace;
  while (Place < psMemory) {
    ++Place;
    std::unique_ptr<TStream> next;
    try {
      if (Place == psTempFolder) {
        next = PdfSpillMaker(IETempFolder());
      } else if (Place == psDocumentFolder) {
        // The document's folder serves only when it is another folder than the one that failed.
        const std::string folder = WithSlash(Handle.SpillFolder);
        if (folder.empty() || folder == WithSlash(IETempFolder())) continue;
        next = PdfSpillMaker(folder);
      } else {
        next = std::make_unique<TMemoryStream>();
      }
      if (Handle.Spill && Handle.SpillUsed > 0) {
        Handle.Spill->SetPosition(0);
        next->SetPosition(0);
        if (CopyStreamRange(*next, *Handle.Spill, Handle.SpillUsed) != Handle.SpillUsed)
          throw EWriteError("Stream write error");
      }
      return next;
    } catch (const EReadError&) {
      throw;  // the data so far are lost: no other place helps
    } catch (const Exception&) {
      // This place cannot take the data: the next one.
    }
  }
  return nullptr;
}

// Moves the waiting data to the next place; false when none is left.
bool MoveSpill(TIEPDFHandle& Handle) {
  int32_t place = 0;
  std::unique_ptr<TStream> next = NextSpill(Handle, place);
  if (!next) return false;
  Handle.Spill = std::move(next);  // the old stream, and its file, go
  Handle.SpillPlace = place;
  return true;
}

// The largest side a JPEG datastream can have.
constexpr int32_t kJpegMaxSide = 65500;

void ReportRow(TProgressRec& Progress, int32_t Row) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, int32_t((Row + 1) * Progress.per1));
}

void SetAborting(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}

// Image rows, top first, through a reusable row buffer: 1-bit and grey rows as stored, colour rows
// reordered from blue, green, red to red, green, blue. A row the storage cannot hand out reads as
// zeros; the page then fails (PageRowsFailed).
class RowReader {
 public:
  RowReader(TIEBitmap& Bitmap, int64_t RowBytes) : fBitmap(Bitmap), fRowBytes(RowBytes), fBuffer(size_t(RowBytes)) {}
  const uint8_t* Row(int32_t y) {
    const auto* src = static_cast<const uint8_t*>(fBitmap.ScanLine(y));
    if (!src) {
      fFailed = true;
      std::fill(fBuffer.begin(), fBuffer.end(), uint8_t(0));
      return fBuffer.data();
    }
    if (fBitmap.PixelFormat() != ie24RGB) return src;
    uint8_t* d = fBuffer.data();
    for (int64_t x = 0; x < fRowBytes; x += 3) {
      d[x] = src[x + 2];
      d[x + 1] = src[x + 1];
      d[x + 2] = src[x];
    }
    return d;
  }
  bool Failed() const { return fFailed; }

 private:
  TIEBitmap& fBitmap;
  int64_t fRowBytes;
  std::vector<uint8_t> fBuffer;
  bool fFailed = false;
};

// Pages only read their image: the rows of a file-held image are not written back, and a row that
// could not be read (StorageFailed) fails the page instead of giving it blank rows.
class PageRowAccess {
 public:
  explicit PageRowAccess(TIEBitmap& Bitmap) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    fBitmap.SetAccess(iedRead);
  }
  ~PageRowAccess() {
    fBitmap.ReleaseRows();
    fBitmap.SetAccess(fSaved);
  }
  PageRowAccess(const PageRowAccess&) = delete;
  PageRowAccess& operator=(const PageRowAccess&) = delete;
  bool Failed() {
    fBitmap.ReleaseRows();
    return fRowsFailed || fBitmap.StorageFailed();
  }
  void NoteFailedRow() { fRowsFailed = true; }

 private:
  TIEBitmap& fBitmap;
  TIEDataAccess fSaved;
  bool fRowsFailed = false;
};

void EncodeRaw(TIEBitmap& Bitmap, int64_t RowBytes, TStream& Out, TProgressRec& Progress, PageRowAccess& Access) {
  RowReader rows(Bitmap, RowBytes);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    Out.WriteBuffer(rows.Row(y), RowBytes);
    ReportRow(Progress, y);
  }
  if (rows.Failed()) Access.NoteFailedRow();
}

void EncodeLZW(TIEBitmap& Bitmap, int64_t RowBytes, TStream& Out, TIOParamsVals& Params, TProgressRec& Progress,
               PageRowAccess& Access) {
  TTIFFLZWCompFunc comp = Params.TIFF_LZWCompFunc ? Params.TIFF_LZWCompFunc : DefaultTIFFLZWCompFunc;
  RowReader rows(Bitmap, RowBytes);
  void* state = nullptr;
  try {
    for (int32_t y = 0; y < Bitmap.Height(); ++y) {
      comp(rows.Row(y), RowBytes, Out, state);
      ReportRow(Progress, y);
    }
  } catch (...) {
    // The output failed: the coder is freed, never finished into the failed stream.
    if (state) comp(nullptr, -1, Out, state);
    throw;
  }
  comp(nullptr, 0, Out, state);
  if (rows.Failed()) Access.NoteFailedRow();
}

void EncodeRLE(TIEBitmap& Bitmap, int64_t RowBytes, TStream& Out, TProgressRec& Progress, PageRowAccess& Access) {
  const int64_t size = RowBytes * Bitmap.Height();
  std::vector<uint8_t> rowsBuf(static_cast<size_t>(size));
  RowReader rows(Bitmap, RowBytes);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    std::copy_n(rows.Row(y), RowBytes, rowsBuf.data() + int64_t(y) * RowBytes);
    ReportRow(Progress, y);
  }
  if (rows.Failed()) Access.NoteFailedRow();
  std::vector<uint8_t> packed(size_t(PackBitsBound(size)));
  const int64_t n = PackBitsEncode(rowsBuf.data(), size, packed.data());
  Out.WriteBuffer(packed.data(), n);
}

void EncodeCCITT(TIEBitmap& Bitmap, bool Group4, TStream& Out, TProgressRec& Progress, PageRowAccess& Access) {
  uint8_t pendingByte = 0;
  int32_t pendingBits = 0;
  std::vector<uint8_t> refRow;
  const int32_t w = Bitmap.Width();
  // A row the storage cannot hand out is coded as zeros (a nil row would end the data).
  const std::vector<uint8_t> zeroRow(size_t(RowByteLength(w, 1, 8)), 0);
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  auto encode = Group4 ? CCITTEncodeG4Row : CCITTEncodeG3Row;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    if (!row) {
      Access.NoteFailedRow();
      row = zeroRow.data();
    }
    encode(row, w, Out, pendingByte, pendingBits, refRow, &aborting, 1);
    ReportRow(Progress, y);
  }
  encode(nullptr, 0, Out, pendingByte, pendingBits, refRow, &aborting, 1);
  // Group 3 data can end inside a byte: write those last bits too, so that the final end of line
  // is complete.
  if (pendingBits > 0) SafeStreamWrite(Out, aborting, &pendingByte, 1);
}

// The spill stream as a page writes it: notes every write that the stream does not take whole (the
// JPEG encoder, for one, turns such a failure into its abort flag).
class TSpillWriter : public TStream {
 public:
  explicit TSpillWriter(TStream& Spill) : fSpill(Spill) {}
  int64_t Read(void*, int64_t) override { throw EReadError("Stream read error"); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    int64_t n = 0;
    try {
      n = fSpill.Write(Buffer, Count);
    } catch (...) {
      fFailed = true;
      throw;
    }
    if (n != Count) fFailed = true;
    return n;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fSpill.Seek(Offset, Origin); }
  bool Failed() const { return fFailed; }

 private:
  TStream& fSpill;
  bool fFailed = false;
};

// The bytes of one page on their way into the spill stream, through a write buffer. Commit gives
// their length; a page left without Commit (failed, or left by an exception) is cut off again.
class TSpillPage {
 public:
  TSpillPage(TStream& Spill, int64_t Offset)
      : fSpill(Spill), fOffset(Offset), fWriter(Spill), fBuffer(std::make_unique<TIEBufferedWriteStream>(fWriter, 1 << 16)) {}
  ~TSpillPage() {
    if (!fBuffer) return;
    fBuffer.reset();
    try {
      fSpill.SetSize(fOffset);
    } catch (...) {
      // The bytes stay unreferenced; later pages go after them.
    }
  }
  TSpillPage(const TSpillPage&) = delete;
  TSpillPage& operator=(const TSpillPage&) = delete;
  TStream& Stream() { return *fBuffer; }
  int64_t Commit() {
    fBuffer->Flush();
    fBuffer.reset();
    return fSpill.Seek(0, soCurrent) - fOffset;
  }
  // The spill stream did not take every byte written to it.
  bool SpillFailed() const { return fWriter.Failed(); }

 private:
  TStream& fSpill;
  int64_t fOffset;
  TSpillWriter fWriter;
  std::unique_ptr<TIEBufferedWriteStream> fBuffer;
};

TIEPDFDictionaryObject* CCITTParms(int32_t K, int32_t Width, int32_t Height) {
  auto* d = new TIEPDFDictionaryObject();
  d->AddObject("K", new TIEPDFNumericObject(K));
  d->AddObject("BlackIs1", new TIEPDFBooleanObject(true));
  d->AddObject("Columns", new TIEPDFNumericObject(Width));
  d->AddObject("Rows", new TIEPDFNumericObject(Height));
  d->AddObject("EndOfLine", new TIEPDFBooleanObject(false));
  d->AddObject("Uncompressed", new TIEPDFBooleanObject(true));
  d->AddObject("EncodedByteAlign", new TIEPDFBooleanObject(false));
  d->AddObject("EndOfBlock", new TIEPDFBooleanObject(false));
  return d;
}

}  // namespace

TPdfSpillMaker PdfSpillMaker = MakeSpillFile;

TIEPDFHandle* PdfBeginDocument(const std::string& Folder) {
  auto h = std::make_unique<TIEPDFHandle>();
  h->SpillFolder = Folder;
  h->Catalog = PdfCreateCatalog(h->Objects);
  auto resources = std::make_unique<TIEPDFDictionaryObject>();
  resources->DontFree = true;
  resources->AddObject("ProcSet", NameArray({"PDF", "ImageB"}));
  resources->AddObject("XObject", new TIEPDFDictionaryObject());
  h->Resources = List(*h, std::move(resources));
  return h.release();
}

namespace {

// Whether the image can be a page; sets the page's bits in Params and the row length. False (and
// Aborting set) for an empty image, a format the writer does not take or a page too large.
bool PageImageFits(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, int64_t& RowBytes) {
  const int32_t w = Bitmap.Width();
  const int32_t h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (w <= 0 || h <= 0 || (pf != ie1g && pf != ie8g && pf != ie24RGB)) {
    SetAborting(Progress);
    return false;
  }
  Params.BitsPerSample = pf == ie1g ? 1 : 8;
  Params.SamplesPerPixel = pf == ie24RGB ? 3 : 1;
  RowBytes = RowByteLength(w, IEBitsPerPixel[pf], 8);
  if (RowBytes <= 0 || RowBytes * h > IEMaxBlockSize) {
    SetAborting(Progress);
    return false;
  }
  Progress.per1 = 100.0 / (h + 0.5);
  return true;
}

// Encodes the image's data into Data and puts the entries that describe them (filter, decode
// parameters, colour space, bits) in Image; false when it cannot be encoded.
bool EncodePageData(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, int64_t rowBytes,
                    TStream& data, TIEPDFDictionaryObject& image) {
  const int32_t w = Bitmap.Width();
  const int32_t h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  PageRowAccess access(Bitmap);
  if (pf == ie1g) {
    if (Params.PDF_Compression == ioPDF_JPEG) Params.PDF_Compression = ioPDF_G3FAX2D;
    switch (Params.PDF_Compression) {
      case ioPDF_RLE:
        EncodeRLE(Bitmap, rowBytes, data, Progress, access);
        image.AddObject("Filter", NameArray({"RunLengthDecode"}));
        break;
      case ioPDF_G4FAX:
      case ioPDF_G3FAX2D: {
        const bool g4 = Params.PDF_Compression == ioPDF_G4FAX;
        EncodeCCITT(Bitmap, g4, data, Progress, access);
        image.AddObject("Filter", new TIEPDFNameObject("CCITTFaxDecode"));
        // Group 3 codes the first row one-dimensionally and every later row two-dimensionally.
        image.AddObject("DecodeParms", CCITTParms(g4 ? -1 : std::max(h, 1), w, h));
        break;
      }
      case ioPDF_LZW:
        EncodeLZW(Bitmap, rowBytes, data, Params, Progress, access);
        image.AddObject("Filter", new TIEPDFNameObject("LZWDecode"));
        break;
      default:
        EncodeRaw(Bitmap, rowBytes, data, Progress, access);
        break;
    }
    image.AddObject("ColorSpace", new TIEPDFNameObject("DeviceGray"));
    image.AddObject("BitsPerComponent", new TIEPDFNumericObject(1));
  } else {
    const char* colorSpace = pf == ie8g ? "DeviceGray" : "DeviceRGB";
    // JPEG holds at most 65,500 pixels a side: a larger page is written with LZW instead.
    TIOPDFCompression compression = Params.PDF_Compression;
    if (compression == ioPDF_JPEG && (w > kJpegMaxSide || h > kJpegMaxSide)) compression = ioPDF_LZW;
    switch (compression) {
      case ioPDF_LZW:
        EncodeLZW(Bitmap, rowBytes, data, Params, Progress, access);
        image.AddObject("Filter", new TIEPDFNameObject("LZWDecode"));
        break;
      case ioPDF_JPEG:
        // The JPEG colour space follows the image: grey for a grey image, YCbCr for colour,
        // whatever the last JPEG read left in the record.
        if (!WriteJpegPage(data, Bitmap, Params, Progress, pf == ie8g ? ioJPEG_GRAYLEV : ioJPEG_YCbCr)) return false;
        image.AddObject("Filter", new TIEPDFNameObject("DCTDecode"));
        break;
      default:
        EncodeRaw(Bitmap, rowBytes, data, Progress, access);
        break;
    }
    image.AddObject("ColorSpace", new TIEPDFNameObject(colorSpace));
    image.AddObject("BitsPerComponent", new TIEPDFNumericObject(8));
  }
  return !access.Failed();
}

// Puts a page into the document whose image data lie at Offset in the spill stream: the image
// object (Image's entries after Type and Subtype, then Width and Height), its content stream that
// fits it into the paper, and the page.
void ListImagePage(TIEPDFHandle* Handle, TIEPDFDictionaryObject& image, int64_t offset, int64_t length, int32_t w,
                   int32_t h, int32_t PaperWidth, int32_t PaperHeight) {
  Handle->SpillUsed = offset + length;
  image.AddObject("Width", new TIEPDFNumericObject(w));
  image.AddObject("Height", new TIEPDFNumericObject(h));

  auto stream = std::make_unique<TIEPDFSpilledStream>(Handle->Spill, offset, length);
  for (auto& e : image.items) {
    stream->dict->AddObject(e.Key, e.Object);
    e.Object = nullptr;
  }
  image.items.clear();
  stream->dict->InsertObject(0, "Type", new TIEPDFNameObject("XObject"));
  stream->dict->InsertObject(1, "Subtype", new TIEPDFNameObject("Image"));
  TIEPDFSpilledStream* img = List(*Handle, std::move(stream));
  Handle->Images.push_back(img);
  const int32_t k = int32_t(Handle->Images.size());

  int32_t pw = 1, ph = 1;
  FitSizeToBox(w, h, PaperWidth, PaperHeight, pw, ph);
  const std::string content = "q\n" + IntToStrA(pw) + " 0 0 " + IntToStrA(ph) + " 0 " +
                              IntToStrA(int64_t(PaperHeight) - ph) + " cm\n/lm" + IntToStrA(k) + " Do\nQ";
  TIEPDFStreamObject* contents =
      List(*Handle, std::make_unique<TIEPDFStreamObject>(content.data(), int64_t(content.size())));
  Handle->Contents.push_back(contents);

  auto* xobjects = static_cast<TIEPDFDictionaryObject*>(
      Handle->Resources->items[size_t(Handle->Resources->IndexOf("XObject"))].Object);
  xobjects->AddObject("lm" + IntToStrA(k), new TIEPDFRefObject(img->Index, 0));

  auto* mediaBox = new TIEPDFArrayObject();
  for (int32_t v : {0, 0, PaperWidth, PaperHeight}) mediaBox->Add(new TIEPDFNumericObject(v));
  RoomForObjects(Handle->Objects, 1);
  PdfCreatePage(Handle->Objects, Handle->Pages, Handle->Resources, contents->Index, mediaBox);
}

// Writes a page's image data into the spill stream through Write (which may run again); gives the
// offset and length. When the spill stream cannot take them, it moves to the next place and the
// data are written again. False when Write says the data cannot be made.
template <typename W>
bool SpillPageData(TIEPDFHandle* Handle, TProgressRec* Progress, int64_t& offset, int64_t& length, W&& Write) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress && Progress->Aborting ? *Progress->Aborting : localAborting;
  bool encoded = false;
  for (;;) {
    if (!Handle->Spill && !MoveSpill(*Handle)) throw EWriteError("Stream write error");
    offset = Handle->SpillUsed;
    encoded = false;
    bool spillFailed = false;
    {
      TStream& spill = *Handle->Spill;
      spill.SetPosition(offset);
      TSpillPage page(spill, offset);
      try {
        encoded = Write(page.Stream());
        if (encoded) length = page.Commit();
      } catch (...) {
        if (!page.SpillFailed()) throw;
      }
      spillFailed = page.SpillFailed();
    }
    if (!spillFailed) break;
    // The abort flag that the failed write raised belongs to that attempt only.
    aborting = false;
    if (!MoveSpill(*Handle)) throw EWriteError("Stream write error");
  }
  return encoded;
}

// Encoded page data up to this size (of the image's rows) are held in memory; larger ones in a
// temporary file.
constexpr int64_t kEncodedPageInMemory = int64_t(64) << 20;

}  // namespace

void PdfAddImagePage(TIEPDFHandle* Handle, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  int64_t rowBytes = 0;
  if (!Handle) {
    SetAborting(Progress);
    return;
  }
  if (!PageImageFits(Bitmap, Params, Progress, rowBytes)) return;
  // The encoded data go straight to the spill stream, where they wait until the document is
  // written; a page that fails takes its bytes back out.
  std::unique_ptr<TIEPDFDictionaryObject> image;  // entries after Type, Subtype and Length
  int64_t offset = 0, length = 0;
  const bool encoded = SpillPageData(Handle, &Progress, offset, length, [&](TStream& data) {
    image = std::make_unique<TIEPDFDictionaryObject>();
    return EncodePageData(Bitmap, Params, Progress, rowBytes, data, *image);
  });
  if (!encoded) {
    SetAborting(Progress);
    return;
  }
  ListImagePage(Handle, *image, offset, length, Bitmap.Width(), Bitmap.Height(), Params.PDF_PaperWidth,
                Params.PDF_PaperHeight);
}

TIEPDFEncodedPage::TIEPDFEncodedPage() = default;
TIEPDFEncodedPage::~TIEPDFEncodedPage() = default;
TIEPDFEncodedPage::TIEPDFEncodedPage(TIEPDFEncodedPage&&) noexcept = default;
TIEPDFEncodedPage& TIEPDFEncodedPage::operator=(TIEPDFEncodedPage&&) noexcept = default;

void PdfEncodePage(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, TIEPDFEncodedPage& Page) {
  Page = TIEPDFEncodedPage();
  int64_t rowBytes = 0;
  if (!PageImageFits(Bitmap, Params, Progress, rowBytes)) return;
  // A large page waits in a temporary file; in memory when the temporary folder cannot take it
  // (missing, or full, also in the middle of the page).
  const bool large = rowBytes * Bitmap.Height() > kEncodedPageInMemory;
  std::unique_ptr<TStream> data;
  std::unique_ptr<TIEPDFDictionaryObject> image;
  bool encoded = false;
  for (const bool inFile : {true, false}) {
    if (inFile && !large) continue;
    if (inFile) {
      try {
        data = PdfSpillMaker(IETempFolder());
      } catch (const Exception&) {
        continue;
      }
    } else {
      data = std::make_unique<TMemoryStream>();
    }
    image = std::make_unique<TIEPDFDictionaryObject>();
    TSpillWriter writer(*data);
    try {
      TIEBufferedWriteStream out(writer, 1 << 16);
      encoded = EncodePageData(Bitmap, Params, Progress, rowBytes, out, *image);
      out.Flush();
    } catch (...) {
      if (!inFile || !writer.Failed()) throw;
    }
    if (!writer.Failed()) break;
    // The abort flag that the failed write raised belongs to that attempt only.
    encoded = false;
    if (Progress.Aborting) *Progress.Aborting = false;
  }
  if (!encoded) {
    SetAborting(Progress);
    return;
  }
  Page.Length = data->Position();
  Page.Data = std::move(data);
  Page.Image = std::move(image);
  Page.Width = Bitmap.Width();
  Page.Height = Bitmap.Height();
  Page.PaperWidth = Params.PDF_PaperWidth;
  Page.PaperHeight = Params.PDF_PaperHeight;
}

bool PdfAddEncodedPage(TIEPDFHandle* Handle, TIEPDFEncodedPage& Page) {
  if (!Handle || !Page.Data || !Page.Image) return false;
  int64_t offset = 0, length = 0;
  SpillPageData(Handle, nullptr, offset, length, [&](TStream& spill) {
    Page.Data->SetPosition(0);
    if (CopyStreamRange(spill, *Page.Data, Page.Length) != Page.Length) throw EReadError("Stream read error");
    return true;
  });
  ListImagePage(Handle, *Page.Image, offset, length, Page.Width, Page.Height, Page.PaperWidth, Page.PaperHeight);
  // The page's data now lie in the document.
  Page = TIEPDFEncodedPage();
  return true;
}

void PdfEndDocument(TIEPDFHandle*& Handle, TStream& Stream, TIOParamsVals& Params) {
  if (!Handle) return;
  std::unique_ptr<TIEPDFHandle> h(Handle);
  Handle = nullptr;
  RoomForObjects(h->Objects, 2);
  PdfCreatePageTree(h->Objects, h->Pages);
  auto info = std::make_unique<TIEPDFDictionaryObject>();
  const std::pair<const char*, const std::string*> props[] = {
      {"Title", &Params.PDF_Title},     {"Author", &Params.PDF_Author},   {"Subject", &Params.PDF_Subject},
      {"Keywords", &Params.PDF_Keywords}, {"Creator", &Params.PDF_Creator}, {"Producer", &Params.PDF_Producer}};
  for (const auto& [key, value] : props)
    if (!value->empty()) info->AddObject(key, new TIEPDFStringObject(PdfTextString(*value)));
  const std::tm t = PdfClock();
  char date[32];
  std::snprintf(date, sizeof date, "D:%04d%02d%02d%02d%02d%02d", (t.tm_year + 1900) % 10000, (t.tm_mon + 1) % 100,
                t.tm_mday % 100, t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  info->AddObject("CreationDate", new TIEPDFStringObject(date));
  TIEPDFDictionaryObject* infoDict = List(*h, std::move(info));

  const int64_t start = Stream.Position();
  auto write = [&] {
    // The objects are written in many small pieces: collect them in a buffer in front of the output.
    TIEBufferedWriteStream out(Stream, 1 << 16);
    PdfWriteHeader(out);
    PdfWriteIndirectObjects(out, h->Objects);
    PdfWriteXrefAndTrailer(out, h->Objects, infoDict);
    out.Flush();
  };
  try {
    write();
  } catch (const EWriteError&) {
    // Waiting data that lie beside the document take room it may need: they move to memory, and
    // the document is written again.
    if (h->SpillPlace != psDocumentFolder || !MoveSpill(*h)) throw;
    Stream.SetSize(start);
    Stream.SetPosition(start);
    write();
  }
}

void PdfSaveSingleImage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                        const std::string& Folder) {
  TIEPDFHandle* h = PdfBeginDocument(Folder);
  try {
    PdfAddImagePage(h, Bitmap, Params, Progress);
  } catch (...) {
    delete h;
    throw;
  }
  PdfEndDocument(h, Stream, Params);
}

int64_t PackBitsEncode(const uint8_t* Source, int64_t Count, uint8_t* Dest) {
  int64_t i = 0, o = 0;
  while (i < Count) {
    int64_t n = 1;
    while (i + n < Count && n < 128 && Source[i + n] == Source[i]) ++n;
    if (n >= 2) {
      Dest[o++] = uint8_t(257 - n);
      Dest[o++] = Source[i];
      i += n;
    } else {
      int64_t m = 1;
      while (i + m < Count && Source[i + m - 1] != Source[i + m] && m < 128) ++m;
      Dest[o++] = uint8_t(m - 1);
      std::copy_n(Source + i, m, Dest + o);
      o += m;
      i += m;
    }
  }
  Dest[o++] = 128;
  return o;
}

std::string PdfTextString(const std::string& Utf8) {
  const std::u16string u = Utf8ToUtf16(Utf8);
  // Characters with the same code in PDFDocEncoding as in Latin-1.
  auto direct = [](char16_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF && c != 0xAD);
  };
  if (std::all_of(u.begin(), u.end(), direct)) {
    std::string s;
    for (char16_t c : u) s.push_back(char(uint8_t(c)));
    return s;
  }
  std::string s = "\xFE\xFF";
  for (char16_t c : u) {
    s.push_back(char(uint8_t(c >> 8)));
    s.push_back(char(uint8_t(c & 0xFF)));
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The component's PDF calls

namespace {
// The folder a file is written into.
std::string DocumentFolder(const std::string& FileName) {
  const std::string folder = ExtractFilePathW(FileName);
  return folder.empty() ? std::string("./") : folder;
}
}  // namespace

bool TImageIO::PrepareImageForPage() {
  // A page holds black and white, grey or 24-bit colour; any other image is converted to colour
  // (and stays so). A conversion that cannot be done is a failed page.
  const TIEPixelFormat pf = fIEBitmap->PixelFormat();
  if (pf == ie1g || pf == ie8g || pf == ie24RGB) return true;
  if (pf == ienull) return false;
  return fIEBitmap->SetPixelFormat(ie24RGB) && fIEBitmap->PixelFormat() == ie24RGB;
}

void TImageIO::CreatePDFFile(const std::string& FileName) {
  if (fPDF_handle) {
    fAborting = true;  // one document at a time
    return;
  }
  fAborting = false;
  fPDF_stream = std::make_unique<TIEReplacingFile>(FileName);
  fPDF_handle = PdfBeginDocument(DocumentFolder(FileName));
}

void TImageIO::SaveToPDF() {
  if (!PrepareBitmap()) return;
  if (!fPDF_handle || !PrepareImageForPage()) {
    fAborting = true;
    return;
  }
  fAborting = false;
  TProgressRec progress = MakeProgressRec();
  PdfAddImagePage(fPDF_handle, *fIEBitmap, *fParams, progress);
}

void TImageIO::EncodePDFPage(TIEPDFEncodedPage& Page) {
  Page = TIEPDFEncodedPage();
  if (!PrepareBitmap() || !PrepareImageForPage()) {
    fAborting = true;
    return;
  }
  fAborting = false;
  TProgressRec progress = MakeProgressRec();
  PdfEncodePage(*fIEBitmap, *fParams, progress, Page);
  if (!Page.Encoded()) fAborting = true;
}

void TImageIO::AddEncodedPDFPage(TIEPDFEncodedPage& Page) {
  fAborting = !PdfAddEncodedPage(fPDF_handle, Page);
}

void TImageIO::SaveEncodedPDFPage(const std::string& FileName, TIEPDFEncodedPage& Page, bool Replace,
                                  const TIENameTaken& NameTaken) {
  if (!Page.Encoded() || !Page.Image) {
    fAborting = true;  // nothing to write: no file
    return;
  }
  fAborting = false;
  TIEReplacingFile file(FileName);
  TIEPDFHandle* h = PdfBeginDocument(DocumentFolder(FileName));
  // The page's data are the document's waiting data where they lie: no copy of them is made.
  h->SpillPlace = dynamic_cast<TMemoryStream*>(Page.Data.get()) ? psMemory : psTempFolder;
  h->Spill = std::move(Page.Data);
  try {
    ListImagePage(h, *Page.Image, 0, Page.Length, Page.Width, Page.Height, Page.PaperWidth, Page.PaperHeight);
  } catch (...) {
    delete h;
    throw;
  }
  Page = TIEPDFEncodedPage();
  PdfEndDocument(h, file.Stream(), *fParams);
  file.Commit(Replace, NameTaken);
  fParams->FileName = file.FinalName();
  fParams->FileType = 18;
}

int32_t TImageIO::PDFPageCount() const { return fPDF_handle ? int32_t(fPDF_handle->Pages.size()) : 0; }

std::string TImageIO::ClosePDFFile(bool Replace, const TIENameTaken& NameTaken) {
  if (!fPDF_handle) {
    fPDF_stream.reset();
    return std::string();
  }
  try {
    PdfEndDocument(fPDF_handle, fPDF_stream->Stream(), *fParams);
    fPDF_stream->Commit(Replace, NameTaken);
    std::string name = fPDF_stream->FinalName();
    fPDF_stream.reset();
    return name;
  } catch (...) {
    // The incomplete document goes; a file that had the name before is untouched.
    fPDF_stream.reset();
    fAborting = true;
    throw;
  }
}

void TImageIO::DiscardPDFFile() {
  delete fPDF_handle;
  fPDF_handle = nullptr;
  fPDF_stream.reset();
}

void TImageIO::DoWritePDF(TStream& Stream, const std::string& Folder) {
  fAborting = false;
  try {
    if (PrepareBitmap()) {
      if (PrepareImageForPage()) {
        TProgressRec progress = MakeProgressRec();
        PdfSaveSingleImage(Stream, *fIEBitmap, *fParams, progress, Folder);
      } else {
        fAborting = true;
      }
    } else {
      fAborting = true;
    }
  } catch (...) {
    DoFinishWork();
    throw;
  }
  DoFinishWork();
}

void TImageIO::SaveToStreamPDF(TStream& Stream) {
  RunOrHandOff([this, &Stream] { DoWritePDF(Stream); });
}

void TImageIO::SaveToFilePDF(const std::string& FileName, bool Replace, const TIENameTaken& NameTaken) {
  RunOrHandOff([this, FileName, Replace, NameTaken] {
    if (!PrepareBitmap() || fIEBitmap->Width() <= 0 || fIEBitmap->Height() <= 0) {
      fAborting = true;  // nothing to write: no file
      DoFinishWork();
      return;
    }
    // Written under a temporary name and put in place only when complete.
    TIEReplacingFile file(FileName);
    DoWritePDF(file.Stream(), DocumentFolder(FileName));
    if (!fAborting) file.Commit(Replace, NameTaken);
    fParams->FileName = file.FinalName();
    fParams->FileType = 18;
  });
}

void TImageIO::SaveToFile(const std::string& FileName) { SaveToFile(FileName, true, {}); }

void TImageIO::SaveToFile(const std::string& FileName, bool Replace, const TIENameTaken& NameTaken) {
  if (FileName.empty()) return;
  if (ExtractLowerExt(FileName, true) == ".pdf") {
    SaveToFilePDF(FileName, Replace, NameTaken);
    return;
  }
  fAborting = true;  // this program writes no other format
}

void TImageIO::SaveToStream(TStream& Stream, int32_t FileType) {
  if (FileType == 18) {
    SaveToStreamPDF(Stream);
    return;
  }
  fAborting = true;
}
