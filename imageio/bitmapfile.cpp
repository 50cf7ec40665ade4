// Reading and writing a TIEBitmap through a temporary load/save component attached to it. They live
// with the load/save component, which the image model itself does not include.
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"

namespace {

// Runs Op on a component attached to Bitmap with IOParams copied in (and, for reads, back out).
// True when the component reports no failure; a file or stream that cannot be opened or created
// counts as a failure.
template <typename F>
bool ThroughComponent(TIEBitmap& Bitmap, TIOParamsVals* IOParams, bool CopyBack, F Op) {
  std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(&Bitmap);
  if (IOParams) io->Params().Assign(*IOParams);
  try {
    Op(*io);
  } catch (const EStreamError&) {
    return false;
  }
  if (IOParams && CopyBack) IOParams->Assign(io->Params());
  return !io->Aborting();
}

}  // namespace

std::unique_ptr<TIEBitmap> TIEBitmap::Create(const std::string& FileName, TIOParamsVals* IOParams) {
  auto b = std::make_unique<TIEBitmap>();
  if (!b->Read(FileName, IOParams)) return nullptr;
  return b;
}

bool TIEBitmap::Read(const std::string& FileName, TIOParamsVals* IOParams) {
  return ThroughComponent(*this, IOParams, true, [&](TImageIO& io) { io.LoadFromFile(FileName); });
}

bool TIEBitmap::Read(TStream& Stream, TIOParamsVals* IOParams) {
  return ThroughComponent(*this, IOParams, true, [&](TImageIO& io) { io.LoadFromStream(Stream); });
}

namespace {

// The page writer converts an image it cannot take as it is (anything but black and white, grey and
// 24-bit colour) to colour in place: such an image is written through a copy, so that writing never
// changes it.
template <typename F>
bool WriteThroughComponent(TIEBitmap& Bitmap, TIOParamsVals* IOParams, F Op) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf == ie1g || pf == ie8g || pf == ie24RGB || Bitmap.IsEmpty())
    return ThroughComponent(Bitmap, IOParams, false, Op);
  TIEBitmap copy;
  copy.SetLocation(Bitmap.Location() == ieTBitmap ? ieMemory : Bitmap.Location());
  if (!copy.Assign(&Bitmap)) return false;
  return ThroughComponent(copy, IOParams, false, Op);
}

}  // namespace

bool TIEBitmap::Write(const std::string& FileName, TIOParamsVals* IOParams) {
  return WriteThroughComponent(*this, IOParams, [&](TImageIO& io) { io.SaveToFile(FileName); });
}

bool TIEBitmap::Write(TStream& Stream, int32_t FileType, TIOParamsVals* IOParams) {
  return WriteThroughComponent(*this, IOParams, [&](TImageIO& io) { io.SaveToStream(Stream, FileType); });
}
