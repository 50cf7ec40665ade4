#include "imaging/rowcolor.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "imaging/ioparams.h"
#include "platform/colormgmt.h"

// The CMYK output profile. One can be built into the program: scripts/embed-cmyk-profile writes
// its zlib-compressed bytes as CmykProfileData into imaging/cmykprofile_data.inc. Without that
// file the profile is read, on first use, from the default CMYK profile that the system's colour
// profile package installs (Debian's libgs-common: a free profile of a coated offset press, whose
// licence allows it to be used but not to be built into this program); when neither is there the
// CMYK conversions use the formulas.
#if __has_include("imaging/cmykprofile_data.inc")
#include "imaging/cmykprofile_data.inc"
#define PICPDF_CMYK_PROFILE_BUILT_IN 1
#endif

TConvertRowColorsFunc RowColorHook = nullptr;
std::atomic<bool> CmykThroughICC{true};

namespace {

// Made at start-up, freed at shut-down; read by every thread in between.
std::unique_ptr<TCmykProfileCache> g_CmykCache;

// Upper bound of a built-in profile once inflated.
constexpr size_t kMaxProfileSize = size_t(64) << 20;

// Inflates a zlib stream; empty on any error or when the result would exceed kMaxProfileSize.
std::vector<uint8_t> Inflate(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> out;
  if (Data == nullptr || Size == 0 || Size > kMaxProfileSize) return out;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return out;
  zs.next_in = const_cast<Bytef*>(Data);
  zs.avail_in = uInt(Size);
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t used = out.size();
    if (used >= kMaxProfileSize) break;
    out.resize(std::min(kMaxProfileSize, std::max<size_t>(used * 2, 64 * 1024)));
    zs.next_out = out.data() + used;
    zs.avail_out = uInt(out.size() - used);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

// Whether the record carries a profile of its own for CMYK pixels (one a reader found in the file),
// and which: converted through it, the colours are those the file's author saw.
TIEICC* OwnCmykProfile(const TIOParamsVals* IOParams) {
  if (IOParams == nullptr || !IOParams->HasInputICCProfile()) return nullptr;
  // The hook receives the caller's own record; its profile keeps the transform it makes.
  TIEICC& icc = const_cast<TIOParamsVals*>(IOParams)->InputICCProfile();
  if (!icc.IsValid() || icc.IsApplied() || icc.RawLength() < 20 || std::memcmp(icc.Raw() + 16, "CMYK", 4) != 0)
    return nullptr;
  return &icc;
}

// ---------------------------------------------------------------------------------------------
// The CMYK formulas, used when no profile can be.

// c, m, y, k of layout 2 (complemented) -> blue, green, red.
void CmykFormulaToBgr(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t* bgr) {
  bgr[2] = uint8_t(c * k / 255);
  bgr[1] = uint8_t(m * k / 255);
  bgr[0] = uint8_t(y * k / 255);
}

void RgbFormulaToCmyk(uint8_t r, uint8_t g, uint8_t b, uint8_t* cmyk) {
  int32_t k = std::max({r, g, b});
  if (k == 0) k = 1;
  cmyk[0] = uint8_t(r * 255 / k);
  cmyk[1] = uint8_t(g * 255 / k);
  cmyk[2] = uint8_t(b * 255 / k);
  cmyk[3] = uint8_t(k);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCmykProfileCache

TCmykProfileCache::TCmykProfileCache(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}

TCmykProfileCache::TCmykProfileCache(std::string ProfileFile)
    : fData(nullptr), fSize(0), fFile(std::move(ProfileFile)) {}

TCmykProfileCache::~TCmykProfileCache() = default;

void TCmykProfileCache::Prepare() {
  auto cmyk = std::make_unique<TIEICC>();
  if (fFile.empty()) {
    const std::vector<uint8_t> raw = Inflate(fData, fSize);
    if (raw.empty() || raw.size() > size_t(INT32_MAX)) return;
    cmyk->LoadFromBuffer(raw.data(), int32_t(raw.size()));
  } else {
    try {
      cmyk->LoadFromFile(fFile);
    } catch (const std::exception&) {
      return;  // a missing or unreadable file: the formulas apply
    }
  }
  if (!cmyk->IsValid()) return;
  auto srgb = std::make_unique<TIEICC>();
  srgb->Assign_sRGBProfile();
  // One zero pixel each way makes the two transforms, which then serve every later conversion.
  const uint8_t zero[4] = {0, 0, 0, 0};
  uint8_t out[4] = {0, 0, 0, 0};
  if (!cmyk->Transform(*srgb, 2, 1, 0, 0, zero, out, 1)) return;
  if (!srgb->Transform(*cmyk, 1, 2, 0, 0, zero, out, 1)) return;
  fCmykProfile = std::move(cmyk);
  fSRGBProfile = std::move(srgb);
  fUsable = true;
}

bool TCmykProfileCache::Ensure() {
  std::call_once(fOnce, [this] { Prepare(); });
  return fUsable;
}

bool TCmykProfileCache::CmykToRgb(const uint8_t* Cmyk, TRGB& Pixel) {
  uint8_t bgr[3];
  if (!CmykRowToBgr(Cmyk, 2, bgr, 1)) return false;
  Pixel = TRGB{bgr[0], bgr[1], bgr[2]};
  return true;
}

bool TCmykProfileCache::RgbToCmyk(uint8_t r, uint8_t g, uint8_t b, uint8_t* Cmyk) {
  if (!Ensure()) return false;
  TCMColor in, out;
  in.v[0] = uint16_t(r * 257);
  in.v[1] = uint16_t(g * 257);
  in.v[2] = uint16_t(b * 257);
  if (!CMTranslateColors(fSRGBProfile->MSTransform(), &in, 1, &out)) return false;
  for (int i = 0; i < 4; ++i) Cmyk[i] = uint8_t((out.v[i] >> 8) ^ 255);
  return true;
}

bool TCmykProfileCache::CmykRowToBgr(const uint8_t* In, int32_t Code, uint8_t* Out, int32_t Count) {
  if ((Code != 2 && Code != 3) || !Ensure()) return false;
  const int32_t stride = Code == 2 ? 4 : 6;
  constexpr int32_t kChunk = 1024;
  TCMColor in[kChunk], out[kChunk];
  for (int32_t done = 0; done < Count;) {
    const int32_t n = std::min(kChunk, Count - done);
    const uint8_t* p = In + int64_t(done) * stride;
    for (int32_t i = 0; i < n; ++i, p += stride)
      for (int k = 0; k < 4; ++k) in[i].v[k] = uint16_t((Code == 2 ? 255 - p[k] : p[k]) * 257);
    if (!CMTranslateColors(fCmykProfile->MSTransform(), in, n, out)) return false;
    uint8_t* q = Out + int64_t(done) * 3;
    for (int32_t i = 0; i < n; ++i, q += 3) {
      q[0] = uint8_t(out[i].v[2] >> 8);
      q[1] = uint8_t(out[i].v[1] >> 8);
      q[2] = uint8_t(out[i].v[0] >> 8);
    }
    done += n;
  }
  return true;
}

bool TCmykProfileCache::BgrRowToCmyk(const uint8_t* In, uint8_t* Out, int32_t Count) {
  if (!Ensure()) return false;
  constexpr int32_t kChunk = 1024;
  TCMColor in[kChunk], out[kChunk];
  for (int32_t done = 0; done < Count;) {
    const int32_t n = std::min(kChunk, Count - done);
    const uint8_t* p = In + int64_t(done) * 3;
    for (int32_t i = 0; i < n; ++i, p += 3) {
      in[i].v[0] = uint16_t(p[2] * 257);
      in[i].v[1] = uint16_t(p[1] * 257);
      in[i].v[2] = uint16_t(p[0] * 257);
    }
    if (!CMTranslateColors(fSRGBProfile->MSTransform(), in, n, out)) return false;
    uint8_t* q = Out + int64_t(done) * 4;
    for (int32_t i = 0; i < n; ++i, q += 4)
      for (int k = 0; k < 4; ++k) q[k] = uint8_t((out[i].v[k] >> 8) ^ 255);
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Library-wide conversions

bool EnsureCmykProfile() { return g_CmykCache != nullptr && g_CmykCache->Ensure(); }

void CmykToRgb(int32_t CMYK, TRGB& Pixel) {
  const uint32_t v = uint32_t(CMYK);
  const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  if (CmykThroughICC.load(std::memory_order_relaxed) && g_CmykCache != nullptr &&
      g_CmykCache->CmykToRgb(bytes, Pixel))
    return;
  uint8_t bgr[3];
  CmykFormulaToBgr(bytes[0], bytes[1], bytes[2], bytes[3], bgr);
  Pixel = TRGB{bgr[0], bgr[1], bgr[2]};
}

int32_t RgbToCmyk(int32_t RGB) {
  const uint32_t v = uint32_t(RGB);
  const uint8_t b = uint8_t(v), g = uint8_t(v >> 8), r = uint8_t(v >> 16);
  uint8_t cmyk[4];
  if (!(CmykThroughICC.load(std::memory_order_relaxed) && g_CmykCache != nullptr &&
        g_CmykCache->RgbToCmyk(r, g, b, cmyk)))
    RgbFormulaToCmyk(r, g, b, cmyk);
  return int32_t(uint32_t(cmyk[0]) | (uint32_t(cmyk[1]) << 8) | (uint32_t(cmyk[2]) << 16) |
                 (uint32_t(cmyk[3]) << 24));
}

void ConvertRowColors(const void* InputBuffer, int32_t InputFormat, void* OutputBuffer,
                      const TIOParamsVals* IOParams, int32_t ImageWidth, int32_t OutputFormat) {
  // With colour management off the parameter record's profiles are not applied, with one
  // exception: CMYK rows of a file that carries its own CMYK profile go through that profile, as
  // CMYK has no meaning of its own. Every other pair converts by formula (the CMYK pairs through
  // the library's CMYK profile when it can be used).
  if (InputBuffer == nullptr || OutputBuffer == nullptr || ImageWidth <= 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(InputBuffer);
  uint8_t* out = static_cast<uint8_t*>(OutputBuffer);
  const int64_t n = ImageWidth;

  if (OutputFormat == 1) {
    switch (InputFormat) {
      case 0:  // red, green, blue: red and blue exchanged (the rows may be one buffer)
        CopySwapRB(out, in, ImageWidth);
        return;
      case 1:
        std::memmove(out, in, size_t(n * 3));
        return;
      case 2:
      case 3: {
        if (TIEICC* own = OwnCmykProfile(IOParams);
            own != nullptr && own->Transform(const_cast<TIOParamsVals*>(IOParams)->OutputICCProfile(), InputFormat,
                                             1, 0, 0, in, out, ImageWidth))
          return;
        if (CmykThroughICC.load(std::memory_order_relaxed) && g_CmykCache != nullptr &&
            g_CmykCache->CmykRowToBgr(in, InputFormat, out, ImageWidth))
          return;
        // No usable profile: the formulas, pixel by pixel.
        if (InputFormat == 2) {
          for (int64_t i = 0; i < n; ++i, in += 4, out += 3)
            CmykFormulaToBgr(in[0], in[1], in[2], in[3], out);
        } else {
          // Ink values, complemented on the way: the caller's row stays as it is.
          for (int64_t i = 0; i < n; ++i, in += 6, out += 3)
            CmykFormulaToBgr(uint8_t(255 - in[0]), uint8_t(255 - in[1]), uint8_t(255 - in[2]),
                             uint8_t(255 - in[3]), out);
        }
        return;
      }
      case 4:
        for (int64_t i = 0; i < n; ++i, in += 3, out += 3) {
          TCIELab lab;
          std::memcpy(&lab, in, 3);
          const TRGB c = CieLabToRgb(lab);
          std::memcpy(out, &c, 3);
        }
        return;
      case 5:  // grey: g, g, g
        for (int64_t i = 0; i < n; ++i, ++in, out += 3) out[0] = out[1] = out[2] = in[0];
        return;
      case 6:  // high byte of each little-endian word
        for (int64_t i = 0; i < n; ++i, in += 6, out += 3) {
          out[0] = in[5];
          out[1] = in[3];
          out[2] = in[1];
        }
        return;
      case 7:  // high byte of each big-endian word
        for (int64_t i = 0; i < n; ++i, in += 6, out += 3) {
          out[0] = in[4];
          out[1] = in[2];
          out[2] = in[0];
        }
        return;
      case 8:
        for (int64_t i = 0; i < n; ++i, in += 3, out += 3) {
          const TRGB c = YCbCrToRgb(in[0], in[1], in[2]);
          std::memcpy(out, &c, 3);
        }
        return;
      default:
        return;
    }
  }
  if (InputFormat != 1) return;
  switch (OutputFormat) {
    case 2:
      // The whole row through the profile in one go when it can be used, else the formulas.
      if (CmykThroughICC.load(std::memory_order_relaxed) && g_CmykCache != nullptr &&
          g_CmykCache->BgrRowToCmyk(in, out, ImageWidth))
        return;
      for (int64_t i = 0; i < n; ++i, in += 3, out += 4) RgbFormulaToCmyk(in[2], in[1], in[0], out);
      return;
    case 4:
      for (int64_t i = 0; i < n; ++i, in += 3, out += 3) {
        const TCIELab lab = RgbToCieLab(uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16);
        std::memcpy(out, &lab, 3);
      }
      return;
    case 5:
      for (int64_t i = 0; i < n; ++i, in += 3, ++out) out[0] = uint8_t(G8(in[2], in[1], in[0]));
      return;
    default:
      return;
  }
}

void InitRowColors() {
  RowColorHook = ConvertRowColors;
  CmykThroughICC = true;
#ifdef PICPDF_CMYK_PROFILE_BUILT_IN
  g_CmykCache = std::make_unique<TCmykProfileCache>(CmykProfileData, sizeof(CmykProfileData));
#else
  g_CmykCache = std::make_unique<TCmykProfileCache>(std::string(kInstalledCmykProfile));
#endif
}

void FinalizeRowColors() { g_CmykCache.reset(); }
