// The load/save component: reads image files into an image and writes images out as PDF. One
// component holds one image (its own or one it is attached to), one parameter record (Params) and
// one failure flag (Aborting: true after a failed or cancelled load or save).
//
// In asynchronous mode (used by the thumbnail list for components attached to images of their own),
// each load and save runs on a worker thread of the component; the destructor waits for them.
// Progress and finish events raised in a worker are called on that worker's thread: handlers must
// not block and hand their work to their own thread (a queued call).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

class PlatformBitmap;
struct TIELayer;
struct TIEPDFHandle;
struct TIEPDFEncodedPage;
struct TGifComposeCache;
struct TMultipageIndex;
struct TMultipageFileKey;
struct TGIFFramesExtent;
struct TGIFFrameIndex;
struct TTIFFDirectoryIndex;
class TIEReplacingFile;

// Another name for a document whose name was found taken when it was to be put in place (Taken: the
// full name); empty when there is none.
using TIENameTaken = std::function<std::string(const std::string& Taken)>;

// A set of pixel formats (bit i stands for the format of ordinal i); empty means any.
using TIEPixelFormatSet = uint32_t;
constexpr TIEPixelFormatSet IEFormatSet(std::initializer_list<TIEPixelFormat> Formats) {
  TIEPixelFormatSet s = 0;
  for (TIEPixelFormat f : Formats) s |= TIEPixelFormatSet(1) << uint32_t(f);
  return s;
}

// What the component needs of an attached view: the view's image, its resolution, its background
// colour, and being told that its image changed.
class TIEView {
 public:
  virtual ~TIEView() = default;
  virtual TIEBitmap* GetIEBitmap() = 0;
  virtual void ImageChanged() = 0;
  virtual void SetViewDpi(int32_t DpiX, int32_t DpiY) = 0;
  virtual int32_t ViewDpiX() = 0;
  virtual int32_t ViewDpiY() = 0;
  // The colour behind the image (TColor: red in the low byte).
  virtual uint32_t ViewBackground() = 0;
  virtual void SetViewBackground(uint32_t Value) = 0;
  // A thumbnail list keeps its own background whatever the components it shows are told.
  virtual bool IsThumbnailList() { return false; }
  // A view that keeps a stack of layers: whether it takes the layers of a layered document.
  virtual bool HoldsLayers() { return false; }
  // Replaces the view's layers with Layers (taken over; Layers is left empty), the last one
  // becoming current. False, with Layers kept, for a view without layers or an empty list.
  virtual bool TakeLayers(std::vector<std::unique_ptr<TIELayer>>& Layers) {
    (void)Layers;
    return false;
  }
};

class TImageIO;

// What the component needs of an attached image control: the control's picture, and being told when
// the control goes away. The control keeps the components that asked (FreeNotification) and, when it
// is destroyed, calls TImageRemoved of each one still registered; a component that goes away
// first, or stops using the control, removes its request (RemoveFreeNotification).
class TIEImageControl {
 public:
  virtual ~TIEImageControl() = default;
  // The control's picture (owned by the control, never nullptr).
  virtual PlatformBitmap* PictureBitmap() = 0;
  virtual void FreeNotification(TImageIO* IO) = 0;
  virtual void RemoveFreeNotification(TImageIO* IO) = 0;
  // A load changed the picture (called on the loading thread, a worker's in asynchronous mode).
  virtual void PictureChanged() {}
};

using TNotifyEvent = std::function<void(void* Sender)>;

// One call of a built-in format's reader as the load glue makes it: the reader reads from Stream
// into Bitmap and Params and fails through *Progress.Aborting.
struct TIEReaderCall {
  int32_t FileType;
  TStream& Stream;
  TIEBitmap* Bitmap;
  TIOParamsVals& Params;
  TProgressRec& Progress;
  bool Preview;           // parameters only
  int64_t DataSize = 0;   // PCX: bytes of the image from the stream position, header included
  // Transparency that a reader hands back (an 8-bit raster, 255 opaque). After the read it becomes
  // the image's alpha channel when its size is the image's.
  std::unique_ptr<TIEBitmap> Mask;
  // TIFF: offsets count from the stream position where the structure starts (no stream header
  // was read before it) rather than from the stream's own start.
  bool RelativeOffsets = true;
  // Multipage readers (TIFF pages, GIF frames) fill the number of pages or frames of the stream.
  int32_t PageCount = 0;
  // The index of the file's directories (TIFF) or frames (GIF) that an earlier read of the same
  // file made: the reader goes straight to the page or frame asked for. A reader given none walks
  // the file and hands back the index it made, which the multipage loaders keep for the next page.
  std::shared_ptr<const TTIFFDirectoryIndex> TiffDirectories = nullptr;
  std::shared_ptr<const TGIFFrameIndex> GifFrames = nullptr;
};

// The size a metafile of MetaWidth x MetaHeight is drawn at when the caller asks for Width x Height
// (a negative side follows the other side's scale; both negative: the metafile's own size), limited
// to Limit pixels a side with the aspect kept. Each side is at least 1. False, with nothing set, for
// a metafile side or an asked side of 0 or less where a size is needed.
bool MetafileDrawSize(int32_t MetaWidth, int32_t MetaHeight, int32_t Width, int32_t Height, int32_t Limit,
                      int32_t& OutWidth, int32_t& OutHeight);

class TImageIO : public TIOParamsOwner {
 public:
  TImageIO();
  // A component attached to an image it does not own.
  static std::unique_ptr<TImageIO> CreateFromBitmap(TIEBitmap* Bitmap);
  // A component whose image wraps a platform bitmap it does not own (SetAttachedBitmap).
  static std::unique_ptr<TImageIO> CreateFromBitmap(PlatformBitmap* Bitmap);
  // Waits for running workers, writes out a PDF document that is still open, frees what it owns.
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // --- Image and attachment
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  // Uses Bitmap (not owned); the own image, if any, is freed.
  void SetIEBitmap(TIEBitmap* Bitmap);
  // Attaches an image (nullptr while a view or an image control is attached: nothing happens;
  // otherwise nullptr leaves the component without an image). An attached control is forgotten.
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);
  TIEView* AttachedView() const { return fAttachedView; }
  // Uses the view's image, and an attached control is forgotten. nullptr gives the component a
  // fresh image of its own (while a control is attached: nothing happens).
  void SetAttachedView(TIEView* View);
  // The attached view's image was replaced (or the view is going away). The record takes the
  // view's resolution.
  void ViewBitmapChanged(bool Destroying);

  // Attaches a platform bitmap (not owned): the component's own image wraps it, so loads fill it
  // and saves read it; a view, image or control attached before is forgotten. nullptr while a view
  // or a control is attached: nothing happens; otherwise nullptr detaches the bitmap (the image
  // keeps its pixels).
  void SetAttachedBitmap(PlatformBitmap* B);
  TIEImageControl* AttachedTImage() const { return fTImage; }
  // Attaches an image control: the component's own image wraps the control's picture as an
  // attached platform bitmap (loads fill the picture), and a view attached before is forgotten.
  // nullptr forgets the control, and the component's own image frees its pixels (the picture
  // stays the control's); an image that is a view's or a caller's is left as it is.
  void SetAttachedTImage(TIEImageControl* T);
  // The control T is going away: when it is the attached one, the component forgets it and falls
  // back to an empty image of its own.
  void TImageRemoved(TIEImageControl* T);
  // The platform bitmap the image lives in (an attached one, or the image's own when it is kept in
  // a platform bitmap); nullptr when there is none.
  PlatformBitmap* Bitmap() const;
  // The image wraps B (nullptr: nothing is wrapped; the bitmap is only forgotten).
  void SetBitmap(PlatformBitmap* B);

  TIOParamsVals& Params() { return *fParams; }
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }
  // The flag itself, for progress records.
  std::atomic<bool>& AbortingFlag() { return fAborting; }

  bool NativePixelFormat() const { return fParams->IsNativePixelFormat; }
  void SetNativePixelFormat(bool Value) { fParams->IsNativePixelFormat = Value; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value);
  bool StreamHeaders = false;
  // After a load whose horizontal and vertical resolutions differ, the image is resampled so that
  // both become the larger one (FilteredAdjustDPI: by linear interpolation into 24-bit colour;
  // otherwise by nearest pixel in the image's own format).
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  // Whether SetBackground also changes the attached view's background.
  bool ChangeBackground = false;
  // The attached view's background, else the component's own (TColor). The PNG loads set it to
  // the file's background colour.
  uint32_t Background();
  // Without a view, the component's own background; with one, the view's when ChangeBackground is
  // set and the view is not a thumbnail list.
  void SetBackground(uint32_t Value);

  // --- Events
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // --- Asynchronous mode
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool Value) { fAsyncMode = Value; }
  // Number of running workers.
  int32_t AsyncRunning();
  int32_t ThreadsCount() { return AsyncRunning(); }
  // Whether the calling thread is one of this component's workers.
  bool InAsyncThread();
  // Waits until no worker runs; with Aborts, marks the component aborting first (so running loads
  // stop at their next check). Suspended workers are resumed first: they could not end otherwise.
  void WaitThreads(bool Aborts);
  // Pauses every running worker at its next progress report and returns once each one waits there
  // (or has ended). Workers cannot be stopped safely from outside, so the pause is cooperative:
  // a worker that reports no progress runs on until it does. Called from a worker, that worker
  // is not waited for; it pauses at its own next report. Workers started later are not paused.
  void SuspendThreads();
  // Lets every paused worker go on.
  void ResumeThreads();
  // The number of workers waiting in a pause.
  int32_t SuspendedThreadsCount();

  // --- Shared steps of every load and save
  // False without an image; otherwise whether the image's format is in Allowed (empty: any).
  bool PrepareBitmap(TIEPixelFormatSet Allowed = 0);
  // The progress event every reader and writer receives. A worker asked to pause waits here.
  virtual void DoIntProgress(void* Sender, int32_t per);
  // Progress 100, then OnFinishWork.
  virtual void DoFinishWork();
  // Reports progress; false when the operation is being aborted.
  bool ReportProgress(int32_t per);
  // After a load: the attached view shows the new image.
  void Update();
  virtual void SyncViewDpi();
  // A resolution below 2 becomes the library default.
  void ApplyDefaultDpi();
  void AssignParams(const TIOParamsVals& Source) { fParams->Assign(Source); }
  // A progress record whose events reach DoIntProgress and whose abort flag is Aborting.
  TProgressRec MakeProgressRec();

  // --- Loads. Each reports failure through Aborting and ends with DoFinishWork; a file that cannot
  // be opened raises EFOpenError. In asynchronous mode they return at once and a worker loads.
  // By the file name's extension. A web address (http://, https://, ftp://) is downloaded into
  // memory and read by its content; a failed download sets Aborting.
  virtual void LoadFromFile(const std::string& FileName);
  // By the file's content (DetectFileType without verification), else by its extension.
  virtual void LoadFromFileAuto(const std::string& FileName);
  // As the given file type.
  virtual void LoadFromFileFormat(const std::string& FileName, int32_t FileFormat);
  // By the stream's content, from its current position.
  virtual void LoadFromStream(TStream& Stream);
  // As the given file type (0: by content).
  virtual void LoadFromStreamFormat(TStream& Stream, int32_t FileFormat);
  // From a memory block the caller keeps alive until the load has ended; Format 0: by content.
  // A missing block or a size of 0 or less sets Aborting and does nothing else.
  virtual void LoadFromBuffer(const void* Buffer, int32_t BufferSize, int32_t Format);
  // Reads only the parameters of an image of the given type into Params (FileType 0 on failure).
  virtual void ParamsFromStreamFormat(TStream& Stream, int32_t Format);
  // ParamsFromStreamFormat over a memory block; Format 0: the type detected from the content
  // (FileType 0 when none is). A missing block or a size of 0 or less sets Aborting and does
  // nothing else.
  virtual void ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int32_t Format);

  // Per-format loads.
  void LoadFromFileJpeg(const std::string& FileName);
  // A 12-byte "JFIF" stream header is skipped; the stream is then left after the data it counts.
  void LoadFromStreamJpeg(TStream& Stream);
  void LoadFromFilePCX(const std::string& FileName);
  // With StreamHeaders the stream starts with a "PCX2" header or the older "PCX" mark.
  void LoadFromStreamPCX(TStream& Stream);
  void LoadFromFileBMP(const std::string& FileName);
  void LoadFromStreamBMP(TStream& Stream);
  void LoadFromFileICO(const std::string& FileName);
  void LoadFromStreamICO(TStream& Stream);
  void LoadFromFileCUR(const std::string& FileName);
  void LoadFromStreamCUR(TStream& Stream);
  // Background becomes the PNG's background colour.
  void LoadFromFilePNG(const std::string& FileName);
  void LoadFromStreamPNG(TStream& Stream);
  void LoadFromFileTGA(const std::string& FileName);
  void LoadFromStreamTGA(TStream& Stream);
  void LoadFromFilePXM(const std::string& FileName);
  void LoadFromStreamPXM(TStream& Stream);
  void LoadFromFileWBMP(const std::string& FileName);
  void LoadFromStreamWBMP(TStream& Stream);
  void LoadFromFileJP2(const std::string& FileName);
  void LoadFromStreamJP2(TStream& Stream);
  void LoadFromFileJ2K(const std::string& FileName);
  void LoadFromStreamJ2K(TStream& Stream);
  void LoadFromFileDICOM(const std::string& FileName);
  void LoadFromStreamDICOM(TStream& Stream);
  void LoadFromFilePSD(const std::string& FileName);
  void LoadFromStreamPSD(TStream& Stream);
  void LoadFromFileHDP(const std::string& FileName);
  void LoadFromStreamHDP(TStream& Stream);
  // Camera RAW: through the format that the extension "RAW" is registered to, when that is not the
  // built-in camera RAW row.
  void LoadFromFileRAW(const std::string& FileName);
  void LoadFromStreamRAW(TStream& Stream);
  // Page Params.DCX_ImageIndex of a multipage PCX file.
  void LoadFromFileDCX(const std::string& FileName);
  void LoadFromStreamDCX(TStream& Stream);
  // Frame Params.ImageIndex of an AVI video (FileType 15, which has no registry row).
  void LoadFromFileAVI(const std::string& FileName);
  void LoadFromStreamAVI(TStream& Stream);
  // Page Params.TIFF_ImageIndex / frame Params.GIF_ImageIndex; the number of pages or frames
  // (0 when nothing could be read, -1 in asynchronous mode).
  int32_t LoadFromFileTIFF(const std::string& FileName);
  int32_t LoadFromStreamTIFF(TStream& Stream);
  int32_t LoadFromFileGIF(const std::string& FileName);
  int32_t LoadFromStreamGIF(TStream& Stream);
  // The pages or frames a multipage stream of this type holds, from the reader's parameters-only
  // pass at the stream's position (0 when it cannot tell). The position is restored.
  int32_t ReadPageCount(TStream& Stream, int32_t FileType);
  // Layer and vector-object files (25 IEV, 26 LYR, 27 ALL), read into a scratch view whose layers
  // are flattened into the image (the background layer's size). A layer that cannot be read leaves
  // the others drawn and Aborting set.
  void ImportVectorFile(const std::string& FileName, int32_t FileType);
  void ImportVectorStream(TStream& Stream, int32_t FileType);
  // Draws a Windows metafile at Width x Height (see MetafileDrawSize; -1, -1: its own size).
  void ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha);
  void ImportMetafile(TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha);
  // Draws the metafile whose bytes are Data (the whole file). WithAlpha: what the metafile does not
  // paint is transparent; otherwise the picture lies on Background. A metafile of zero width or
  // height, or one that cannot be drawn, sets Aborting; a Width or Height of 0 draws nothing.
  void ImportMetaFile(const uint8_t* Data, int64_t Size, int32_t Width, int32_t Height, bool WithAlpha);

  // --- PDF output
  // Starts a document that replaces the file when it is closed (until then it is written under a
  // temporary name beside it). Raises EFCreateError when the file cannot be created; sets Aborting
  // when a document is already open.
  void CreatePDFFile(const std::string& FileName);
  // Adds the current image as the next page of the open document.
  void SaveToPDF();
  // Writes the open document and puts it in place under its name, replacing a file of that name
  // only when Replace; else a file that has the name when the document is put in place stays, and
  // the document takes the first free name NameTaken gives (EFCreateError when it gives none).
  // Returns the name the document took (empty when no document was open). Raises (with Aborting
  // set) when it cannot be written completely: the incomplete document is removed, and a file that
  // had the name before stays as it was.
  std::string ClosePDFFile(bool Replace = true, const TIENameTaken& NameTaken = {});
  // Drops the open document without writing it; a file that had its name stays as it was.
  void DiscardPDFFile();
  // The pages added to the open document so far.
  int32_t PDFPageCount() const;
  bool PDFFileOpen() const { return fPDF_handle != nullptr; }
  // The current image encoded as a page (converted for a page as SaveToPDF does), for
  // AddEncodedPDFPage or SaveEncodedPDFPage of another component. Sets Aborting when it cannot be.
  void EncodePDFPage(TIEPDFEncodedPage& Page);
  // Adds an encoded page to the open document (Aborting when there is none, or no page).
  void AddEncodedPDFPage(TIEPDFEncodedPage& Page);
  // Writes an encoded page as a one-page PDF file, as SaveToFilePDF writes the current image; the
  // document properties come from this component's parameters. No file and Aborting for an empty
  // page; raises EFCreateError when the file cannot be created.
  void SaveEncodedPDFPage(const std::string& FileName, TIEPDFEncodedPage& Page, bool Replace = true,
                          const TIENameTaken& NameTaken = {});
  // The current image as a one-page PDF.
  void SaveToStreamPDF(TStream& Stream);
  // The file replaces one of its name, or with Replace false never does (as ClosePDFFile). The name
  // the file took is in Params().FileName.
  void SaveToFilePDF(const std::string& FileName, bool Replace = true, const TIENameTaken& NameTaken = {});
  // Writes by the file name's extension; only ".pdf" has a writer (others set Aborting).
  virtual void SaveToFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName, bool Replace, const TIENameTaken& NameTaken);
  // Writes by file type; only 18 (PDF) has a writer.
  virtual void SaveToStream(TStream& Stream, int32_t FileType);

  // TIOParamsOwner
  bool OwnerImageSize(int32_t& Width, int32_t& Height) override;
  TIEBitmap* OwnerImage() override { return fIEBitmap; }
  void OwnerDpiChanged(int32_t DpiX, int32_t DpiY) override;
  std::atomic<bool>* OwnerAbortingFlag() override { return &fAborting; }

 protected:
  // Runs Op on the calling thread, or, in asynchronous mode for an attached image, on a new worker.
  void RunOrHandOff(std::function<void()> Op);
  // The reader of each built-in format, chosen by Call.FileType.
  virtual void ReadBuiltinFormat(TIEReaderCall& Call);
  // The frames of a GIF stream at its position, and the rectangle from (0, 0) and the area that the
  // decodable ones cover (GIFFramesExtent). False when the stream holds no frame. The position is
  // restored.
  virtual bool GifFrameWalk(TStream& Stream, TGIFFramesExtent& Extent);

 private:
  // The common steps around a built-in format's reader (FileName nullptr for a stream load).
  void RunLoadGlue(TStream& Stream, int32_t FileType, const std::string* FileName, int64_t DataSize);
  void LoadFileThroughGlue(const std::string& FileName, int32_t FileType);
  void LoadStreamThroughGlue(TStream& Stream, int32_t FileType);
  // A built-in type as a file load and as a stream load.
  void LoadBuiltinFile(const std::string& FileName, int32_t FileType);
  void LoadBuiltinStream(TStream& Stream, int32_t FileType);
  // Reads a plug-in format through its row's read function.
  void LoadPluginFile(const std::string& FileName, int32_t FileType, bool GuardExceptions);
  void LoadPluginStream(TStream& Stream, int32_t FileType);
  // The one path of every layer and vector-object load.
  void ImportVector(TStream& Stream, int32_t FileType);
  // The parameters of a metafile (its own size) without drawing it.
  void ReadMetafileParams(TStream& Stream);
  // Ends a load that cannot be made: Aborting and the finish event.
  void FailLoad();
  // Downloads a web address and loads it by content.
  void LoadFromUrl(const std::string& Url);
  // Equalises the resolutions by resampling when AutoAdjustDPI is set.
  void AdjustDpi();
  // A worker whose pause was asked for waits here until it is resumed.
  void PausePoint();
  // Folder: where the page's waiting data go when the temporary folder cannot take them.
  void DoWritePDF(TStream& Stream, const std::string& Folder = std::string());
  // Converts the image to a format the page writer takes (1-bit, 8-bit grey, 24-bit colour).
  bool PrepareImageForPage();
  void ForgetView();
  // Forgets the attached control and removes the free-notification request made of it.
  void ForgetTImage();
  // The component's image is one of its own (made when it had none).
  void UseOwnBitmap();
  // The multipage loaders (multipage.cpp). FileName nullptr for a stream load.
  int32_t RunTIFFGlue(TStream& Stream, bool WithHeader, const std::string* FileName);
  int32_t RunGIFGlue(TStream& Stream, const std::string* FileName);
  // Composes frames From..(up to Wanted) onto the cache's canvas; the page goes into the image.
  // Frames: the index of the file's frames (made by the first read when it holds none).
  int32_t ComposeGifFrames(TStream& Stream, int64_t Start, int32_t Wanted,
                           std::shared_ptr<const TGIFFrameIndex>& Frames);
  // Forgets the composed GIF canvas kept between the frame loads of one file.
  void DropGifCache();
  // Forgets everything the multipage loaders keep between loads: any other load calls it.
  void DropMultipageCache();
  // The index kept for the file of Key; an empty one, kept from now on, when it was kept for
  // another file or for none.
  TMultipageIndex& FileIndexFor(const TMultipageFileKey& Key);

  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // set while the component owns its image
  TIEView* fAttachedView = nullptr;
  PlatformBitmap* fBitmap = nullptr;  // an attached platform bitmap (not owned)
  TIEImageControl* fTImage = nullptr;  // an attached image control (not owned)
  uint32_t fBackground = 0;
  std::unique_ptr<TIOParamsVals> fParams;
  std::atomic<bool> fAborting{false};
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  bool fAsyncMode = false;

  // Workers: registered under the lock before they start, removed when they end.
  std::mutex fAsyncThreadsCS;
  std::condition_variable fAsyncThreadsFinishEvent;
  std::vector<std::thread::id> fAsyncThreads;
  // Workers asked to pause (until ResumeThreads) and those waiting in the pause, under the lock.
  std::vector<std::thread::id> fSuspendedThreads;
  int32_t fPausedCount = 0;
  std::atomic<bool> fPauseAsked{false};
  std::condition_variable fPauseEvent;

  // The composed canvas of the last GIF file load, so that the next frame continues from it.
  std::unique_ptr<TGifComposeCache> fGifCache;
  // The index of the directories or frames of the last TIFF or GIF file loaded.
  std::unique_ptr<TMultipageIndex> fFileIndex;

  TIEPDFHandle* fPDF_handle = nullptr;
  std::unique_ptr<TIEReplacingFile> fPDF_stream;
};
