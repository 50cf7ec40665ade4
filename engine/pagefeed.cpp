#include "engine/pagefeed.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>
#include <chrono>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/workview.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/ietypes.h"

namespace {

std::string Utf8(const QString& s) { return s.toStdString(); }

// Type and page count of a source, as the drivers take them.
void OpenSource(TZarnImageManager& M, const QString& Src, int32_t& FileType, int32_t& Pages) {
  const std::string name = Utf8(Src);
  FileType = DetectFileType(name, false);
  Pages = -1;
  if (FileType == ioTIFF) Pages = M.MultipageReaders.CountTiffPages(name);
  else if (FileType == ioGIF) Pages = M.MultipageReaders.CountGifFrames(name);
  else if (FileType == ioDCX) Pages = M.MultipageReaders.CountDcxPages(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Every page prepared on the calling thread, on the manager's own work view, when the driver
// comes to it.

class TInlineFeed : public TPageFeed {
 public:
  TInlineFeed(TZarnImageManager& M, const TConvertInfo& Info, uint8_t Steps, bool RawSettings)
      : fM(M), fInfo(Info), fSteps(Steps), fRawSettings(RawSettings) {}

  bool Open(int32_t Index, int32_t& FileType, int32_t& Pages) override {
    OpenSource(fM, fInfo.SrcFiles[Index], FileType, Pages);
    fType = FileType;
    return true;
  }
  TPageLoad Load(int32_t Index, int32_t Page) override {
    return fM.LoadPage(fInfo.SrcFiles[Index], fType, Page, fRawSettings);
  }
  QString ReadNote() override { return fM.ReadNote(); }
  bool OutputSizeOk() override { return fM.CheckOutputSize(fInfo); }
  bool Process(int32_t Index, QString& Failure) override {
    if (fM.ProcessImage(fSteps, Index, fInfo)) return true;
    Failure = fM.StepFailure();
    return false;
  }
  void AddToDocument(TImageIO& Doc) override { Doc.SaveToPDF(); }
  void SaveToFile(TImageIO& Out, const std::string& Target, bool Replace, const TIENameTaken& NameTaken) override {
    Out.SaveToFile(Target, Replace, NameTaken);
  }

 private:
  TZarnImageManager& fM;
  const TConvertInfo& fInfo;
  uint8_t fSteps;
  bool fRawSettings;
  int32_t fType = 0;
};

// ---------------------------------------------------------------------------------------------
// Worker threads

struct TPagePool::Worker {
  std::unique_ptr<TZarnImageManager> Manager;
  // The job as this worker's steps see it, with its own copy of what they change (the text
  // watermark's page counter). Its lists share their data with the driver's job: they are read
  // only through const access (at), since a non-const access detaches a shared list, and the
  // driver and a worker detaching one at the same time race.
  TConvertInfo Info;
  TWatermarkInfo Watermark;
  TTextWatermarkInfo TextWatermark;
  TImageWatermarkInfo ImageWatermark;
  std::thread Thread;
};

TPagePool::TPagePool(TZarnImageManager& Owner, const TConvertInfo& Info, uint8_t Steps, bool RawSettings,
                     std::vector<bool> Wanted, int32_t Workers, std::function<bool()> Cancelled)
    : fOwner(Owner),
      fSteps(Steps),
      fRawSettings(RawSettings),
      fWanted(std::move(Wanted)),
      fCancelled(std::move(Cancelled)),
      fSlots(size_t(Info.SrcFiles.size())),
      fWindow(std::max<int32_t>(1, Workers) * kSourcesAheadPerWorker) {
  fWanted.resize(fSlots.size(), false);
  // The documents' properties are the calling thread's to write.
  Owner.FIevt->Clear();
  Owner.ApplyFormatParams(Info);
  for (int32_t k = 0; k < Workers; ++k) {
    auto w = std::make_unique<Worker>();
    w->Manager = std::make_unique<TZarnImageManager>(nullptr);
    TZarnImageManager& m = *w->Manager;
    m.MultipageReaders = Owner.MultipageReaders;
    TImageIO& io = m.FIevt->IO();
    // A worker's loads and encodings never touch the message queue; a cancel cuts them short.
    io.OnProgress = [this, &io](void*, int32_t) {
      if (fCancel.load()) io.SetAborting(true);
    };
    w->Info = Info;
    if (Info.PWMInfo) {
      w->Watermark = *Info.PWMInfo;
      if (Info.PWMInfo->TwmInfo) {
        w->TextWatermark = *Info.PWMInfo->TwmInfo;
        w->Watermark.TwmInfo = &w->TextWatermark;
      }
      if (Info.PWMInfo->IwmInfo) {
        w->ImageWatermark = *Info.PWMInfo->IwmInfo;
        w->Watermark.IwmInfo = &w->ImageWatermark;
      }
      w->Info.PWMInfo = &w->Watermark;
    }
    m.PrepareLayers(w->Info.PWMInfo);
    fWorkers.push_back(std::move(w));
  }
  for (auto& w : fWorkers) w->Thread = std::thread([this, p = w.get()] { Run(*p); });
}

TPagePool::~TPagePool() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStop = true;
    fCancel = true;
  }
  fChanged.notify_all();
  {
    std::lock_guard<std::mutex> lock(fGateLock);
  }
  fGateChanged.notify_all();
  for (auto& w : fWorkers)
    if (w->Thread.joinable()) w->Thread.join();
}

void TPagePool::Run(Worker& W) {
  pthread_setname_np(pthread_self(), kPageThreadName);
  for (;;) {
    int32_t index = -1;
    {
      std::unique_lock<std::mutex> lock(fLock);
      fChanged.wait(lock, [&] {
        while (fNext < int32_t(fSlots.size()) && !fWanted[size_t(fNext)]) ++fNext;
        return fStop || (fNext < int32_t(fSlots.size()) && fNext < fCurrent + fWindow);
      });
      // A worker with nothing left to take waits for the end of the job.
      if (fStop) return;
      index = fNext++;
    }
    PrepareSource(W, index);
  }
}

void TPagePool::PrepareSource(Worker& W, int32_t Index) {
  TZarnImageManager& m = *W.Manager;
  Slot& slot = fSlots[size_t(Index)];
  const QString src = W.Info.SrcFiles.at(Index);
  int32_t type = 0, pages = -1;
  std::exception_ptr error;
  const bool missing = !QFileInfo(src).isFile();
  if (!missing) {
    try {
      OpenSource(m, src, type, pages);
    } catch (...) {
      error = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> lock(fLock);
    slot.Opened = true;
    slot.Missing = missing;
    slot.FileType = type;
    slot.Pages = pages;
    slot.OpenError = error;
    if (missing || error || pages == 0) slot.Done = true;
  }
  fChanged.notify_all();
  if (missing || error) return;
  const int32_t count = IsMultipageFileType(type) ? pages : 1;
  for (int32_t p = 0; p < count; ++p) {
    // The driver may go past a source before taking all its pages (its file was gone when it came
    // to it): nobody takes the rest, which is not prepared.
    {
      std::unique_lock<std::mutex> lock(fLock);
      fChanged.wait(lock, [&] { return fStop || Index < fCurrent || slot.Ready.size() < kPagesAhead; });
      if (fStop || Index < fCurrent) return;
    }
    TPreparedPage page;
    page.Page = IsMultipageFileType(type) ? p : -1;
    PreparePage(W, Index, type, page.Page, page);
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (Index < fCurrent) return;
      slot.Ready.push_back(std::move(page));
      if (p + 1 == count) slot.Done = true;
    }
    fChanged.notify_all();
  }
}

void TPagePool::PreparePage(Worker& W, int32_t Index, int32_t FileType, int32_t Page, TPreparedPage& Out) {
  TZarnImageManager& m = *W.Manager;
  EnterShared();
  bool alone = false;
  try {
    Out.Load = m.LoadPage(W.Info.SrcFiles.at(Index), FileType, Page, fRawSettings);
    Out.ReadNote = m.ReadNote();
    if (Out.Load == plLoaded && !fCancel.load()) {
      // An image too large for memory is prepared while no other is.
      if (m.FIevt->IEBitmap().Location() == ieFile) {
        LeaveShared();
        EnterAlone();
        alone = true;
      }
      Out.Oversize = m.OutputSizeExceeded(W.Info);
      try {
        if (!m.ProcessImage(fSteps, Index, W.Info)) Out.StepFailure = m.StepFailure();
      } catch (...) {
        Out.StepError = std::current_exception();
      }
      if (!Out.StepError && Out.StepFailure.isEmpty()) {
        try {
          m.FIevt->IO().EncodePDFPage(Out.Encoded);
        } catch (...) {
          Out.EncodeError = std::current_exception();
        }
      }
    }
  } catch (...) {
    Out.Load = plFailed;
  }
  // The image is held once: encoded, its pixels go.
  m.FIevt->Clear();
  if (alone) LeaveAlone();
  else LeaveShared();
}

template <typename Pred>
bool TPagePool::WaitFor(std::unique_lock<std::mutex>& Lock, Pred Ready) {
  while (!Ready()) {
    // The dialog's Cancel (and its question) is served by the message queue.
    Lock.unlock();
    QCoreApplication::processEvents();
    const bool cancelled = fCancelled && fCancelled();
    Lock.lock();
    if (cancelled) {
      fCancel = true;
      fStop = true;
      fChanged.notify_all();
      return false;
    }
    if (!Ready()) fChanged.wait_for(Lock, std::chrono::milliseconds(10));
  }
  return true;
}

bool TPagePool::Open(int32_t Index, int32_t& FileType, int32_t& Pages) {
  std::unique_lock<std::mutex> lock(fLock);
  // The sources before this one are done with: what is left of them goes, and the workers may
  // go further ahead.
  if (Index > fCurrent) {
    for (int32_t k = fCurrent; k < Index && k < int32_t(fSlots.size()); ++k) fSlots[size_t(k)].Ready.clear();
    fCurrent = Index;
    fChanged.notify_all();
  }
  Slot& slot = fSlots[size_t(Index)];
  if (!WaitFor(lock, [&] { return slot.Opened; })) return false;
  if (slot.OpenError) std::rethrow_exception(slot.OpenError);
  FileType = slot.FileType;
  Pages = slot.Pages;
  return true;
}

TPageLoad TPagePool::Load(int32_t Index, int32_t /*Page*/) {
  fPage = TPreparedPage();
  std::unique_lock<std::mutex> lock(fLock);
  Slot& slot = fSlots[size_t(Index)];
  // A file gone by the time a worker came to it, but back when the driver did: it cannot be read.
  if (slot.Missing) return plOpenError;
  if (!WaitFor(lock, [&] { return !slot.Ready.empty() || slot.Done; })) return plNoImage;
  if (slot.Ready.empty()) return plFailed;
  fPage = std::move(slot.Ready.front());
  slot.Ready.pop_front();
  fChanged.notify_all();
  return fPage.Load;
}

QString TPagePool::ReadNote() { return fPage.ReadNote; }

bool TPagePool::OutputSizeOk() { return !fPage.Oversize || fOwner.AskOutputSize(); }

bool TPagePool::Process(int32_t /*Index*/, QString& Failure) {
  if (fPage.StepError) std::rethrow_exception(fPage.StepError);
  Failure = fPage.StepFailure;
  return Failure.isEmpty();
}

void TPagePool::AddToDocument(TImageIO& Doc) {
  if (fPage.EncodeError) std::rethrow_exception(fPage.EncodeError);
  Doc.AddEncodedPDFPage(fPage.Encoded);
}

void TPagePool::SaveToFile(TImageIO& Out, const std::string& Target, bool Replace, const TIENameTaken& NameTaken) {
  if (fPage.EncodeError) std::rethrow_exception(fPage.EncodeError);
  Out.SaveEncodedPDFPage(Target, fPage.Encoded, Replace, NameTaken);
}

void TPagePool::EnterShared() {
  std::unique_lock<std::mutex> lock(fGateLock);
  fGateChanged.wait(lock, [&] { return !fAlone && fAloneWaiting == 0; });
  ++fShared;
}

void TPagePool::LeaveShared() {
  {
    std::lock_guard<std::mutex> lock(fGateLock);
    --fShared;
  }
  fGateChanged.notify_all();
}

void TPagePool::EnterAlone() {
  std::unique_lock<std::mutex> lock(fGateLock);
  ++fAloneWaiting;
  fGateChanged.wait(lock, [&] { return !fAlone && fShared == 0; });
  --fAloneWaiting;
  fAlone = true;
}

void TPagePool::LeaveAlone() {
  {
    std::lock_guard<std::mutex> lock(fGateLock);
    fAlone = false;
  }
  fGateChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------

int32_t TZarnImageManager::WorkerCount(int32_t Sources) const {
  const int32_t cores = std::max<int32_t>(1, int32_t(std::thread::hardware_concurrency()));
  const int32_t n = Workers <= 0 ? cores : std::min(Workers, cores);
  return std::max<int32_t>(1, std::min(n, Sources));
}

TPageLoad TZarnImageManager::LoadPage(const QString& FileName, int32_t FileType, int32_t Page, bool RawSettings) {
  try {
    return LoadSource(FileName, FileType, Page, RawSettings) ? plLoaded : plNoImage;
  } catch (const EFOpenError&) {
    return plOpenError;
  } catch (...) {
    return plFailed;
  }
}

std::unique_ptr<TPageFeed> TZarnImageManager::MakePageFeed(const TConvertInfo& Info, uint8_t Steps) {
  const bool separate = !Info.InOneDoc;
  std::vector<bool> wanted(size_t(Info.SrcFiles.size()), true);
  if (separate) {
    const QStringList& des = *Info.DesFiles;
    for (size_t i = 0; i < wanted.size(); ++i)
      wanted[i] = int64_t(i) < des.size() && des[qsizetype(i)] != QStringLiteral("skip");
  }
  const int32_t sources = int32_t(std::count(wanted.begin(), wanted.end(), true));
  const int32_t workers = WorkerCount(sources);
  if (workers <= 1) return std::make_unique<TInlineFeed>(*this, Info, Steps, separate);
  return std::make_unique<TPagePool>(*this, Info, Steps, separate, std::move(wanted), workers,
                                     [this] { return FConvertDlg && FConvertDlg->IsCancel(); });
}
