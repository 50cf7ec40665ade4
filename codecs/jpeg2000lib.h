// The JPEG 2000 decoding library as the JPEG 2000 reader sees it: one decoder over a range of a
// TStream (from its position on to a given end), the image's size and origin, its tile grid, its
// colour space, and per component the precision, sign, origin, sampling steps, size, type and
// integer samples of the rows last decoded.
//
// The library holds every decoded sample as 32 bits, and decodes a tile into a buffer of the whole
// tile: a reader that wants its memory bounded decodes a band of rows at a time (DecodeRows).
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
  // Position of the first sample, in the component's own samples, and the samples across and
  // down: of the whole image after ReadHeader, of the band last decoded after DecodeRows.
  int32_t X0 = 0, Y0 = 0;
  int32_t Width = 0, Height = 0;
  bool Alpha = false;             // the channel definition makes it an opacity
  const int32_t* Data = nullptr;  // Width x Height samples, rows from the top; after a decode only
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
  // Decodes every component's samples of the reference-grid rows Y0 to Y1 (exclusive) over the
  // whole width (after ReadHeader); the samples of a band decoded before are freed first. A palette
  // or channel definition of a JP2 file is applied: the component list and colour space are read
  // again. False on any failure. Decoding all rows of the image is the library's plain decode; a
  // band of whole tile rows decodes each of its tiles whole; a band within a tile row decodes only
  // what the band needs of its tiles, which costs the library about twice the time per sample.
  bool DecodeRows(int32_t Y0, int32_t Y1);
  // Decodes the whole image (DecodeRows over all its rows).
  bool Decode() { return DecodeRows(fY0, fY0 + fHeight); }
  // Frees the decoded samples (the components' Data).
  void ReleaseRows();

  int32_t X0() const { return fX0; }
  int32_t Y0() const { return fY0; }
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  // The tile grid's first row and the height of a tile, on the reference grid (after ReadHeader).
  int32_t TileY0() const { return fTileY0; }
  int32_t TileHeight() const { return fTileHeight; }
  // sRGB, grey and sYCC as declared; an ICC profile by its colour-space field; without either, a
  // stream with three or more components is RGB and one with fewer is grey. CMYK, e-sYCC and
  // profiles of other spaces are Other.
  TJ2kColorSpace ColorSpace() const { return fColorSpace; }
  const std::vector<TJ2kComponent>& Components() const { return fComponents; }
  // The library's last error message (for diagnostics).
  const std::string& LastError() const;

  struct TState;

 private:
  bool Open();
  void TakeComponents();

  std::unique_ptr<TState> fState;
  int32_t fX0 = 0, fY0 = 0, fWidth = 0, fHeight = 0;
  int32_t fTileY0 = 0, fTileHeight = 1;
  TJ2kColorSpace fColorSpace = TJ2kColorSpace::Other;
  std::vector<TJ2kComponent> fComponents;
};
