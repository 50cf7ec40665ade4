/*
 * Gives the library's process-wide settings their starting values and finds the number of physical
 * processor cores. The count comes from the sysfs topology first, from the cpuinfo text when that
 * yields nothing, and from the logical processor count when neither names a core.
 * ProcessorCoreCount does this once and keeps the result for later callers.
 */
#include "imaging/startup.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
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

namespace {

bool ReadInt(const std::filesystem::path& File, int64_t& Value) {
  std::ifstream f(File);
  return static_cast<bool>(f >> Value);
}

std::string Trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Collects one tuple per logical processor in a set, so processors that share a core collapse:
// eight processors whose tuples form four pairs give 4.
int32_t CoresFromSysfs(const std::string& SysCpuDir) {
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(SysCpuDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Takes "cpu0" or "cpu12" but passes over neighbours such as "cpufreq", which have other
    // characters after the prefix.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    int64_t online = 1;
    if (ReadInt(it->path() / "online", online) && online == 0) continue;  // an offline processor
    const std::filesystem::path topology = it->path() / "topology";
    int64_t core = 0, package = 0, die = 0, cluster = 0;
    // A processor without a core number is left out; if none has one, the set stays empty and the
    // 0 returned sends CountPhysicalCores to the cpuinfo text.
    if (!ReadInt(topology / "core_id", core)) continue;
    ReadInt(topology / "physical_package_id", package);
    // Cores are numbered per die and per cluster where a package holds several; older kernels
    // have neither file (one die, one cluster).
    ReadInt(topology / "die_id", die);
    ReadInt(topology / "cluster_id", cluster);
    cores.emplace(package, die, cluster, core);
  }
  return int32_t(std::min<size_t>(cores.size(), INT32_MAX));
}

int32_t CoresFromCpuInfo(const std::string& CpuInfoPath) {
  std::ifstream f(CpuInfoPath);
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package, core;
  bool hasCore = false;
  // Closes one processor's record. Both a blank line and the next "processor" key call it, and
  // clearing hasCore makes the second call harmless.
  auto endOfProcessor = [&] {
    if (hasCore) cores.emplace(package, core);
    package.clear();
    core.clear();
    hasCore = false;
  };
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (Trimmed(line).empty()) endOfProcessor();
      continue;
    }
    const std::string key = Trimmed(line.substr(0, colon)), value = Trimmed(line.substr(colon + 1));
    if (key == "processor") endOfProcessor();
    if (key == "physical id") package = value;
    if (key == "core id") {
      core = value;
      hasCore = true;
    }
  }
  // The text may end without a blank line, so the last record is closed here.
  endOfProcessor();
  return int32_t(std::min<size_t>(cores.size(), INT32_MAX));
}

}  // namespace

int32_t CountPhysicalCores(const std::string& SysCpuDir, const std::string& CpuInfoPath) {
  const int32_t n = CoresFromSysfs(SysCpuDir);
  return n > 0 ? n : CoresFromCpuInfo(CpuInfoPath);
}

int32_t ProcessorCoreCount() {
  static std::once_flag once;
  static int32_t count = 1;
  std::call_once(once, [] {
    int32_t n = CountPhysicalCores("/sys/devices/system/cpu", "/proc/cpuinfo");
    // Without a topology to read, every logical processor counts as a core.
    if (n <= 0) n = int32_t(std::thread::hardware_concurrency());
    count = n <= 0 ? 1 : n;
  });
  return count;
}
