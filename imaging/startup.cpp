#include "imaging/startup.h"

#include <mutex>
#include <thread>

#include "imaging/ietypes.h"

TGrayWeights GrayWeights;
uint8_t WindowsVersionIndex = 9;
bool IsWinNT = true;
std::atomic<int64_t> MinFileSizeOverride{-1};
std::atomic<bool> FileFallbackEnabled{true};
std::atomic<bool> FragmentsEnabled{true};
int32_t CosineTable[256];
std::atomic<int64_t> IEPixelLimitInForce{IEMaxPixels};

int64_t IEPixelLimit() { return IEPixelLimitInForce.load(std::memory_order_relaxed); }

int32_t ProcessorCoreCount() {
  static std::once_flag once;
  static int32_t count = 1;
  std::call_once(once, [] {
    const unsigned n = std::thread::hardware_concurrency();
    count = n == 0 ? 1 : int32_t(n);
  });
  return count;
}
