// The process-wide values of the image library, set by the library start-up
// (imageio/librarystartup) and read by every thread. They are written only there (and by tests).
#pragma once

#include <atomic>
#include <string>
#include <cstdint>

// Weights of the conversions to 8-bit grey and to black and white, summed and divided by 100.
struct TGrayWeights {
  int32_t Red = 21;
  int32_t Green = 71;
  int32_t Blue = 8;
};
extern TGrayWeights GrayWeights;

// Grey level of a colour with the library's weights.
inline int32_t G8(int32_t r, int32_t g, int32_t b) {
  return (r * GrayWeights.Red + g * GrayWeights.Green + b * GrayWeights.Blue) / 100;
}

// The original design's Windows version index (9: any other system) and whether the wide-character
// file calls exist (always true here).
extern uint8_t WindowsVersionIndex;
extern bool IsWinNT;

// Storage switches of the image class: a positive MinFileSizeOverride is the size from which images
// go to a temporary file (-1: no override); whether memory images may fall back to a temporary file
// and whether they may be split into row fragments.
extern std::atomic<int64_t> MinFileSizeOverride;
extern std::atomic<bool> FileFallbackEnabled;
extern std::atomic<bool> FragmentsEnabled;

// CosineTable[i] = round(64 - cos(i * pi / 255) * 64), halves to even: the blend curve of drawing.
extern int32_t CosineTable[256];

// Number of physical processor cores (logical processors that share a core count once), found on
// first use; the number of logical processors when the system does not tell its topology; at least 1.
int32_t ProcessorCoreCount();
// The physical cores that the system's topology names: the distinct package, die, cluster and core
// numbers of SysCpuDir/cpuN/topology (a missing die or cluster file counts as one value), else the
// distinct "physical id" and "core id" pairs of the processors listed in CpuInfoPath (a cpuinfo
// text); 0 when neither tells.
int32_t CountPhysicalCores(const std::string& SysCpuDir, const std::string& CpuInfoPath);

// The pixel limit in force (see IEPixelLimit), installed by LibraryStartup.
extern std::atomic<int64_t> IEPixelLimitInForce;
