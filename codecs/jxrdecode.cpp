#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/isolated.h"

// Last, after every header that uses the C++ library (jxrlib's headers define names it uses).
#include "codecs/jxrdecode.h"

TJxrDecode::~TJxrDecode() {
  if (fConverter) PKFormatConverter_Release(&fConverter);
  if (fDecoder) {
    EndContexts();
    fDecoder->Release(&fDecoder);
  }
  if (fStream) fStream->Close(&fStream);
}

bool TJxrDecode::Open(uint8_t* Data, size_t Size) {
  if (CreateWS_Memory(&fStream, Data, Size) != WMP_errSuccess || !fStream) return false;
  if (PKImageDecode_Create_WMP(&fDecoder) != WMP_errSuccess || !fDecoder) return false;
  return fDecoder->Initialize(fDecoder, fStream) == WMP_errSuccess;
}

bool TJxrDecode::Prepare() {
  PKPixelInfo info{};
  info.pGUIDPixFmt = &fDecoder->guidPixFormat;
  if (PixelFormatLookup(&info, LOOKUP_FORWARD) != WMP_errSuccess) return false;
  auto& w = fDecoder->WMP;
  w.wmiSCP.bfBitstreamFormat = SPATIAL;
  w.wmiSCP.uAlphaMode = (info.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
  w.wmiSCP.sbSubband = SB_ALL;
  w.bIgnoreOverlap = FALSE;
  w.wmiI.cfColorFormat = info.cfColorFormat;
  w.wmiI.bdBitDepth = info.bdBitDepth;
  w.wmiI.cBitsPerUnit = info.cbitUnit;
  w.wmiI.cThumbnailWidth = w.wmiI.cWidth;
  w.wmiI.cThumbnailHeight = w.wmiI.cHeight;
  w.wmiI.bSkipFlexbits = FALSE;
  w.wmiI.cROILeftX = 0;
  w.wmiI.cROITopY = 0;
  w.wmiI.cROIWidth = w.wmiI.cWidth;
  w.wmiI.cROIHeight = w.wmiI.cHeight;
  w.wmiI.oOrientation = O_NONE;
  w.wmiI.cPostProcStrength = 0;
  w.wmiSCP.bVerbose = FALSE;
  fBitsPerUnit = info.cbitUnit;
  return true;
}

bool TJxrDecode::ConvertTo(const GUID& Target) {
  if (!fConverter && (PKCodecFactory_CreateFormatConverter(&fConverter) != WMP_errSuccess || !fConverter))
    return false;
  return fConverter->Initialize(fConverter, fDecoder, nullptr, Target) == WMP_errSuccess;
}

bool TJxrDecode::Band(int32_t Top, int32_t Width, int32_t Rows, uint8_t* Buffer, uint32_t Stride) {
  const PKRect rect{0, Top, Width, Rows};
  const ERR err = fConverter ? fConverter->Copy(fConverter, &rect, Buffer, Stride)
                             : fDecoder->Copy(fDecoder, &rect, Buffer, Stride);
  return err == WMP_errSuccess;
}

// Ends the decoder contexts of a decode that stopped before its last row (the library ends them
// itself after the last row). A context counts as ended once the band counter has passed the last
// row, as the library's own test reads.
void TJxrDecode::EndContexts() {
  auto& w = fDecoder->WMP;
  auto ended = [&](size_t NextRow) {
    return NextRow > 0 && 16 * (NextRow - 1) >= w.cLinesCropped + w.wmiI.cROIHeight;
  };
  if (w.ctxSC && !ended(w.DecoderCurrMBRow)) ImageStrDecTerm(w.ctxSC);
  if (w.ctxSC_Alpha && !ended(w.DecoderCurrAlphaMBRow)) ImageStrDecTerm(w.ctxSC_Alpha);
  w.ctxSC = nullptr;
  w.ctxSC_Alpha = nullptr;
}

int RunJxrDecodeHelper(TIsolatedChannel& Channel) {
  try {
    TJxrDecodeRequest r;
    if (!Channel.Read(&r, sizeof r) || r.Version != kJxrDecodeVersion || r.Bytes == 0 ||
        r.Bytes > uint64_t(SIZE_MAX) / 2 || r.Width == 0 || r.Height == 0 || r.BandRows == 0 ||
        r.BandRows % 16 != 0 || r.RowBytes == 0 || r.RowBytes > r.Stride || r.Target >= kJxrConvertTargetCount)
      return 2;
    std::vector<uint8_t> data(size_t(r.Bytes));
    if (!Channel.Read(data.data(), data.size())) return 2;
    TJxrDecode jxr;
    if (!jxr.Open(data.data(), data.size())) return 3;
    PKImageDecode* dec = jxr.Decoder();
    I32 w = 0, h = 0;
    if (dec->GetSize(dec, &w, &h) != WMP_errSuccess || uint32_t(w) != r.Width || uint32_t(h) != r.Height ||
        !jxr.Prepare() || (r.Target >= 0 && !jxr.ConvertTo(*kJxrConvertTargets[r.Target])))
      return 3;
    // The band as the library writes it (with room past its end, which the library's converter
    // may touch), then the rows packed to RowBytes each for one write.
    std::vector<uint8_t> band(size_t(r.Stride) * r.BandRows + 64);
    for (uint32_t top = 0; top < r.Height; top += r.BandRows) {
      const uint32_t n = std::min(r.BandRows, r.Height - top);
      if (!jxr.Band(int32_t(top), int32_t(r.Width), int32_t(n), band.data(), r.Stride)) return 3;
      for (uint32_t i = 1; i < n; ++i)
        std::memmove(band.data() + size_t(r.RowBytes) * i, band.data() + size_t(r.Stride) * i, r.RowBytes);
      if (!Channel.Write(band.data(), size_t(r.RowBytes) * n)) return 2;
    }
    return SendIsolatedPeak(Channel) ? 0 : 2;
  } catch (const std::bad_alloc&) {
    return 4;
  }
}
