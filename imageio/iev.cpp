// The object store of the vector view and the readers of vector-object and layers-and-objects files.
//
// Vector-object file (integers little-endian): "IEV", a version character ('1' to 'R'), the total
// length, the view scale (Int32 in version '1', else Double), the picture table (a count, then per
// entry the number of objects that use it and, when above 0, the picture as PNG - BMP before
// version '3' - with, in versions '7' to '<', its alpha rows bottom-up in a zlib block), and one
// zlib stream holding the object count and the object records. The fields of a record depend on
// the version; a record of kind iekNONE is a group whose records follow it.
#include "imageio/iev.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <tuple>

#include "imageio/formats.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"

namespace {

constexpr char kFirstVersion = '1', kLastVersion = 'R';
constexpr int32_t kMaxGroupDepth = 64;
// The smallest record: corners, kind, name length, ID, pen, brush and style.
constexpr int64_t kMinRecordSize = 16 + 1 + 4 + 4 + 9 + 5 + 1;
// The object records inflate to at most this many times their compressed bytes, beyond a floor
// for small files with long texts; real files inflate a few times. Every object kept holds some
// hundred bytes whatever its record: the objects are at most one per this many compressed bytes,
// beyond a floor. A file past either bound is refused as damaged.
constexpr int64_t kObjectBytesShare = 64;
constexpr int64_t kObjectBytesFloor = int64_t(1) << 20;
constexpr int64_t kCompressedBytesPerObject = 2;
constexpr int64_t kObjectsFloor = 4096;

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The length of the PNG or BMP file at the stream's position, found from its own structure (so that
// a reader that reads ahead cannot take the next entry's bytes); 0 when it does not fit the stream.
int64_t PictureFileLength(TStream& Stream, bool Png) {
  const int64_t start = Stream.Position(), left = std::max<int64_t>(Stream.Size() - start, 0);
  int64_t length = 0;
  if (Png) {
    int64_t pos = 8;
    uint8_t chunk[8];
    while (pos + 12 <= left) {
      Stream.SetPosition(start + pos);
      if (Stream.Read(chunk, 8) != 8) break;
      pos += 12 + int64_t(BE32(chunk));
      if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
        length = pos <= left ? pos : 0;
        break;
      }
    }
  } else {
    uint8_t header[6];
    if (Stream.Read(header, 6) == 6 && header[0] == 'B' && header[1] == 'M') {
      const int64_t size = int64_t(header[2]) | int64_t(header[3]) << 8 | int64_t(header[4]) << 16 |
                           int64_t(header[5]) << 24;
      if (size > 14 && size <= left) length = size;
    }
  }
  Stream.SetPosition(start);
  return length;
}

// The font that rulers and angles of old versions get: the template's, at Height in "Arial".
TIEVLogFont DefaultFont(const TIEVObject& Template, int32_t Height) {
  TIEVLogFont f = Template.HasFont ? Template.LogFont : TIEVLogFont{};
  std::memcpy(f.data(), &Height, 4);
  std::fill(f.begin() + 28, f.end(), uint8_t(0));
  std::memcpy(f.data() + 28, "Arial", 5);
  return f;
}

void ReadFont(TIECheckedReader& In, TIEVObject& O) {
  O.HasFont = In.Get<uint8_t>() != 0;
  if (!O.HasFont) return;
  const std::vector<uint8_t> f = In.Bytes(60);
  if (f.size() == 60) std::copy(f.begin(), f.end(), O.LogFont.begin());
}

std::string ReadText(TIECheckedReader& In) {
  const int32_t n = In.Get<int32_t>();
  const std::vector<uint8_t> b = In.Bytes(n);
  return std::string(b.begin(), b.end());
}

// Reads one record of a file of Version into O; Nested is the group's record count for iekNONE.
bool ReadObjectRecord(TIECheckedReader& In, char V, const TIEVObject& Template, TIEVObject& O, int32_t& Nested) {
  if (V >= '<') In.Get<int32_t>();  // the handle it had when written
  O.x1 = In.Get<int32_t>();
  O.y1 = In.Get<int32_t>();
  O.x2 = In.Get<int32_t>();
  O.y2 = In.Get<int32_t>();
  O.Kind = TIEVObjectKind(In.Enum(iekEXTENDED));
  if (V >= 'M') O.AspectRatio = In.Bool();
  if (V >= 'R') O.BlendOperation = TIERenderOperation(In.Enum(ielStereoOdd));
  if (V >= '=') {
    O.softShadow.Enabled = In.Bool();
    O.softShadow.Radius = In.Get<double>();
    O.softShadow.OffsetX = In.Get<int32_t>();
    O.softShadow.OffsetY = In.Get<int32_t>();
  }
  if (V >= 'O') {
    O.softShadow.Intensity = In.Get<int32_t>();
    for (uint8_t& c : O.softShadow.ShadowColor) c = In.Get<uint8_t>();
  }
  O.Name = ReadText(In);
  O.ID = In.Get<int32_t>();
  O.PenColor = In.Get<uint32_t>();
  O.PenStyle = In.Get<uint8_t>();
  O.PenWidth = In.Get<int32_t>();
  O.BrushColor = In.Get<uint32_t>();
  O.BrushStyle = In.Get<uint8_t>();
  O.Style = In.Get<uint8_t>();
  if (V >= '=') O.Transparency = In.Get<int32_t>();
  if (V >= '@') O.BoxHighlight = In.Bool();
  if (V >= 'Q') O.FontQuality = In.Enum(6);
  if (V >= 'I') O.UserData = In.Bytes(In.Get<int32_t>());
  const TIEVObjectKind k = O.Kind;
  if (k == iekNONE) Nested = In.Get<int32_t>();
  if (k == iekLINELABEL) {
    O.LabelBrushColor = In.Get<uint32_t>();
    O.LabelBrushStyle = In.Get<uint8_t>();
    O.LabelPosition = In.Enum(1);
    if (V >= 'P') O.LabelBorder = In.Enum(3);
  }
  if (k == iekLINE || k == iekLINELABEL) {
    O.BeginShape = In.Enum(2);
    O.EndShape = In.Enum(2);
    O.ShapeWidth = In.Get<int32_t>();
    O.ShapeHeight = In.Get<int32_t>();
  }
  if (k == iekARC) {
    O.a1 = In.Get<double>();
    O.a2 = In.Get<double>();
  }
  if (k == iekBITMAP) {
    O.BitmapIdx = In.Get<int32_t>();
    if (V >= 'B') O.BitmapBorder = In.Bool();
    if (V >= 'F') O.Text = ReadText(In);
  }
  if (k == iekTEXT || k == iekLINELABEL || k == iekEXTENDED) {
    if (V >= '4') O.TextAlign = In.Enum(3);
    if (V >= '9') O.TextAutoSize = In.Bool();
    O.Text = ReadText(In);
    ReadFont(In, O);
    if (V >= '?') {
      const int32_t n = In.Get<int32_t>();
      if (n > 0) {
        const std::vector<uint8_t> b = In.Bytes(int64_t(n) * 16);
        O.CurvedPos.resize(b.size() / 16);
        if (!O.CurvedPos.empty()) std::memcpy(O.CurvedPos.data(), b.data(), b.size());
        O.CurvedCharRot = In.Get<int32_t>();
      }
    }
  }
  if (k == iekMEMO) {
    O.Text = ReadText(In);
    ReadFont(In, O);
    const bool formats = V >= 'C' ? In.Bool() : true;
    if (formats) {
      const std::vector<uint8_t> b = In.Bytes(int64_t(O.Text.size()) * 4);
      O.TextFormatRef.assign(O.Text.size() + 1, 0);
      if (!b.empty()) std::memcpy(O.TextFormatRef.data(), b.data(), b.size());
    }
    const int32_t n = In.Get<int32_t>();
    const std::vector<uint8_t> b = In.Bytes(int64_t(std::max(n, 0)) * 280);
    O.TextFormat.resize(b.size() / 280);
    if (!O.TextFormat.empty()) std::memcpy(O.TextFormat.data(), b.data(), b.size());
    O.FontLocked = In.Bool();
    O.TextAutoSize = In.Bool();
    O.LineSpace = In.Get<int32_t>();
    O.MemoBorderColor = In.Get<uint32_t>();
    O.MemoBorderStyle = In.Get<uint8_t>();
    O.TextAlign = In.Enum(3);
    O.MemoFixedHeight = In.Get<int32_t>();
    if (V >= 'I') O.MemoHasBitmap = In.Bool();
    if (O.MemoHasBitmap) {
      O.BitmapIdx = In.Get<int32_t>();
      if (V >= 'B') O.BitmapBorder = In.Bool();
    }
    if (V >= 'H') {
      O.MemoMarginLeft = In.Get<double>();
      O.MemoMarginTop = In.Get<double>();
      O.MemoMarginRight = In.Get<double>();
      O.MemoMarginBottom = In.Get<double>();
    }
    if (V >= 'L') O.MemoCharsBrushStyle = In.Get<uint8_t>();
  }
  if (V >= 'J') O.TextEditable = In.Bool();
  if (k == iekRULER) {
    if (V >= '5') {
      O.RulerUnit = In.Enum(10);
      O.RulerType = In.Enum(3);
    }
    if (V >= 'A') ReadFont(In, O);
    else O.HasFont = true, O.LogFont = DefaultFont(Template, 12);
  }
  if (k == iekPOLYLINE) {
    if (V >= '8') {
      const int32_t n = In.Get<int32_t>();
      const std::vector<uint8_t> b = In.Bytes(int64_t(std::max(n, 0)) * 8);
      O.PolyPoints.resize(b.size() / 8);
      if (!O.PolyPoints.empty()) std::memcpy(O.PolyPoints.data(), b.data(), b.size());
      O.PolyBaseX1 = In.Get<int32_t>();
      O.PolyBaseY1 = In.Get<int32_t>();
      O.PolyBaseX2 = In.Get<int32_t>();
      O.PolyBaseY2 = In.Get<int32_t>();
    }
    if (V >= ';') O.PolyClosed = In.Bool();
  }
  if (k == iekANGLE) {
    if (V >= ':')
      for (TIEVPoint& p : O.AnglePoints) p = TIEVPoint{In.Get<int32_t>(), In.Get<int32_t>()};
    if (V >= 'K') ReadFont(In, O);
    else O.HasFont = true, O.LogFont = DefaultFont(Template, 10);
  }
  // An extended object: its class name, then its own data as a byte count and the bytes. No class
  // here reads the data; it is kept as it is, and the records after it are read on. A count that
  // does not fit the rest of the file leaves nothing to go on from.
  if (k == iekEXTENDED && V >= 'N' && In.Bool()) {
    O.ExtendedClass = ReadText(In);
    const int32_t n = In.Get<int32_t>();
    O.ExtendedData = In.Bytes(n);
  }
  return !In.Failed();
}

std::atomic<TIEVObjectRenderer*> g_Renderer{nullptr};

// The premultiplied colour of a drawn pixel, back to its own colour.
uint8_t Unpremultiply(uint32_t c, uint32_t a) { return uint8_t(std::min<uint32_t>((c * 255 + a / 2) / a, 255)); }

}  // namespace

void SetIEVObjectRenderer(TIEVObjectRenderer* Renderer) { g_Renderer.store(Renderer); }
TIEVObjectRenderer* IEVObjectRenderer() { return g_Renderer.load(); }

void DrawnPixelsToImage(const uint32_t* Pixels, TIEBitmap& Image, int32_t Top, int32_t Rows, bool WithAlpha) {
  const int32_t w = Image.Width();
  TIEBitmap* alpha = WithAlpha ? Image.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < Rows; ++y) {
    auto* row = static_cast<uint8_t*>(Image.ScanLine(Top + y));
    const uint32_t* src = Pixels + size_t(y) * size_t(w);
    // Every colour as it is, four pixels (twelve bytes) at a time...
    int32_t x = 0;
    for (; x + 4 <= w; x += 4) {
      const uint32_t p0 = src[x], p1 = src[x + 1], p2 = src[x + 2], p3 = src[x + 3];
      const uint32_t out[3] = {(p0 & 0xFFFFFF) | p1 << 24, (p1 >> 8 & 0xFFFF) | p2 << 16, (p2 >> 16 & 0xFF) | p3 << 8};
      std::memcpy(row + 3 * x, out, 12);
    }
    for (; x < w; ++x) row[3 * x] = uint8_t(src[x]), row[3 * x + 1] = uint8_t(src[x] >> 8), row[3 * x + 2] = uint8_t(src[x] >> 16);
    // ...then the partly covered ones divided by their alpha.
    auto* a = alpha ? static_cast<uint8_t*>(alpha->ScanLine(Top + y)) : nullptr;
    for (x = 0; x < w; ++x) {
      const uint32_t p = src[x], pa = p >> 24;
      if (a) a[x] = uint8_t(pa);
      if (pa - 1 < 254) {
        row[3 * x] = Unpremultiply(p & 0xFF, pa);
        row[3 * x + 1] = Unpremultiply((p >> 8) & 0xFF, pa);
        row[3 * x + 2] = Unpremultiply((p >> 16) & 0xFF, pa);
      }
    }
  }
  Image.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
}

void ImageToPremultiplied(TIEBitmap& Image, int32_t Top, int32_t Rows, uint32_t* Pixels, bool WithAlpha) {
  const int32_t w = Image.Width();
  TIEBitmap* alpha = WithAlpha && Image.HasAlphaChannel() ? Image.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < Rows; ++y) {
    const auto* row = static_cast<const uint8_t*>(Image.ScanLine(Top + y));
    const auto* a = alpha ? static_cast<const uint8_t*>(alpha->ScanLine(Top + y)) : nullptr;
    uint32_t* px = Pixels + size_t(y) * size_t(w);
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t av = a ? a[x] : 255;
      auto pm = [av](uint32_t c) { return (c * av + 127) / 255; };
      px[x] = av << 24 | pm(row[3 * x + 2]) << 16 | pm(row[3 * x + 1]) << 8 | pm(row[3 * x]);
    }
  }
  Image.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
}

// ---------------------------------------------------------------------------------------------
// The object store

int32_t TIEVectorView::AddObjectRecord(const TIEVObject& Object) {
  fObjects.push_back(Object);
  TIEVObject& o = fObjects.back();
  const int32_t handle = int32_t(fObjects.size()) - 1;
  o.BitmapIdx = -1;
  if (o.Kind == iekBITMAP || (o.Kind == iekMEMO && o.MemoHasBitmap)) SetObjBitmapIndex(handle, Object.BitmapIdx);
  if (o.Kind != iekLINE && o.Kind != iekRULER && o.Kind != iekPOLYLINE && o.Kind != iekLINELABEL) {
    if (o.x1 > o.x2) std::swap(o.x1, o.x2);
    if (o.y1 > o.y2) std::swap(o.y1, o.y2);
  }
  return handle;
}

void TIEVectorView::ReleaseObjBitmap(int32_t Index) {
  if (Index < 0 || Index >= int32_t(fPictures.size())) return;
  TIEVPicture& p = fPictures[size_t(Index)];
  if (p.Count == 1) p.Bitmap.reset();
  p.Count = std::max(p.Count - 1, 0);
}

void TIEVectorView::PackObjBitmaps() {
  std::vector<int32_t> moved(fPictures.size(), -1);
  std::vector<TIEVPicture> kept;
  for (size_t i = 0; i < fPictures.size(); ++i) {
    if (fPictures[i].Count <= 0) continue;
    moved[i] = int32_t(kept.size());
    kept.push_back(std::move(fPictures[i]));
  }
  auto renumber = [&moved](TIEVObject& o) {
    o.BitmapIdx = o.BitmapIdx >= 0 && o.BitmapIdx < int32_t(moved.size()) ? moved[size_t(o.BitmapIdx)] : -1;
  };
  for (TIEVObject& o : fObjects) renumber(o);
  renumber(fNewObj);
  fPictures = std::move(kept);
}

// The first entry that no object uses and that holds no picture, or a new one. (An entry whose
// picture could not be read may still be named by objects: it is not reused under them.)
int32_t TIEVectorView::FreePictureEntry() {
  for (size_t i = 0; i < fPictures.size(); ++i)
    if (!fPictures[i].Bitmap && fPictures[i].Count == 0) return int32_t(i);
  fPictures.emplace_back();
  return int32_t(fPictures.size()) - 1;
}

TIEBitmap* TIEVectorView::ObjBitmap(int32_t Handle) const {
  const TIEVObject& o = Handle == IEV_NEXT_INSERTED_OBJECT ? fNewObj : fObjects[size_t(Handle)];
  return o.BitmapIdx >= 0 && o.BitmapIdx < int32_t(fPictures.size()) ? fPictures[size_t(o.BitmapIdx)].Bitmap.get()
                                                                      : nullptr;
}

void TIEVectorView::SetObjBitmapIndex(int32_t Handle, int32_t Index) {
  TIEVObject& o = Obj(Handle);
  ReleaseObjBitmap(o.BitmapIdx);
  o.BitmapIdx = -1;
  if (Index < 0 || Index >= int32_t(fPictures.size())) return;
  if (!fShareBitmaps && fPictures[size_t(Index)].Bitmap) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->Assign(fPictures[size_t(Index)].Bitmap.get());
    Index = FreePictureEntry();
    fPictures[size_t(Index)].Bitmap = std::move(copy);
  }
  o.BitmapIdx = Index;
  ++fPictures[size_t(Index)].Count;
}

void TIEVectorView::SetObjBitmap(int32_t Handle, TIEBitmap* Picture) {
  TIEVObject& o = Obj(Handle);
  ReleaseObjBitmap(o.BitmapIdx);
  o.BitmapIdx = -1;
  if (!Picture) return;
  int32_t index = fShareBitmaps ? FindObjBitmap(*Picture) : -1;
  if (index < 0) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->Assign(Picture);
    index = FreePictureEntry();
    fPictures[size_t(index)].Bitmap = std::move(copy);
  }
  o.BitmapIdx = index;
  ++fPictures[size_t(index)].Count;
}

namespace {

bool SameRows(TIEBitmap& a, TIEBitmap& b) {
  const int32_t len = a.RowLen();
  bool same = len == b.RowLen();
  for (int32_t y = 0; same && y < a.Height(); ++y) same = std::memcmp(a.ScanLine(y), b.ScanLine(y), size_t(len)) == 0;
  a.ReleaseRows();
  b.ReleaseRows();
  return same;
}

}  // namespace

int32_t TIEVectorView::FindObjBitmap(TIEBitmap& Picture) const {
  TIEBitmap& want = Picture;
  for (int32_t i = int32_t(fPictures.size()) - 1; i >= 0; --i) {
    TIEBitmap* have = fPictures[size_t(i)].Bitmap.get();
    if (!have || have->Width() != want.Width() || have->Height() != want.Height() ||
        have->PixelFormat() != want.PixelFormat() || have->HasAlphaChannel() != want.HasAlphaChannel())
      continue;
    if (SameRows(*have, want) && (!want.HasAlphaChannel() || SameRows(*have->AlphaChannel(), *want.AlphaChannel())))
      return i;
  }
  return -1;
}

void TIEVectorView::RemoveAllObjects() {
  std::unique_ptr<TIEBitmap> kept;
  if (TIEBitmap* picture = ObjBitmap(IEV_NEXT_INSERTED_OBJECT)) kept = std::make_unique<TIEBitmap>(*picture);
  fObjects.clear();
  fPictures.clear();
  fNewObj.BitmapIdx = -1;
  if (kept) SetObjBitmap(IEV_NEXT_INSERTED_OBJECT, kept.get());
}

TRect TIEVectorView::GetObjectsExtents() const {
  if (fObjects.empty()) return TRect{0, 0, 0, 0};
  int64_t right = INT32_MIN, bottom = INT32_MIN;
  for (const TIEVObject& o : fObjects) {
    right = std::max<int64_t>({right, o.x1, o.x2});
    bottom = std::max<int64_t>({bottom, o.y1, o.y2});
  }
  return TRect{0, 0, int32_t(std::min<int64_t>(right + 1, INT32_MAX)), int32_t(std::min<int64_t>(bottom + 1, INT32_MAX))};
}

// ---------------------------------------------------------------------------------------------
// The readers

bool TIEVectorView::ReadPictureTable(TStream& Stream, char V) {
  TIECheckedReader in(Stream);
  const int32_t n = in.Get<int32_t>();
  if (in.Failed() || n < 0 || int64_t(n) * 4 > in.Left()) return false;
  fPictures.resize(size_t(n));
  for (TIEVPicture& entry : fPictures) {
    const int32_t c = in.Get<int32_t>();
    if (in.Failed()) return false;
    if (c <= 0) continue;
    const bool png = V > '2';
    const int64_t start = Stream.Position(), length = PictureFileLength(Stream, png);
    if (length <= 0) return false;  // the next entry's place is unknown
    std::vector<uint8_t> file = in.Bytes(length);
    if (in.Failed()) return false;
    auto picture = std::make_unique<TIEBitmap>();
    {
      auto io = TImageIO::CreateFromBitmap(picture.get());
      TIEMemStream s(file.data(), length);
      io->LoadFromStreamFormat(s, png ? ioPNG : ioBMP);
      if (io->Aborting() || picture->IsEmpty()) {
        picture.reset();
        fPicturesComplete = false;
      }
    }
    Stream.SetPosition(start + length);
    if (V >= '7' && V <= '<') {
      const int32_t z = in.Get<int32_t>();
      if (in.Failed() || z < 0 || z > in.Left()) return false;
      const int64_t alphaStart = Stream.Position();
      if (picture) {
        // Exactly the alpha rows, bottom row first, each of the alpha channel's row length.
        TIEBitmap* alpha = picture->AlphaChannel();
        const int64_t rowLen = alpha ? alpha->RowLen() : 0;
        TIEZDecompressStream rows(Stream, z, rowLen * picture->Height());
        std::vector<uint8_t> row(size_t(std::max<int64_t>(rowLen, 0)));
        for (int32_t y = picture->Height() - 1; alpha && y >= 0; --y) {
          if (rows.Read(row.data(), rowLen) != rowLen) {
            fPicturesComplete = false;
            break;
          }
          std::memcpy(alpha->ScanLine(y), row.data(), size_t(picture->Width()));
        }
        if (alpha) {
          alpha->ReleaseRows();
          alpha->SyncFull();
        }
      }
      Stream.SetPosition(alphaStart + z);
    }
    entry.Bitmap = std::move(picture);
  }
  return true;
}

bool TIEVectorView::LoadFromStreamIEV(TStream& Stream) {
  uint8_t sig[4];
  if (Stream.Read(sig, 4) != 4 || std::memcmp(sig, "IEV", 3) != 0 || sig[3] < kFirstVersion ||
      sig[3] > kLastVersion)
    return false;
  const char V = char(sig[3]);
  // The file's objects share its table's entries; the caller's setting comes back afterwards.
  struct ShareForLoad {
    bool& Share;
    const bool Old;
    explicit ShareForLoad(bool& s) : Share(s), Old(s) { Share = true; }
    ~ShareForLoad() { Share = Old; }
  } share(fShareBitmaps);
  // The template's picture waits outside the table while the file's table is read, and is given
  // back afterwards (sharing an equal picture of the file's), whatever the outcome.
  std::unique_ptr<TIEBitmap> templatePicture;
  if (TIEBitmap* picture = ObjBitmap(IEV_NEXT_INSERTED_OBJECT)) {
    templatePicture = std::make_unique<TIEBitmap>(*picture);
    ReleaseObjBitmap(fNewObj.BitmapIdx);
    fNewObj.BitmapIdx = -1;
  }
  struct GiveBack {
    TIEVectorView& View;
    std::unique_ptr<TIEBitmap>& Picture;
    ~GiveBack() {
      try {
        if (Picture) View.SetObjBitmap(IEV_NEXT_INSERTED_OBJECT, Picture.get());
      } catch (const std::bad_alloc&) {
        // Without memory for the copy the template stays without a picture.
      }
    }
  } giveBack{*this, templatePicture};
  RemoveAllObjects();
  fPicturesComplete = true;
  TIECheckedReader in(Stream);
  in.Get<int32_t>();  // total length
  fScale = V == '1' ? double(in.Get<int32_t>()) : in.Get<double>();
  if (in.Failed() || !ReadPictureTable(Stream, V)) return false;

  const int64_t rest = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  TIEZDecompressStream objects(Stream, rest, kObjectBytesShare * rest + kObjectBytesFloor);
  const int64_t maxObjects = rest / kCompressedBytesPerObject + kObjectsFloor;
  TIECheckedReader rec(objects);
  // Records still to read at each open group level, the file's own count first.
  std::vector<int32_t> pending{rec.Get<int32_t>()};
  if (rec.Failed() || pending[0] < 0 || pending[0] > rec.Left() / kMinRecordSize) return false;
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    TIEVObject o;
    int32_t nested = 0;
    if (!ReadObjectRecord(rec, V, fNewObj, o, nested)) return false;
    if (o.Kind == iekNONE) {
      if (nested < 0 || nested > rec.Left() / kMinRecordSize || int32_t(pending.size()) >= kMaxGroupDepth) return false;
      pending.push_back(nested);
      continue;
    }
    if (ObjectsCount() >= maxObjects) return false;
    AddObjectRecord(o);
  }
  return !objects.Failed();
}

bool TIEVectorView::LoadFromFileIEV(const std::string& FileName) {
  if (FileName.empty()) return false;
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStreamIEV(file);
}

bool TIEVectorView::LoadFromFileAll(const std::string& FileName) {
  if (FileName.empty()) return false;
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStreamAll(file);
}

bool TIEVectorView::LoadFromStreamAll(TStream& Stream) {
  const int64_t start = Stream.Position();
  TIECheckedReader in(Stream);
  const int32_t offset = in.Get<int32_t>();
  if (in.Failed() || offset < 0 || offset >= Stream.Size()) return false;
  if (!LayersLoadFromStream(Stream)) return false;
  Stream.SetPosition(start + offset);
  return LoadFromStreamIEV(Stream);
}

// ---------------------------------------------------------------------------------------------
// Imaging annotations as vector objects

namespace {

// Mark types of the annotation block.
constexpr int32_t kMarkImage = 1, kMarkLine = 3, kMarkFreehand = 4, kMarkHollowRect = 5, kMarkFilledRect = 6,
                  kMarkTypedText = 7, kMarkStampText = 9, kMarkNote = 10;
constexpr uint8_t kSolidBrush = 0, kClearBrush = 1, kClearPen = 5;
constexpr int32_t kHighlightTransparency = 128;

static_assert(sizeof(TIELogFontA) == std::tuple_size_v<TIEVLogFont>, "a mark's font is an object's font");

// A mark's colour (blue, green, red, 0) as an object's (red in the low byte), and back.
uint32_t ObjectColor(const uint8_t (&Quad)[4]) {
  return uint32_t(Quad[2]) | uint32_t(Quad[1]) << 8 | uint32_t(Quad[0]) << 16;
}
void MarkColor(uint8_t (&Quad)[4], uint32_t Color) {
  Quad[0] = uint8_t(Color >> 16), Quad[1] = uint8_t(Color >> 8), Quad[2] = uint8_t(Color), Quad[3] = 0;
}

// A mark's bounds with their corners in order.
TRect MarkBounds(const OIAN_MARK_ATTRIBUTES& a) {
  return TRect{std::min(a.lrBounds[0], a.lrBounds[2]), std::min(a.lrBounds[1], a.lrBounds[3]),
               std::max(a.lrBounds[0], a.lrBounds[2]), std::max(a.lrBounds[1], a.lrBounds[3])};
}

// A point of a mark (relative to its bounds' top-left corner) in image coordinates, kept within the
// coordinates an object holds.
TIEVPoint ImagePoint(const TRect& Bounds, const TIEImagingPoint& p) {
  auto add = [](int32_t a, int32_t b) { return int32_t(std::clamp<int64_t>(int64_t(a) + b, INT32_MIN, INT32_MAX)); };
  return TIEVPoint{add(Bounds.Left, p.x), add(Bounds.Top, p.y)};
}

// Appends the object of one mark to View; marks of types without an object add nothing.
void AddMarkObject(TIEVectorView& View, const TIEImagingObject& m) {
  const OIAN_MARK_ATTRIBUTES& a = m.attrib;
  const TRect b = MarkBounds(a);
  TIEVObject o;
  o.x1 = b.Left, o.y1 = b.Top, o.x2 = b.Right, o.y2 = b.Bottom;
  o.PenColor = ObjectColor(a.rgbColor1);
  o.PenWidth = int32_t(std::min<uint32_t>(a.uLineSize, INT32_MAX));
  o.BrushStyle = kClearBrush;
  o.BoxHighlight = a.bHighlighting != 0;
  if (o.BoxHighlight) o.Transparency = kHighlightTransparency;
  switch (a.uType) {
    case kMarkImage: o.Kind = iekBITMAP; break;
    case kMarkLine:
      o.Kind = iekLINE;
      if (m.points.size() >= 2) {
        const TIEVPoint p = ImagePoint(b, m.points[0]), q = ImagePoint(b, m.points[1]);
        o.x1 = p.x, o.y1 = p.y, o.x2 = q.x, o.y2 = q.y;
      }
      break;
    case kMarkFreehand:
      o.Kind = iekPOLYLINE;
      for (const TIEImagingPoint& p : m.points) o.PolyPoints.push_back(ImagePoint(b, p));
      o.PolyBaseX1 = b.Left, o.PolyBaseY1 = b.Top, o.PolyBaseX2 = b.Right, o.PolyBaseY2 = b.Bottom;
      break;
    case kMarkHollowRect: o.Kind = iekBOX; break;
    case kMarkFilledRect:
      o.Kind = iekBOX;
      o.BrushStyle = kSolidBrush;
      o.BrushColor = o.PenColor;
      o.PenStyle = kClearPen;
      break;
    case kMarkTypedText:
    case kMarkTypedText + 1:
    case kMarkStampText:
    case kMarkNote:
      o.Kind = iekMEMO;
      o.Text = m.text;
      o.HasFont = true;
      std::memcpy(o.LogFont.data(), &a.lfFont, o.LogFont.size());
      o.MemoBorderStyle = kClearPen;
      if (a.uType == kMarkNote) {
        o.BrushStyle = kSolidBrush;
        o.BrushColor = o.PenColor;
        o.PenColor = ObjectColor(a.rgbColor2);
      }
      break;
    default: return;  // image references, forms, OCR regions
  }
  const int32_t handle = View.AddObjectRecord(o);
  if (o.Kind == iekBITMAP && m.image) View.SetObjBitmap(handle, m.image.get());
}

// The largest part of an image drawn at once, in pixels.
constexpr int64_t kDrawBandPixels = int64_t(1) << 20;

}  // namespace

void TIEImagingAnnot::CopyToTImageVect(TIEVectorView& Target) const {
  for (const auto& m : fObjects) AddMarkObject(Target, *m);
}

void TIEImagingAnnot::CopyFromTImageVect(const TIEVectorView& Source) {
  Clear();
  for (int32_t i = 0; i < Source.ObjectsCount(); ++i) {
    const TIEVObject& o = Source.Objects(i);
    auto m = std::make_unique<TIEImagingObject>();
    OIAN_MARK_ATTRIBUTES& a = m->attrib;
    const TRect b{std::min(o.x1, o.x2), std::min(o.y1, o.y2), std::max(o.x1, o.x2), std::max(o.y1, o.y2)};
    a.lrBounds[0] = b.Left, a.lrBounds[1] = b.Top, a.lrBounds[2] = b.Right, a.lrBounds[3] = b.Bottom;
    MarkColor(a.rgbColor1, o.PenColor);
    a.uLineSize = uint32_t(std::max(o.PenWidth, 0));
    a.bHighlighting = o.BoxHighlight ? 1 : 0;
    a.bVisible = 1;
    // A point relative to the bounds' top-left corner.
    auto relative = [&b](double x, double y) {
      auto rel = [](double v, int32_t origin) { return ClampRound(v - origin); };
      return TIEImagingPoint{rel(x, b.Left), rel(y, b.Top)};
    };
    switch (o.Kind) {
      case iekLINE:
        a.uType = kMarkLine;
        m->points = {relative(o.x1, o.y1), relative(o.x2, o.y2)};
        break;
      case iekPOLYLINE: {
        a.uType = kMarkFreehand;
        // The points as drawn: from their base rectangle into the object's box.
        auto map = [](double v, double b1, double b2, double o1, double o2) {
          return b1 == b2 ? o1 + (v - b1) : o1 + (v - b1) * (o2 - o1) / (b2 - b1);
        };
        for (const TIEVPoint& p : o.PolyPoints)
          m->points.push_back(relative(map(p.x, o.PolyBaseX1, o.PolyBaseX2, o.x1, o.x2),
                                       map(p.y, o.PolyBaseY1, o.PolyBaseY2, o.y1, o.y2)));
        break;
      }
      case iekBOX:
        a.uType = o.BrushStyle == kClearBrush ? kMarkHollowRect : kMarkFilledRect;
        if (a.uType == kMarkFilledRect) MarkColor(a.rgbColor1, o.BrushColor);
        break;
      case iekBITMAP: {
        a.uType = kMarkImage;
        const int32_t idx = o.BitmapIdx;
        if (idx >= 0 && idx < int32_t(Source.Pictures().size()) && Source.Pictures()[size_t(idx)].Bitmap) {
          m->image = std::make_unique<TIEBitmap>();
          m->image->Assign(Source.Pictures()[size_t(idx)].Bitmap.get());
        }
        break;
      }
      case iekTEXT:
      case iekMEMO:
        m->text = o.Text;
        if (o.HasFont) std::memcpy(&a.lfFont, o.LogFont.data(), sizeof a.lfFont);
        a.uType = o.BrushStyle == kSolidBrush ? kMarkNote : kMarkTypedText;
        if (a.uType == kMarkNote) {
          MarkColor(a.rgbColor1, o.BrushColor);
          MarkColor(a.rgbColor2, o.PenColor);
        }
        break;
      default: continue;  // no mark type draws it
    }
    fObjects.push_back(std::move(m));
  }
  fUserChanged = true;
}

bool TIEImagingAnnot::DrawToBitmap(TIEBitmap& Target, bool Antialias) const {
  TIEVObjectRenderer* renderer = IEVObjectRenderer();
  if (!renderer || Target.IsEmpty()) return false;
  if (Target.PixelFormat() != ie24RGB && !Target.SetPixelFormat(ie24RGB)) return false;
  TIEVectorView view;
  view.Antialias = Antialias;
  for (const auto& m : fObjects)
    if (m->attrib.bVisible) AddMarkObject(view, *m);
  if (view.ObjectsCount() == 0) return true;
  // Drawn a band of rows at a time on the opaque page, so that the pixels drawn are plain colours.
  const int32_t w = Target.Width(), h = Target.Height();
  const int32_t band = int32_t(std::clamp<int64_t>(kDrawBandPixels / w, 1, h));
  std::vector<uint32_t> pixels(size_t(w) * size_t(band));
  for (int32_t top = 0; top < h; top += band) {
    const int32_t rows = std::min(band, h - top);
    ImageToPremultiplied(Target, top, rows, pixels.data(), false);
    renderer->Draw(view, w, h, top, rows, pixels.data());
    DrawnPixelsToImage(pixels.data(), Target, top, rows, false);
  }
  return !Target.StorageFailed();
}
