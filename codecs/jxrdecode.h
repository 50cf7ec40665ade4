// HD Photo decoding by jxrlib, shared by the reader (codecs/hdphoto.h), which reads the image header
// with it in the program, and the decoding helper (codecs/hdpdecode/), which decodes the pixels in a
// process of its own: the library crashes or hangs on some damaged coded data. The one header of the
// program that includes jxrlib's. Those define min and max, which this header undoes, and names the
// C++ library uses, which it cannot: a file includes this header after all its other headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <JXRGlue.h>
#undef min
#undef max

class TIsolatedChannel;

// The helper executable, in the program's folder.
inline constexpr char kJxrDecodeHelper[] = "hdpdecode";

// The 8-bit layouts the library's converter can give for the file layouts the reader cannot
// deliver, in the order they are tried.
inline const GUID* const kJxrConvertTargets[] = {&GUID_PKPixelFormat32bppRGBA, &GUID_PKPixelFormat24bppRGB,
                                                 &GUID_PKPixelFormat8bppGray};
inline constexpr int32_t kJxrConvertTargetCount = int32_t(std::size(kJxrConvertTargets));

// The library objects of one decode, released in every case. A decode left unfinished still holds
// the library's decoder contexts, which its own release does not free.
class TJxrDecode {
 public:
  TJxrDecode() = default;
  TJxrDecode(const TJxrDecode&) = delete;
  TJxrDecode& operator=(const TJxrDecode&) = delete;
  ~TJxrDecode();

  // False when the library cannot read the container or the image header. Data must outlive this.
  bool Open(uint8_t* Data, size_t Size);
  PKImageDecode* Decoder() { return fDecoder; }
  // Whole-image decoding settings (the library's defaults for a plain decode): every subband, no
  // region, no thumbnail, the stored orientation, alpha with the image when the layout has alpha.
  bool Prepare();
  // The bits of a pixel as the library decodes it, known after Prepare.
  uint32_t BitsPerUnit() const { return fBitsPerUnit; }
  // Makes the library's converter turn the decoded rows into Target. False when it has no such
  // conversion.
  bool ConvertTo(const GUID& Target);
  // Decodes Rows rows from Top (a multiple of 16, the library's band unit; rows follow on from the
  // previous call) into Buffer, Stride bytes a row.
  bool Band(int32_t Top, int32_t Width, int32_t Rows, uint8_t* Buffer, uint32_t Stride);

 private:
  void EndContexts();
  WMPStream* fStream = nullptr;
  PKImageDecode* fDecoder = nullptr;
  PKFormatConverter* fConverter = nullptr;
  uint32_t fBitsPerUnit = 0;
};

// What the reader asks of the helper; the coded file's Bytes bytes follow it on the socket. The
// helper sends back Height rows of RowBytes bytes each: the first RowBytes of each row the library
// decodes (in the file's layout, or the conversion target's), then its peak memory
// (SendIsolatedPeak, platform/isolated.h), nothing else.
struct TJxrDecodeRequest {
  uint32_t Version = 0;
  uint32_t Width = 0, Height = 0;
  int32_t Target = -1;       // index into kJxrConvertTargets, -1: the file's own layout
  uint32_t Stride = 0;       // bytes of a row of the library's band buffer
  uint32_t RowBytes = 0;     // bytes of a row sent back (at most Stride)
  uint32_t BandRows = 0;     // rows decoded at a time, a multiple of 16
  uint32_t Reserved = 0;
  uint64_t Bytes = 0;        // bytes of the file that follow
};
inline constexpr uint32_t kJxrDecodeVersion = 2;

// The helper's work over its end of the socket: reads one request and its file, decodes and sends
// the rows. Its exit status: 0 when every row was sent.
int RunJxrDecodeHelper(TIsolatedChannel& Channel);
