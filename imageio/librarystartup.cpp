#include "imageio/librarystartup.h"

#include <cmath>
#include <mutex>
#include <numbers>

#include "codecs/ccitt.h"
#include "codecs/jpeg2000.h"
#include "codecs/lzw.h"
#include "imaging/helpers.h"
#include "imageio/formats.h"
#include "imaging/rowcolor.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "platform/download.h"

namespace {
std::mutex g_StartupLock;
int32_t g_StartupCount = 0;
std::atomic<bool> g_Started{false};
// The limit the next start-up installs in IEPixelLimitInForce (both guarded by g_StartupLock for
// writing; the limit in force is read without it).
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
  DownloadStartup();  // the network library, once for the process, before any thread loads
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
    IEPixelLimitInForce = g_RequestedPixelLimit;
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
