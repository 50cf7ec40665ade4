#include "imageio/imageio.h"

#include "imageio/pdfwriter.h"

#include <algorithm>

#include "imageio/multipage.h"
#include "imaging/resample.h"
#include "platform/platformbitmap.h"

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

std::unique_ptr<TImageIO> TImageIO::CreateFromBitmap(PlatformBitmap* Bitmap) {
  auto io = std::make_unique<TImageIO>();
  io->SetAttachedBitmap(Bitmap);
  return io;
}

TImageIO::~TImageIO() {
  WaitThreads(false);
  ForgetTImage();
  try {
    ClosePDFFile();
  } catch (...) {
    // A destructor cannot report; ClosePDFFile already removed a file it could not complete.
  }
}

// ---------------------------------------------------------------------------------------------
// Image and attachment

void TImageIO::SetIEBitmap(TIEBitmap* Bitmap) {
  fBitmap = nullptr;
  if (fOwnBitmap && Bitmap != fOwnBitmap.get()) fOwnBitmap.reset();
  fIEBitmap = Bitmap;
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  if (!Bitmap && (fAttachedView || fTImage)) return;
  SetIEBitmap(Bitmap);
  if (Bitmap) {
    fAttachedView = nullptr;
    ForgetTImage();
  }
}

void TImageIO::SetAttachedBitmap(PlatformBitmap* B) {
  if (!B && (fAttachedView || fTImage)) return;
  if (!B) {
    fBitmap = nullptr;
    // The image stops using the caller's bitmap: it keeps a copy of the pixels of its own.
    if (fIEBitmap && fIEBitmap->EncapsulatedFromTBitmap()) {
      TIEBitmap copy(*fIEBitmap);
      fIEBitmap->FreeImage(true);
      fIEBitmap->Assign(&copy);
    }
    return;
  }
  // The bitmap is wrapped by an image of the component's own, never by an image or a view's image
  // that belongs to someone else.
  fAttachedView = nullptr;
  ForgetTImage();
  UseOwnBitmap();
  SetBitmap(B);
}

void TImageIO::SetAttachedTImage(TIEImageControl* T) {
  const bool hadControl = fTImage != nullptr;
  ForgetTImage();
  if (!T) {
    // The own image frees its pixels and no longer wraps the control's picture, which stays the
    // control's. A view's or a caller's image is not the component's to free.
    if (hadControl) fBitmap = nullptr;
    if (fOwnBitmap) fOwnBitmap->FreeImage(true);
    return;
  }
  // The picture is wrapped by an image of the component's own, as an attached platform bitmap.
  fAttachedView = nullptr;
  UseOwnBitmap();
  SetBitmap(T->PictureBitmap());
  fTImage = T;
  T->FreeNotification(this);
}

void TImageIO::TImageRemoved(TIEImageControl* T) {
  if (!T || T != fTImage) return;
  // The control has already dropped the request. Its picture goes with it: the component falls
  // back to an empty image of its own.
  fTImage = nullptr;
  fBitmap = nullptr;
  UseOwnBitmap();
  fIEBitmap->FreeImage(true);
}

void TImageIO::ForgetTImage() {
  if (!fTImage) return;
  fTImage->RemoveFreeNotification(this);
  fTImage = nullptr;
}

void TImageIO::UseOwnBitmap() {
  if (fOwnBitmap) return;
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
}

void TImageIO::SetBitmap(PlatformBitmap* B) {
  fBitmap = B;
  if (B && fIEBitmap) fIEBitmap->EncapsulateTBitmap(B, true);
}

PlatformBitmap* TImageIO::Bitmap() const {
  if (fIEBitmap && fIEBitmap->Location() == ieTBitmap && fIEBitmap->TBitmap()) return fIEBitmap->TBitmap();
  return fBitmap;
}

uint32_t TImageIO::Background() { return fAttachedView ? fAttachedView->ViewBackground() : fBackground; }

void TImageIO::SetBackground(uint32_t Value) {
  if (!fAttachedView) fBackground = Value;
  else if (ChangeBackground && !fAttachedView->IsThumbnailList()) fAttachedView->SetViewBackground(Value);
}

void TImageIO::SetAttachedView(TIEView* View) {
  // An attached control keeps its place (and the image its picture) against nullptr.
  if (!View && fTImage) return;
  fAttachedView = View;
  if (!View) {
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
    return;
  }
  ForgetTImage();
  SetIEBitmap(View->GetIEBitmap());
}

void TImageIO::ViewBitmapChanged(bool Destroying) {
  if (Destroying) {
    ForgetView();
    return;
  }
  if (!fAttachedView) return;
  SetIEBitmap(fAttachedView->GetIEBitmap());
  const int32_t dpiX = fAttachedView->ViewDpiX(), dpiY = fAttachedView->ViewDpiY();
  fParams->SetDpiX(dpiX);
  fParams->SetDpiY(dpiY);
}

void TImageIO::ForgetView() {
  if (!fAttachedView) return;
  fAttachedView = nullptr;
  // The view's image goes with the view: the component falls back to an image of its own.
  UseOwnBitmap();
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
  fSuspendedThreads.clear();
  fPauseAsked = false;
  fPauseEvent.notify_all();
  fAsyncThreadsFinishEvent.wait(lock, [this] { return fAsyncThreads.empty(); });
}

void TImageIO::SuspendThreads() {
  std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread::id& id : fAsyncThreads)
    if (std::find(fSuspendedThreads.begin(), fSuspendedThreads.end(), id) == fSuspendedThreads.end())
      fSuspendedThreads.push_back(id);
  fPauseAsked = !fSuspendedThreads.empty();
  // Every other asked worker waits in the pause, or has ended (and left the list).
  fPauseEvent.wait(lock, [this, self] {
    int32_t others = 0;
    for (const std::thread::id& id : fSuspendedThreads)
      if (id != self) ++others;
    const bool selfAsked =
        std::find(fSuspendedThreads.begin(), fSuspendedThreads.end(), self) != fSuspendedThreads.end();
    return fPausedCount >= others && !(selfAsked && fPausedCount > others);
  });
}

void TImageIO::ResumeThreads() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  fSuspendedThreads.clear();
  fPauseAsked = false;
  fPauseEvent.notify_all();
}

int32_t TImageIO::SuspendedThreadsCount() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return fPausedCount;
}

void TImageIO::PausePoint() {
  if (!fPauseAsked) return;
  std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
  const std::thread::id self = std::this_thread::get_id();
  auto asked = [this, self] {
    return std::find(fSuspendedThreads.begin(), fSuspendedThreads.end(), self) != fSuspendedThreads.end();
  };
  if (!asked()) return;
  ++fPausedCount;
  fPauseEvent.notify_all();
  fPauseEvent.wait(lock, [&asked] { return !asked(); });
  --fPausedCount;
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
    const std::thread::id self = std::this_thread::get_id();
    fAsyncThreads.erase(std::find(fAsyncThreads.begin(), fAsyncThreads.end(), self));
    // A worker that ends no longer holds up SuspendThreads.
    const auto asked = std::find(fSuspendedThreads.begin(), fSuspendedThreads.end(), self);
    if (asked != fSuspendedThreads.end()) {
      fSuspendedThreads.erase(asked);
      fPauseEvent.notify_all();
    }
    if (fAsyncThreads.empty()) fAsyncThreadsFinishEvent.notify_all();
  });
  fAsyncThreads.push_back(worker.get_id());
  worker.detach();
}

// ---------------------------------------------------------------------------------------------
// Shared steps

bool TImageIO::PrepareBitmap(TIEPixelFormatSet Allowed) {
  if (!fIEBitmap) return false;
  // The attached platform bitmap's size or format may have changed since it was wrapped.
  if (fBitmap) fIEBitmap->EncapsulateTBitmap(fBitmap, false);
  if (Allowed == 0) return true;
  return (Allowed >> uint32_t(fIEBitmap->PixelFormat())) & 1;
}

void TImageIO::DoIntProgress(void* Sender, int32_t per) {
  PausePoint();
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
  if (fBitmap && fIEBitmap) {
    // A platform bitmap shows no transparency.
    fIEBitmap->RemoveAlphaChannel();
    // A reader may have given the image storage of its own: the picture goes back into the
    // attached bitmap (a format the bitmap cannot hold as 24-bit colour), which the image wraps again.
    if (fIEBitmap->TBitmap() != fBitmap && !fIEBitmap->IsEmpty()) {
      TIEBitmap target;
      target.EncapsulateTBitmap(fBitmap, true);
      const TIEPixelFormat pf = IEPlatformBitmapHolds(fIEBitmap->PixelFormat()) ? fIEBitmap->PixelFormat() : ie24RGB;
      if (target.Allocate(fIEBitmap->Width(), fIEBitmap->Height(), pf) && target.TBitmap() == fBitmap) {
        if (pf == ie8p) fIEBitmap->CopyPaletteTo(&target);
        if (target.CopyAndConvertFormat(*fIEBitmap)) {
          target.RemoveAlphaChannel();
          target.ReleaseRows();
          fIEBitmap->EncapsulateTBitmap(fBitmap, true);
        }
      }
    }
  }
  if (fAttachedView) fAttachedView->ImageChanged();
  else if (fTImage) fTImage->PictureChanged();
}

void TImageIO::SyncViewDpi() {
  if (fAttachedView) fAttachedView->SetViewDpi(fParams->DpiX(), fParams->DpiY());
}

void TImageIO::AdjustDpi() {
  if (!AutoAdjustDPI || !fIEBitmap || fIEBitmap->IsEmpty()) return;
  const int32_t dpiX = fParams->DpiX(), dpiY = fParams->DpiY();
  if (dpiX <= 0 || dpiY <= 0 || dpiX == dpiY) return;
  // The side of the lower resolution is stretched to the higher one.
  const int32_t dpi = std::max(dpiX, dpiY);
  const int64_t w = (int64_t(fIEBitmap->Width()) * dpi + dpiX / 2) / dpiX;
  const int64_t h = (int64_t(fIEBitmap->Height()) * dpi + dpiY / 2) / dpiY;
  if (w > INT32_MAX || h > INT32_MAX) return;
  if (!IEResampleBitmap(*fIEBitmap, int32_t(w), int32_t(h), FilteredAdjustDPI ? rfTriangle : rfNone)) return;
  fParams->SetDpiX(dpi);
  fParams->SetDpiY(dpi);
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
