#include "codecs/avi.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

// FFmpeg reports what it meets in damaged files on stderr; the program shows failures through the
// abort flag instead. The level is FFmpeg's own process-wide setting, set once before the first
// file is opened and never changed afterwards.
void SilenceFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The library's stream as FFmpeg's input. Positions count from where the AVI file starts in the
// stream; nothing past the stream's end is read.
struct TAVIInput {
  TStream& Stream;
  int64_t Start = 0;
  int64_t Size = 0;      // bytes from Start to the stream's end
  int64_t Position = 0;  // FFmpeg's position, from Start
  bool Placed = false;   // the stream stands at Start + Position
};

// The read callback: bytes at the current position, AVERROR_EOF at the end. No exception of the
// stream crosses FFmpeg's C frames.
int ReadInput(void* Opaque, uint8_t* Buffer, int Size) {
  auto& in = *static_cast<TAVIInput*>(Opaque);
  if (Size <= 0) return 0;
  const int64_t count = std::min<int64_t>(Size, in.Size - in.Position);
  if (count <= 0) return AVERROR_EOF;
  try {
    if (!in.Placed) {
      in.Stream.SetPosition(in.Start + in.Position);
      in.Placed = true;
    }
    const int64_t n = in.Stream.Read(Buffer, count);
    if (n <= 0) return AVERROR_EOF;
    in.Position += n;
    return int(n);
  } catch (...) {
    in.Placed = false;
    return AVERROR(EIO);
  }
}

// The seek callback: the whole size for AVSEEK_SIZE; otherwise the new position, which may lie
// past the end (reads there meet the end).
int64_t SeekInput(void* Opaque, int64_t Offset, int Whence) {
  auto& in = *static_cast<TAVIInput*>(Opaque);
  Whence &= ~AVSEEK_FORCE;
  if (Whence == AVSEEK_SIZE) return in.Size;
  int64_t base = 0;
  if (Whence == SEEK_CUR)
    base = in.Position;
  else if (Whence == SEEK_END)
    base = in.Size;
  else if (Whence != SEEK_SET)
    return AVERROR(EINVAL);
  int64_t target = 0;
  if (__builtin_add_overflow(base, Offset, &target) || target < 0 || target > INT64_MAX - in.Start)
    return AVERROR(EINVAL);
  in.Position = target;
  in.Placed = false;
  return target;
}

// Everything one read holds of FFmpeg, freed in every case.
struct TAVIReader {
  AVIOContext* Io = nullptr;
  AVFormatContext* Format = nullptr;
  AVCodecContext* Codec = nullptr;
  AVPacket* Packet = nullptr;
  AVFrame* Frame = nullptr;
  SwsContext* Sws = nullptr;

  TAVIReader() = default;
  TAVIReader(const TAVIReader&) = delete;
  TAVIReader& operator=(const TAVIReader&) = delete;
  ~TAVIReader() {
    sws_freeContext(Sws);
    av_frame_free(&Frame);
    av_packet_free(&Packet);
    avcodec_free_context(&Codec);
    avformat_close_input(&Format);  // leaves the custom I/O context alone
    if (Io) {
      av_freep(&Io->buffer);
      avio_context_free(&Io);
    }
  }
};

constexpr int kIoBufferSize = 1 << 16;

// Opens the AVI demuxer over the input. Only the AVI demuxer reads the file (no guessing among
// FFmpeg's other formats), and it may open no other file or address.
bool OpenContainer(TAVIReader& r, TAVIInput& in) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return false;
  r.Io = avio_alloc_context(buffer, kIoBufferSize, 0, &in, ReadInput, nullptr, SeekInput);
  if (!r.Io) {
    av_free(buffer);
    return false;
  }
  const AVInputFormat* avi = av_find_input_format("avi");
  r.Format = avformat_alloc_context();
  if (!avi || !r.Format) return false;
  r.Format->pb = r.Io;
  r.Format->flags |= AVFMT_FLAG_CUSTOM_IO;
  r.Format->probesize = kAVIProbeBytes;
  r.Format->max_analyze_duration = kAVIAnalyzeMicroseconds;
  r.Format->format_whitelist = av_strdup("avi");
  r.Format->protocol_whitelist = av_strdup("none");
  if (!r.Format->format_whitelist || !r.Format->protocol_whitelist) return false;
  // On failure FFmpeg frees the context and clears the pointer.
  return avformat_open_input(&r.Format, "", avi, nullptr) >= 0;
}

int32_t ClampToInt32(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// The milliseconds one frame lasts: an AVI video stream advances one unit of its time base a frame.
int32_t FrameDelayMs(const AVStream& st) {
  AVRational rate = st.avg_frame_rate;
  if (rate.num > 0 && rate.den > 0) return ClampToInt32(av_rescale(1000, rate.den, rate.num));
  if (st.time_base.num > 0 && st.time_base.den > 0) return ClampToInt32(av_rescale(1000, st.time_base.num, st.time_base.den));
  return 0;
}

// The frames of the stream by its header: the index's count, else the length in frames.
int64_t FrameCount(const AVStream& st) {
  if (st.nb_frames > 0) return st.nb_frames;
  if (st.duration > 0 && st.duration != AV_NOPTS_VALUE) return st.duration;
  return 0;
}

// Decodes until the frame at or after timestamp Target (the stream's time base) is in r.Frame.
// False at the end of the stream, when the frame was decoded from data that was cut short or
// damaged, or when the abort flag is set.
bool DecodeFrameAt(TAVIReader& r, int StreamIndex, int64_t Target, int64_t NextUnstamped,
                   std::atomic<bool>& Aborting) {
  bool damaged = false;
  bool flushed = false;
  int64_t next = NextUnstamped;  // the timestamp a frame without one is given
  while (!Aborting) {
    int sent = 0;
    if (!flushed) {
      const int read = av_read_frame(r.Format, r.Packet);
      if (read < 0) {
        sent = avcodec_send_packet(r.Codec, nullptr);  // the frames the decoder still holds
        flushed = true;
      } else if (r.Packet->stream_index != StreamIndex) {
        av_packet_unref(r.Packet);
        continue;
      } else {
        // A packet the demuxer could read only in part (a file cut short) damages what it feeds,
        // up to the next key frame.
        if (r.Packet->flags & AV_PKT_FLAG_KEY) damaged = false;
        if (r.Packet->flags & AV_PKT_FLAG_CORRUPT) damaged = true;
        sent = avcodec_send_packet(r.Codec, r.Packet);
        av_packet_unref(r.Packet);
        if (sent == AVERROR(ENOMEM)) return false;
        if (sent < 0 && sent != AVERROR(EAGAIN)) damaged = true;
      }
    }
    for (;;) {
      const int got = avcodec_receive_frame(r.Codec, r.Frame);
      if (got == AVERROR(EAGAIN)) break;
      if (got < 0) return false;  // the end, or a decoder failure
      int64_t ts = r.Frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) ts = next;
      if (ts != AV_NOPTS_VALUE) next = ts + 1;
      if (ts != AV_NOPTS_VALUE && ts >= Target) {
        return !damaged && !(r.Frame->flags & AV_FRAME_FLAG_CORRUPT) && r.Frame->decode_error_flags == 0;
      }
      av_frame_unref(r.Frame);
    }
    if (flushed && sent < 0) return false;
  }
  return false;
}

// Applies the frame's colour matrix and range, where it states them, to the conversion, as FFmpeg's
// own scaling does; YUV formats of full range are known to the converter already.
void UseFrameColorimetry(SwsContext* Sws, const AVFrame& Frame) {
  int* invTable = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(Sws, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) < 0)
    return;  // RGB sources have no matrix
  const int* matrix = invTable;
  if (Frame.colorspace != AVCOL_SPC_UNSPECIFIED && Frame.colorspace != AVCOL_SPC_RGB)
    matrix = sws_getCoefficients(int(Frame.colorspace));
  if (Frame.color_range == AVCOL_RANGE_JPEG) srcRange = 1;
  sws_setColorspaceDetails(Sws, matrix, srcRange, table, dstRange, brightness, contrast, saturation);
}

// Converts the decoded frame into the image's ie24RGB rows (blue, green, red). Rows evenly spaced
// in memory take the whole frame in one conversion; other storage (a temporary file) a row at a
// time.
bool ConvertFrame(TAVIReader& r, TIEBitmap& Bitmap) {
  const AVFrame& f = *r.Frame;
  const int32_t w = f.width, h = f.height;
  const auto srcFormat = AVPixelFormat(f.format);
  constexpr int kFlags = SWS_BICUBIC;  // what FFmpeg's own format conversion uses by default

  auto* base = static_cast<uint8_t*>(Bitmap.ScanLine(0));
  bool even = base && Bitmap.Location() != ieFile;
  const ptrdiff_t stride = h > 1 && even ? static_cast<uint8_t*>(Bitmap.ScanLine(1)) - base : Bitmap.RowLen();
  if (stride > INT_MAX || stride < -INT_MAX) even = false;
  for (int32_t y = 2; even && y < h; ++y) even = Bitmap.ScanLine(y) == base + y * stride;

  if (even) {
    r.Sws = sws_getContext(w, h, srcFormat, w, h, AV_PIX_FMT_BGR24, kFlags, nullptr, nullptr, nullptr);
    if (!r.Sws) return false;
    UseFrameColorimetry(r.Sws, f);
    uint8_t* dst[4] = {base, nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(stride), 0, 0, 0};
    return sws_scale(r.Sws, f.data, f.linesize, 0, h, dst, dstStride) == h;
  }

  // One row at a time: the chroma row of a subsampled frame is the one the row lies on, as the
  // whole-frame conversion of these formats takes it.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
  if (!desc) return false;
  r.Sws = sws_getContext(w, 1, srcFormat, w, 1, AV_PIX_FMT_BGR24, kFlags, nullptr, nullptr, nullptr);
  if (!r.Sws) return false;
  UseFrameColorimetry(r.Sws, f);
  const int planes = av_pix_fmt_count_planes(srcFormat);
  bool ok = true;
  for (int32_t y = 0; y < h && ok; ++y) {
    const uint8_t* src[4] = {};
    for (int p = 0; p < planes && p < 4; ++p) {
      const int rowOfPlane = (p == 1 || p == 2) ? (y >> desc->log2_chroma_h) : y;
      src[p] = f.data[p] + ptrdiff_t(rowOfPlane) * f.linesize[p];
    }
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) src[1] = f.data[1];
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    uint8_t* dst[4] = {row, nullptr, nullptr, nullptr};
    const int dstStride[4] = {Bitmap.RowLen(), 0, 0, 0};
    ok = row && sws_scale(r.Sws, src, f.linesize, 0, 1, dst, dstStride) == 1;
  }
  Bitmap.ReleaseRows();
  return ok;
}

// Copies the frame's alpha component into the image's alpha channel (255 opaque). An alpha of 0 in
// every pixel (32-bit frames whose fourth byte is unused) and one of 255 everywhere leave the image
// opaque and without an alpha channel.
bool TakeFrameAlpha(const AVFrame& f, TIEBitmap& Bitmap) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f.format));
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_ALPHA) || desc->nb_components < 2) return true;
  const int component = desc->nb_components - 1;  // alpha is the last component
  const int depth = desc->comp[component].depth;
  TIEBitmap* alpha = Bitmap.AlphaChannel();
  if (!alpha || depth <= 0 || depth > 16) return false;
  const int32_t w = f.width, h = f.height;
  std::vector<uint16_t> values(size_t(w) + 1);
  bool allZero = true, allOpaque = true;
  for (int32_t y = 0; y < h; ++y) {
    av_read_image_line2(values.data(), const_cast<const uint8_t**>(f.data), f.linesize, desc, 0, y, component, w, 0, 2);
    auto* row = static_cast<uint8_t*>(alpha->ScanLine(y));
    if (!row) return false;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = values[size_t(x)];
      const uint8_t a = depth >= 8 ? uint8_t(v >> (depth - 8)) : uint8_t(v * 255 / ((1u << depth) - 1));
      row[x] = a;
      allZero = allZero && a == 0;
      allOpaque = allOpaque && a == 255;
    }
  }
  alpha->ReleaseRows();
  if (alpha->StorageFailed()) return false;
  if (allZero || allOpaque) Bitmap.RemoveAlphaChannel();
  return true;
}

}  // namespace

void ReadAVIStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  SilenceFFmpegLog();

  TAVIInput in{Stream};
  try {
    in.Start = Stream.Position();
    in.Size = std::max<int64_t>(Stream.Size() - in.Start, 0);
  } catch (...) {
    aborting = true;
    return;
  }
  TAVIReader r;
  if (!OpenContainer(r, in)) {
    aborting = true;
    return;
  }
  const AVCodec* codec = nullptr;
  const int si = av_find_best_stream(r.Format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si < 0 || !codec) {
    aborting = true;
    return;
  }
  // Only the video stream's packets are wanted.
  for (unsigned i = 0; i < r.Format->nb_streams; ++i)
    if (int(i) != si) r.Format->streams[i]->discard = AVDISCARD_ALL;
  const AVStream& st = *r.Format->streams[si];
  const AVCodecParameters& par = *st.codecpar;
  const int32_t index = IOParams.ImageIndex();
  const int64_t frames = FrameCount(st);
  if (!IEPixelsWithinLimit(par.width, par.height) || index < 0 || (frames > 0 && index >= frames)) {
    aborting = true;
    return;
  }

  auto fillParams = [&](int32_t Width, int32_t Height, bool Alpha) {
    IOParams.SetImageCount(ClampToInt32(frames));
    IOParams.AVI_FrameDelayTime = FrameDelayMs(st);
    IOParams.Width = IOParams.OriginalWidth = Width;
    IOParams.Height = IOParams.OriginalHeight = Height;
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = Alpha ? 4 : 3;
    IOParams.SetDpiX(DefaultDpiX);
    IOParams.SetDpiY(DefaultDpiY);
    IOParams.FreeColorMap();
  };
  const AVPixFmtDescriptor* declared = av_pix_fmt_desc_get(AVPixelFormat(par.format));
  fillParams(par.width, par.height, declared && (declared->flags & AV_PIX_FMT_FLAG_ALPHA));
  if (Preview) return;

  r.Codec = avcodec_alloc_context3(codec);
  r.Packet = av_packet_alloc();
  r.Frame = av_frame_alloc();
  if (!r.Codec || !r.Packet || !r.Frame || avcodec_parameters_to_context(r.Codec, &par) < 0) {
    aborting = true;
    return;
  }
  // The decoder refuses pictures past the pixel limit before it allocates them, and runs on the
  // calling thread only.
  r.Codec->max_pixels = IEPixelLimit();
  r.Codec->thread_count = 1;
  r.Codec->pkt_timebase = st.time_base;
  if (avcodec_open2(r.Codec, codec, nullptr) < 0) {
    aborting = true;
    return;
  }

  // Frame n of an AVI stream has timestamp n. A later frame starts from the key frame before it.
  const int64_t first = st.start_time != AV_NOPTS_VALUE ? st.start_time : 0;
  const int64_t target = first + index;
  bool seeked = false;
  if (index > 0) seeked = av_seek_frame(r.Format, si, target, AVSEEK_FLAG_BACKWARD) >= 0;
  if (!DecodeFrameAt(r, si, target, seeked ? AV_NOPTS_VALUE : first, aborting)) {
    aborting = true;
    return;
  }
  const AVFrame& f = *r.Frame;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f.format));
  if (!desc || !IEPixelsWithinLimit(f.width, f.height)) {
    aborting = true;
    return;
  }
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  fillParams(f.width, f.height, alpha);
  if (!Bitmap.Allocate(f.width, f.height, ie24RGB)) {
    aborting = true;
    return;
  }
  Progress.per1 = 100.0;
  Progress.val = 0;
  if (!ConvertFrame(r, Bitmap) || !TakeFrameAlpha(f, Bitmap) || Bitmap.StorageFailed()) {
    aborting = true;
    return;
  }
  if (!Bitmap.HasAlphaChannel()) IOParams.SamplesPerPixel = 3;
  Progress.val = 1;
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, 100);
}
