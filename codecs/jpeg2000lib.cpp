#include "codecs/jpeg2000lib.h"

#include <algorithm>
#include <cstring>
#include <limits>

// The one file of the library that includes the JPEG 2000 library's header.
extern "C" {
#include <openjpeg.h>
}

#include "imaging/streams.h"

namespace {

// Bytes the library asks of the stream at a time.
constexpr OPJ_SIZE_T kStreamChunk = 65536;

}  // namespace

// The range of the input that the library reads, and what the library said.
struct TJ2kDecoder::TState {
  TStream* Stream = nullptr;
  int64_t Start = 0;  // absolute position of the first byte of the range
  int64_t End = 0;    // absolute position after its last byte
  int64_t Pos = 0;    // absolute position of the next byte the library reads
  bool Jp2 = false;
  opj_codec_t* Codec = nullptr;
  opj_stream_t* OpjStream = nullptr;
  opj_image_t* Image = nullptr;
  bool Decoded = false;  // the codec has decoded: another decode opens the range again
  std::string LastError;

  ~TState() {
    if (Image) opj_image_destroy(Image);
    if (OpjStream) opj_stream_destroy(OpjStream);
    if (Codec) opj_destroy_codec(Codec);
  }
};

namespace {

using TState = TJ2kDecoder::TState;

// Stream callbacks. The library reads the range through them only; every stream failure ends the
// data like the range's end does.
OPJ_SIZE_T StreamRead(void* Buffer, OPJ_SIZE_T Count, void* UserData) {
  auto* s = static_cast<TState*>(UserData);
  const int64_t want = std::min<int64_t>(int64_t(std::min<OPJ_SIZE_T>(Count, kStreamChunk * 64)), s->End - s->Pos);
  if (want <= 0) return OPJ_SIZE_T(-1);
  int64_t got = 0;
  try {
    if (s->Stream->Position() != s->Pos) s->Stream->SetPosition(s->Pos);
    got = s->Stream->Read(Buffer, want);
  } catch (...) {
    got = 0;
  }
  if (got <= 0) return OPJ_SIZE_T(-1);
  s->Pos += got;
  return OPJ_SIZE_T(got);
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T Count, void* UserData) {
  auto* s = static_cast<TState*>(UserData);
  if (Count < 0) {
    const int64_t back = std::min<int64_t>(-int64_t(Count), s->Pos - s->Start);
    s->Pos -= back;
    return -OPJ_OFF_T(back);
  }
  if (s->Pos >= s->End) return -1;
  const int64_t n = std::min<int64_t>(Count, s->End - s->Pos);
  s->Pos += n;
  return OPJ_OFF_T(n);
}

OPJ_BOOL StreamSeek(OPJ_OFF_T Offset, void* UserData) {
  auto* s = static_cast<TState*>(UserData);
  if (Offset < 0 || Offset > s->End - s->Start) return OPJ_FALSE;
  s->Pos = s->Start + Offset;
  return OPJ_TRUE;
}

void OnError(const char* Message, void* UserData) {
  auto* s = static_cast<TState*>(UserData);
  try {
    s->LastError = Message ? Message : "";
    while (!s->LastError.empty() && (s->LastError.back() == '\n' || s->LastError.back() == '\r'))
      s->LastError.pop_back();
  } catch (...) {
  }
}

// Warnings and information are not shown.
void OnQuiet(const char*, void*) {}

TJ2kColorSpace ColorSpaceOf(const opj_image_t& Image) {
  switch (Image.color_space) {
    case OPJ_CLRSPC_SRGB: return TJ2kColorSpace::RGB;
    case OPJ_CLRSPC_GRAY: return TJ2kColorSpace::Grey;
    case OPJ_CLRSPC_SYCC: return TJ2kColorSpace::YCC;
    case OPJ_CLRSPC_EYCC:
    case OPJ_CLRSPC_CMYK: return TJ2kColorSpace::Other;
    default: break;
  }
  // An ICC profile's header holds the data colour space at bytes 16 to 19.
  if (Image.icc_profile_buf && Image.icc_profile_len >= 20) {
    const OPJ_BYTE* p = Image.icc_profile_buf + 16;
    if (std::memcmp(p, "RGB ", 4) == 0) return TJ2kColorSpace::RGB;
    if (std::memcmp(p, "GRAY", 4) == 0) return TJ2kColorSpace::Grey;
    if (std::memcmp(p, "YCbr", 4) == 0) return TJ2kColorSpace::YCC;
    return TJ2kColorSpace::Other;
  }
  return Image.numcomps >= 3 ? TJ2kColorSpace::RGB : TJ2kColorSpace::Grey;
}

// A reference-grid coordinate as the library keeps it (unsigned) within int32_t.
int32_t GridValue(OPJ_UINT32 v) { return int32_t(std::min<OPJ_UINT32>(v, OPJ_UINT32(std::numeric_limits<int32_t>::max()))); }

}  // namespace

TJ2kDecoder::TJ2kDecoder(TStream& Stream, int64_t End, bool Jp2) : fState(std::make_unique<TState>()) {
  TState& s = *fState;
  s.Stream = &Stream;
  s.Jp2 = Jp2;
  try {
    s.Start = Stream.Position();
    s.End = End < 0 ? Stream.Size() : End;
  } catch (...) {
    s.Start = s.End = 0;
  }
  s.End = std::max(s.End, s.Start);
  s.Pos = s.Start;
}

TJ2kDecoder::~TJ2kDecoder() = default;

const std::string& TJ2kDecoder::LastError() const { return fState->LastError; }

// A codec and stream over the range, the headers read. The library decodes once per codec: every
// decode after the first opens the range again.
bool TJ2kDecoder::Open() {
  TState& s = *fState;
  if (s.Image) opj_image_destroy(s.Image);
  if (s.OpjStream) opj_stream_destroy(s.OpjStream);
  if (s.Codec) opj_destroy_codec(s.Codec);
  s.Image = nullptr;
  s.OpjStream = nullptr;
  s.Codec = nullptr;
  s.Decoded = false;
  s.Pos = s.Start;
  if (s.End <= s.Start) return false;
  s.Codec = opj_create_decompress(s.Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!s.Codec) return false;
  opj_set_error_handler(s.Codec, OnError, &s);
  opj_set_warning_handler(s.Codec, OnQuiet, &s);
  opj_set_info_handler(s.Codec, OnQuiet, &s);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(s.Codec, &parameters)) return false;
  // The library stays strict: a code stream that ends early is refused. Relaxed, it accepts packet
  // headers that declare far more data than the stream holds, and a few hundred crafted bytes make
  // it allocate gigabytes.

  s.OpjStream = opj_stream_create(kStreamChunk, OPJ_TRUE);
  if (!s.OpjStream) return false;
  opj_stream_set_user_data(s.OpjStream, &s, nullptr);
  opj_stream_set_user_data_length(s.OpjStream, OPJ_UINT64(s.End - s.Start));
  opj_stream_set_read_function(s.OpjStream, StreamRead);
  opj_stream_set_skip_function(s.OpjStream, StreamSkip);
  opj_stream_set_seek_function(s.OpjStream, StreamSeek);

  if (!opj_read_header(s.OpjStream, s.Codec, &s.Image) || !s.Image) return false;
  return s.Image->x1 > s.Image->x0 && s.Image->y1 > s.Image->y0 && s.Image->numcomps > 0 && s.Image->comps;
}

bool TJ2kDecoder::ReadHeader() {
  TState& s = *fState;
  if (s.Codec || !Open()) return false;
  const opj_image_t& im = *s.Image;
  fX0 = GridValue(im.x0);
  fY0 = GridValue(im.y0);
  fWidth = GridValue(im.x1 - im.x0);
  fHeight = GridValue(im.y1 - im.y0);
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(s.Codec)) {
    fTileY0 = GridValue(info->ty0);
    fTileHeight = std::max(GridValue(info->tdy), 1);
    opj_destroy_cstr_info(&info);
  } else {
    return false;
  }
  TakeComponents();
  return true;
}

bool TJ2kDecoder::DecodeRows(int32_t Y0, int32_t Y1) {
  TState& s = *fState;
  ReleaseRows();
  if (!s.Image || Y0 < fY0 || Y1 > fY0 + fHeight || Y0 >= Y1) return false;
  if (s.Decoded && !Open()) return false;
  s.Decoded = true;
  // All rows: the plain decode, where the library hands the buffer of a single tile over to the
  // image instead of copying it.
  if (Y0 != fY0 || Y1 != fY0 + fHeight) {
    if (!opj_set_decode_area(s.Codec, s.Image, fX0, Y0, fX0 + fWidth, Y1)) return false;
  }
  if (!opj_decode(s.Codec, s.OpjStream, s.Image)) return false;
  // What follows the code stream (boxes after it, or a stream cut short) does not take the decoded
  // samples back.
  opj_end_decompress(s.Codec, s.OpjStream);
  if (s.Image->numcomps == 0 || !s.Image->comps) return false;
  for (OPJ_UINT32 i = 0; i < s.Image->numcomps; ++i)
    if (!s.Image->comps[i].data) return false;
  TakeComponents();
  return true;
}

void TJ2kDecoder::ReleaseRows() {
  TState& s = *fState;
  if (s.Image && s.Image->comps)
    for (OPJ_UINT32 i = 0; i < s.Image->numcomps; ++i) {
      if (s.Image->comps[i].data) opj_image_data_free(s.Image->comps[i].data);
      s.Image->comps[i].data = nullptr;
    }
  for (TJ2kComponent& c : fComponents) c.Data = nullptr;
}

void TJ2kDecoder::TakeComponents() {
  const opj_image_t& im = *fState->Image;
  fColorSpace = ColorSpaceOf(im);
  fComponents.clear();
  fComponents.reserve(im.numcomps);
  for (OPJ_UINT32 i = 0; i < im.numcomps; ++i) {
    const opj_image_comp_t& c = im.comps[i];
    TJ2kComponent k;
    k.Precision = GridValue(c.prec);
    k.Signed = c.sgnd != 0;
    k.Dx = std::max(GridValue(c.dx), 1);
    k.Dy = std::max(GridValue(c.dy), 1);
    k.X0 = GridValue(c.x0);
    k.Y0 = GridValue(c.y0);
    k.Width = GridValue(c.w);
    k.Height = GridValue(c.h);
    k.Alpha = c.alpha == 1 || c.alpha == 2;
    k.Data = c.data;
    fComponents.push_back(k);
  }
}
