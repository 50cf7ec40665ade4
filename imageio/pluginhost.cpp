#include "imageio/pluginhost.h"

#include "imageio/ciff.h"
#include "codecs/exif.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "imageio/iexplugin.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/metadata.h"
#include "imaging/pixelops.h"
#include "platform/programfolder.h"

namespace {

// One registered plug-in format. Each record holds its own reference to the module, dropped when
// the record is freed.
struct TIEIOPluginRecord final : TIEIOPlugin {
  ~TIEIOPluginRecord() override {
    if (libhandle) dlclose(libhandle);
  }
  void* libhandle = nullptr;
  TIEX_ExecuteRead IEX_ExecuteRead = nullptr;
  TIEX_ExecuteWrite IEX_ExecuteWrite = nullptr;
  TIEX_ExecuteTry IEX_ExecuteTry = nullptr;
  TIEX_AddParameter IEX_AddParameter = nullptr;
  TIEX_SetCallBacks IEX_SetCallBacks = nullptr;
  TIEX_Initialize IEX_Initialize = nullptr;
  TIEX_Finalize IEX_Finalize = nullptr;
  TIEX_GetInfo IEX_GetInfo = nullptr;
  TIEX_SetInfo IEX_SetInfo = nullptr;
  // Serialises the format's reads, tests and writes unless the plug-in needs no lock. Recursive:
  // an encoded result is decoded while the lock is held, and that decode runs this format's content
  // test on the same thread.
  std::unique_ptr<std::recursive_mutex> PluginsCS;
  int32_t Capability = 0;
  int32_t pluginFormat = 0;
  std::string DLLFileName;
  bool use_cdecl = false;
};

// What the host hands to the plug-in as UserData.
struct TIEIOPluginUserData {
  const TIEProgressEvent* OnProgress = nullptr;
  void* Sender = nullptr;
  TStream* Stream = nullptr;
  TIOParamsVals* Params = nullptr;
};

constexpr int32_t kReadBufferSize = 1048576;
// Most formats one module may register (a bound on a count the module reports).
constexpr int32_t kMaxFormatsPerModule = 64;
// Formats a plug-in may deliver pixels in, by ordinal 0..8; bits per pixel of each.
constexpr int32_t kPluginBitsPerPixel[9] = {0, 1, 8, 8, 16, 24, 32, 32, 48};

TIEIOPluginRecord* FindRecord(int32_t FileType) {
  for (const auto& p : IOPlugins)
    if (p->FileType == FileType) return dynamic_cast<TIEIOPluginRecord*>(p.get());
  return nullptr;
}

// The module path of a plug-in name: relative names lie in the program's folder, ".dll" is ".so".
std::string ModulePath(const std::string& FileName) {
  std::string path = FileName;
  if (path.size() >= 4 && LowerCaseA(path.substr(path.size() - 4)) == ".dll") path.replace(path.size() - 4, 4, ".so");
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() != '/') path = ProgramFolder() + path;
  return path;
}

// --- Callbacks: called from the plug-in's C frames, so nothing may escape them.

extern "C" void CbProgress(int32_t percentage, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (ud && ud->OnProgress && *ud->OnProgress) (*ud->OnProgress)(ud->Sender, percentage);
  } catch (...) {
  }
}

extern "C" int32_t CbRead(void* buffer, int32_t bufferLength, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (!ud || !ud->Stream || !buffer || bufferLength <= 0) return 0;
    return int32_t(ud->Stream->Read(buffer, bufferLength));
  } catch (...) {
    return 0;
  }
}

extern "C" int32_t CbWrite(const void* buffer, int32_t bufferLength, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (!ud || !ud->Stream || !buffer || bufferLength <= 0) return 0;
    return int32_t(ud->Stream->Write(buffer, bufferLength));
  } catch (...) {
    return 0;
  }
}

extern "C" void CbPositionSet(int64_t position, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (ud && ud->Stream) ud->Stream->SetPosition(std::max<int64_t>(position, 0));
  } catch (...) {
  }
}

extern "C" int64_t CbPositionGet(void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    return ud && ud->Stream ? ud->Stream->Position() : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" int64_t CbLength(void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    return ud && ud->Stream ? ud->Stream->Size() : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void CbGetParameter(const char* Param, char* value, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (!ud || !ud->Params || !Param || !value) return;
    const std::string text = Utf16ToUtf8(ud->Params->GetProperty(Utf8ToUtf16(Param)));
    // At most the buffer with its zero byte, never ending inside a multi-byte character.
    size_t n = std::min(text.size(), size_t(IEX_GETPARAM_BUFFER_SIZE - 1));
    if (n < text.size())
      while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(value, text.data(), n);
    value[n] = 0;
  } catch (...) {
  }
}

extern "C" void CbSetParameter(const char* Param, const char* value, void* UserData) noexcept {
  try {
    auto* ud = static_cast<TIEIOPluginUserData*>(UserData);
    if (!ud || !ud->Params || !Param || !value) return;
    ud->Params->SetProperty(Utf8ToUtf16(Param), Utf8ToUtf16(value));
  } catch (...) {
  }
}

// One handle of a format, open for one read, test or write: the lock is taken before the handle is
// opened and left after it is closed, whatever happens in between.
class TPluginSession {
 public:
  TPluginSession(TIEIOPluginRecord& Rec, TIEIOPluginUserData& UserData) : fRec(Rec) {
    if (fRec.PluginsCS) fLock.emplace(*fRec.PluginsCS);
    fHandle = fRec.IEX_Initialize(fRec.pluginFormat);
    if (fHandle)
      fRec.IEX_SetCallBacks(fHandle, CbProgress, CbRead, CbWrite, CbPositionSet, CbPositionGet, CbLength,
                            CbGetParameter, CbSetParameter, &UserData);
  }
  ~TPluginSession() {
    if (fHandle) fRec.IEX_Finalize(fHandle);
  }
  TPluginSession(const TPluginSession&) = delete;
  TPluginSession& operator=(const TPluginSession&) = delete;

  void* Handle() const { return fHandle; }
  void* Info(int32_t Code) const { return fRec.IEX_GetInfo(fHandle, Code); }
  // The int32_t item of Code, Default when the plug-in gives no pointer.
  int32_t IntInfo(int32_t Code, int32_t Default) const {
    const void* p = Info(Code);
    int32_t v = Default;
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  std::optional<std::unique_lock<std::recursive_mutex>> fLock;
  TIEIOPluginRecord& fRec;
  void* fHandle = nullptr;
};

void SetAborting(TProgressRec& Progress, bool Value) {
  if (Progress.Aborting) *Progress.Aborting = Value;
}
bool IsAborting(const TProgressRec& Progress) { return Progress.Aborting && *Progress.Aborting; }

template <typename F>
bool LookUp(void* Lib, const char* Name, F& Fn) {
  dlerror();
  void* p = dlsym(Lib, Name);
  if (dlerror() != nullptr || !p) return false;
  Fn = reinterpret_cast<F>(p);
  return true;
}

// Copies the plug-in's rows into Bitmap (or a temporary image converted into it). DataLength is the
// buffer's length when the plug-in gives it; without it the buffer holds the rows the size and
// format need. False when the pixels cannot be taken: a buffer shorter than the rows, a size over
// the limit, no memory.
bool TakePixels(const uint8_t* Data, std::optional<int64_t> DataLength, int32_t Width, int32_t Height,
                int32_t Format, TIEBitmap& Bitmap, TIOParamsVals& IOParams) {
  if (Format < 1 || Format > 8) return false;
  if (!IEPixelsWithinLimit(Width, Height)) return false;
  const int64_t rowLength = RowByteLength(Width, kPluginBitsPerPixel[Format], 8);
  if (rowLength <= 0 || (DataLength && *DataLength < rowLength * Height)) return false;
  const auto format = TIEPixelFormat(Format);
  std::unique_ptr<TIEBitmap> temp;
  TIEBitmap* target = &Bitmap;
  if (IOParams.IsNativePixelFormat || format == ie1g || format == ie24RGB) {
    if (!Bitmap.Allocate(Width, Height, format)) return false;
  } else {
    if (!Bitmap.Allocate(Width, Height, ie24RGB)) return false;
    temp = std::make_unique<TIEBitmap>();
    if (!temp->Allocate(Width, Height, format)) return false;
    target = temp.get();
  }
  for (int32_t y = 0; y < Height; ++y) {
    auto* row = static_cast<uint8_t*>(target->ScanLine(y));
    if (!row) return false;
    std::memcpy(row, Data + int64_t(y) * rowLength, size_t(rowLength));
    if (temp) continue;
    // Direct copies: the plug-in delivers red, green, blue, and 16-bit samples in the other order.
    if (format == ie24RGB) {
      for (int64_t x = 0; x + 2 < rowLength; x += 3) std::swap(row[x], row[x + 2]);
    } else if (format == ie48RGB) {
      for (int64_t x = 0; x + 1 < rowLength; x += 2) std::swap(row[x], row[x + 1]);
    }
  }
  if (temp && !Bitmap.CopyAndConvertFormat(*temp)) return false;
  return true;
}

// An encoded result (a JPEG preview, say) is read as a file of its own; its record replaces the
// caller's. False, and the caller's record kept, when it does not decode.
bool TakeEncodedImage(const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap, TIOParamsVals& IOParams) {
  if (Size <= 0) return false;
  TIEMemStream stream(Data, Size);
  std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(&Bitmap);
  io->LoadFromStream(stream);
  if (io->Aborting() || Bitmap.IsEmpty()) return false;
  IOParams.Assign(io->Params());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool IsIOPluginLoaded(const std::string& FileName) {
  const std::string name = ExtractFileNameW(FileName);
  for (const auto& p : IOPlugins) {
    const auto* rec = dynamic_cast<const TIEIOPluginRecord*>(p.get());
    if (rec && ExtractFileNameW(rec->DLLFileName) == name) return true;
  }
  return false;
}

TIEIOPlugin* FindIOPlugin(int32_t FileType) { return FindRecord(FileType); }

int32_t LoadIOPluginLibrary(const std::string& FileName) {
  if (IsIOPluginLoaded(FileName)) return 0;
  const std::string path = ModulePath(FileName);
  int32_t result = 0;
  int32_t count = 1;
  for (int32_t i = 0; i < count; ++i) {
    auto rec = std::make_unique<TIEIOPluginRecord>();
    rec->libhandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!rec->libhandle) break;
    // One calling convention on this platform: the marker is only looked up.
    rec->use_cdecl = dlsym(rec->libhandle, "IEX_UseCDECL") != nullptr;
    if (!LookUp(rec->libhandle, "IEX_ExecuteRead", rec->IEX_ExecuteRead) ||
        !LookUp(rec->libhandle, "IEX_ExecuteWrite", rec->IEX_ExecuteWrite) ||
        !LookUp(rec->libhandle, "IEX_ExecuteTry", rec->IEX_ExecuteTry) ||
        !LookUp(rec->libhandle, "IEX_AddParameter", rec->IEX_AddParameter) ||
        !LookUp(rec->libhandle, "IEX_SetCallBacks", rec->IEX_SetCallBacks) ||
        !LookUp(rec->libhandle, "IEX_Initialize", rec->IEX_Initialize) ||
        !LookUp(rec->libhandle, "IEX_Finalize", rec->IEX_Finalize) ||
        !LookUp(rec->libhandle, "IEX_GetInfo", rec->IEX_GetInfo) ||
        !LookUp(rec->libhandle, "IEX_SetInfo", rec->IEX_SetInfo))
      break;  // the record's destructor drops the module
    rec->pluginFormat = i;
    rec->DLLFileName = FileName;
    rec->FileType = ioPluginFirst + int32_t(IOPlugins.size());
    std::string fullName, extensions;
    {
      TIEIOPluginUserData none;
      TPluginSession session(*rec, none);
      if (!session.Handle()) break;
      count = std::min(session.IntInfo(IEX_INFO_FORMATCOUNT, 1), kMaxFormatsPerModule);
      rec->Capability = session.IntInfo(IEX_INFO_CAPABILITY, 0);
      const auto* name = static_cast<const char*>(session.Info(IEX_INFO_FULLNAME));
      const auto* exts = static_cast<const char*>(session.Info(IEX_INFO_EXTENSIONS));
      if (!name || !exts) continue;  // a format without texts is skipped
      fullName.assign(name, strnlen(name, 1024));
      extensions.assign(exts, strnlen(exts, 4096));
    }
    auto row = std::make_unique<TIEFileFormatInfo>();
    row->FileType = rec->FileType;
    row->FullName = fullName;
    row->Extensions = extensions;
    row->InternalFormat = false;
    if (rec->Capability & IEX_CAP_READ) {
      row->ReadFunction = PluginReadImage;
      row->TryFunction = PluginTryImage;
    }
    if (rec->Capability & IEX_CAP_WRITE) row->WriteFunction = PluginWriteImage;
    if (!(rec->Capability & IEX_CAP_NOLOCK)) rec->PluginsCS = std::make_unique<std::recursive_mutex>();
    result = rec->FileType;
    IOPlugins.push_back(std::move(rec));
    RegisterFormatInfo(std::move(row));
  }
  return result;
}

void ReadPluginMetadata(TStream& Stream, TIOParamsVals& IOParams) {
  Stream.SetPosition(0);
  const int64_t tiffHeader = FindTIFFHeader(Stream);
  if (tiffHeader < 0) {
    Stream.SetPosition(0);
    // Without a TIFF structure it may be a Canon CRW file: its CIFF heap holds the metadata.
    TIEBufferedReadStream buffered(Stream, 8192);
    ReadCIFFMetadata(buffered, IOParams);
  } else {
    Stream.SetPosition(tiffHeader);
    // The EXIF block, and the resolution it gives.
    if (ExifLoadFromRawStream(Stream, IOParams)) {
      const double factor = IOParams.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
      IOParams.SetDpiX(ClampTrunc(IOParams.EXIF_XResolution() * factor));
      IOParams.SetDpiY(ClampTrunc(IOParams.EXIF_YResolution() * factor));
    }
    // The IPTC records of the TIFF structure.
    Stream.SetPosition(0);
    TImageIO tiff;
    tiff.ParamsFromStreamFormat(Stream, ioTIFF);
    IOParams.IPTC_Info().Assign(&tiff.Params().IPTC_Info());
  }
  Stream.SetPosition(0);
}

namespace {

// One read through the plug-in. The plug-in reports in EXIF_Orientation how the pixels it delivers
// (or, with Preview, would deliver) are stored; with Upright they are turned upright here and the
// record made to describe the upright image.
void ReadOnce(TIEIOPluginRecord& Rec, TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams,
              TProgressRec& Progress, bool Preview, bool Upright) {
  TIEBufferedReadStream buffered(Stream, kReadBufferSize, false);
  TIEIOPluginUserData ud;
  ud.OnProgress = &Progress.fOnProgress;
  ud.Sender = Progress.Sender;
  ud.Stream = &buffered;
  ud.Params = &IOParams;
  SetAborting(Progress, false);

  TPluginSession session(Rec, ud);
  if (!session.Handle()) {
    SetAborting(Progress, true);
    return;
  }
  if (session.IntInfo(IEX_INFO_HOSTMETADATA, 0) != 0) ReadPluginMetadata(buffered, IOParams);
  Rec.IEX_ExecuteRead(session.Handle(), Preview ? -1 : 0);

  const int32_t width = session.IntInfo(IEX_INFO_WIDTH, 0);
  const int32_t height = session.IntInfo(IEX_INFO_HEIGHT, 0);
  const int32_t format = session.IntInfo(IEX_INFO_PIXELFORMAT, -1);
  const auto* data = static_cast<const uint8_t*>(session.Info(IEX_INFO_BUFFER));
  // The buffer's length: needed for an encoded image, checked against the rows when given for
  // pixels (-1: not given).
  std::optional<int64_t> dataLength;
  if (const void* p = session.Info(IEX_INFO_BUFFERLENGTH)) {
    int64_t n = 0;
    std::memcpy(&n, p, sizeof n);
    dataLength = n;
  }
  if (width < 0 || height < 0 || format < 0 || format > 8) {
    SetAborting(Progress, true);  // the plug-in answered nonsense
    return;
  }
  IOParams.Width = width;
  IOParams.Height = height;
  if (session.Info(IEX_INFO_ORIGINALWIDTH)) {
    IOParams.OriginalWidth = session.IntInfo(IEX_INFO_ORIGINALWIDTH, width);
    IOParams.OriginalHeight = session.IntInfo(IEX_INFO_ORIGINALHEIGHT, height);
  } else {
    IOParams.OriginalWidth = width;
    IOParams.OriginalHeight = height;
  }
  static constexpr int32_t kBits[9] = {0, 1, 8, 8, 16, 8, 32, 8, 16};
  static constexpr int32_t kSamples[9] = {0, 1, 1, 1, 1, 3, 1, 4, 3};
  if (format != 0) {
    IOParams.BitsPerSample = kBits[format];
    IOParams.SamplesPerPixel = kSamples[format];
  }
  IOParams.FreeColorMap();
  // An encoded result replaces the record: the orientation is taken before.
  const int32_t orientation = IOParams.EXIF_Orientation();
  if (Preview) {
    if (Upright) ExifTurnUpright(nullptr, nullptr, IOParams, orientation);
    return;
  }

  bool ok = false;
  if (data && Bitmap) {
    if (format == 0)
      ok = dataLength && TakeEncodedImage(data, *dataLength, *Bitmap, IOParams);
    else if (width > 0 && height > 0)
      ok = TakePixels(data, dataLength, width, height, format, *Bitmap, IOParams);
  }
  // No pixels, pixels that could not be taken, or an encoded image that did not decode.
  // An image that could not be turned upright is not given sideways.
  if (!ok || (Upright && !ExifTurnUpright(Bitmap, nullptr, IOParams, orientation))) SetAborting(Progress, true);
}

}  // namespace

void PluginReadImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview) {
  TIEIOPluginRecord* rec = FindRecord(IOParams.FileType);
  if (!rec) return;
  const bool upright = IOParams.EnableAdjustOrientation();

  // A thumbnail: the embedded one when the file has one, else (camera RAW) the embedded preview.
  if (IOParams.GetThumbnail() && Bitmap) {
    if (IOParams.EXIF_Bitmap()) IOParams.FreeEXIF_Bitmap();
    IOParams.SetGetThumbnail(false);
    // The parameters as stored, so that the embedded thumbnail is turned by the file's orientation.
    ReadOnce(*rec, Stream, Bitmap, IOParams, Progress, true, false);
    IOParams.SetGetThumbnail(true);
    if (IOParams.EXIF_Bitmap() && !IOParams.EXIF_Bitmap()->IsEmpty()) {
      if (!Bitmap->Assign(IOParams.EXIF_Bitmap()) ||
          (upright && !ExifTurnUpright(Bitmap, nullptr, IOParams, IOParams.EXIF_Orientation())))
        SetAborting(Progress, true);
      return;
    }
    if (ExtractFileNameW(rec->DLLFileName) == "rawplugin.dll") {
      const std::string extra = IOParams.RAW_ExtraParams;
      IOParams.RAW_ExtraParams = "-e";
      IOParams.SetGetThumbnail(false);
      ReadOnce(*rec, Stream, Bitmap, IOParams, Progress, false, upright);
      IOParams.SetGetThumbnail(true);
      IOParams.RAW_ExtraParams = extra;
      if (!IsAborting(Progress)) return;
    }
    Stream.SetPosition(0);
  }
  ReadOnce(*rec, Stream, Bitmap, IOParams, Progress, Preview, upright);
}

bool PluginTryImage(TStream& Stream, int32_t TryingFormat) {
  TIEIOPluginRecord* rec = FindRecord(TryingFormat);
  if (!rec) return false;
  TIEIOPluginUserData ud;
  ud.Stream = &Stream;
  const int64_t start = Stream.Position();
  bool result = false;
  {
    TPluginSession session(*rec, ud);
    if (session.Handle()) result = rec->IEX_ExecuteTry(session.Handle()) != 0;
  }
  Stream.SetPosition(start);
  return result;
}

void PluginWriteImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  TIEIOPluginRecord* rec = FindRecord(IOParams.FileType);
  if (!rec || !Bitmap) return;
  TIEIOPluginUserData ud;
  ud.OnProgress = &Progress.fOnProgress;
  ud.Sender = Progress.Sender;
  ud.Stream = &Stream;
  ud.Params = &IOParams;
  SetAborting(Progress, false);
  int32_t width = Bitmap->Width(), height = Bitmap->Height();
  int32_t format = int32_t(Bitmap->PixelFormat());
  if (format < 1 || format > 8) {
    SetAborting(Progress, true);  // a format the contract has no code for
    return;
  }
  const int64_t rowLength = RowByteLength(width, kPluginBitsPerPixel[format], 8);
  std::vector<uint8_t> buffer;
  buffer.resize(size_t(rowLength * height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* out = buffer.data() + int64_t(y) * rowLength;
    const void* in = Bitmap->ScanLine(y);
    if (!in) {
      SetAborting(Progress, true);  // a row that cannot be reached
      return;
    }
    std::memcpy(out, in, size_t(rowLength));
    if (format == ie24RGB)
      for (int64_t x = 0; x + 2 < rowLength; x += 3) std::swap(out[x], out[x + 2]);
  }
  TPluginSession session(*rec, ud);
  if (!session.Handle()) {
    SetAborting(Progress, true);
    return;
  }
  rec->IEX_SetInfo(session.Handle(), IEX_INFO_WIDTH, &width);
  rec->IEX_SetInfo(session.Handle(), IEX_INFO_HEIGHT, &height);
  rec->IEX_SetInfo(session.Handle(), IEX_INFO_PIXELFORMAT, &format);
  rec->IEX_SetInfo(session.Handle(), IEX_INFO_BUFFER, buffer.data());
  rec->IEX_ExecuteWrite(session.Handle());
}
