// The JPEG 2000 decoding library as the JPEG 2000 reader sees it: one decoder over a range of a
// TStream (from its position on to a given end), the image's size and origin, its colour space,
// and per component the precision, sign, origin, sampling steps, size, type and integer samples.
//
// This is the one file pair of the library that knows OpenJPEG. Each decoder has its own codec,
// stream and message handlers, so decoders may run on several threads at once. No exception leaves
// the library's frames: the stream callbacks catch everything the stream raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TStream;

enum class TJ2kColorSpace { Grey, RGB, YCC, Other };

struct TJ2kComponent {
  int32_t Precision = 0;  // bits per sample
  bool Signed = false;
  int32_t Dx = 1, Dy = 1;  // sampling steps on the reference grid
  int32_t X0 = 0, Y0 = 0;  // position of the first sample, in the component's own samples
  int32_t Width = 0, Height = 0;
  bool Alpha = false;             // the channel definition makes it an opacity
  const int32_t* Data = nullptr;  // Width x Height samples, rows from the top; after Decode only
};

class TJ2kDecoder {
 public:
  // A decoder over Stream from its current position to End (exclusive; the stream's size when
  // negative). Jp2: the data is a JP2 file; otherwise a bare code stream.
  TJ2kDecoder(TStream& Stream, int64_t End, bool Jp2);
  ~TJ2kDecoder();
  TJ2kDecoder(const TJ2kDecoder&) = delete;
  TJ2kDecoder& operator=(const TJ2kDecoder&) = delete;

  // Reads the headers: size, origin, colour space and components (without samples). False when the
  // library cannot read them.
  bool ReadHeader();
  // Decodes every component's samples (after ReadHeader). A palette or channel definition of a JP2
  // file is applied: the component list and colour space are read again. False on any failure.
  bool Decode();

  int32_t X0() const { return fX0; }
  int32_t Y0() const { return fY0; }
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  // sRGB, grey and sYCC as declared; an ICC profile by its colour-space field; without either, a
  // stream with three or more components is RGB and one with fewer is grey. CMYK, e-sYCC and
  // profiles of other spaces are Other.
  TJ2kColorSpace ColorSpace() const { return fColorSpace; }
  const std::vector<TJ2kComponent>& Components() const { return fComponents; }
  // The library's last error message (for diagnostics).
  const std::string& LastError() const;

  struct TState;

 private:
  void TakeImage();

  std::unique_ptr<TState> fState;
  int32_t fX0 = 0, fY0 = 0, fWidth = 0, fHeight = 0;
  TJ2kColorSpace fColorSpace = TJ2kColorSpace::Other;
  std::vector<TJ2kComponent> fComponents;
};
