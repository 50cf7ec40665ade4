// The loads of the load/save component: choosing the format (by extension, by a given type or by
// the stream's content), the common steps around each built-in format's reader, and the path of
// plug-in formats through their registry row.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "imageio/formats.h"
#include "codecs/avi.h"
#include "codecs/bmp.h"
#include "codecs/dicom.h"
#include "codecs/gif.h"
#include "codecs/hdphoto.h"
#include "codecs/jpeg.h"
#include "codecs/jpeg2000.h"
#include "codecs/metafile.h"
#include "codecs/pcx.h"
#include "codecs/png.h"
#include "codecs/psd.h"
#include "codecs/rasterread.h"
#include "codecs/rawpixels.h"
#include "codecs/tga.h"
#include "codecs/tiff.h"
#include "imageio/iev.h"
#include "imageio/imageio.h"
#include "imageio/layerview.h"
#include "imageio/multipage.h"
#include "imaging/helpers.h"
#include "imaging/pixelops.h"
#include "platform/download.h"

namespace {

enum class TViewDpi { No, Yes, FileOnly };

// What the common steps do around each built-in reader.
struct TGlueRow {
  int32_t FileType;
  bool DefaultDpi;       // raise a resolution below 2 to the library default
  TViewDpi ViewDpi;      // hand the resolution to an attached view
  bool AbortBeforeOpen;  // a file that cannot be opened leaves Aborting set
};

constexpr TGlueRow kGlueRows[] = {
    {ioTIFF, true, TViewDpi::Yes, false},  {ioGIF, true, TViewDpi::Yes, false},
    {ioJPEG, true, TViewDpi::Yes, true},   {ioPCX, true, TViewDpi::Yes, false},
    {ioBMP, true, TViewDpi::Yes, false},   {ioICO, true, TViewDpi::Yes, true},
    {ioCUR, true, TViewDpi::Yes, true},    {ioPNG, true, TViewDpi::Yes, true},
    {ioTGA, true, TViewDpi::FileOnly, true}, {ioPXM, true, TViewDpi::No, true},
    {ioJP2, true, TViewDpi::Yes, true},    {ioJ2K, true, TViewDpi::Yes, true},
    {ioWBMP, true, TViewDpi::No, true},    {ioDCX, true, TViewDpi::Yes, false},
    {ioPSD, true, TViewDpi::Yes, false},   {ioDICOM, false, TViewDpi::No, true},
    {ioHDP, true, TViewDpi::Yes, false},   {ioAVI, true, TViewDpi::Yes, true},
    {ioBMPRAW, true, TViewDpi::Yes, true},
};

const TGlueRow& GlueRowOf(int32_t FileType) {
  for (const TGlueRow& g : kGlueRows)
    if (g.FileType == FileType) return g;
  static constexpr TGlueRow kNone{0, true, TViewDpi::Yes, false};
  return kNone;
}

// A reader that this library does not have (yet): the read fails.
void ReaderNotBuilt(TIEReaderCall& Call) {
  if (Call.Progress.Aborting) *Call.Progress.Aborting = true;
}

uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A stream header's length, but never more than the bytes that follow the header.
int64_t HeaderDataLength(TStream& Stream, int64_t HeaderStart, const uint8_t* Header) {
  const int64_t left = std::max<int64_t>(Stream.Size() - (HeaderStart + 12), 0);
  return std::min<int64_t>(LE32(Header + 8), left);
}

uint32_t TRGBToColor(TRGB c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

constexpr uint16_t kReadMode = fmOpenRead | fmShareDenyWrite;

}  // namespace

bool MetafileDrawSize(int32_t MetaWidth, int32_t MetaHeight, int32_t Width, int32_t Height, int32_t Limit,
                      int32_t& OutWidth, int32_t& OutHeight) {
  if (MetaWidth <= 0 || MetaHeight <= 0 || Width == 0 || Height == 0 || Limit <= 0) return false;
  int64_t w, h;
  if (Width > 0 && Height > 0) {
    w = Width;
    h = Height;
  } else if (Width < 0 && Height > 0) {
    w = int64_t(Height) * MetaWidth / MetaHeight;
    h = Height;
  } else if (Height < 0 && Width > 0) {
    w = Width;
    h = int64_t(MetaHeight) * Width / MetaWidth;
  } else {
    w = MetaWidth;
    h = MetaHeight;
  }
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  // A computed side can reach 2^62, but the side that gets scaled is the smaller one, which is
  // never past 2^31: the products stay within 64 bits.
  if (w > Limit || h > Limit) {
    if (h > w) {
      w = w * Limit / h;
      h = Limit;
    } else {
      h = h * Limit / w;
      w = Limit;
    }
  }
  OutWidth = int32_t(std::max<int64_t>(w, 1));
  OutHeight = int32_t(std::max<int64_t>(h, 1));
  return true;
}

// ---------------------------------------------------------------------------------------------
// The readers of the built-in formats. Each case is the one place where its format's reader is
// called; a reader that is not part of the library yet fails the read.

void TImageIO::ReadBuiltinFormat(TIEReaderCall& c) {
  switch (c.FileType) {
    // The options of a load and of a parameters-only read: no table stream, colours converted,
    // metadata read, CMYK as stored, the profile read first and dropped after conversion, all rows.
    case ioJPEG: {
      TIEBitmap parametersOnly;  // a read of parameters only needs no image of the caller
      ReadJpegStream(c.Stream, nullptr, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview,
                     false, true, false, true, true, -1, c.Params.IsNativePixelFormat);
      break;
    }
    case ioTGA: {
      TIEBitmap parametersOnly;
      ReadTGAStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview, c.Mask, false);
      break;
    }
    case ioPSD: {
      // With PSD_LoadLayers, a view that keeps layers receives the document's layers (the merged
      // image is then not decoded). Otherwise layers are read for the transparency of a document
      // with a single layer: unless the thumbnail was asked for, that layer's alpha at its place
      // on the canvas becomes the image's.
      TIELayerList layers;
      TIEBitmap* image = c.Preview ? nullptr : c.Bitmap;
      const bool toView = image && c.Params.PSD_LoadLayers && fAttachedView && fAttachedView->HoldsLayers() &&
                          image == fAttachedView->GetIEBitmap();
      ReadPSDStream(c.Stream, image, c.Params, c.Progress, toView, image ? &layers : nullptr);
      if (toView && layers.size() > 0 && fAttachedView->TakeLayers(layers)) {
        SetIEBitmap(fAttachedView->GetIEBitmap());  // the old image went with the old layers
        c.Bitmap = fIEBitmap;
        break;
      }
      if (image && layers.size() == 1 && !c.Params.GetThumbnail())
        c.Mask = PSDLayerAlphaOnCanvas(*layers[0], image->Width(), image->Height());
      break;
    }
    case ioBMP: {
      TIEBitmap parametersOnly;
      ReadBMPStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, 0, c.Params, c.Progress, c.Preview, false, c.Mask,
                    !c.Params.BMP_HandleTransparency);
      break;
    }
    case ioICO: {
      TIEBitmap parametersOnly;
      // An entry stored as PNG is read by the PNG case of this switch, over the entry's bytes.
      const TIEEmbeddedPNGReader readPNG = [this](TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                                                  TProgressRec& Progress, bool Preview) {
        TIEReaderCall png{ioPNG, Stream, &Bitmap, Params, Progress, Preview, Stream.Size(), nullptr};
        ReadBuiltinFormat(png);
        return !(Progress.Aborting && *Progress.Aborting);
      };
      ReadICOStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Preview, c.Progress, c.Mask, false,
                    readPNG);
      break;
    }
    case ioCUR: {
      TIEBitmap parametersOnly;
      ReadCURStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Preview, c.Progress, c.Mask, false);
      break;
    }
    case ioPXM:
    case ioWBMP:
    case ioPCX:
    case ioDCX: {
      TIEBitmap parametersOnly;
      TIEBitmap& bitmap = c.Bitmap ? *c.Bitmap : parametersOnly;
      if (c.FileType == ioPXM)
        ReadPXMStream(c.Stream, bitmap, c.Params, c.Progress, c.Preview);
      else if (c.FileType == ioWBMP)
        ReadWBMPStream(c.Stream, bitmap, c.Params, c.Progress, c.Preview);
      else if (c.FileType == ioPCX)
        ReadPCXStream(c.Stream, bitmap, c.Params, c.DataSize, c.Progress, c.Preview);
      else
        ReadDCXStream(c.Stream, bitmap, c.Params, c.Progress, c.Preview);
      break;
    }
    case ioGIF: {
      // Frame Params.GIF_ImageIndex; its transparency comes back as the mask.
      TIEBitmap parametersOnly;
      ReadGIFStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.PageCount, c.Params, c.Progress, c.Preview,
                    c.Mask, false, &c.GifFrames);
      break;
    }
    case ioPNG: {
      TIEBitmap parametersOnly;
      ReadPNGStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview);
      break;
    }
    // A parameters-only read ignores alpha. The page count goes back to the multipage glue.
    case ioTIFF:
      ReadTIFFStream(c.Bitmap, c.Stream, c.PageCount, &c.Params, c.Progress, c.Preview, c.Mask, c.RelativeOffsets,
                     c.Preview, false, &c.TiffDirectories);
      break;
    case ioJP2:  // one reader for both JPEG 2000 types
    case ioJ2K: {
      TIEBitmap parametersOnly;
      ReadJ2000Stream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview);
      break;
    }
    case ioDICOM:
      ReadDICOMStream(c.Stream, c.Params, c.Bitmap, c.Progress, c.Preview);
      break;
    case ioBMPRAW: {
      // The layout comes from the parameter record the caller filled.
      TIEBitmap parametersOnly;
      ReadRawPixelsStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview, c.Mask);
      break;
    }
    case ioHDP: {
      TIEBitmap parametersOnly;
      ReadHDPStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview);
      break;
    }
    case ioAVI: {
      // Frame Params.ImageIndex of the video.
      TIEBitmap parametersOnly;
      ReadAVIStream(c.Stream, c.Bitmap ? *c.Bitmap : parametersOnly, c.Params, c.Progress, c.Preview);
      break;
    }
    case ioRAW:  // the built-in camera RAW decoder is not part of this library
    default:
      ReaderNotBuilt(c);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The common steps

void TImageIO::FailLoad() {
  DropMultipageCache();
  fAborting = true;
  DoFinishWork();
}

void TImageIO::RunLoadGlue(TStream& Stream, int32_t FileType, const std::string* FileName, int64_t DataSize) {
  DropMultipageCache();
  fAborting = false;
  if (!PrepareBitmap()) {
    DoFinishWork();
    return;
  }
  try {
    const TGlueRow& glue = GlueRowOf(FileType);
    fParams->ResetInfo();
    TProgressRec progress = MakeProgressRec();
    fIEBitmap->RemoveAlphaChannel();
    if (FileType == ioPNG && FileName) fParams->PNG_Background = TColorToTRGB(TColor(Background()));
    TIEReaderCall call{FileType, Stream, fIEBitmap, *fParams, progress, false, DataSize, nullptr};
    ReadBuiltinFormat(call);
    if (FileType == ioPNG) SetBackground(TRGBToColor(fParams->PNG_Background));
    if (glue.DefaultDpi) ApplyDefaultDpi();
    TakeReaderMask(*fIEBitmap, call.Mask);
    if (FileType != ioWBMP && FileType != ioDICOM) AdjustDpi();
    fParams->FileName = FileName ? *FileName : std::string();
    fParams->FileType = FileType;
    if (glue.ViewDpi == TViewDpi::Yes || (glue.ViewDpi == TViewDpi::FileOnly && FileName)) SyncViewDpi();
    Update();
  } catch (...) {
    DoFinishWork();
    throw;
  }
  DoFinishWork();
}

void TImageIO::LoadFileThroughGlue(const std::string& FileName, int32_t FileType) {
  RunOrHandOff([this, FileName, FileType] {
    if (GlueRowOf(FileType).AbortBeforeOpen) fAborting = true;
    TIEWideFileStream file(FileName, kReadMode);
    if (FileType == ioJPEG) {
      TIEBufferedReadStream buffered(file, 8192);
      RunLoadGlue(buffered, FileType, &FileName, 0);
    } else {
      RunLoadGlue(file, FileType, &FileName, file.Size());
    }
  });
}

void TImageIO::LoadStreamThroughGlue(TStream& Stream, int32_t FileType) {
  RunOrHandOff([this, &Stream, FileType] {
    RunLoadGlue(Stream, FileType, nullptr, std::max<int64_t>(Stream.Size() - Stream.Position(), 0));
  });
}

// ---------------------------------------------------------------------------------------------
// Per-format entry points

void TImageIO::LoadFromFileJpeg(const std::string& FileName) { LoadFileThroughGlue(FileName, ioJPEG); }

void TImageIO::LoadFromStreamJpeg(TStream& Stream) {
  RunOrHandOff([this, &Stream] {
    const int64_t start = Stream.Position();
    uint8_t h[12] = {};
    if (Stream.Read(h, 12) == 12 && StreamHeaderTextEquals(h, 5, "JFIF")) {
      const int64_t length = HeaderDataLength(Stream, start, h);
      RunLoadGlue(Stream, ioJPEG, nullptr, 0);
      Stream.SetPosition(start + 12 + length);
    } else {
      Stream.SetPosition(start);
      RunLoadGlue(Stream, ioJPEG, nullptr, 0);
    }
  });
}

void TImageIO::LoadFromFilePCX(const std::string& FileName) { LoadFileThroughGlue(FileName, ioPCX); }

void TImageIO::LoadFromStreamPCX(TStream& Stream) {
  RunOrHandOff([this, &Stream] {
    const int64_t start = Stream.Position();
    if (!StreamHeaders) {
      RunLoadGlue(Stream, ioPCX, nullptr, std::max<int64_t>(Stream.Size() - start, 0));
      return;
    }
    uint8_t h[12] = {};
    if (Stream.Read(h, 12) != 12 || std::memcmp(h, "PCX", 3) != 0) {
      FailLoad();
      return;
    }
    if (StreamHeaderTextEquals(h, 5, "PCX2")) {
      const int64_t length = HeaderDataLength(Stream, start, h);
      RunLoadGlue(Stream, ioPCX, nullptr, length);
      Stream.SetPosition(start + 12 + length);
    } else {
      // The older four-byte mark.
      Stream.SetPosition(start + 4);
      RunLoadGlue(Stream, ioPCX, nullptr, std::max<int64_t>(Stream.Size() - (start + 4), 0));
    }
  });
}

void TImageIO::LoadFromFileBMP(const std::string& FileName) { LoadFileThroughGlue(FileName, ioBMP); }
void TImageIO::LoadFromStreamBMP(TStream& Stream) { LoadStreamThroughGlue(Stream, ioBMP); }
void TImageIO::LoadFromFileICO(const std::string& FileName) { LoadFileThroughGlue(FileName, ioICO); }
void TImageIO::LoadFromStreamICO(TStream& Stream) { LoadStreamThroughGlue(Stream, ioICO); }
void TImageIO::LoadFromFileCUR(const std::string& FileName) { LoadFileThroughGlue(FileName, ioCUR); }
void TImageIO::LoadFromStreamCUR(TStream& Stream) { LoadStreamThroughGlue(Stream, ioCUR); }
void TImageIO::LoadFromFilePNG(const std::string& FileName) { LoadFileThroughGlue(FileName, ioPNG); }
void TImageIO::LoadFromStreamPNG(TStream& Stream) { LoadStreamThroughGlue(Stream, ioPNG); }
void TImageIO::LoadFromFileTGA(const std::string& FileName) { LoadFileThroughGlue(FileName, ioTGA); }
void TImageIO::LoadFromStreamTGA(TStream& Stream) { LoadStreamThroughGlue(Stream, ioTGA); }
void TImageIO::LoadFromFilePXM(const std::string& FileName) { LoadFileThroughGlue(FileName, ioPXM); }
void TImageIO::LoadFromStreamPXM(TStream& Stream) { LoadStreamThroughGlue(Stream, ioPXM); }
void TImageIO::LoadFromFileWBMP(const std::string& FileName) { LoadFileThroughGlue(FileName, ioWBMP); }
void TImageIO::LoadFromStreamWBMP(TStream& Stream) { LoadStreamThroughGlue(Stream, ioWBMP); }
void TImageIO::LoadFromFileJP2(const std::string& FileName) { LoadFileThroughGlue(FileName, ioJP2); }
void TImageIO::LoadFromStreamJP2(TStream& Stream) { LoadStreamThroughGlue(Stream, ioJP2); }
void TImageIO::LoadFromFileJ2K(const std::string& FileName) { LoadFileThroughGlue(FileName, ioJ2K); }
void TImageIO::LoadFromStreamJ2K(TStream& Stream) { LoadStreamThroughGlue(Stream, ioJ2K); }
void TImageIO::LoadFromFileDICOM(const std::string& FileName) { LoadFileThroughGlue(FileName, ioDICOM); }
void TImageIO::LoadFromStreamDICOM(TStream& Stream) { LoadStreamThroughGlue(Stream, ioDICOM); }
void TImageIO::LoadFromFilePSD(const std::string& FileName) { LoadFileThroughGlue(FileName, ioPSD); }
void TImageIO::LoadFromStreamPSD(TStream& Stream) { LoadStreamThroughGlue(Stream, ioPSD); }
void TImageIO::LoadFromFileHDP(const std::string& FileName) { LoadFileThroughGlue(FileName, ioHDP); }
void TImageIO::LoadFromStreamHDP(TStream& Stream) { LoadStreamThroughGlue(Stream, ioHDP); }
void TImageIO::LoadFromFileDCX(const std::string& FileName) { LoadFileThroughGlue(FileName, ioDCX); }
void TImageIO::LoadFromFileAVI(const std::string& FileName) { LoadFileThroughGlue(FileName, ioAVI); }
void TImageIO::LoadFromStreamAVI(TStream& Stream) { LoadStreamThroughGlue(Stream, ioAVI); }
void TImageIO::LoadFromStreamDCX(TStream& Stream) { LoadStreamThroughGlue(Stream, ioDCX); }

void TImageIO::LoadFromFileRAW(const std::string& FileName) {
  const int32_t type = FileTypeOfExtension("raw");
  if (type == 0 || type == ioRAW) {
    FailLoad();  // the built-in camera RAW decoder is not part of this library
    return;
  }
  RunOrHandOff([this, FileName, type] {
    TIEWideFileStream file(FileName, kReadMode);
    LoadFromStreamFormat(file, type);
    fParams->FileName = FileName;
  });
}

void TImageIO::LoadFromStreamRAW(TStream& Stream) {
  const int32_t type = FileTypeOfExtension("raw");
  if (type == 0 || type == ioRAW) {
    FailLoad();
    return;
  }
  LoadFromStreamFormat(Stream, type);
}

// ---------------------------------------------------------------------------------------------
// Metafiles

namespace {

// The rest of the stream as bytes; empty when it is larger than a metafile may be.
std::vector<uint8_t> ReadMetafileBytes(TStream& Stream) {
  constexpr int64_t kMaxMetafile = int64_t(1) << 29;
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  std::vector<uint8_t> data;
  if (left > kMaxMetafile) return data;
  data.resize(size_t(left));
  data.resize(size_t(Stream.Read(data.data(), left)));
  return data;
}

// The largest side of an image the vector objects are drawn into.
constexpr int64_t kVectorSideLimit = 65535;
// The objects are drawn in bands of about this many pixels, so that the image is held once, by up
// to this many threads at once.
constexpr int64_t kVectorBandPixels = int64_t(1) << 20;
constexpr unsigned kVectorDrawThreads = 4;

// Whether an image's rows are plain memory, which threads may read at once without changing it.
bool InMemory(TIEBitmap& b) {
  return b.Location() == ieMemory && (!b.HasAlphaChannel() || b.AlphaChannel()->Location() == ieMemory);
}

// Draws the objects of View over Image (the merged layers) or, when Image is empty, onto a new
// transparent image of the objects' extent, a band of rows at a time, reporting the bands done to
// Progress. The objects charge the view's drawing budget in their order (a new one for that
// extent and FileBytes when Image is empty, else what the layers left of theirs); the drawing ends
// before the first that the budget cannot take. False when nothing can draw them, the size is too
// large, or the load was aborted.
bool DrawVectorObjects(TIEVectorView& View, TIEBitmap& Image, TProgressRec& Progress, int64_t FileBytes) {
  TIEVObjectRenderer* renderer = IEVObjectRenderer();
  if (!renderer) return false;
  const bool blank = Image.IsEmpty();
  if (blank) {
    const TRect e = View.GetObjectsExtents();
    if (e.Right <= 0 || e.Bottom <= 0 || e.Right > kVectorSideLimit || e.Bottom > kVectorSideLimit ||
        !IEPixelsWithinLimit(e.Right, e.Bottom) || !Image.Allocate(e.Right, e.Bottom, ie24RGB))
      return false;
    View.DrawBudget() = TIEDrawBudget(int64_t(e.Right) * e.Bottom, FileBytes);
  }
  const int32_t w = Image.Width(), h = Image.Height();
  // Every band writes its rows' alpha; merged layers without an alpha channel read as opaque.
  TIEBitmap* alpha = Image.AlphaChannel();
  if (w <= 0 || h <= 0 || !alpha || alpha->IsEmpty()) return false;
  const int32_t band = int32_t(std::clamp<int64_t>(kVectorBandPixels / w, 1, h));
  const int32_t bands = (h + band - 1) / band;
  // The objects the budget takes, decided before any band is drawn, so that every band draws the
  // same objects.
  int32_t drawn = 0;
  TIEDrawBudget& budget = View.DrawBudget();
  while (drawn < View.ObjectsCount() && budget.Charge(renderer->ObjectWork(View, drawn, w, h, band))) ++drawn;
  // Bands are drawn side by side when the pictures the objects show can be read by several threads
  // at once; the image's rows pass to and from the bands one band at a time.
  bool shared = true;
  for (const TIEVPicture& p : View.Pictures()) shared = shared && (!p.Bitmap || InMemory(*p.Bitmap));
  const unsigned threads =
      shared ? std::clamp(std::min(std::thread::hardware_concurrency(), kVectorDrawThreads), 1u, unsigned(bands)) : 1u;
  rasterread::TAbortFlag aborting(Progress);
  std::atomic<int32_t> next{0};
  std::mutex rows;  // guards the image's rows and what follows
  std::condition_variable changed;
  int32_t done = 0, finished = 0;
  std::exception_ptr failure;
  // Progress is reported on the caller's thread, as every reader does: by the caller itself when it
  // draws alone, else as the drawing threads finish their bands.
  const std::thread::id caller = std::this_thread::get_id();
  int32_t reported = -1;
  Progress.per1 = 100.0 / bands;
  auto report = [&](int32_t Bands) {
    Progress.val = Bands;
    rasterread::ReportProgress(Progress, reported);
  };
  auto work = [&] {
    try {
      std::vector<uint32_t> pixels(size_t(w) * size_t(band));
      for (int32_t i = next++; i < bands && !aborting.IsSet(); i = next++) {
        const int32_t top = i * band, count = std::min(band, h - top);
        if (blank) {
          std::fill(pixels.begin(), pixels.end(), 0u);  // unpainted pixels stay transparent
        } else {
          const std::lock_guard<std::mutex> lock(rows);
          ImageToPremultiplied(Image, top, count, pixels.data(), true);
        }
        if (drawn > 0) renderer->Draw(View, w, h, top, count, pixels.data(), Progress.Aborting, drawn);
        int32_t now = 0;
        {
          const std::lock_guard<std::mutex> lock(rows);
          DrawnPixelsToImage(pixels.data(), Image, top, count, true);
          now = ++done;
        }
        if (std::this_thread::get_id() == caller) report(now);
        else changed.notify_one();
      }
    } catch (...) {
      next = bands;  // the others stop after their band
      const std::lock_guard<std::mutex> lock(rows);
      if (!failure) failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(rows);
      ++finished;
    }
    changed.notify_one();
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 0; threads > 1 && t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the bands are drawn by those there are.
  }
  if (helpers.empty()) {
    work();
  } else {
    std::unique_lock<std::mutex> lock(rows);
    for (int32_t shown = 0; finished < int32_t(helpers.size());) {
      changed.wait(lock, [&] { return done != shown || finished == int32_t(helpers.size()); });
      if (done != shown) {
        shown = done;
        lock.unlock();
        report(shown);
        lock.lock();
      }
    }
  }
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
  if (aborting.IsSet()) return false;
  alpha->SyncFull();
  if (alpha->Full()) Image.RemoveAlphaChannel();
  return true;
}

}  // namespace

void TImageIO::ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha) {
  RunOrHandOff([this, FileName, Width, Height, WithAlpha] {
    try {
      TIEWideFileStream file(FileName, kReadMode);
      const std::vector<uint8_t> data = ReadMetafileBytes(file);
      ImportMetaFile(data.data(), int64_t(data.size()), Width, Height, WithAlpha);
      fParams->FileName = FileName;
    } catch (...) {
      DoFinishWork();
      throw;
    }
    DoFinishWork();
  });
}

void TImageIO::ImportMetafile(TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha) {
  try {
    const std::vector<uint8_t> data = ReadMetafileBytes(Stream);
    ImportMetaFile(data.data(), int64_t(data.size()), Width, Height, WithAlpha);
  } catch (...) {
    DoFinishWork();
    throw;
  }
  DoFinishWork();
}

void TImageIO::ImportMetaFile(const uint8_t* Data, int64_t Size, int32_t Width, int32_t Height, bool WithAlpha) {
  fAborting = false;
  TMetafileHeader header;
  if (!ReadMetafileHeader(Data, Size, header) || header.Width == 0 || header.Height == 0) {
    fAborting = true;
    return;
  }
  int32_t w = 0, h = 0;
  if (Width == 0 || Height == 0 || !PrepareBitmap()) return;
  if (!MetafileDrawSize(header.Width, header.Height, Width, Height, MetafileSizeLimit, w, h)) return;
  TIEMetafilePlayer* player = IEMetafilePlayer();
  if (!player || !IEPixelsWithinLimit(w, h)) {
    fAborting = true;  // nothing can draw it: never an empty picture that looks drawn
    return;
  }
  fParams->ResetInfo();
  // The picture is drawn once onto 32-bit pixels: on the background, or on transparent pixels whose
  // alpha then becomes the coverage of what was painted.
  const TRGB bg = TColorToTRGB(TColor(Background()));
  const uint32_t start = WithAlpha ? 0u : 0xFF000000u | uint32_t(bg.r) << 16 | uint32_t(bg.g) << 8 | bg.b;
  std::vector<uint32_t> pixels(size_t(w) * size_t(h), start);
  // The records may cost what the page and the file's bytes justify; beyond that the picture ends
  // where the budget ran out, as a file cut short does.
  TIEDrawBudget budget(int64_t(w) * h, Size);
  player->Play(Data, Size, header, w, h, pixels.data(), budget);
  if (budget.Spent()) fParams->ReadNote = TIEDrawBudget::kSpentNote;
  if (!fIEBitmap->Allocate(w, h, ie24RGB)) {
    fAborting = true;
    return;
  }
  fIEBitmap->RemoveAlphaChannel();
  if (WithAlpha && !fIEBitmap->AlphaChannel()) {
    fAborting = true;
    return;
  }
  DrawnPixelsToImage(pixels.data(), *fIEBitmap, 0, h, WithAlpha);
  fParams->FileName.clear();
  fParams->FileType = header.Enhanced ? ioEMF : ioWMF;
  fParams->BitsPerSample = 8;
  fParams->SamplesPerPixel = 3;
  fParams->Width = fParams->OriginalWidth = w;
  fParams->Height = fParams->OriginalHeight = h;
  fParams->SetDpiX(DefaultDpiX);
  fParams->SetDpiY(DefaultDpiY);
  fParams->FreeColorMap();
  SyncViewDpi();
  Update();
}

void TImageIO::ReadMetafileParams(TStream& Stream) {
  const std::vector<uint8_t> data = ReadMetafileBytes(Stream);
  TMetafileHeader header;
  if (!ReadMetafileHeader(data.data(), int64_t(data.size()), header)) {
    fAborting = true;
    return;
  }
  fParams->FileName.clear();
  fParams->FileType = header.Enhanced ? ioEMF : ioWMF;
  fParams->BitsPerSample = 8;
  fParams->SamplesPerPixel = 3;
  fParams->Width = fParams->OriginalWidth = header.Width;
  fParams->Height = fParams->OriginalHeight = header.Height;
  fParams->SetDpiX(DefaultDpiX);
  fParams->SetDpiY(DefaultDpiY);
  fParams->FreeColorMap();
}

// ---------------------------------------------------------------------------------------------
// Layer and vector-object files

void TImageIO::ImportVectorFile(const std::string& FileName, int32_t FileType) {
  RunOrHandOff([this, FileName, FileType] {
    TIEWideFileStream file(FileName, kReadMode);
    ImportVector(file, FileType);
  });
}

void TImageIO::ImportVectorStream(TStream& Stream, int32_t FileType) {
  RunOrHandOff([this, &Stream, FileType] { ImportVector(Stream, FileType); });
}

namespace {

// The attached view a file's content goes into as it is: a layer view (a vector view is one too)
// takes the layers of a layer file, a vector view the objects of an object file and the layers and
// objects of a layers-and-objects file. nullptr: the file is flattened into the image instead.
TIELayerView* ViewTakingContent(TIEView* View, int32_t FileType) {
  if (FileType == ioLYR) return dynamic_cast<TIELayerView*>(View);
  return dynamic_cast<TIEVectorView*>(View);
}

// The view's image under objects that stay objects: white, fully transparent, from (0, 0) to the
// right and bottom of the objects' extent. False (the image as it was) for an extent that is empty
// or larger than an image may be.
bool BlankImageUnderObjects(TIEVectorView& View) {
  TIEBitmap* image = View.GetIEBitmap();
  const TRect e = View.GetObjectsExtents();
  if (!image || e.Right <= 0 || e.Bottom <= 0 || e.Right > kVectorSideLimit || e.Bottom > kVectorSideLimit ||
      !IEPixelsWithinLimit(e.Right, e.Bottom))
    return false;
  TIEBitmap blank;
  if (!blank.Allocate(e.Right, e.Bottom, ie24RGB)) return false;
  blank.Fill(double(0xFFFFFF));
  TIEBitmap* alpha = blank.AlphaChannel();
  if (!alpha) return false;
  alpha->Fill(0);
  alpha->SyncFull();
  blank.SwitchTo(*image);
  return true;
}

}  // namespace

void TImageIO::ImportVector(TStream& Stream, int32_t FileType) {
  DropMultipageCache();
  fAborting = false;
  if (!PrepareBitmap()) {
    DoFinishWork();
    return;
  }
  try {
    fParams->ResetInfo();
    bool loaded = false;
    if (TIELayerView* target = ViewTakingContent(fAttachedView, FileType)) {
      // The attached view takes the file's layers and objects as they are; nothing is drawn. Its
      // working image may change with its layers: the component follows it on every path.
      struct FollowView {
        TImageIO& IO;
        TIELayerView& View;
        ~FollowView() { IO.SetIEBitmap(View.GetIEBitmap()); }
      } follow{*this, *target};
      if (FileType == ioLYR) {
        loaded = target->LayersLoadFromStream(Stream);
        if (target->DrawBudget().Spent()) fParams->ReadNote = TIEDrawBudget::kSpentNote;
      } else {
        auto& vect = static_cast<TIEVectorView&>(*target);
        loaded = FileType == ioALL ? vect.LoadFromStreamAll(Stream)
                                   : vect.LoadFromStreamIEV(Stream) && BlankImageUnderObjects(vect);
      }
      // Layers of which not even the background could be read leave nothing to show.
      TIEBitmap& background = *target->Layers(0).Bitmap;
      if (FileType != ioIEV) loaded = loaded && !background.IsEmpty();
      fAborting = !loaded;  // layer images read through the view's component may have set it
      if (loaded) {
        TIEBitmap& sized = FileType == ioIEV ? *target->GetIEBitmap() : background;
        fParams->Width = fParams->OriginalWidth = sized.Width();
        fParams->Height = fParams->OriginalHeight = sized.Height();
        fParams->BitsPerSample = 8;
        fParams->SamplesPerPixel = sized.HasAlphaChannel() ? 4 : 3;
      }
    } else {
      // Without such a view the file is read into a scratch view and flattened into the image,
      // so that the image shows every layer and object.
      fIEBitmap->RemoveAlphaChannel();
      if (FileType == ioLYR) {
        TIELayerView view;
        TIEBitmap merged;
        if (view.LayersLoadFromStream(Stream) && view.LayersMergeTo(merged)) {
          merged.SwitchTo(*fIEBitmap);
          loaded = true;
        }
        if (view.DrawBudget().Spent()) fParams->ReadNote = TIEDrawBudget::kSpentNote;
      } else {
        // Objects alone are drawn on a transparent image of their extent; with layers (ALL) over
        // the merged layers. What is not painted stays transparent.
        TProgressRec progress = MakeProgressRec();
        TIEVectorView view;
        view.DpiX = DefaultDpiX;  // rulers measure at the resolution the image is given
        view.DpiY = DefaultDpiY;
        TIEBitmap image;
        const int64_t bytes = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
        const bool read = FileType == ioALL ? view.LoadFromStreamAll(Stream) : view.LoadFromStreamIEV(Stream);
        if (read && (FileType == ioIEV || view.LayersMergeTo(image)) &&
            DrawVectorObjects(view, image, progress, bytes)) {
          image.SwitchTo(*fIEBitmap);
          loaded = true;
        }
        if (view.DrawBudget().Spent()) fParams->ReadNote = TIEDrawBudget::kSpentNote;
      }
      // A file cut short or damaged after its first layer or picture gives what could be drawn;
      // only a file of which nothing could be drawn fails.
      if (!loaded) fAborting = true;
      if (loaded) {
        fParams->Width = fParams->OriginalWidth = fIEBitmap->Width();
        fParams->Height = fParams->OriginalHeight = fIEBitmap->Height();
        fParams->BitsPerSample = 8;
        fParams->SamplesPerPixel = fIEBitmap->HasAlphaChannel() ? 4 : 3;
      }
    }
    if (loaded) ApplyDefaultDpi();
    fParams->FileName.clear();  // as for drawn metafiles: the file type alone tells the source
    fParams->FileType = FileType;
    Update();
  } catch (...) {
    DoFinishWork();
    throw;
  }
  DoFinishWork();
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void TImageIO::LoadBuiltinFile(const std::string& FileName, int32_t FileType) {
  switch (FileType) {
    case ioTIFF: LoadFromFileTIFF(FileName); return;
    case ioGIF: LoadFromFileGIF(FileName); return;
    case ioJPEG: LoadFromFileJpeg(FileName); return;
    case ioPCX: LoadFromFilePCX(FileName); return;
    case ioBMP: LoadFromFileBMP(FileName); return;
    case ioICO: LoadFromFileICO(FileName); return;
    case ioCUR: LoadFromFileCUR(FileName); return;
    case ioPNG: LoadFromFilePNG(FileName); return;
    case ioWMF:
    case ioEMF: ImportMetafile(FileName, -1, -1, true); return;
    case ioTGA: LoadFromFileTGA(FileName); return;
    case ioPXM: LoadFromFilePXM(FileName); return;
    case ioJP2: LoadFromFileJP2(FileName); return;
    case ioJ2K: LoadFromFileJ2K(FileName); return;
    case ioWBMP: LoadFromFileWBMP(FileName); return;
    case ioDCX: LoadFromFileDCX(FileName); return;
    case ioRAW: LoadFromFileRAW(FileName); return;
    case ioPSD: LoadFromFilePSD(FileName); return;
    case ioIEV:
    case ioLYR:
    case ioALL: ImportVectorFile(FileName, FileType); return;
    case ioDICOM: LoadFromFileDICOM(FileName); return;
    case ioHDP: LoadFromFileHDP(FileName); return;
    case ioBMPRAW: LoadFileThroughGlue(FileName, ioBMPRAW); return;
    default:
      // No built-in loader (PostScript, PDF): the row's own read function.
      LoadPluginFile(FileName, FileType, true);
      return;
  }
}

void TImageIO::LoadBuiltinStream(TStream& Stream, int32_t FileType) {
  switch (FileType) {
    case ioTIFF: LoadFromStreamTIFF(Stream); return;
    case ioGIF: LoadFromStreamGIF(Stream); return;
    case ioJPEG: LoadFromStreamJpeg(Stream); return;
    case ioPCX: LoadFromStreamPCX(Stream); return;
    case ioBMP: LoadFromStreamBMP(Stream); return;
    case ioICO: LoadFromStreamICO(Stream); return;
    case ioCUR: LoadFromStreamCUR(Stream); return;
    case ioPNG: LoadFromStreamPNG(Stream); return;
    case ioWMF:
    case ioEMF: ImportMetafile(Stream, -1, -1, true); return;
    case ioTGA: LoadFromStreamTGA(Stream); return;
    case ioPXM: LoadFromStreamPXM(Stream); return;
    case ioJP2: LoadFromStreamJP2(Stream); return;
    case ioJ2K: LoadFromStreamJ2K(Stream); return;
    case ioWBMP: LoadFromStreamWBMP(Stream); return;
    case ioDCX: LoadFromStreamDCX(Stream); return;
    case ioRAW: LoadFromStreamRAW(Stream); return;
    case ioPSD: LoadFromStreamPSD(Stream); return;
    case ioIEV:
    case ioLYR:
    case ioALL: ImportVectorStream(Stream, FileType); return;
    case ioDICOM: LoadFromStreamDICOM(Stream); return;
    case ioHDP: LoadFromStreamHDP(Stream); return;
    case ioBMPRAW: LoadStreamThroughGlue(Stream, ioBMPRAW); return;
    default:
      // The formats without a stream loader.
      FailLoad();
      return;
  }
}

void TImageIO::LoadPluginFile(const std::string& FileName, int32_t FileType, bool GuardExceptions) {
  DropMultipageCache();
  const TIEFileFormatInfo* row = FormatInfoByType(FileType);
  fParams->FileName.clear();
  fParams->FileType = 0;
  fParams->ResetInfo();
  if (!row || !row->ReadFunction) {
    FailLoad();
    return;
  }
  const TIEReadImageStream read = row->ReadFunction;
  RunOrHandOff([this, FileName, FileType, GuardExceptions, read] {
    fAborting = true;
    if (!PrepareBitmap()) {
      if (!GuardExceptions) DoFinishWork();
      return;
    }
    TIEWideFileStream file(FileName, kReadMode);
    fAborting = false;
    TProgressRec progress = MakeProgressRec();
    fParams->FileName = FileName;
    fParams->FileType = FileType;
    if (GuardExceptions) {
      try {
        read(file, fIEBitmap, *fParams, progress, false);
      } catch (...) {
        fAborting = true;
      }
      if (!fAborting) {
        AdjustDpi();
        SyncViewDpi();
      }
    } else {
      try {
        read(file, fIEBitmap, *fParams, progress, false);
      } catch (...) {
        SyncViewDpi();
        DoFinishWork();
        throw;
      }
      AdjustDpi();
      SyncViewDpi();
    }
    Update();
    DoFinishWork();
  });
}

void TImageIO::LoadPluginStream(TStream& Stream, int32_t FileType) {
  DropMultipageCache();
  const TIEFileFormatInfo* row = FormatInfoByType(FileType);
  const TIEReadImageStream read = row ? row->ReadFunction : nullptr;
  RunOrHandOff([this, &Stream, FileType, read] {
    fParams->ResetInfo();
    fParams->FileName.clear();
    fParams->FileType = 0;
    if (!read) {
      FailLoad();
      return;
    }
    fAborting = false;
    if (!PrepareBitmap()) {
      DoFinishWork();
      return;
    }
    try {
      TProgressRec progress = MakeProgressRec();
      fParams->FileType = FileType;
      read(Stream, fIEBitmap, *fParams, progress, false);
      AdjustDpi();
      SyncViewDpi();
      Update();
    } catch (...) {
      DoFinishWork();
      throw;
    }
    DoFinishWork();
  });
}

void TImageIO::LoadFromFile(const std::string& FileName) {
  if (!fIEBitmap) return;
  if (FileName.empty()) {
    FailLoad();
    return;
  }
  if (UrlKind(FileName) != 0) {
    LoadFromUrl(FileName);
    return;
  }
  // AVI has no registry row: its name alone leads to its reader.
  if (ExtractLowerExt(FileName, true) == ".avi") {
    LoadFromFileAVI(FileName);
    return;
  }
  const TIEFileFormatInfo* row = FormatInfoByExtension(ExtractLowerExt(FileName, true));
  if (!row) {
    FailLoad();
    return;
  }
  if (row->InternalFormat)
    LoadBuiltinFile(FileName, row->FileType);
  else
    LoadPluginFile(FileName, row->FileType, true);
}

void TImageIO::LoadFromUrl(const std::string& Url) {
  RunOrHandOff([this, Url] {
    // The download watches Aborting as the other loads do, so a stop ends it at once rather than
    // at the timeout; its progress follows the announced size when the server gives one.
    fAborting = false;
    int32_t shown = -1;
    const TDownloadProgress progress = [this, &shown](int64_t Received, int64_t Total) {
      if (Total <= 0) return;
      const int32_t per = int32_t(std::min<int64_t>(Received, Total) * 100 / Total);
      if (per == shown) return;
      shown = per;
      DoIntProgress(this, per);
    };
    std::vector<uint8_t> data;
    if (!DownloadToMemory(Url, kDownloadMaxBytes, kDownloadTimeout, data, &fAborting, progress).Ok || data.empty()) {
      FailLoad();
      return;
    }
    TIEMemStream stream(data.data(), int64_t(data.size()));
    LoadFromStream(stream);
    fParams->FileName = Url;
  });
}

void TImageIO::LoadFromFileAuto(const std::string& FileName) {
  const int32_t type = DetectFileType(FileName, false);
  if (type != 0)
    LoadFromFileFormat(FileName, type);
  else
    LoadFromFile(FileName);
}

void TImageIO::LoadFromFileFormat(const std::string& FileName, int32_t FileFormat) {
  if (FileFormat == ioAVI) {  // read without a registry row
    LoadFromFileAVI(FileName);
    return;
  }
  const TIEFileFormatInfo* row = FormatInfoByType(FileFormat);
  if (!row) {
    FailLoad();  // camera RAW once its row is gone
    return;
  }
  if (!row->InternalFormat) {
    LoadPluginFile(FileName, FileFormat, false);
    return;
  }
  switch (FileFormat) {
    case ioPS:
    case ioPDF:
      LoadFromFile(FileName);  // no built-in loader: by the extension
      return;
    default:
      LoadBuiltinFile(FileName, FileFormat);
      return;
  }
}

void TImageIO::LoadFromStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  const int32_t type = DetectStreamType(Stream);
  if (type == ioAVI) {  // read without a registry row
    Stream.SetPosition(start);
    LoadFromStreamAVI(Stream);
    return;
  }
  const TIEFileFormatInfo* row = FormatInfoByType(type);
  if (!row) {
    FailLoad();  // nothing recognised the content
    return;
  }
  Stream.SetPosition(start);
  if (row->InternalFormat)
    LoadBuiltinStream(Stream, type);
  else
    LoadPluginStream(Stream, type);
}

void TImageIO::LoadFromStreamFormat(TStream& Stream, int32_t FileFormat) {
  if (FileFormat == 0) {
    LoadFromStream(Stream);
    return;
  }
  if (FileFormat == ioAVI) {
    LoadFromStreamAVI(Stream);
    return;
  }
  const TIEFileFormatInfo* row = FormatInfoByType(FileFormat);
  if (!row) {
    FailLoad();
    return;
  }
  if (row->InternalFormat)
    LoadBuiltinStream(Stream, FileFormat);
  else
    LoadPluginStream(Stream, FileFormat);
}

void TImageIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, int32_t Format) {
  if (!Buffer || BufferSize <= 0) {
    fAborting = true;
    return;
  }
  // The memory stream is made where the load runs, so that a worker never reads a stream that
  // the calling thread has already freed.
  RunOrHandOff([this, Buffer, BufferSize, Format] {
    TIEMemStream stream(Buffer, BufferSize);
    if (Format != 0)
      LoadFromStreamFormat(stream, Format);
    else
      LoadFromStream(stream);
  });
}

void TImageIO::ParamsFromStreamFormat(TStream& Stream, int32_t Format) {
  TIEBufferedReadStream buffered(Stream, 8192);
  fParams->FileType = Format;
  try {
    fParams->ResetInfo();
    fAborting = false;
    TProgressRec progress;
    progress.Aborting = &fAborting;
    switch (Format) {
      case ioTIFF: case ioGIF: case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG:
      case ioTGA: case ioPXM: case ioJP2: case ioJ2K: case ioWBMP: case ioDCX: case ioRAW: case ioPSD:
      case ioDICOM: case ioHDP: case ioAVI: {
        const int64_t left = std::max<int64_t>(buffered.Size() - buffered.Position(), 0);
        TIEReaderCall call{Format, buffered, Format == ioPSD ? nullptr : fIEBitmap, *fParams, progress, true,
                           left, nullptr};
        ReadBuiltinFormat(call);
        break;
      }
      case ioWMF:
      case ioEMF:
        ReadMetafileParams(buffered);
        break;
      default: {
        const TIEFileFormatInfo* row = FormatInfoByType(Format);
        if (row && row->ReadFunction)
          row->ReadFunction(buffered, fIEBitmap, *fParams, progress, true);
        else
          fAborting = true;  // nothing can read this type
        break;
      }
    }
  } catch (...) {
    fParams->FileType = 0;
  }
  if (fAborting) fParams->FileType = 0;
  DoFinishWork();
}

void TImageIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int32_t Format) {
  if (!Buffer || BufferSize <= 0) {
    fAborting = true;
    return;
  }
  TIEMemStream stream(Buffer, BufferSize);
  // Content nothing recognises (type 0) has no reader: FileType 0 and Aborting.
  ParamsFromStreamFormat(stream, Format != 0 ? Format : DetectStreamType(stream));
}
