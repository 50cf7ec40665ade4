/*
 * Holds one ICC profile opened with the colour-management layer and converts pixel rows and whole
 * bitmaps towards another profile. Loading copies the bytes into fRaw, opens them and picks two
 * texts out of the tag table. Transform is the core: it caches one engine transform, widens row
 * bytes to 16-bit colours, translates them and narrows the result. Apply, Apply2 and ConvertBitmap
 * first call it with null buffers and width 0, to learn whether a transform can be made before any
 * pixel changes, then once per row.
 */
#include "imaging/iccprofile.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// Indexed by row layout code, so the order must match the cases of RowToColors and the byte counts
// in LayoutBytesPerPixel. Transform checks the code before it indexes here.
const TCMColorType ICCColorTypeTable[9] = {cmRGB,  cmRGB, cmCMYK, cmCMYK,        cmLab,
                                           cmGray, cmRGB, cmRGB,  cmThreeChannel};

namespace {

// Identities of opened profiles; only ever increases, so an identity is never reused.
std::atomic<uint64_t> g_NextProfileId{1};

// Numbers in an ICC profile are stored high byte first: 00 00 02 10 gives 528. Each byte is cast
// before the shift, since a promoted int could overflow at 24 bits.
uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The zero-terminated text at Start, never reading at or beyond End; a text without a terminator
// before End is cut there.
std::string TextAt(const uint8_t* Start, const uint8_t* End) {
  const uint8_t* p = Start;
  while (p < End && *p != 0) ++p;
  return std::string(reinterpret_cast<const char*>(Start), size_t(p - Start));
}

// Multiplying by 257 repeats the byte in both halves, so 0x80 becomes 0x8080 and 255 becomes
// 65535. Taking the high byte in ColorsToRow gives back exactly the same byte.
uint16_t Widen(uint8_t b) { return uint16_t(b * 257); }

// Row pixels -> 16-bit colour values (Count pixels).
void RowToColors(int32_t Code, const uint8_t* in, TCMColor* out, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i) {
    TCMColor& c = out[i];
    switch (Code) {
      case 0:  // red, green, blue
      case 8:  // three channels
        c.v[0] = Widen(in[0]);
        c.v[1] = Widen(in[1]);
        c.v[2] = Widen(in[2]);
        in += 3;
        break;
      case 1:  // blue, green, red: read in red, green, blue order, the row itself is not changed
        c.v[0] = Widen(in[2]);
        c.v[1] = Widen(in[1]);
        c.v[2] = Widen(in[0]);
        in += 3;
        break;
      case 2:  // complemented ink values
        for (int k = 0; k < 4; ++k) c.v[k] = Widen(uint8_t(255 - in[k]));
        in += 4;
        break;
      case 3:  // ink values, then two bytes skipped
        for (int k = 0; k < 4; ++k) c.v[k] = Widen(in[k]);
        in += 6;
        break;
      case 4: {  // L, then a and b as signed bytes, centred on 0x8080
        c.v[0] = Widen(in[0]);
        // Adding 128 moves the signed range to 0..255: -128 becomes 0, 0 becomes 128 (0x8080 once
        // widened) and 127 becomes 255.
        c.v[1] = Widen(uint8_t(int32_t(int8_t(in[1])) + 128));
        c.v[2] = Widen(uint8_t(int32_t(int8_t(in[2])) + 128));
        in += 3;
        break;
      }
      case 5:  // grey
        // Only v[0] is set for grey; the other values of the colour keep what the buffer held.
        c.v[0] = Widen(in[0]);
        in += 1;
        break;
      case 6:  // 16-bit little-endian words
        for (int k = 0; k < 3; ++k) c.v[k] = uint16_t(in[2 * k] | (in[2 * k + 1] << 8));
        in += 6;
        break;
      case 7:  // 16-bit big-endian words
        for (int k = 0; k < 3; ++k) c.v[k] = uint16_t((in[2 * k] << 8) | in[2 * k + 1]);
        in += 6;
        break;
      default:
        break;
    }
  }
}

// 16-bit colour values -> row pixels, for the written output layouts 1 and 2.
void ColorsToRow(int32_t Code, const TCMColor* in, uint8_t* out, int32_t Count) {
  // Any code other than 1 takes the four-value branch, so the caller must have let through only
  // layouts 1 and 2, as Transform does.
  for (int32_t i = 0; i < Count; ++i) {
    const TCMColor& c = in[i];
    if (Code == 1) {
      out[0] = uint8_t(c.v[2] >> 8);
      out[1] = uint8_t(c.v[1] >> 8);
      out[2] = uint8_t(c.v[0] >> 8);
      out += 3;
    } else {
      // Exclusive-or with 255 equals 255 minus the byte, the reverse of input case 2: 0x3030 gives
      // 0x30, stored as 0xCF.
      for (int k = 0; k < 4; ++k) out[k] = uint8_t((c.v[k] >> 8) ^ 255);
      out += 4;
    }
  }
}

}  // namespace

TIEICC::TIEICC(bool /*UseLCMS*/) {}

TIEICC::~TIEICC() { Clear(); }

// The transform goes before the profile it was made from, and the profile before fRaw, whose bytes
// it was opened on. Both identities return to 0, which stands for no open profile.
void TIEICC::Clear() {
  if (fMSTransform != nullptr) {
    CMDeleteTransform(fMSTransform);
    fMSTransform = nullptr;
  }
  CMCloseProfile(fMSProfile);
  fMSProfile = nullptr;
  fProfileId = 0;
  fTransformDestId = 0;
  std::free(fRaw);
  fRaw = nullptr;
  fRawLen = 0;
  fApplied = false;
  fCopyright.clear();
  fDescription.clear();
}

// Takes over the handle without closing an earlier one, so callers run Clear first. The texts are
// read from fRaw even when Profile is null, so they can be present while IsValid is false.
void TIEICC::OpenProfile(HCMProfile Profile) {
  fMSProfile = Profile;
  // The counter is atomic because profile objects on different threads draw from it. It starts at
  // 1, which keeps 0 free for a profile that did not open.
  fProfileId = Profile != nullptr ? g_NextProfileId.fetch_add(1) : 0;
  ReadTexts();
}

// The tag table follows the 128-byte header: a 4-byte count, then 12-byte entries of signature,
// offset and size. Without raw bytes, as for the built-in sRGB profile, both texts stay empty.
void TIEICC::ReadTexts() {
  fCopyright.clear();
  fDescription.clear();
  if (fRaw == nullptr || fRawLen <= 128 + 4) return;
  const uint8_t* raw = fRaw;
  const int64_t len = fRawLen;
  const int64_t count = ReadBE32(raw + 128);
  if (count < 1 || count > 1000) return;
  // Only the entries that lie wholly within the profile are read.
  const int64_t entries = std::min<int64_t>(count, (len - 132) / 12);
  // A 300-byte profile has room for (300 - 132) / 12 = 14 entries, so no more are visited even if
  // its count says 50.
  for (int64_t i = 0; i < entries; ++i) {
    const uint8_t* e = raw + 132 + i * 12;
    const int64_t offset = ReadBE32(e + 4);
    const int64_t size = ReadBE32(e + 8);
    // The sum is made in 64 bits, so two large 32-bit values cannot wrap past the check. A bad
    // entry ends the scan, and texts already found are kept.
    if (offset > len || size > len || offset + size > len) return;
    const uint8_t* tagEnd = raw + offset + size;
    if (std::memcmp(e, "cprt", 4) == 0 && size < 1000) {
      if (size > 8) {
        // The text starts after the 4-byte type signature and 4 reserved bytes; in a description
        // tag a 4-byte length follows those, hence 12 there. If a tag occurs twice, the later one
        // wins.
        std::string s = TextAt(raw + offset + 8, tagEnd);
        if (s.size() < 1000) fCopyright = std::move(s);
      }
    } else if (std::memcmp(e, "desc", 4) == 0 && size < 1000) {
      if (size > 12) {
        std::string s = TextAt(raw + offset + 12, tagEnd);
        if (s.size() < 1000) fDescription = std::move(s);
      }
    }
  }
}

// Clear frees the old bytes before the copy is made, so Buffer must not point into this object's
// own Raw data. If memory cannot be had, the profile is left empty and nothing is thrown.
void TIEICC::LoadFromBuffer(const void* Buffer, int32_t BufferLen) {
  Clear();
  if (Buffer == nullptr || BufferLen <= 0) return;
  fRaw = static_cast<uint8_t*>(std::malloc(size_t(BufferLen)));
  if (fRaw == nullptr) return;
  std::memcpy(fRaw, Buffer, size_t(BufferLen));
  fRawLen = BufferLen;
  // When the engine refuses the bytes they are still kept, so SaveToStream can write them back
  // although IsValid is false.
  OpenProfile(CMOpenProfileFromMem(fRaw, fRawLen));
}

void TIEICC::LoadFromStream(TStream& Stream, bool StandardICC) {
  Clear();
  const int64_t left = std::max<int64_t>(0, Stream.Size() - Stream.Position());
  int64_t len = left;
  if (!StandardICC) {
    int32_t l = 0;
    Stream.ReadBuffer(&l, 4);
    len = l;
    // The remaining size was taken before the length was read, so its 4 bytes come off: with 104
    // bytes left, the length may be 100 at most.
    if (len < 0 || len > left - 4) throw EReadError("Stream read error");
  }
  if (len > std::numeric_limits<int32_t>::max()) throw EReadError("Stream read error");
  if (len == 0) return;
  // The temporary vector releases itself if ReadBuffer throws; the object then stays cleared,
  // since LoadFromBuffer has not run yet.
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  Stream.ReadBuffer(bytes.data(), len);
  LoadFromBuffer(bytes.data(), int32_t(len));
}

// An empty profile is written as length 0, which LoadFromStream accepts as empty; with StandardICC
// nothing is written at all.
void TIEICC::SaveToStream(TStream& Stream, bool StandardICC) const {
  if (!StandardICC) {
    const int32_t l = fRawLen;
    Stream.WriteBuffer(&l, 4);
  }
  if (fRawLen > 0) Stream.WriteBuffer(fRaw, fRawLen);
}

void TIEICC::LoadFromFile(const std::string& FileName) {
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f, true);
}

void TIEICC::Assign(const TIEICC& Source) {
  // Must come before Clear, which would otherwise free the very bytes to be copied.
  if (&Source == this) return;
  Clear();
  if (Source.fRaw != nullptr && Source.fRawLen > 0) LoadFromBuffer(Source.fRaw, Source.fRawLen);
}

void TIEICC::FreeTransform() {
  if (fMSTransform != nullptr) {
    CMDeleteTransform(fMSTransform);
    fMSTransform = nullptr;
    // Transform also comes through here when it replaces a cached transform, so IsApplied can
    // become true in the middle of a series of conversions.
    fApplied = true;
  }
  fTransformDestId = 0;
}

void TIEICC::Assign_sRGBProfile() {
  Clear();
  OpenProfile(CMOpenSRGBProfile());
}

void TIEICC::Assign_LabProfile(double, double, double) { Clear(); }
void TIEICC::Assign_LabProfileFromTemp(int32_t) { Clear(); }
void TIEICC::Assign_LabProfileD50() { Clear(); }
void TIEICC::Assign_XYZProfile() { Clear(); }

int32_t TIEICC::LayoutBytesPerPixel(int32_t Code) {
  // Code 3 takes 6 bytes because two follow the four ink values. Callers use the 0 returned for an
  // unknown code as their validity test.
  static constexpr int32_t kBytes[9] = {3, 3, 4, 6, 3, 1, 6, 6, 3};
  return Code >= 0 && Code <= 8 ? kBytes[Code] : 0;
}

int32_t TIEICC::LayoutOfPixelFormat(TIEPixelFormat Format) {
  switch (Format) {
    case ie8g:
      return 5;
    case ie24RGB:
      return 1;
    case ieCMYK:
      return 2;
    case ie48RGB:
      return 6;
    case ieCIELab:
      return 4;
    default:
      return -1;
  }
}

bool TIEICC::Transform(TIEICC& Destination, int32_t InputFormat, int32_t OutputFormat, int32_t Intent,
                       int32_t Flags, const void* InputBuffer, void* OutputBuffer, int32_t ImageWidth) {
  if (LayoutBytesPerPixel(InputFormat) == 0 || !IsWrittenOutputLayout(OutputFormat)) return false;
  if (!IsValid() || !Destination.IsValid()) return false;

  // The destination is compared by identity, not by address. This object's own profile needs no
  // comparison, because Clear deletes the transform together with it.
  if (fMSTransform == nullptr || InputFormat != fInputFormat || OutputFormat != fOutputFormat ||
      Intent != fIntent || Flags != fFlags || Destination.fProfileId != fTransformDestId) {
    FreeTransform();
    const HCMProfile profiles[2] = {fMSProfile, Destination.fMSProfile};
    fMSTransform = CMCreateMultiProfileTransform(profiles, 2, 0, ICCColorTypeTable[InputFormat],
                                                 ICCColorTypeTable[OutputFormat]);
    fInputFormat = InputFormat;
    fOutputFormat = OutputFormat;
    fIntent = Intent;
    fFlags = Flags;
    fTransformDestId = fMSTransform != nullptr ? Destination.fProfileId : 0;
  }
  if (fMSTransform == nullptr) return false;
  // This comes before the buffer check, so a call with width 0 and null buffers only prepares the
  // transform and reports whether it exists.
  if (ImageWidth <= 0) return true;
  if (InputBuffer == nullptr || OutputBuffer == nullptr) return false;

  // The row goes through the engine in pieces, so that a wide row needs no large buffers.
  constexpr int32_t kChunk = 4096;
  const int32_t inBpp = LayoutBytesPerPixel(InputFormat);
  const int32_t outBpp = LayoutBytesPerPixel(OutputFormat);
  std::vector<TCMColor> inColors(size_t(std::min(kChunk, ImageWidth)));
  std::vector<TCMColor> outColors(inColors.size());
  const uint8_t* in = static_cast<const uint8_t*>(InputBuffer);
  uint8_t* out = static_cast<uint8_t*>(OutputBuffer);
  // A row of 10000 pixels passes in pieces of 4096, 4096 and 1808. With 3-byte pixels the second
  // piece starts at byte 12288.
  for (int32_t done = 0; done < ImageWidth;) {
    const int32_t n = std::min(kChunk, ImageWidth - done);
    RowToColors(InputFormat, in + int64_t(done) * inBpp, inColors.data(), n);
    // A failure in a later piece leaves the earlier pieces already written to the output row.
    if (!CMTranslateColors(fMSTransform, inColors.data(), n, outColors.data())) return false;
    ColorsToRow(OutputFormat, outColors.data(), out + int64_t(done) * outBpp, n);
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Whole images

namespace {

// The pixel format a destination without one gets for a written layout.
TIEPixelFormat FormatOfWrittenLayout(int32_t Code) { return Code == 1 ? ie24RGB : Code == 2 ? ieCMYK : ienull; }

}  // namespace

bool TIEICC::Apply(TIEBitmap& SourceBitmap, int32_t SourceFormat, TIEBitmap& DestinationBitmap,
                   int32_t DestinationFormat, TIEICC& DestinationProfile, int32_t Intent, int32_t Flags) {
  if (&SourceBitmap == &DestinationBitmap)
    return Apply2(SourceBitmap, SourceFormat, DestinationFormat, DestinationProfile, Intent, Flags);
  if (DestinationBitmap.WritesStorageOf(SourceBitmap)) {
    // Source pixels in the destination's storage, which its allocation frees or its rows overwrite:
    // they are copied first.
    TIEBitmap copy(SourceBitmap);
    // The copy has storage of its own, so the repeated call gets past the overlap check instead of
    // recursing again.
    return Apply(copy, SourceFormat, DestinationBitmap, DestinationFormat, DestinationProfile, Intent, Flags);
  }
  const int32_t inBpp = LayoutBytesPerPixel(SourceFormat), outBpp = LayoutBytesPerPixel(DestinationFormat);
  if (inBpp == 0 || !IsWrittenOutputLayout(DestinationFormat) || SourceBitmap.IsEmpty()) return false;
  const int32_t w = SourceBitmap.Width(), h = SourceBitmap.Height();
  // Rows too short for their layout would be read or written beyond their end.
  if (int64_t(w) * inBpp > SourceBitmap.RowLen()) return false;
  TIEPixelFormat pf = DestinationBitmap.PixelFormat();
  if (pf == ienull) pf = FormatOfWrittenLayout(DestinationFormat);
  // The row length is worked out before any allocation, so a refusal leaves the destination alone.
  // Ten pixels of layout 2 need 40 bytes, too many for a 24-bit row of 30 bytes padded to 32.
  if (int64_t(w) * outBpp > RowByteLength(w, IEBitsOf(pf), DestinationBitmap.BitAlignment())) return false;
  // The transform is made before the destination is touched.
  if (!Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, nullptr, nullptr, 0)) return false;
  if (DestinationBitmap.Width() != w || DestinationBitmap.Height() != h || DestinationBitmap.PixelFormat() != pf) {
    if (!DestinationBitmap.Allocate(w, h, pf)) return false;
  }
  // Checked again on the real row, since a platform bitmap sets its own row length when it is
  // allocated.
  if (int64_t(w) * outBpp > DestinationBitmap.RowLen()) return false;
  const TIEDataAccess saved = SourceBitmap.Access();
  // Rows of a file-held image are mapped with the current access, so the source is mapped for
  // reading only; the caller's setting is put back after the loop.
  SourceBitmap.SetAccess(iedRead);
  bool ok = true;
  for (int32_t r = 0; r < h && ok; ++r) {
    const void* in = SourceBitmap.ScanLine(r);
    void* out = DestinationBitmap.ScanLine(r);
    ok = in != nullptr && out != nullptr &&
         Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, in, out, w);
  }
  SourceBitmap.ReleaseRows();
  SourceBitmap.SetAccess(saved);
  DestinationBitmap.ReleaseRows();
  // Rows of a file-held image that could not be read or stored leave zeros behind.
  return ok && !SourceBitmap.StorageFailed() && !DestinationBitmap.StorageFailed();
}

bool TIEICC::Apply2(TIEBitmap& Bitmap, int32_t SourceFormat, int32_t DestinationFormat, TIEICC& DestinationProfile,
                    int32_t Intent, int32_t Flags) {
  const int32_t inBpp = LayoutBytesPerPixel(SourceFormat), outBpp = LayoutBytesPerPixel(DestinationFormat);
  if (inBpp == 0 || !IsWrittenOutputLayout(DestinationFormat) || Bitmap.IsEmpty()) return false;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // The larger of both layouts must fit, as the row holds first the source pixels and then the
  // converted ones. The image's pixel format is not changed, whatever DestinationFormat is.
  if (int64_t(w) * std::max(inBpp, outBpp) > Bitmap.RowLen()) return false;
  if (!Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, nullptr, nullptr, 0)) return false;
  // Each row is read from a copy, since the converted pixels may be larger than the source ones.
  std::vector<uint8_t> copy(size_t(w) * size_t(inBpp));
  bool ok = true;
  for (int32_t r = 0; r < h && ok; ++r) {
    void* row = Bitmap.ScanLine(r);
    ok = row != nullptr;
    if (!ok) break;
    std::memcpy(copy.data(), row, copy.size());
    ok = Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, copy.data(), row, w);
  }
  Bitmap.ReleaseRows();
  return ok && !Bitmap.StorageFailed();
}

bool TIEICC::ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile) {
  if (Bitmap.IsAlpha() || Bitmap.IsEmpty()) return false;
  const int32_t inCode = LayoutOfPixelFormat(Bitmap.PixelFormat());
  const int32_t outCode = LayoutOfPixelFormat(DestPixelFormat);
  // A layout that the transform does not write would leave the new image blank.
  if (inCode < 0 || outCode < 0 || !IsWrittenOutputLayout(outCode)) return false;
  if (!Transform(DestProfile, inCode, outCode, 0, 0, nullptr, nullptr, 0)) {
    FreeTransform();
    return false;
  }
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  TIEBitmap converted;
  // SetBitAlignment refuses unless the location is ieMemory, so memory is chosen first and the
  // image's real location is set only after the alignment.
  converted.SetLocation(ieMemory);
  converted.SetBitAlignment(Bitmap.BitAlignment());
  converted.SetLocation(Bitmap.Location());
  converted.SetMemoryAllocator(Bitmap.MemoryAllocator());
  converted.SetMinFileSize(Bitmap.MinFileSize());
  converted.SetDefaultDitherMethod(Bitmap.DefaultDitherMethod());
  bool ok = converted.Allocate(w, h, DestPixelFormat);
  if (ok) {
    const TIEDataAccess saved = Bitmap.Access();
    Bitmap.SetAccess(iedRead);
    for (int32_t r = 0; r < h && ok; ++r) {
      const void* in = Bitmap.ScanLine(r);
      void* out = converted.ScanLine(r);
      ok = in != nullptr && out != nullptr && Transform(DestProfile, inCode, outCode, 0, 0, in, out, w);
    }
    Bitmap.ReleaseRows();
    Bitmap.SetAccess(saved);
    converted.ReleaseRows();
    ok = ok && !converted.StorageFailed() && !Bitmap.StorageFailed();
  }
  // A transform exists by now, so this sets IsApplied even when a row failed.
  FreeTransform();
  if (!ok) return false;
  // The image takes the new storage as it is; its alpha channel is moved aside and back, so that
  // nothing is copied and nothing can fail on the way.
  std::unique_ptr<TIEBitmap> alpha;
  if (Bitmap.HasAlphaChannel()) {
    alpha = std::make_unique<TIEBitmap>();
    Bitmap.AlphaChannel()->SwitchTo(*alpha);
  }
  // SwitchTo frees everything Bitmap holds, its alpha channel included, so the channel has to be
  // moved out before this call and put back after it.
  converted.SwitchTo(Bitmap);
  if (alpha) Bitmap.SetAlphaChannel(std::move(alpha));
  return true;
}
