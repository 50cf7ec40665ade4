#include "imageio/imageio.h"

#include "imageio/pdfwriter.h"

#include <algorithm>

#include "imageio/multipage.h"

TImageIO::TImageIO() {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fParams = std::make_unique<TIOParamsVals>(this);
}

std::unique_ptr<TImageIO> TImageIO::CreateFromBitmap(TIEBitmap* Bitmap) {
  auto io = std::make_unique<TImageIO>();
  io->SetAttachedIEBitmap(Bitmap);
  return io;
}

TImageIO::~TImageIO() {
  WaitThreads(false);
  try {
    ClosePDFFile();
  } catch (...) {
    // A destructor cannot report; ClosePDFFile already removed a file it could not complete.
  }
}

// ---------------------------------------------------------------------------------------------
// Image and attachment

void TImageIO::SetIEBitmap(TIEBitmap* Bitmap) {
  if (fOwnBitmap && Bitmap != fOwnBitmap.get()) fOwnBitmap.reset();
  fIEBitmap = Bitmap;
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  if (!Bitmap && fAttachedView) return;
  SetIEBitmap(Bitmap);
  if (Bitmap) fAttachedView = nullptr;
}

void TImageIO::SetAttachedView(TIEView* View) {
  fAttachedView = View;
  if (!View) {
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
    return;
  }
  SetIEBitmap(View->GetIEBitmap());
}

void TImageIO::ViewBitmapChanged(bool Destroying) {
  if (Destroying) {
    ForgetView();
    return;
  }
  if (!fAttachedView) return;
  SetIEBitmap(fAttachedView->GetIEBitmap());
}

void TImageIO::ForgetView() {
  if (!fAttachedView) return;
  fAttachedView = nullptr;
  // The view's image goes with the view: the component falls back to an image of its own.
  if (!fOwnBitmap) {
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
  }
}

void TImageIO::SetDefaultDitherMethod(TIEDitherMethod Value) {
  fDefaultDitherMethod = Value;
  if (fIEBitmap) fIEBitmap->SetDefaultDitherMethod(Value);
}

bool TImageIO::OwnerImageSize(int32_t& Width, int32_t& Height) {
  if (!fIEBitmap) return false;
  Width = fIEBitmap->Width();
  Height = fIEBitmap->Height();
  return true;
}

void TImageIO::OwnerDpiChanged(int32_t DpiX, int32_t DpiY) {
  if (fAttachedView) fAttachedView->SetViewDpi(DpiX, DpiY);
}

// ---------------------------------------------------------------------------------------------
// Workers

int32_t TImageIO::AsyncRunning() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return int32_t(fAsyncThreads.size());
}

bool TImageIO::InAsyncThread() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return std::find(fAsyncThreads.begin(), fAsyncThreads.end(), std::this_thread::get_id()) != fAsyncThreads.end();
}

void TImageIO::WaitThreads(bool Aborts) {
  std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
  if (Aborts) fAborting = true;
  fAsyncThreadsFinishEvent.wait(lock, [this] { return fAsyncThreads.empty(); });
}

void TImageIO::RunOrHandOff(std::function<void()> Op) {
  if (fOwnBitmap || !fAsyncMode || InAsyncThread()) {
    Op();
    return;
  }
  // The worker is listed before it starts, so WaitThreads (and the destructor) always sees it.
  std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
  std::thread worker([this, Op = std::move(Op)] {
    {
      // Wait until the starting thread has listed this worker.
      std::lock_guard<std::mutex> started(fAsyncThreadsCS);
    }
    try {
      Op();
    } catch (...) {
      fAborting = true;
    }
    std::lock_guard<std::mutex> done(fAsyncThreadsCS);
    fAsyncThreads.erase(std::find(fAsyncThreads.begin(), fAsyncThreads.end(), std::this_thread::get_id()));
    if (fAsyncThreads.empty()) fAsyncThreadsFinishEvent.notify_all();
  });
  fAsyncThreads.push_back(worker.get_id());
  worker.detach();
}

// ---------------------------------------------------------------------------------------------
// Shared steps

bool TImageIO::PrepareBitmap(TIEPixelFormatSet Allowed) {
  if (!fIEBitmap) return false;
  if (Allowed == 0) return true;
  return (Allowed >> uint32_t(fIEBitmap->PixelFormat())) & 1;
}

void TImageIO::DoIntProgress(void* Sender, int32_t per) {
  if (OnProgress) OnProgress(Sender, per);
}

void TImageIO::DoFinishWork() {
  DoIntProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

bool TImageIO::ReportProgress(int32_t per) {
  DoIntProgress(this, per);
  return !fAborting;
}

void TImageIO::Update() {
  if (fAttachedView) fAttachedView->ImageChanged();
}

void TImageIO::SyncViewDpi() {
  if (fAttachedView) fAttachedView->SetViewDpi(fParams->DpiX(), fParams->DpiY());
}

void TImageIO::ApplyDefaultDpi() {
  if (fParams->DpiX() < 2) fParams->SetDpiX(DefaultDpiX);
  if (fParams->DpiY() < 2) fParams->SetDpiY(DefaultDpiY);
}

TProgressRec TImageIO::MakeProgressRec() {
  TProgressRec p;
  p.fOnProgress = [this](void* Sender, int32_t per) { DoIntProgress(Sender, per); };
  p.Sender = this;
  p.Aborting = &fAborting;
  return p;
}
