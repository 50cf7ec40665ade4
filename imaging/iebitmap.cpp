#include "imaging/iebitmap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imaging/rowcolor.h"
#include "imaging/hash.h"
#include "imaging/helpers.h"
#include "imaging/mask.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

const TIEMemoryHooks* g_MemoryHooks = nullptr;

bool AllocAllowed(TIEAllocKind Kind, int64_t Size) {
  return !(g_MemoryHooks && g_MemoryHooks->AllowAlloc && !g_MemoryHooks->AllowAlloc(Kind, Size));
}

int64_t PhysicalMemory() {
  if (g_MemoryHooks && g_MemoryHooks->PhysicalMemory >= 0) return g_MemoryHooks->PhysicalMemory;
  return QueryPhysicalMemory(false);
}

constexpr int64_t kMinFragmentSize = 10485760;  // once more than four fragments are used
constexpr int64_t kDefaultMinFileSize = 33554432;

// Zero-filled block from the allocator that Allocator names; every allocator gives zeroed memory,
// and all of them are released with ReleaseBlock below.
void* AllocBlock(TIEMemoryAllocator Allocator, int64_t Size) {
  if (Size <= 0 || Size > IEMaxBlockSize + 128) return nullptr;
  if (Allocator == iemaAuto) return AutoAllocMem(size_t(Size));
  return std::calloc(1, size_t(Size));
}

void ReleaseBlock(TIEMemoryAllocator Allocator, void* p) {
  if (Allocator == iemaAuto) AutoFreeMem(p);
  else std::free(p);
}

}  // namespace

void SetIEMemoryHooks(const TIEMemoryHooks* Hooks) { g_MemoryHooks = Hooks; }

int32_t IEBitsOf(TIEPixelFormat pf) {
  return pf >= ienull && pf <= ie32RGB ? IEBitsPerPixel[pf] : 0;
}

int32_t IEChannelsOf(TIEPixelFormat pf) {
  return pf >= ienull && pf <= ie32RGB ? IEChannelsPerPixel[pf] : 0;
}

bool IEPlatformBitmapHolds(TIEPixelFormat pf) {
  return pf == ie1g || pf == ie8p || pf == ie8g || pf == ie24RGB || pf == ie32RGB;
}

bool IEBytesOverlap(const void* Block1, int64_t Size1, const void* Block2, int64_t Size2) {
  if (!Block1 || !Block2 || Size1 <= 0 || Size2 <= 0) return false;
  const auto a = reinterpret_cast<uintptr_t>(Block1), b = reinterpret_cast<uintptr_t>(Block2);
  return a < b + uint64_t(Size2) && b < a + uint64_t(Size1);
}

// ---------------------------------------------------------------------------------------------
// Construction

TIEBitmap::TIEBitmap() : fmemmap(std::make_unique<TIEFileBuffer>()) { ComputeMinFileSize(); }

TIEBitmap::TIEBitmap(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) : TIEBitmap() {
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat);
}

TIEBitmap::TIEBitmap(TIEBitmap& image) : TIEBitmap() { Assign(&image); }

TIEBitmap::~TIEBitmap() { FreeImage(true); }

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int32_t ImageWidth, int32_t ImageHeight,
                                                           TIELocation ImageLocation) {
  auto b = std::make_unique<TIEBitmap>();
  b->fIsAlpha = true;
  b->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
  if (b->Allocate(ImageWidth, ImageHeight, ie8g)) {
    b->FillBytes(255);
    b->fFull = true;
  }
  return b;
}

void TIEBitmap::ComputeMinFileSize() {
  const int64_t over = MinFileSizeOverride;
  if (over != -1) {
    fMinFileSize = over;
    return;
  }
  fMinFileSize = IEImageMemoryBudget();
}

int64_t IEImageMemoryBudget() {
  // Several images are loaded at once (a conversion beside eight thumbnail threads): each may take an
  // eighth of the machine's memory before it goes to a temporary file.
  const int64_t total = PhysicalMemory();
  return total <= 0 ? kDefaultMinFileSize : total / 8;
}

// ---------------------------------------------------------------------------------------------
// Getters (a platform bitmap may have been changed through its canvas: re-read it first)

int32_t TIEBitmap::BitCount() {
  UpdateFromTBitmap();
  return fBitCount;
}
int32_t TIEBitmap::Height() {
  UpdateFromTBitmap();
  return fHeight;
}
int32_t TIEBitmap::Width() {
  UpdateFromTBitmap();
  return fWidth;
}
TIEPixelFormat TIEBitmap::PixelFormat() {
  UpdateFromTBitmap();
  return fPixelFormat;
}
int32_t TIEBitmap::RowLen() {
  UpdateFromTBitmap();
  return fRowLen;
}
int32_t TIEBitmap::ChannelCount() {
  UpdateFromTBitmap();
  return fChannelCount;
}

bool TIEBitmap::IsEmpty() {
  UpdateFromTBitmap();
  return fPixelFormat == ienull || fWidth <= 0 || fHeight <= 0 || fRowLen == 0 || fBitCount == 0;
}

// ---------------------------------------------------------------------------------------------
// Palette

TRGB TIEBitmap::Palette(int32_t Index) {
  if (!fRGBPalette || Index < 0 || Index >= fRGBPaletteLen) return TRGB{};
  return fRGBPalette[size_t(Index)];
}

void TIEBitmap::SetPalette(int32_t Index, TRGB Value) {
  if (!fRGBPalette || Index < 0 || Index >= fRGBPaletteLen) return;
  fRGBPalette[size_t(Index)] = Value;
  if (fLocation == ieTBitmap && fBitmap) fBitmap->SetColorTable(Index, 1, &Value);
}

void TIEBitmap::WriteTBitmapColorTable() {
  if (!fBitmap) return;
  if (fPixelFormat == ie8g) {
    TRGB grey[256];
    for (int i = 0; i < 256; ++i) grey[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    fBitmap->SetColorTable(0, 256, grey);
  } else if (fRGBPalette && fRGBPaletteLen > 0) {
    fBitmap->SetColorTable(0, fRGBPaletteLen, fRGBPalette.get());
  }
}

void TIEBitmap::FitPaletteTo(TIEPixelFormat pf) {
  if (pf == ie8p) {
    if (!fRGBPalette) fRGBPalette = std::make_unique<TRGB[]>(256);
    fRGBPaletteLen = 256;
  } else {
    fRGBPalette.reset();
    fRGBPaletteLen = 0;
  }
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* Dest) {
  auto* d = dynamic_cast<TIEBitmap*>(Dest);
  if (!d || d == this) return;
  // The number of colours a conversion may use belongs to the palette and travels with it.
  if (!fRGBPalette || fRGBPaletteLen == 0) {
    d->fRGBPalette.reset();
    d->fRGBPaletteLen = 0;
    d->fPaletteUsed = 256;
    return;
  }
  if (!d->fRGBPalette) d->fRGBPalette = std::make_unique<TRGB[]>(256);
  std::copy_n(fRGBPalette.get(), fRGBPaletteLen, d->fRGBPalette.get());
  d->fRGBPaletteLen = fRGBPaletteLen;
  d->fPaletteUsed = fPaletteUsed;
  if (d->fLocation == ieTBitmap) d->WriteTBitmapColorTable();
}

// ---------------------------------------------------------------------------------------------
// Allocation

void TIEBitmap::SetCounts() {
  fBitCount = IEBitsOf(fPixelFormat);
  fChannelCount = IEChannelsOf(fPixelFormat);
  const int64_t len = RowByteLength(fWidth, fBitCount, fBitAlignment);
  fRowLen = len > INT32_MAX ? 0 : int32_t(len);
}

bool TIEBitmap::Allocate(int32_t ImageWidth, int32_t ImageHeight, TIEPixelFormat ImagePixelFormat) {
  if (!fFullReallocate && ImageWidth == fWidth && ImageHeight == fHeight && ImagePixelFormat == fPixelFormat)
    return true;
  // A platform bitmap (a caller's one above all) stays the image's storage and is re-laid by the
  // placement; everything else is released, so nothing of a previous placement is left behind.
  FreeForRefill(true);
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fPixelFormat = ImagePixelFormat;
  const bool ok = AllocateImage();
  if (!ok) {
    fWidth = 0;
    fHeight = 0;
    fRowLen = 0;
    fRGBPalette.reset();
    fRGBPaletteLen = 0;
  }
  fFullReallocate = false;
  return ok;
}

bool TIEBitmap::AllocateImage() {
  const bool ok = PlaceImage();
  // A failed placement leaves no platform bitmap behind whose old pixels the getters would read.
  if (!ok && fBitmap) DropTBitmap();
  return ok;
}

bool TIEBitmap::PlaceImage() {
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat <= ienull || fPixelFormat > ie32RGB) return false;
  if (!IEPixelsWithinLimit(fWidth, fHeight)) return false;
  if (fPixelFormat == ie8p) {
    if (!fRGBPalette) fRGBPalette = std::make_unique<TRGB[]>(256);
    fRGBPaletteLen = 256;
  }
  SetCounts();
  // A width or height from a file header must never wrap a size: the row and the raster are
  // computed in 64 bits and checked against the library's limit.
  if (fRowLen <= 0) return false;
  if (int64_t(fRowLen) > IEMaxBlockSize / fHeight) return false;
  const int64_t S = RasterSize();

  if (fLocation == ieFile && S < fMinFileSize) fLocation = ieMemory;
  else if (fLocation == ieMemory && S > fMinFileSize) fLocation = ieFile;

  if (fLocation == ieTBitmap) {
    if (IEPlatformBitmapHolds(fPixelFormat) && PlaceInTBitmap(S)) {
      fFull = false;
      return true;
    }
    // A format or a size the platform bitmap cannot take goes to memory (or by size to the file):
    // the pixels are never converted or lost on the way. The image then no longer lives in a
    // platform bitmap (a caller's one stays the caller's).
    DropTBitmap();
    fLocation = S > fMinFileSize ? ieFile : ieMemory;
  }
  bool ok = false;
  if (fLocation == ieFile) {
    ok = PlaceInFile(S);
    if (!ok) fLocation = ieMemory;
  }
  if (!ok && fLocation == ieMemory) ok = PlaceInMemory();
  if (!ok && fLocation == ieMemory && FileFallbackEnabled) {
    fLocation = ieFile;
    ok = PlaceInFile(S);
  }
  if (ok) fFull = false;
  return ok;
}

bool TIEBitmap::PlaceInMemory() {
  if (AllocAligned(RasterSize())) return true;
  return FragmentsEnabled && AllocateFragments();
}

bool TIEBitmap::PlaceInFile(int64_t Size) { return fmemmap->AllocateFile(Size, "IMG", true); }

bool TIEBitmap::PlaceInTBitmap(int64_t Size) {
  if (Size > PhysicalMemory()) return false;
  const bool created = fBitmap == nullptr;
  try {
    if (created) fBitmap = new PlatformBitmap();
    fBitmap->SetSize(0, 0);
    fBitmap->SetPixelFormat(pfDevice);
    switch (fPixelFormat) {
      case ie1g: fBitmap->SetPixelFormat(pf1bit); break;
      case ie8p:
      case ie8g: fBitmap->SetPixelFormat(pf8bit); break;
      case ie24RGB: fBitmap->SetPixelFormat(pf24bit); break;
      default: fBitmap->SetPixelFormat(pf32bit); break;
    }
    fBitmap->SetSize(fWidth, fHeight);
  } catch (const std::exception&) {
    if (created) {
      delete fBitmap;
      fBitmap = nullptr;
    }
    return false;
  }
  fRowLen = int32_t(fBitmap->RowLength());
  WriteTBitmapColorTable();
  BuildBitmapScanlines();
  return true;
}

void TIEBitmap::BuildBitmapScanlines() {
  fBitmapScanlines.clear();
  if (!fBitmap) return;
  fBitmapScanlines.resize(size_t(std::max(fBitmap->Height(), 0)));
  for (int32_t r = 0; r < fBitmap->Height(); ++r) fBitmapScanlines[size_t(r)] = fBitmap->ScanLine(r);
}

bool TIEBitmap::AllocAligned(int64_t Size) {
  if (!AllocAllowed(TIEAllocKind::Block, Size + 128)) return false;
  void* p = AllocBlock(fMemoryAllocator, Size + 128);
  if (!p) return false;
  fRealMemory = p;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63);
  fMemory = reinterpret_cast<uint8_t*>(a);
  return true;
}

void TIEBitmap::FreeAligned() {
  if (fRealMemory) ReleaseBlock(fMemoryAllocator, fRealMemory);
  fRealMemory = nullptr;
  fMemory = nullptr;
}

bool TIEBitmap::AllocateFragments() {
  int64_t N = 4;
  while (true) {
    const int64_t R = (fHeight + N - 1) / N;
    const int64_t F = R * fRowLen;
    if (F < kMinFragmentSize && N > 4) return false;
    std::vector<uint8_t*> blocks;
    blocks.reserve(size_t(N));
    bool ok = true;
    for (int64_t i = 0; i < N; ++i) {
      void* p = AllocAllowed(TIEAllocKind::Fragment, F) ? std::calloc(1, size_t(std::max<int64_t>(F, 1))) : nullptr;
      if (!p) {
        ok = false;
        break;
      }
      blocks.push_back(static_cast<uint8_t*>(p));
    }
    if (ok) {
      fFragments = std::move(blocks);
      fFragmentsCount = int32_t(N);
      fRowsPerFragment = int32_t(R);
      return true;
    }
    for (auto* p : blocks) std::free(p);
    N *= 2;
    if (N >= fHeight) return false;
  }
}

void TIEBitmap::FreeFragments() {
  for (auto* p : fFragments) std::free(p);
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
}

void TIEBitmap::ReleaseRows() {
  // Nothing mapped (always so for rows in memory): nothing is changed, and threads that only read
  // the image may call this at once.
  if (!fWorkingMap && fScanlinesToUnMapPtr.empty()) return;
  if (fWorkingMap) fmemmap->UnMap(fWorkingMap);
  fWorkingMap = nullptr;
  for (void* p : fScanlinesToUnMapPtr) fmemmap->UnMap(p);
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
}

void TIEBitmap::FreeImage(bool freeAlpha) {
  if (freeAlpha) fAlphaChannel.reset();
  fRGBPalette.reset();
  fRGBPaletteLen = 0;
  ReleaseRows();
  fmemmap->DeAllocate();
  if (!fEncapsulatedFromMemory) FreeAligned();
  fMemory = nullptr;
  fRealMemory = nullptr;
  if (!fEncapsulatedFromTBitmap) delete fBitmap;
  fBitmap = nullptr;
  fBitmapScanlines.clear();
  FreeFragments();
  fWidth = fHeight = fRowLen = fBitCount = fChannelCount = 0;
  fFull = false;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
}

void TIEBitmap::FreeForRefill(bool freeAlpha) {
  PlatformBitmap* keep = fLocation == ieTBitmap ? fBitmap : nullptr;
  const bool wrapped = fEncapsulatedFromTBitmap;
  if (keep) fEncapsulatedFromTBitmap = true;  // FreeImage leaves it alone
  FreeImage(freeAlpha);
  fBitmap = keep;
  fEncapsulatedFromTBitmap = keep && wrapped;
}

void TIEBitmap::DropTBitmap() {
  if (!fEncapsulatedFromTBitmap) delete fBitmap;
  fBitmap = nullptr;
  fBitmapScanlines.clear();
  fEncapsulatedFromTBitmap = false;
}

void TIEBitmap::SetEncapsulatedFromTBitmap(bool Value) { fEncapsulatedFromTBitmap = Value; }

void TIEBitmap::SetEncapsulatedFromMemory(bool Value) {
  if (Value == fEncapsulatedFromMemory) return;
  if (Value) {
    // Only the image knows where its own aligned block starts: nobody else could release it.
    if (fRealMemory) return;
    fEncapsulatedFromMemory = true;
    return;
  }
  // The image takes the caller's block over and releases it with free() like its own blocks.
  if (fMemory && !fRealMemory) fRealMemory = fMemory;
  fEncapsulatedFromMemory = false;
}

void TIEBitmap::SetVclBitmap(PlatformBitmap* Value) {
  if (Value == fBitmap && fLocation == ieTBitmap) return;
  if (!Value) {
    FreeImage(false);
    return;
  }
  EncapsulateTBitmap(Value, true);
  fEncapsulatedFromTBitmap = false;  // the image owns it from now on
}

void TIEBitmap::SetMemoryAllocator(TIEMemoryAllocator Value) {
  if (!fRealMemory) fMemoryAllocator = Value;
}

// ---------------------------------------------------------------------------------------------
// Rows

void* TIEBitmap::ScanLine(int32_t Row) {
  const int32_t b = fOrigin == ieboBOTTOMLEFT ? Row : fHeight - 1 - Row;
  switch (fLocation) {
    case ieMemory:
      if (fFragmentsCount > 0) return fFragments[size_t(b / fRowsPerFragment)] + int64_t(b % fRowsPerFragment) * fRowLen;
      return fMemory + int64_t(fRowLen) * (fHeight - 1 - b);
    case ieFile:
      if (fWorkingMap) fmemmap->UnMap(fWorkingMap);
      fWorkingMap = fmemmap->Map(int64_t(b) * fRowLen, fRowLen, fAccess);
      return fWorkingMap;
    case ieTBitmap:
      return b >= 0 && b < int32_t(fBitmapScanlines.size()) ? fBitmapScanlines[size_t(b)] : nullptr;
  }
  return nullptr;
}

void* TIEBitmap::GetRow(int32_t Row) {
  if (fLocation != ieFile) return ScanLine(Row);
  if (fWorkingMap) fmemmap->UnMap(fWorkingMap);
  fWorkingMap = nullptr;
  const int32_t b = fOrigin == ieboBOTTOMLEFT ? Row : fHeight - 1 - Row;
  void* p = fmemmap->Map(int64_t(b) * fRowLen, fRowLen, fAccess);
  if (p) {
    fScanlinesToUnMapPtr.push_back(p);
    fScanlinesToUnMapRow.push_back(Row);
  }
  return p;
}

void TIEBitmap::FreeRow(int32_t Row) {
  if (fLocation != ieFile) return;
  for (size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i) {
    if (fScanlinesToUnMapRow[i] == Row) {
      fmemmap->UnMap(fScanlinesToUnMapPtr[i]);
      fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + std::ptrdiff_t(i));
      fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + std::ptrdiff_t(i));
      return;
    }
  }
}

void TIEBitmap::FillBytes(uint8_t Value) {
  if (fWidth <= 0 || fHeight <= 0 || fRowLen <= 0) return;
  const TIEDataAccess saved = fAccess;
  fAccess = iedWrite;
  for (int32_t r = 0; r < fHeight; ++r) {
    void* p = ScanLine(r);
    if (p) std::memset(p, Value, size_t(fRowLen));
  }
  ReleaseRows();
  fAccess = saved;
}

bool TIEBitmap::CopyRowsFrom(TIEBitmap& Source) {
  const int32_t rows = std::min(fHeight, Source.fHeight);
  const int32_t bytes = std::min(fRowLen, Source.fRowLen);
  if (rows <= 0 || bytes <= 0) return true;
  const TIEDataAccess savedSrc = Source.fAccess, savedDst = fAccess;
  Source.fAccess = iedRead;
  fAccess = iedWrite;
  // A destination row of a file image not fully overwritten must keep its earlier content.
  if (bytes < fRowLen) fAccess = iedRead | iedWrite;
  bool ok = true;
  for (int32_t r = 0; r < rows; ++r) {
    void* d = ScanLine(r);
    const void* s = Source.ScanLine(r);
    if (d && s) std::memcpy(d, s, size_t(bytes));
    else ok = false;
  }
  Source.ReleaseRows();
  ReleaseRows();
  Source.fAccess = savedSrc;
  fAccess = savedDst;
  return ok && !Source.StorageFailed() && !StorageFailed();
}

// ---------------------------------------------------------------------------------------------
// Moving storage

void TIEBitmap::SwitchTo(TIEBitmap& Target) {
  // Storage never moves between an image and its own alpha channel: freeing the one would free the
  // other.
  if (&Target == this || &Target == fAlphaChannel.get() || Target.fAlphaChannel.get() == this) return;
  if (Target.FreesStorageOf(*this)) {
    // This image reads storage that Target frees below (it wraps Target's block, say): Target takes
    // a copy that owns its storage instead. Should the copy fail, nothing moves.
    auto copy = NewLike();
    copy->fIsAlpha = false;
    copy->fLocation = fLocation == ieTBitmap ? ieFile : fLocation;  // placed by size
    if (!copy->Assign(this)) return;
    copy->fIsAlpha = fIsAlpha;
    copy->fFull = fFull;
    FreeImage(true);
    fPixelFormat = ienull;
    fFullReallocate = true;
    copy->SwitchTo(Target);
    return;
  }
  Target.FreeImage(true);
  Target.fWidth = fWidth;
  Target.fHeight = fHeight;
  Target.fBitCount = fBitCount;
  Target.fChannelCount = fChannelCount;
  Target.fRowLen = fRowLen;
  Target.fPixelFormat = fPixelFormat;
  Target.fWorkingMap = fWorkingMap;
  Target.fRGBPalette = std::move(fRGBPalette);
  Target.fRGBPaletteLen = fRGBPaletteLen;
  Target.fAlphaChannel = std::move(fAlphaChannel);
  Target.fIsAlpha = fIsAlpha;
  Target.fMemory = fMemory;
  Target.fRealMemory = fRealMemory;
  Target.fBitmap = fBitmap;
  Target.fBitmapScanlines = std::move(fBitmapScanlines);
  Target.fLocation = fLocation;
  Target.fFull = fFull;
  Target.fEncapsulatedFromTBitmap = fEncapsulatedFromTBitmap;
  Target.fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  Target.fFragments = std::move(fFragments);
  Target.fFragmentsCount = fFragmentsCount;
  Target.fRowsPerFragment = fRowsPerFragment;
  Target.fOrigin = fOrigin;
  Target.fmemmap = std::move(fmemmap);
  Target.fScanlinesToUnMapPtr = std::move(fScanlinesToUnMapPtr);
  Target.fScanlinesToUnMapRow = std::move(fScanlinesToUnMapRow);
  Target.fDefaultDitherMethod = fDefaultDitherMethod;
  Target.fBitAlignment = fBitAlignment;
  Target.fMemoryAllocator = fMemoryAllocator;

  fmemmap = std::make_unique<TIEFileBuffer>();
  fWorkingMap = nullptr;
  fRGBPaletteLen = 0;
  fMemory = nullptr;
  fRealMemory = nullptr;
  fBitmap = nullptr;
  fBitmapScanlines.clear();
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fWidth = fHeight = fBitCount = fChannelCount = fRowLen = 0;
  fPixelFormat = ienull;
  fFull = false;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
  fFullReallocate = true;
  fOrigin = ieboBOTTOMLEFT;
}

std::unique_ptr<TIEBitmap> TIEBitmap::NewLike() const {
  auto b = std::make_unique<TIEBitmap>();
  b->fLocation = fLocation;
  b->fBitAlignment = fBitAlignment;
  b->fMemoryAllocator = fMemoryAllocator;
  b->fMinFileSize = fMinFileSize;
  b->fIsAlpha = fIsAlpha;
  b->fDefaultDitherMethod = fDefaultDitherMethod;
  b->fOrigin = fOrigin;
  return b;
}

std::unique_ptr<TIEBitmap> TIEBitmap::NewResult() const {
  auto b = NewLike();
  b->fIsAlpha = false;
  if (b->fLocation == ieTBitmap) b->fLocation = ieFile;  // placed by size; the bitmap is re-laid from it
  return b;
}

void TIEBitmap::TakeResult(TIEBitmap& Result, bool WithAlpha) {
  if (&Result == this) return;
  const TIEDitherMethod dither = fDefaultDitherMethod;
  std::unique_ptr<TIEBitmap> resultAlpha = std::move(Result.fAlphaChannel);
  UpdateFromTBitmap();
  {
    // A platform bitmap (a caller's one too) keeps showing the image: it is re-laid in place. Should
    // it not take the result, the result's storage is taken instead.
    if (fLocation == ieTBitmap && fBitmap) {
      std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
      const bool isAlpha = fIsAlpha;
      if (!AssignPixels(&Result, false)) TakeStorage(Result);
      else fFull = Result.fFull;
      fAlphaChannel = std::move(alpha);
      fIsAlpha = isAlpha;
    } else {
      TakeStorage(Result);
    }
  }
  if (WithAlpha) {
    fAlphaChannel = fIsAlpha ? nullptr : std::move(resultAlpha);
    if (fAlphaChannel) {
      fAlphaChannel->fIsAlpha = true;
      fAlphaChannel->fAlphaChannel.reset();
    }
  }
  fDefaultDitherMethod = dither;
  fFullReallocate = true;
}

void TIEBitmap::TakeStorage(TIEBitmap& Source) {
  std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
  const bool isAlpha = fIsAlpha;
  Source.SwitchTo(*this);
  fAlphaChannel = std::move(alpha);
  fIsAlpha = isAlpha;
}

// ---------------------------------------------------------------------------------------------
// Size, alignment and place

bool TIEBitmap::ResizeTo(int32_t NewWidth, int32_t NewHeight) {
  if (fLocation == ieTBitmap && fBitmap) return ResizeTBitmap(NewWidth, NewHeight);
  // The new storage (and the alpha channel's) is built completely before anything is replaced, so
  // a failure leaves the image as it was.
  auto next = NewLike();
  if (!next->Allocate(NewWidth, NewHeight, fPixelFormat)) return false;
  if (fIsAlpha) next->FillBytes(255);  // uncovered alpha is opaque
  if (!next->CopyRowsFrom(*this)) return false;
  CopyPaletteTo(next.get());
  std::unique_ptr<TIEBitmap> nextAlpha;
  if (fAlphaChannel) {
    nextAlpha = fAlphaChannel->NewLike();
    if (!nextAlpha->Allocate(NewWidth, NewHeight, ie8g)) return false;
    nextAlpha->FillBytes(255);
    if (!nextAlpha->CopyRowsFrom(*fAlphaChannel)) return false;
  }
  TakeStorage(*next);
  if (nextAlpha) fAlphaChannel = std::move(nextAlpha);
  fFull = false;
  return true;
}

bool TIEBitmap::ResizeTBitmap(int32_t NewWidth, int32_t NewHeight) {
  // The pixel limit of every allocation holds here too, although the bitmap is not re-allocated
  // through Allocate.
  if (NewWidth > 0 && NewHeight > 0 && !IEPixelsWithinLimit(NewWidth, NewHeight)) return false;
  // The platform bitmap is resized where it is, so that a caller's bitmap keeps showing the image.
  // The alpha channel's new storage is built first: a failure leaves the image as it was.
  std::unique_ptr<TIEBitmap> nextAlpha;
  if (fAlphaChannel) {
    nextAlpha = fAlphaChannel->NewLike();
    if (!nextAlpha->Allocate(NewWidth, NewHeight, ie8g)) return false;
    nextAlpha->FillBytes(255);
    if (!nextAlpha->CopyRowsFrom(*fAlphaChannel)) return false;
  }
  const int32_t oldWidth = fWidth, oldHeight = fHeight;
  if (fOrigin == ieboBOTTOMLEFT) {
    // The platform bitmap keeps its top-left pixels, which are the picture's top-left ones.
    try {
      fBitmap->SetSize(NewWidth, NewHeight);
    } catch (const EPlatformBitmapError&) {
      return false;
    }
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    fRowLen = int32_t(fBitmap->RowLength());
    BuildBitmapScanlines();
  } else {
    // Rows stored upside down: the kept rows go through a copy and back into the re-laid bitmap.
    auto next = NewLike();
    next->fLocation = ieFile;  // placed by size
    if (!next->Allocate(NewWidth, NewHeight, fPixelFormat) || !next->CopyRowsFrom(*this)) return false;
    CopyPaletteTo(next.get());
    // Should the bitmap not take the new size, the copy is kept where it is (pixels are never lost).
    if (!AssignPixels(next.get(), false)) TakeStorage(*next);
  }
  if (fIsAlpha) {
    // Uncovered alpha is opaque.
    FillRect(oldWidth, 0, fWidth - 1, fHeight - 1, 255);
    FillRect(0, oldHeight, fWidth - 1, fHeight - 1, 255);
  }
  if (nextAlpha) fAlphaChannel = std::move(nextAlpha);
  fFull = false;
  return true;
}

bool TIEBitmap::SetWidth(int32_t Value) {
  UpdateFromTBitmap();
  if (Value == fWidth) return true;
  if (fPixelFormat == ienull || fHeight <= 0) {
    if (fAlphaChannel) fAlphaChannel->SetWidth(Value);
    fWidth = Value;
    return true;
  }
  return ResizeTo(Value, fHeight);
}

bool TIEBitmap::SetHeight(int32_t Value) {
  UpdateFromTBitmap();
  if (Value == fHeight) return true;
  if (fPixelFormat == ienull || fWidth <= 0) {
    if (fAlphaChannel) fAlphaChannel->SetHeight(Value);
    fHeight = Value;
    return true;
  }
  return ResizeTo(fWidth, Value);
}

bool TIEBitmap::SetBitAlignment(int32_t Value) {
  if (Value == fBitAlignment) return true;
  if (Value <= 0 || Value % 8 != 0) return false;
  fFullReallocate = true;
  if (fLocation != ieMemory) return false;
  if (IsEmpty()) {
    fBitAlignment = Value;
    return true;
  }
  auto next = NewLike();
  next->fBitAlignment = Value;
  if (!next->Allocate(fWidth, fHeight, fPixelFormat)) return false;
  if (!next->CopyRowsFrom(*this)) return false;
  CopyPaletteTo(next.get());
  TakeStorage(*next);
  return true;
}

bool TIEBitmap::SetLocation(TIELocation Value) {
  if (Value == fLocation) return true;
  fFullReallocate = true;
  if (IsEmpty()) {
    FreeImage(false);
    fLocation = Value;
    return true;
  }
  auto next = NewLike();
  next->fLocation = Value;
  if (!next->Allocate(fWidth, fHeight, fPixelFormat)) return false;  // the old storage stays
  if (next->fLocation == fLocation) return true;  // the rules chose the place it already has
  if (!next->CopyRowsFrom(*this)) return false;  // the old storage stays
  CopyPaletteTo(next.get());
  TakeStorage(*next);
  fFull = false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Platform bitmap

void TIEBitmap::UpdateFromTBitmap() {
  if (fLocation != ieTBitmap || !fBitmap) return;
  TIEPixelFormat pf;
  switch (fBitmap->PixelFormat()) {
    case pf1bit: pf = ie1g; break;
    case pf8bit: {
      bool ramp = fBitmap->ColorTableCount() == 256;
      for (int32_t i = 0; ramp && i < 256; ++i) ramp = fBitmap->ColorTableEntry(i) == TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      pf = fIsAlpha || ramp ? ie8g : ie8p;
      break;
    }
    case pf32bit: pf = ie32RGB; break;
    default: pf = ie24RGB; break;
  }
  const int32_t w = fBitmap->Width(), h = fBitmap->Height();
  if (w != fWidth || h != fHeight || pf != fPixelFormat) {
    fWidth = w;
    fHeight = h;
    fPixelFormat = pf;
    fBitCount = IEBitsOf(pf);
    fChannelCount = IEChannelsOf(pf);
    fRowLen = int32_t(fBitmap->RowLength());
    FitPaletteTo(pf);
    if (fAlphaChannel && (fAlphaChannel->fWidth != w || fAlphaChannel->fHeight != h)) {
      // The alpha channel follows the new size; it starts opaque. One that cannot be had is
      // dropped (the image is then opaque), never left empty beside the pixels.
      if (fAlphaChannel->Allocate(w, h, ie8g)) {
        fAlphaChannel->FillBytes(255);
        fAlphaChannel->fFull = true;
      } else {
        fAlphaChannel.reset();
      }
    }
    BuildBitmapScanlines();
  } else if (fHeight > 0 && !fBitmapScanlines.empty() && fBitmapScanlines[0] != fBitmap->ScanLine(0)) {
    BuildBitmapScanlines();
  }
  if (fPixelFormat == ie8p && fRGBPalette) {
    const int32_t n = std::min(fBitmap->ColorTableCount(), fRGBPaletteLen);
    std::copy_n(fBitmap->ColorTable(), n, fRGBPalette.get());
  }
}

// ---------------------------------------------------------------------------------------------
// Alpha channel

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel) {
    UpdateFromTBitmap();
    auto channel = CreateAsAlphaChannel(fWidth, fHeight, fLocation);
    // A channel whose storage cannot be had is no channel: the caller's operation fails, it never
    // writes rows into an empty one.
    if (fWidth > 0 && fHeight > 0 && channel->IsEmpty()) return nullptr;
    fAlphaChannel = std::move(channel);
  }
  return fAlphaChannel.get();
}

void TIEBitmap::SetAlphaChannel(std::unique_ptr<TIEBitmap> Value) {
  if (fIsAlpha) return;
  if (Value) {
    Value->fIsAlpha = true;
    Value->fAlphaChannel.reset();
  }
  fAlphaChannel = std::move(Value);
}

std::unique_ptr<TIEBitmap> TIEBitmap::AlphaCopyOf(TIEBitmap* Source) const {
  auto a = std::make_unique<TIEBitmap>();
  a->fIsAlpha = true;
  a->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
  if (!a->Assign(Source)) return nullptr;
  return a;
}

bool TIEBitmap::CopyAlphaFrom(TIEBitmap* Source) {
  // A channel that cannot be copied leaves none behind (never an empty one to write into).
  fAlphaChannel = AlphaCopyOf(Source);
  return fAlphaChannel != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Copies

void TIEBitmap::Assign(TIEBaseBitmap* Source) {
  if (auto* src = dynamic_cast<TIEBitmap*>(Source)) Assign(src);
}

// ---------------------------------------------------------------------------------------------
// Storage that an operation's source and destination share

TIEStorageBlocks& TIEStorageBlocks::Add(const void* Begin, int64_t Size) {
  if (Begin && Size > 0) {
    const auto b = reinterpret_cast<uintptr_t>(Begin);
    fBlocks.emplace_back(b, b + uint64_t(Size));
  }
  return *this;
}

TIEStorageBlocks& TIEStorageBlocks::Add(const TIEBitmap& Image, TIEStorageUse Use, bool WithAlpha) {
  Image.AddStorageBlocks(*this, Use, WithAlpha);
  return *this;
}

TIEStorageBlocks& TIEStorageBlocks::Add(PlatformBitmap& Bitmap) {
  // The object itself is deleted or re-laid, even while it holds no pixels.
  Add(&Bitmap, int64_t(sizeof(PlatformBitmap)));
  return Add(Bitmap.Bits(), Bitmap.RowLength() * Bitmap.Height());
}

TIEStorageBlocks& TIEStorageBlocks::Add(TStream& Stream) {
  const void* begin = nullptr;
  int64_t size = 0;
  if (Stream.MemoryBlock(begin, size)) Add(begin, size);
  return *this;
}

bool TIEStorageBlocks::Holds(const TIEStorageBlocks& Other) const {
  for (const auto& [b1, e1] : fBlocks)
    for (const auto& [b2, e2] : Other.fBlocks)
      if (b1 < e2 && b2 < e1) return true;
  return false;
}

void TIEBitmap::AddStorageBlocks(TIEStorageBlocks& Blocks, TIEStorageUse Use, bool WithAlpha) const {
  // The image object: a source that is the destination itself (or its alpha channel, freed with
  // it) is read after the destination has changed.
  Blocks.Add(this, int64_t(sizeof(TIEBitmap)));
  if (fLocation == ieMemory) {
    if (fFragmentsCount > 0) {
      for (const uint8_t* f : fFragments) Blocks.Add(f, int64_t(fRowsPerFragment) * fRowLen);
    } else if (fMemory && (Use != TIEStorageUse::Freed || !fEncapsulatedFromMemory)) {
      // An own block starts at fRealMemory, some bytes before the aligned rows; a caller's block is
      // never freed, only read or written.
      const bool own = Use == TIEStorageUse::Freed && fRealMemory;
      const auto* begin = own ? static_cast<const uint8_t*>(fRealMemory) : fMemory;
      Blocks.Add(begin, (fMemory - begin) + RasterSize());
    }
  } else if (fLocation == ieTBitmap && fBitmap) {
    Blocks.Add(*fBitmap);
  }
  // Rows handed out for a temporary file (ScanLine, GetRow) are heap buffers that the next row
  // access or ReleaseRows frees.
  if (fmemmap)
    for (const TIEFileBufferMapping& m : fmemmap->Mappings()) Blocks.Add(m.Ptr, m.InSize);
  if (fRGBPalette) Blocks.Add(fRGBPalette.get(), int64_t(fRGBPaletteLen) * int64_t(sizeof(TRGB)));
  if (WithAlpha && fAlphaChannel) fAlphaChannel->AddStorageBlocks(Blocks, Use, true);
}

bool TIEBitmap::FreesStorageOf(const void* Bytes, int64_t Size) const {
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Freed).Holds(TIEStorageBlocks(Bytes, Size));
}

bool TIEBitmap::FreesStorageOf(PlatformBitmap& Bitmap) const {
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Freed).Holds(TIEStorageBlocks().Add(Bitmap));
}

bool TIEBitmap::FreesStorageOf(TStream& Stream) const {
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Freed).Holds(TIEStorageBlocks().Add(Stream));
}

bool TIEBitmap::FreesStorageOf(TIEBitmap& Source, bool SourceAlpha) const {
  const TIEStorageBlocks read = TIEStorageBlocks().Add(Source, TIEStorageUse::Read, SourceAlpha);
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Freed).Holds(read);
}

bool TIEBitmap::WritesStorageOf(TIEBitmap& Source, bool SourceAlpha) const {
  const TIEStorageBlocks read = TIEStorageBlocks().Add(Source, TIEStorageUse::Read, SourceAlpha);
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Written).Holds(read);
}

bool TIEBitmap::WritesStorageOf(const void* Bytes, int64_t Size) const {
  return TIEStorageBlocks().Add(*this, TIEStorageUse::Written).Holds(TIEStorageBlocks(Bytes, Size));
}

bool TIEBitmap::AssignPixels(TIEBitmap* src, bool WholeImage) {
  if (fLocation == ieTBitmap && fBitmap && src->fLocation == ieTBitmap && src->fBitmap == fBitmap) {
    // src shows this image's own platform bitmap: the pixels are here already, and the bitmap that
    // src reads is neither re-laid nor freed under it. Taking src's row order makes this image show
    // them as src does.
    if (WholeImage) {
      fAlphaChannel.reset();
      fBitAlignment = src->fBitAlignment;
    }
    fOrigin = src->fOrigin;
    BuildBitmapScanlines();
    UpdateFromTBitmap();
    src->CopyPaletteTo(this);
    return true;
  }
  // src's pixels lie in storage of this image, which is freed or re-laid below: they are copied
  // first (its alpha channel is the caller's to take care of).
  std::unique_ptr<TIEBitmap> copy;
  if (FreesStorageOf(*src, false)) {
    copy = src->NewLike();
    copy->fLocation = ieFile;  // placed by size
    if (!copy->AssignPixels(src, true)) return false;
    src = copy.get();
  }
  const int32_t w = src->Width(), h = src->Height();
  const TIEPixelFormat pf = src->PixelFormat();
  FreeForRefill(WholeImage);  // a platform bitmap stays the storage, re-laid for src
  fWidth = w;
  fHeight = h;
  fPixelFormat = pf;
  if (WholeImage) fBitAlignment = src->fBitAlignment;
  // The placement follows this image's Location; a format that a platform bitmap cannot hold goes
  // to memory, so the rows are always copied into the layout they came from.
  if (!AllocateImage()) {
    fWidth = fHeight = fRowLen = 0;
    fRGBPalette.reset();
    fRGBPaletteLen = 0;
    return false;
  }
  // File to file in large blocks only when both files hold the rows in the same layout.
  bool copied;
  if (fLocation == ieFile && src->fLocation == ieFile && fRowLen == src->fRowLen && fOrigin == src->fOrigin)
    copied = src->fmemmap->CopyTo(*fmemmap, 0, RasterSize());
  else
    copied = CopyRowsFrom(*src);
  src->CopyPaletteTo(this);
  // Rows of a file-held image that could not be read or stored leave zeros behind.
  return copied && !src->StorageFailed() && !StorageFailed();
}

bool TIEBitmap::Assign(TIEBitmap* src) {
  if (!src || src == this) return true;
  fFullReallocate = true;
  const bool srcEmpty = src->IsEmpty();
  if (fLocation == ieTBitmap && srcEmpty) return true;
  // The copy frees this image's alpha channel before it reads the source: a source that is that
  // channel is held here until its pixels are copied. The image then has no alpha channel, as the
  // channel itself has none.
  std::unique_ptr<TIEBitmap> ownAlpha;
  if (src == fAlphaChannel.get()) ownAlpha = std::move(fAlphaChannel);
  // A source whose alpha channel reads storage of this image, which the copy frees or re-lays
  // before it takes the channel: the channel is copied first.
  TIEBitmap* srcAlpha = fIsAlpha ? nullptr : src->fAlphaChannel.get();
  std::unique_ptr<TIEBitmap> alphaCopy;
  if (srcAlpha && FreesStorageOf(*srcAlpha)) {
    alphaCopy = srcAlpha->NewLike();
    alphaCopy->fLocation = ieFile;  // placed by size
    if (!alphaCopy->AssignPixels(srcAlpha, true)) return false;
    srcAlpha = alphaCopy.get();
  }
  bool ok = true;
  if (srcEmpty) {
    FreeImage(true);
    fWidth = fHeight = fRowLen = 0;
    fPixelFormat = src->fPixelFormat;
    fBitAlignment = src->fBitAlignment;
  } else {
    ok = AssignPixels(src, true);
    if (ok) fFull = src->fFull;
  }
  if (srcAlpha && ok) ok = CopyAlphaFrom(srcAlpha);
  fDefaultDitherMethod = src->fDefaultDitherMethod;
  return ok;
}

bool TIEBitmap::AssignImage(TIEBitmap* Source) {
  if (!Source || Source == this || Source->IsEmpty()) return true;
  fFullReallocate = true;
  const bool ok = AssignPixels(Source, false);
  fFull = false;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Wrapping outside pixels

void TIEBitmap::EncapsulateTBitmap(PlatformBitmap* obj, bool DoFreeImage) {
  if (!obj) return;
  if (obj == fBitmap && fLocation == ieTBitmap) {
    UpdateFromTBitmap();
    return;
  }
  // The current pixels are always released (they would otherwise be lost track of).
  if (!DoFreeImage) ReleaseRows();
  FreeImage(DoFreeImage);
  fBitmap = obj;
  fEncapsulatedFromTBitmap = true;
  fLocation = ieTBitmap;
  fWidth = obj->Width();
  fHeight = obj->Height();
  switch (obj->PixelFormat()) {
    case pf1bit: fPixelFormat = ie1g; break;
    case pf24bit: fPixelFormat = ie24RGB; break;
    case pf32bit: fPixelFormat = ie32RGB; break;
    default: fPixelFormat = ienull; break;  // settled by the refresh below
  }
  fBitCount = IEBitsOf(fPixelFormat);
  fChannelCount = IEChannelsOf(fPixelFormat);
  fRowLen = int32_t(obj->RowLength());
  BuildBitmapScanlines();
  UpdateFromTBitmap();
}

void TIEBitmap::EncapsulateMemory(void* mem, int32_t bmpWidth, int32_t bmpHeight, TIEPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TIEBitmapOrigin Origin) {
  if (!mem) return;
  FreeImage(DoFreeImage);
  fWidth = bmpWidth;
  fHeight = bmpHeight;
  fPixelFormat = bmpPixelFormat;
  SetCounts();
  fMemory = static_cast<uint8_t*>(mem);
  fRealMemory = nullptr;
  fEncapsulatedFromMemory = true;
  fLocation = ieMemory;
  fOrigin = Origin;
  if (fPixelFormat == ie8p) {
    fRGBPalette = std::make_unique<TRGB[]>(256);
    fRGBPaletteLen = 256;
  }
}

bool TIEBitmap::CopyFromMemory(const void* SrcBuffer, int32_t SrcWidth, int32_t SrcHeight,
                               TIEPixelFormat SrcPixelFormat, TIEBitmapOrigin SrcOrigin, int32_t SrcRowLen) {
  if (!SrcBuffer || SrcWidth <= 0 || SrcHeight <= 0) return false;
  // The caller's rows must hold the pixels they are said to hold.
  const int64_t pixelBytes = (int64_t(SrcWidth) * IEBitsOf(SrcPixelFormat) + 7) / 8;
  if (SrcRowLen <= 0 || SrcRowLen < pixelBytes) return false;
  const int64_t srcSize = int64_t(SrcRowLen) * SrcHeight;
  if (WritesStorageOf(SrcBuffer, srcSize)) {
    // Rows (or a palette) of this image's own storage, which the allocation frees or the copy
    // overwrites: they are read from a copy, and the copy then goes as from a caller's buffer.
    const auto* b = static_cast<const uint8_t*>(SrcBuffer);
    const std::vector<uint8_t> copy(b, b + srcSize);
    return CopyFromMemory(copy.data(), SrcWidth, SrcHeight, SrcPixelFormat, SrcOrigin, SrcRowLen);
  }
  if (!Allocate(SrcWidth, SrcHeight, SrcPixelFormat)) return false;
  const auto* src = static_cast<const uint8_t*>(SrcBuffer);
  const int32_t bytes = std::min(SrcRowLen, fRowLen);
  const TIEDataAccess saved = fAccess;
  // A row not fully overwritten keeps its padding from the file.
  fAccess = bytes < fRowLen ? (iedRead | iedWrite) : iedWrite;
  for (int32_t y = 0; y < fHeight; ++y) {
    const int64_t r = SrcOrigin == ieboTOPLEFT ? y : int64_t(fHeight) - 1 - y;
    if (void* d = ScanLine(y)) std::memcpy(d, src + r * SrcRowLen, size_t(bytes));
  }
  ReleaseRows();
  fAccess = saved;
  fFull = false;
  return !StorageFailed();
}

// ---------------------------------------------------------------------------------------------
// Filling

void TIEBitmap::FillPixelBytes(double Value, uint8_t* Bytes, bool& MakesFull) {
  const int32_t v = ClampTrunc(Value);
  const TRGB c = TColorToTRGB(v);
  const bool white = c == TRGB{255, 255, 255};
  std::memset(Bytes, 0, 6);
  MakesFull = false;
  switch (fPixelFormat) {
    case ie1g:
      Bytes[0] = v != 0 ? 255 : 0;
      MakesFull = v != 0;
      break;
    case ie8p:
    case ie8g:
      Bytes[0] = uint8_t(v);
      MakesFull = v == 255;
      break;
    case ie16g:
      Bytes[0] = uint8_t(v);
      Bytes[1] = uint8_t(v >> 8);
      MakesFull = v == 65535;
      break;
    case ie24RGB:
    case ie32RGB:
      std::memcpy(Bytes, &c, 3);
      MakesFull = white;
      break;
    case ie32f: {
      const float f = float(Value);
      std::memcpy(Bytes, &f, 4);
      MakesFull = Value == 1;
      break;
    }
    case ieCMYK: {
      const uint32_t k = uint32_t(RgbToCmyk(int32_t(PackRGB(c))));
      for (int i = 0; i < 4; ++i) Bytes[i] = uint8_t(k >> (8 * i));
      MakesFull = white;
      break;
    }
    case ie48RGB: {
      const uint16_t w[3] = {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(Bytes, w, 6);
      MakesFull = white;
      break;
    }
    case ieCIELab: {
      const TCIELab lab = RgbToCieLab(PackRGB(c));
      std::memcpy(Bytes, &lab, 3);
      MakesFull = white;
      break;
    }
    default: break;
  }
}

void TIEBitmap::Fill(double Value) {
  if (IsEmpty()) return;
  uint8_t px[6];
  bool full = false;
  FillPixelBytes(Value, px, full);
  const int32_t w = fWidth;
  const int32_t n = IEBitsOf(fPixelFormat) / 8;
  std::vector<uint8_t> row(size_t(fRowLen), 0);
  if (fPixelFormat == ie1g) std::memset(row.data(), px[0], row.size());
  else
    for (int32_t x = 0; x < w; ++x) std::memcpy(row.data() + int64_t(x) * n, px, size_t(n));
  const TIEDataAccess saved = fAccess;
  // The fourth byte of ie32RGB pixels is kept, so those rows are read before they are written.
  fAccess = fPixelFormat == ie32RGB ? (iedRead | iedWrite) : iedWrite;
  for (int32_t y = 0; y < fHeight; ++y) {
    auto* d = static_cast<uint8_t*>(ScanLine(y));
    if (!d) continue;
    if (fPixelFormat == ie32RGB) {
      for (int32_t x = 0; x < w; ++x) std::memcpy(d + int64_t(x) * 4, px, 3);
    } else {
      std::memcpy(d, row.data(), row.size());
    }
  }
  ReleaseRows();
  fAccess = saved;
  fFull = full;
}

void TIEBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double Value) {
  if (IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;
  uint8_t px[6];
  bool full = false;
  FillPixelBytes(Value, px, full);
  const int32_t n = fPixelFormat == ie32RGB ? 3 : IEBitsOf(fPixelFormat) / 8;
  const int32_t step = IEBitsOf(fPixelFormat) / 8;
  for (int32_t y = y1; y <= y2; ++y) {
    auto* d = static_cast<uint8_t*>(ScanLine(y));
    if (!d) continue;
    for (int32_t x = x1; x <= x2; ++x) {
      if (fPixelFormat == ie1g) SetBit(d, x, px[0] != 0);
      else std::memcpy(d + int64_t(x) * step, px, size_t(n));
    }
  }
  ReleaseRows();
}

// ---------------------------------------------------------------------------------------------
// Resizing

void TIEBitmap::MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t DstX, int32_t DstY,
                           double BackgroundValue, bool FillSource) {
  const int64_t w = int64_t(x2) - x1 + 1, h = int64_t(y2) - y1 + 1;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX || IsEmpty()) return;
  auto tmp = NewLike();
  tmp->fIsAlpha = false;
  tmp->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
  if (!tmp->Allocate(int32_t(w), int32_t(h), fPixelFormat)) return;
  CopyRectTo(*tmp, x1, y1, 0, 0, int32_t(w), int32_t(h));
  if (FillSource) FillRect(x1, y1, x2, y2, BackgroundValue);
  tmp->CopyRectTo(*this, 0, 0, DstX, DstY, int32_t(w), int32_t(h));
}

bool TIEBitmap::Resize(int32_t NewWidth, int32_t NewHeight, double BackgroundValue, int32_t AlphaValue,
                       TIEHAlign HorizAlign, TIEVAlign VertAlign) {
  UpdateFromTBitmap();
  if (NewWidth <= 0 || NewHeight <= 0) return false;
  if (IsEmpty()) return SetWidth(NewWidth) && SetHeight(NewHeight);  // no pixels to place
  const int32_t W = fWidth, H = fHeight;
  // Where the old picture's top-left pixel lands (negative: that side is cut off).
  const int32_t dx = HorizAlign == iehCenter ? (NewWidth - W) / 2 : HorizAlign == iehRight ? NewWidth - W : 0;
  const int32_t dy = VertAlign == ievCenter ? (NewHeight - H) / 2 : VertAlign == ievBottom ? NewHeight - H : 0;
  // The new pixels and alpha channel are made whole before anything of the image changes, so that
  // a size whose storage cannot be had leaves the image as it was.
  auto next = NewLike();
  if (fLocation == ieTBitmap) next->fLocation = ieFile;  // placed by size; the bitmap is re-laid from it
  if (!next->Allocate(NewWidth, NewHeight, fPixelFormat)) return false;
  CopyPaletteTo(next.get());
  next->Fill(BackgroundValue);
  CopyRectTo(*next, 0, 0, dx, dy, W, H);
  if (next->StorageFailed() || StorageFailed()) return false;
  std::unique_ptr<TIEBitmap> nextAlpha;
  if (fAlphaChannel) {
    nextAlpha = fAlphaChannel->NewLike();
    if (!nextAlpha->Allocate(NewWidth, NewHeight, ie8g)) return false;
    nextAlpha->Fill(AlphaValue);
    fAlphaChannel->CopyRectTo(*nextAlpha, 0, 0, dx, dy, W, H);
    if (nextAlpha->StorageFailed() || fAlphaChannel->StorageFailed()) return false;
    nextAlpha->fFull = fAlphaChannel->fFull && AlphaValue == 255;
  }
  // A platform bitmap (a caller's one too) keeps showing the image: it is re-laid in place. Should
  // it not take the new size, the new pixels stay where they are.
  if (fLocation == ieTBitmap && fBitmap) {
    if (!AssignPixels(next.get(), false)) TakeStorage(*next);
  } else {
    TakeStorage(*next);
  }
  if (nextAlpha) fAlphaChannel = std::move(nextAlpha);
  fFull = false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Single pixels

bool TIEBitmap::Pixels_ie1g(int32_t x, int32_t y) { return GetBit(static_cast<uint8_t*>(ScanLine(y)), x); }
void TIEBitmap::SetPixels_ie1g(int32_t x, int32_t y, bool Value) {
  SetBit(static_cast<uint8_t*>(ScanLine(y)), x, Value);
  if (!Value) fFull = false;
}
uint8_t TIEBitmap::Pixels_ie8(int32_t x, int32_t y) { return static_cast<uint8_t*>(ScanLine(y))[x]; }
void TIEBitmap::SetPixels_ie8(int32_t x, int32_t y, uint8_t Value) {
  static_cast<uint8_t*>(ScanLine(y))[x] = Value;
  if (Value != 255) fFull = false;
}
uint16_t TIEBitmap::Pixels_ie16g(int32_t x, int32_t y) {
  uint16_t v;
  std::memcpy(&v, static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 2, 2);
  return v;
}
void TIEBitmap::SetPixels_ie16g(int32_t x, int32_t y, uint16_t Value) {
  std::memcpy(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 2, &Value, 2);
  if (Value != 65535) fFull = false;
}
float TIEBitmap::Pixels_ie32f(int32_t x, int32_t y) {
  float v;
  std::memcpy(&v, static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 4, 4);
  return v;
}
void TIEBitmap::SetPixels_ie32f(int32_t x, int32_t y, float Value) {
  std::memcpy(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 4, &Value, 4);
  if (!(Value >= 1)) fFull = false;
}
TCMYK TIEBitmap::Pixels_ieCMYK(int32_t x, int32_t y) {
  TCMYK v;
  std::memcpy(&v, static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 4, 4);
  return v;
}
void TIEBitmap::SetPixels_ieCMYK(int32_t x, int32_t y, TCMYK Value) {
  std::memcpy(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 4, &Value, 4);
}
TCIELab TIEBitmap::Pixels_ieCIELab(int32_t x, int32_t y) {
  TCIELab v;
  std::memcpy(&v, static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 3, 3);
  return v;
}
void TIEBitmap::SetPixels_ieCIELab(int32_t x, int32_t y, TCIELab Value) {
  std::memcpy(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 3, &Value, 3);
}
TRGB TIEBitmap::Pixels_ie24RGB(int32_t x, int32_t y) { return *PPixels_ie24RGB(x, y); }
void TIEBitmap::SetPixels_ie24RGB(int32_t x, int32_t y, TRGB Value) {
  *PPixels_ie24RGB(x, y) = Value;
  if (!(Value == TRGB{255, 255, 255})) fFull = false;
}
TRGB* TIEBitmap::PPixels_ie24RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB*>(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 3);
}
TRGB48 TIEBitmap::Pixels_ie48RGB(int32_t x, int32_t y) {
  TRGB48 v;
  std::memcpy(&v, PPixels_ie48RGB(x, y), 6);
  return v;
}
void TIEBitmap::SetPixels_ie48RGB(int32_t x, int32_t y, TRGB48 Value) {
  std::memcpy(PPixels_ie48RGB(x, y), &Value, 6);
  if (Value.r != 65535 || Value.g != 65535 || Value.b != 65535) fFull = false;
}
TRGB48* TIEBitmap::PPixels_ie48RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB48*>(static_cast<uint8_t*>(ScanLine(y)) + int64_t(x) * 6);
}
uint8_t TIEBitmap::Alpha(int32_t x, int32_t y) {
  TIEBitmap* a = fIsAlpha ? this : AlphaChannel();
  if (!a) return 255;  // no channel could be made: the image is opaque
  return static_cast<uint8_t*>(a->ScanLine(y))[x];
}
void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t Value) {
  TIEBitmap* a = fIsAlpha ? this : AlphaChannel();
  if (!a) return;
  static_cast<uint8_t*>(a->ScanLine(y))[x] = Value;
  if (Value != 255) a->fFull = false;
}
TRGB TIEBitmap::Pixels(int32_t x, int32_t y) {
  const TIEPixelFormat pf = PixelFormat();
  if (pf == ienull) return TRGB{};
  const TRGB c = PixelToRGB(static_cast<const uint8_t*>(ScanLine(y)), x, pf, PaletteBuffer(), PaletteLength());
  return c;
}

// ---------------------------------------------------------------------------------------------
// Row order and whole-image queries

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value) {
  if (Value == fOrigin) return;
  if (!IsEmpty()) {
    // The rows are flipped and then read in the other order: the picture stays, the storage turns.
    // The alpha channel keeps its own storage and is left out of the flip.
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    const bool flipped = FlipImage(*this, fdVertical);
    fAlphaChannel = std::move(alpha);
    if (!flipped) return;  // the rows could not be turned: the order stays
  }
  fOrigin = Value;
  if (fLocation == ieTBitmap) BuildBitmapScanlines();
}

namespace {

// Calls Test on the pixel bytes of every row (padding excluded) until it returns false.
template <typename F>
bool AllPixelBytes(TIEBitmap& b, F Test) {
  const int64_t n = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  bool result = true;
  for (int32_t y = 0; y < b.Height() && result; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    if (!row) continue;
    for (int64_t i = 0; i < n; ++i) {
      if (!Test(row[i])) {
        result = false;
        break;
      }
    }
  }
  b.ReleaseRows();
  return result;
}

}  // namespace

void TIEBitmap::SyncFull() {
  fFull = AllPixelBytes(*this, [](uint8_t v) { return v == 255; });
}

bool TIEBitmap::IsAllBlack() {
  return AllPixelBytes(*this, [](uint8_t v) { return v == 0; });
}

bool TIEBitmap::IsGrayScale() {
  switch (fPixelFormat) {
    case ie8p:
      for (int32_t i = 0; i < fRGBPaletteLen; ++i) {
        const TRGB c = fRGBPalette[size_t(i)];
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    case ie24RGB:
    case ie32RGB:
    case ie48RGB: {
      const int32_t bpp = fBitCount / 8, sample = fPixelFormat == ie48RGB ? 2 : 1;
      bool grey = true;
      for (int32_t y = 0; y < fHeight && grey; ++y) {
        const auto* row = static_cast<const uint8_t*>(ScanLine(y));
        if (!row) continue;
        for (int32_t x = 0; x < fWidth && grey; ++x) {
          const uint8_t* p = row + int64_t(x) * bpp;
          grey = std::memcmp(p, p + sample, size_t(sample)) == 0 && std::memcmp(p, p + 2 * sample, size_t(sample)) == 0;
        }
      }
      ReleaseRows();
      return grey;
    }
    default:
      return true;
  }
}

void TIEBitmap::AutoCalcBWValues() {
  double lo, hi;
  int32_t samples;  // samples of a row
  switch (fPixelFormat) {
    case ie8g: lo = 255; hi = -255; samples = fWidth; break;
    case ie24RGB: lo = 255; hi = -255; samples = fWidth * 3; break;
    case ie16g: lo = 65535; hi = -65535; samples = fWidth; break;
    case ie32f: lo = 100000000; hi = -100000000; samples = fWidth; break;
    default: return;
  }
  for (int32_t y = 0; y < fHeight; ++y) {
    const auto* row = static_cast<const uint8_t*>(ScanLine(y));
    if (!row) continue;
    for (int32_t i = 0; i < samples; ++i) {
      double v;
      if (fPixelFormat == ie16g) {
        uint16_t w;
        std::memcpy(&w, row + int64_t(i) * 2, 2);
        v = w;
      } else if (fPixelFormat == ie32f) {
        float f;
        std::memcpy(&f, row + int64_t(i) * 4, 4);
        if (std::isnan(f)) continue;
        v = f;
      } else {
        v = row[i];
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  ReleaseRows();
  fBlackValue = lo;
  fWhiteValue = hi;
}

void TIEBitmap::SynchronizeRGBA(bool RGBAtoAlpha) {
  if (fPixelFormat != ie32RGB || IsEmpty()) return;
  TIEBitmap* alpha = AlphaChannel();
  if (!alpha || alpha->Width() != fWidth || alpha->Height() != fHeight) return;
  std::vector<uint8_t> buf(static_cast<size_t>(fWidth));
  for (int32_t y = 0; y < fHeight; ++y) {
    auto* row = static_cast<uint8_t*>(ScanLine(y));
    if (!row) continue;
    if (RGBAtoAlpha) {
      for (int32_t x = 0; x < fWidth; ++x) buf[size_t(x)] = row[int64_t(x) * 4 + 3];
      if (auto* a = static_cast<uint8_t*>(alpha->ScanLine(y))) std::memcpy(a, buf.data(), buf.size());
    } else if (const auto* a = static_cast<const uint8_t*>(alpha->ScanLine(y))) {
      std::memcpy(buf.data(), a, buf.size());
      row = static_cast<uint8_t*>(ScanLine(y));
      for (int32_t x = 0; x < fWidth; ++x) row[int64_t(x) * 4 + 3] = buf[size_t(x)];
    }
  }
  ReleaseRows();
  alpha->ReleaseRows();
  if (RGBAtoAlpha) alpha->SyncFull();
}

// ---------------------------------------------------------------------------------------------
// Copies through a mask, merging with alpha, the pixel digest

bool TIEBitmap::CopyWithMask1(TIEBitmap& Dest, TIEMask& SourceMask, TColor Background) {
  if (SourceMask.IsEmpty() || &Dest == this || IsEmpty()) return false;
  if (Dest.WritesStorageOf(*this)) {
    // Pixels over Dest's storage, which its allocation frees or the copy writes: they are copied
    // first.
    TIEBitmap copy(*this);
    return copy.CopyWithMask1(Dest, SourceMask, Background);
  }
  const int32_t w = SourceMask.X2() - SourceMask.X1() + 1, h = SourceMask.Y2() - SourceMask.Y1() + 1;
  if (!Dest.Allocate(w, h, PixelFormat())) return false;
  CopyPaletteTo(&Dest);
  Dest.Fill(Background);
  return SourceMask.CopyIEBitmap(Dest, *this, true, false, true);
}

bool TIEBitmap::CopyWithMask1(TIEBitmap& Dest, TIEMask& SourceMask) {
  if (SourceMask.IsEmpty() || &Dest == this || IsEmpty()) return false;
  if (Dest.WritesStorageOf(*this)) {
    TIEBitmap copy(*this);
    return copy.CopyWithMask1(Dest, SourceMask);
  }
  const int32_t x1 = SourceMask.X1(), y1 = SourceMask.Y1();
  const int32_t w = SourceMask.X2() - x1 + 1, h = SourceMask.Y2() - y1 + 1;
  if (!Dest.Allocate(w, h, PixelFormat())) return false;
  CopyPaletteTo(&Dest);
  CopyRectTo(Dest, x1, y1, 0, 0, w, h);
  return SourceMask.CopyIEBitmap(Dest, *this, true, false, true);
}

bool TIEBitmap::CopyWithMask2(TIEBitmap& Dest, TIEMask& DestMask) {
  if (DestMask.IsEmpty() || &Dest == this) return false;
  if (Dest.WritesStorageOf(*this)) {
    // Pixels or an alpha channel over Dest's, which the copy writes before it has read them all.
    TIEBitmap copy(*this);
    return copy.CopyWithMask2(Dest, DestMask);
  }
  if (!DestMask.CopyIEBitmap(Dest, *this, false, true, false)) return false;
  if (!HasAlphaChannel()) return true;
  const bool ok = DestMask.CopyIEBitmapAlpha(Dest, *this, false, true);
  if (TIEBitmap* a = Dest.AlphaChannel()) a->SetFull(false);
  return ok;
}

bool TIEBitmap::MergeWithAlpha(TIEBitmap& Source, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                               int32_t Transparency, TResampleFilter ResampleFilter,
                               TIERenderOperation Operation) {
  if (&Source == this || fIsAlpha || PixelFormat() != ie24RGB || IsEmpty() || Source.IsEmpty()) return false;
  if (WritesStorageOf(Source)) {
    // Source lies in storage this image writes before it has read all of Source.
    TIEBitmap copy(Source);
    if (copy.IsEmpty()) return false;
    return MergeWithAlpha(copy, DstX, DstY, DstWidth, DstHeight, Transparency, ResampleFilter, Operation);
  }
  const int32_t dw = DstWidth < 0 ? Source.Width() : DstWidth, dh = DstHeight < 0 ? Source.Height() : DstHeight;
  if (dw == 0 || dh == 0) return true;
  // Another size is first resampled with the filter (its alpha channel with it).
  TIEBitmap resampled;
  const bool scale = dw != Source.Width() || dh != Source.Height();
  if (scale && !IEResampleTo(Source, resampled, dw, dh, ResampleFilter)) return false;
  TIEBitmap& Bitmap = scale ? resampled : Source;
  const int32_t sw = Bitmap.Width(), sh = Bitmap.Height();
  // The overlap of this image and Bitmap's rectangle, in this image's coordinates.
  const int32_t x0 = int32_t(std::max<int64_t>(DstX, 0)), x1 = int32_t(std::min<int64_t>(int64_t(DstX) + dw, fWidth));
  const int32_t y0 = int32_t(std::max<int64_t>(DstY, 0)), y1 = int32_t(std::min<int64_t>(int64_t(DstY) + dh, fHeight));
  if (x0 >= x1 || y0 >= y1) return true;
  TIEBitmap* da = AlphaChannel();
  if (!da) return false;
  TIEBitmap* sa = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannel() : nullptr;
  const TIEPixelFormat spf = Bitmap.PixelFormat();
  const double cap = std::clamp(Transparency, 0, 255);
  // Nearest source column of every destination column of the overlap.
  std::vector<int32_t> cols(size_t(x1 - x0));
  for (int32_t x = x0; x < x1; ++x) cols[size_t(x - x0)] = int32_t((int64_t(x) - DstX) * sw / dw);
  std::vector<uint8_t> srcRow(size_t(std::max(Bitmap.RowLen(), 0))), srcAlpha(size_t(sw), 255);
  const TIEDataAccess savedS = Bitmap.Access();
  Bitmap.SetAccess(iedRead);
  for (int32_t y = y0; y < y1; ++y) {
    const int32_t sy = int32_t((int64_t(y) - DstY) * sh / dh);
    // Source rows are copied out, so that every row of every image stays mapped for one step only.
    const void* sr = Bitmap.ScanLine(sy);
    if (!sr) continue;
    std::memcpy(srcRow.data(), sr, srcRow.size());
    if (sa) {
      const void* ar = sa->ScanLine(sy);
      if (!ar) continue;
      std::memcpy(srcAlpha.data(), ar, size_t(sw));
    }
    auto* d = static_cast<TRGB*>(ScanLine(y));
    auto* a = static_cast<uint8_t*>(da->ScanLine(y));
    if (!d || !a) continue;
    for (int32_t x = x0; x < x1; ++x) {
      const int32_t sx = cols[size_t(x - x0)];
      const TRGB s = PixelToRGB(srcRow.data(), sx, spf, Bitmap.PaletteBuffer(), Bitmap.PaletteLength());
      const double as = std::min<double>(srcAlpha[size_t(sx)], cap) / 255.0;
      const double ad = a[x] / 255.0;
      const double c = (1 - as) * ad;
      const double A = as + c;
      TRGB combined = d[x];
      ApplyRenderOperation(s, combined, Operation, y);
      if (A != 0) {
        const TRGB old = d[x];
        d[x].b = uint8_t(ClampByte(ClampRound((combined.b * as + old.b * c) / A)));
        d[x].g = uint8_t(ClampByte(ClampRound((combined.g * as + old.g * c) / A)));
        d[x].r = uint8_t(ClampByte(ClampRound((combined.r * as + old.r * c) / A)));
      } else {
        d[x] = combined;
      }
      a[x] = uint8_t(ClampByte(ClampRound(A * 255)));
    }
  }
  Bitmap.SetAccess(savedS);
  Bitmap.ReleaseRows();
  if (sa) sa->ReleaseRows();
  ReleaseRows();
  da->ReleaseRows();
  da->SetFull(false);
  return !StorageFailed() && !da->StorageFailed();
}

std::string TIEBitmap::GetHash(uint32_t AlgId) {
  std::unique_ptr<TIEHash> hash = TIEHash::Create(AlgId);
  if (!hash || IsEmpty()) return "";
  const TIEDataAccess saved = fAccess;
  fAccess = iedRead;
  for (int32_t y = fHeight - 1; y >= 0; --y)
    if (const void* row = ScanLine(y)) hash->Update(row, size_t(fRowLen));
  ReleaseRows();
  fAccess = saved;
  if (fPixelFormat == ie8p && fRGBPalette) hash->Update(fRGBPalette.get(), size_t(fRGBPaletteLen) * sizeof(TRGB));
  return hash->HexDigest();
}
