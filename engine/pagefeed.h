// The pages of a conversion job as the drivers take them, source by source and page by page in
// order: prepared on the calling thread between the questions, or ahead of the document by worker
// threads (TPagePool) while the calling thread adds them, shows progress and asks every question.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "imageio/pdfwriter.h"

class TImageIO;
class TZarnImageManager;

// What became of the load of one page.
enum TPageLoad : int32_t {
  plLoaded = 0,  // the page is there
  plOpenError,   // the file could not be opened
  plFailed,      // another exception (the page is skipped without a word)
  plNoImage      // the reader gave no image, or the load was cut short by a cancel
};

class TPageFeed {
 public:
  virtual ~TPageFeed() = default;
  // The file type of source Index (by content) and its number of pages (a TIFF, GIF or DCX; -1 for
  // other files). Raises what counting the pages raises. False when the job was cancelled while
  // this waited.
  virtual bool Open(int32_t Index, int32_t& FileType, int32_t& Pages) = 0;
  // Loads page Page (-1: the single image) of source Index; pages are taken in order.
  virtual TPageLoad Load(int32_t Index, int32_t Page) = 0;
  // What the reader said of the page last loaded: why it refused the file, or why the page it gave
  // is cut short (empty when it said nothing).
  virtual QString ReadNote() = 0;
  // Whether the loaded page may go on: asks the output-size question for a page above its limit.
  virtual bool OutputSizeOk() = 0;
  // Runs the per-image steps on the loaded page; raises what they raise. False when a step could
  // not be carried out (Failure says which): the page is not to be written.
  virtual bool Process(int32_t Index, QString& Failure) = 0;
  // Adds the page to Doc's open document, or writes it as a one-page file through Out; both as
  // SaveToPDF and SaveToFile of the component do (Aborting, exceptions, Replace and NameTaken).
  virtual void AddToDocument(TImageIO& Doc) = 0;
  virtual void SaveToFile(TImageIO& Out, const std::string& Target, bool Replace, const TIENameTaken& NameTaken) = 0;
};

// One page prepared by a worker: loaded, through the per-image steps, encoded.
struct TPreparedPage {
  int32_t Page = -1;
  TPageLoad Load = plFailed;
  QString ReadNote;  // what the reader said of the page
  bool Oversize = false;
  std::exception_ptr StepError;    // raised by the per-image steps
  QString StepFailure;             // the step that could not be carried out (the page is not encoded)
  std::exception_ptr EncodeError;  // raised while the page was encoded
  TIEPDFEncodedPage Encoded;
};

// Worker threads, each with its own image manager (work view, load/save component, layers) and
// its own copy of what the steps change in the job, take the sources in order, a few ahead of the
// driver, and prepare their pages. Memory stays bounded: a worker holds one image at a time and
// stops when the sources taken reach Window ahead of the driver or a source has PagesAhead pages
// waiting; an image held in a temporary file (too large for memory) is prepared alone. Created and
// destroyed on the driver's thread; the destructor stops every worker (loads in progress are cut
// short) and waits for them.
class TPagePool : public TPageFeed {
 public:
  // Wanted: the sources the driver will take (the others are never prepared). RawSettings as for
  // the load of the separate-files driver. Cancelled is polled while the driver waits.
  TPagePool(TZarnImageManager& Owner, const TConvertInfo& Info, uint8_t Steps, bool RawSettings,
            std::vector<bool> Wanted, int32_t Workers, std::function<bool()> Cancelled);
  ~TPagePool() override;
  TPagePool(const TPagePool&) = delete;
  TPagePool& operator=(const TPagePool&) = delete;

  bool Open(int32_t Index, int32_t& FileType, int32_t& Pages) override;
  TPageLoad Load(int32_t Index, int32_t Page) override;
  QString ReadNote() override;
  bool OutputSizeOk() override;
  bool Process(int32_t Index, QString& Failure) override;
  void AddToDocument(TImageIO& Doc) override;
  void SaveToFile(TImageIO& Out, const std::string& Target, bool Replace, const TIENameTaken& NameTaken) override;

  // The name of the worker threads (as the system shows it).
  static constexpr const char* kPageThreadName = "picpdf-pages";
  static constexpr int32_t kSourcesAheadPerWorker = 2;
  static constexpr size_t kPagesAhead = 2;

 private:
  struct Worker;
  struct Slot {
    bool Opened = false;  // type and page count known
    bool Done = false;    // every page prepared
    bool Missing = false;
    int32_t FileType = 0;
    int32_t Pages = -1;
    std::exception_ptr OpenError;
    std::deque<TPreparedPage> Ready;
  };
  void Run(Worker& W);
  void PrepareSource(Worker& W, int32_t Index);
  void PreparePage(Worker& W, int32_t Index, int32_t FileType, int32_t Page, TPreparedPage& Out);
  // Waits, pumping the message queue, until Ready holds; false when the job was cancelled.
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& Lock, Pred Ready);
  // The gate of large images: shared for every page, exclusive for one held in a temporary file.
  void EnterShared();
  void LeaveShared();
  void EnterAlone();
  void LeaveAlone();

  TZarnImageManager& fOwner;
  uint8_t fSteps;
  bool fRawSettings;
  std::vector<bool> fWanted;
  std::function<bool()> fCancelled;
  std::vector<std::unique_ptr<Worker>> fWorkers;

  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<Slot> fSlots;
  int32_t fNext = 0;      // the next source a worker takes
  int32_t fCurrent = 0;   // the source the driver is at
  int32_t fWindow = 1;
  bool fStop = false;
  std::atomic<bool> fCancel{false};
  TPreparedPage fPage;  // the page the driver took last

  std::mutex fGateLock;
  std::condition_variable fGateChanged;
  int32_t fShared = 0;
  int32_t fAloneWaiting = 0;
  bool fAlone = false;
};
