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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imageio/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

struct TIEPDFHandle;

// A set of pixel formats (bit i stands for the format of ordinal i); empty means any.
using TIEPixelFormatSet = uint32_t;
constexpr TIEPixelFormatSet IEFormatSet(std::initializer_list<TIEPixelFormat> Formats) {
  TIEPixelFormatSet s = 0;
  for (TIEPixelFormat f : Formats) s |= TIEPixelFormatSet(1) << uint32_t(f);
  return s;
}

// What the component needs of an attached view: the view's image, its resolution, and being told
// that its image changed.
class TIEView {
 public:
  virtual ~TIEView() = default;
  virtual TIEBitmap* GetIEBitmap() = 0;
  virtual void ImageChanged() = 0;
  virtual void SetViewDpi(int32_t DpiX, int32_t DpiY) = 0;
};

using TNotifyEvent = std::function<void(void* Sender)>;

class TImageIO : public TIOParamsOwner {
 public:
  TImageIO();
  // A component attached to an image it does not own.
  static std::unique_ptr<TImageIO> CreateFromBitmap(TIEBitmap* Bitmap);
  // Waits for running workers, writes out a PDF document that is still open, frees what it owns.
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // --- Image and attachment
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  // Uses Bitmap (not owned); the own image, if any, is freed.
  void SetIEBitmap(TIEBitmap* Bitmap);
  // Attaches an image (nullptr while a view is attached: nothing happens; otherwise nullptr leaves
  // the component without an image).
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);
  TIEView* AttachedView() const { return fAttachedView; }
  // Uses the view's image; nullptr gives the component a fresh image of its own.
  void SetAttachedView(TIEView* View);
  // The attached view's image was replaced (or the view is going away).
  void ViewBitmapChanged(bool Destroying);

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
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  uint32_t Background = 0;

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
  // stop at their next check).
  void WaitThreads(bool Aborts);

  // --- Shared steps of every load and save
  // False without an image; otherwise whether the image's format is in Allowed (empty: any).
  bool PrepareBitmap(TIEPixelFormatSet Allowed = 0);
  // The progress event every reader and writer receives.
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

  // --- PDF output
  // Creates (or replaces) the file and starts a document. Raises EFCreateError when the file cannot
  // be created; sets Aborting when a document is already open.
  void CreatePDFFile(const std::string& FileName);
  // Adds the current image as the next page of the open document.
  void SaveToPDF();
  // Writes the open document into its file and closes it. Aborting tells whether that succeeded; a
  // file that could not be written completely is removed.
  void ClosePDFFile();
  bool PDFFileOpen() const { return fPDF_handle != nullptr; }
  // The current image as a one-page PDF.
  void SaveToStreamPDF(TStream& Stream);
  void SaveToFilePDF(const std::string& FileName);
  // Writes by the file name's extension; only ".pdf" has a writer (others set Aborting).
  virtual void SaveToFile(const std::string& FileName);
  // Writes by file type; only 18 (PDF) has a writer.
  virtual void SaveToStream(TStream& Stream, int32_t FileType);

  // TIOParamsOwner
  bool OwnerImageSize(int32_t& Width, int32_t& Height) override;
  void OwnerDpiChanged(int32_t DpiX, int32_t DpiY) override;

 protected:
  // Runs Op on the calling thread, or, in asynchronous mode for an attached image, on a new worker.
  void RunOrHandOff(std::function<void()> Op);

 private:
  void DoWritePDF(TStream& Stream);
  // Converts the image to a format the page writer takes (1-bit, 8-bit grey, 24-bit colour).
  bool PrepareImageForPage();
  void ForgetView();

  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // set while the component owns its image
  TIEView* fAttachedView = nullptr;
  std::unique_ptr<TIOParamsVals> fParams;
  std::atomic<bool> fAborting{false};
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  bool fAsyncMode = false;

  // Workers: registered under the lock before they start, removed when they end.
  std::mutex fAsyncThreadsCS;
  std::condition_variable fAsyncThreadsFinishEvent;
  std::vector<std::thread::id> fAsyncThreads;

  TIEPDFHandle* fPDF_handle = nullptr;
  std::unique_ptr<TIEWideFileStream> fPDF_stream;
  std::string fPDF_fileName;
};
