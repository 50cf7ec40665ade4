#include "imaging/startup.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "codecs/ccitt.h"
#include "codecs/jpeg2000.h"
#include "codecs/lzw.h"
#include "imaging/helpers.h"
#include "imageio/formats.h"
#include "imaging/rowcolor.h"
#include "imaging/pixelops.h"

TGrayWeights GrayWeights;
uint8_t WindowsVersionIndex = 9;
bool IsWinNT = true;
std::atomic<int64_t> MinFileSizeOverride{-1};
std::atomic<bool> FileFallbackEnabled{true};
std::atomic<bool> FragmentsEnabled{true};
int32_t CosineTable[256];

namespace {
std::mutex g_StartupLock;
int32_t g_StartupCount = 0;
std::atomic<bool> g_Started{false};
// The limit in force, and the one the next start-up installs (both guarded by g_StartupLock for
// writing; the limit in force is read without it).
std::atomic<int64_t> g_PixelLimit{IEMaxPixels};
int64_t g_RequestedPixelLimit = IEMaxPixels;

void InitGrayWeights() { GrayWeights = TGrayWeights{21, 71, 8}; }

void InitCosineTable() {
  for (int i = 0; i < 256; ++i)
    CosineTable[i] = ClampRound(64.0L - std::cos(double(i) * std::numbers::pi / 255.0) * 64.0L);
}

// The image unit: version, storage switches and tables.
void InitializeHyieutils() {
  WindowsVersionIndex = GetWindowsVersionIndex();
  IsWinNT = WindowsVersionIndex > 2;
  MinFileSizeOverride = -1;
  FileFallbackEnabled = true;
  FragmentsEnabled = true;
  InitCosineTable();
}

void FinalizeHyieutils() {}

// The unit start-ups in their fixed order: the JPEG 2000 reader's tables after the image unit, the
// format registry after the LZW hooks.
void RunUnitStartups() {
  InitGrayWeights();
  InitializeHyieutils();
  J2000Startup();
  // The load/save unit: the LZW hooks first, then the format registry, then the row colours.
  InitLZWHooks();
  ImageIOStartup();
  InitRowColors();
  InitBits1ExpansionTable();  // image processing
  CCITTStartup();             // the fax decode trees, last
}

// The unit shut-downs, in the reverse order of RunUnitStartups.
void RunUnitShutdowns() {
  CCITTShutdown();
  FinalizeRowColors();  // load/save unit: the cached CMYK and sRGB profiles
  ImageIOShutdown();    // load/save unit: the plug-ins, then the format registry
  J2000Shutdown();
  FinalizeHyieutils();
}
}  // namespace

void LibraryStartup() {
  std::lock_guard<std::mutex> lock(g_StartupLock);
  if (g_StartupCount == 0) {
    g_PixelLimit = g_RequestedPixelLimit;
    RunUnitStartups();  // an exception leaves the count unchanged and the lock released
    g_Started = true;
  }
  ++g_StartupCount;
}

void LibraryShutdown() {
  std::lock_guard<std::mutex> lock(g_StartupLock);
  if (g_StartupCount == 0) return;
  if (--g_StartupCount == 0) {
    RunUnitShutdowns();
    g_Started = false;
  }
}

bool LibraryStarted() { return g_Started; }

int64_t IEPixelLimit() { return g_PixelLimit.load(std::memory_order_relaxed); }

bool SetIEPixelLimit(int64_t limit) {
  std::lock_guard<std::mutex> lock(g_StartupLock);
  if (g_StartupCount != 0) return false;
  g_RequestedPixelLimit = limit < 1 ? 1 : (limit > IEMaxPixels ? IEMaxPixels : limit);
  return true;
}

int32_t LibraryStartupCount() {
  std::lock_guard<std::mutex> lock(g_StartupLock);
  return g_StartupCount;
}

int32_t ProcessorCoreCount() {
  static std::once_flag once;
  static int32_t count = 1;
  std::call_once(once, [] {
    const unsigned n = std::thread::hardware_concurrency();
    count = n == 0 ? 1 : int32_t(n);
  });
  return count;
}
