// The layer view's list operations, the layer file reader and the flattening of the layers.
//
// Layer file (integers little-endian, positions absolute in the stream): "IMGLAYERSFILE", version,
// image format (-1 raw form inflated by zlib, -2 raw form, otherwise a file type), layer count; one
// attribute record per layer (its fields depend on the version, ending in the 64-bit position of
// the layer's image); then the images.
#include "imageio/layerview.h"

#include <algorithm>
#include <cstring>

#include "imageio/formats.h"
#include "imaging/helpers.h"

namespace {

constexpr char kLayersMagic[13] = {'I', 'M', 'G', 'L', 'A', 'Y', 'E', 'R', 'S', 'F', 'I', 'L', 'E'};
constexpr int32_t kRawZlib = -1, kRaw = -2;
constexpr int32_t kLastOperation = ielStereoOdd;

// The smallest attribute record a version has (a name and user data of length 0).
int64_t MinRecordSize(int32_t Version) {
  int64_t n = 1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 4 + 4 + 8;
  if (Version >= 3) n += 1 + 1 + 1 + 4 + 4 + 1;
  if (Version >= 4) n += 1;
  if (Version >= 6) n += 1;
  return n;
}

// Layer images are raster files that the library reads itself: vector and layer files, which
// would nest, and plug-in formats are refused.
bool LayerImageFormatAllowed(int32_t Format) {
  switch (Format) {
    case kRawZlib: case kRaw:
    case ioTIFF: case ioGIF: case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG:
    case ioTGA: case ioPXM: case ioJP2: case ioJ2K: case ioWBMP: case ioDCX: case ioPSD: case ioDICOM:
    case ioHDP:
      return true;
    default:
      return false;
  }
}

// Reads one attribute record of a file of Version into Layer; false for a record that does not fit
// the stream or holds a value out of its range. ImagePos is the position of the layer's image.
bool ReadLayerRecord(TIECheckedReader& In, int32_t Version, TIELayer& Layer, int64_t& ImagePos) {
  Layer.Visible = In.Bool();
  Layer.VisibleBox = In.Bool();
  Layer.Transparency = In.Get<int32_t>();
  Layer.PosX = In.Get<int32_t>();
  Layer.PosY = In.Get<int32_t>();
  Layer.Cropped = In.Bool();
  Layer.Locked = In.Bool();
  Layer.Magnify.Enabled = In.Bool();
  Layer.Magnify.Rate = In.Get<double>();
  Layer.Magnify.Style = TIEMagnifyStyle(In.Enum(iemEllipse));
  if (Version >= 3) Layer.Magnify.Source = TIEMagnifySource(In.Enum(iemCanvas));
  Layer.Operation = TIERenderOperation(In.Enum(kLastOperation));
  Layer.ResizedWidth = In.Get<int32_t>();
  Layer.ResizedHeight = In.Get<int32_t>();
  if (Version >= 3) {
    Layer.ResampleFilter = TResampleFilter(In.Enum(rfNone));
    Layer.UseResampleFilter = In.Bool();
    const std::vector<uint8_t> name = In.Bytes(In.Get<int32_t>());
    Layer.Name.assign(name.begin(), name.end());
    const int32_t userLen = In.Get<int32_t>();
    Layer.UserData = In.Bytes(std::max(userLen, 0));
    Layer.IsMask = In.Bool();
  }
  if (Version >= 4) Layer.Selectable = In.Bool();
  if (Version >= 6) Layer.DrawOuter = In.Bool();
  const uint32_t low = In.Get<uint32_t>(), high = In.Get<uint32_t>();
  ImagePos = int64_t(uint64_t(high) << 32 | low);
  // Where the layer was shown is not part of the file.
  Layer.ClientAreaBox = TRect{0, 0, 0, 0};
  return !In.Failed();
}

// The work a layer costs its page (Background's size): its image decoded and, when it is drawn, laid
// over the part of the page it covers at its displayed size - combined with what lies below by its
// operation, which also takes a copy and a mix of the whole page.
int64_t LayerWork(const TIELayer& Layer, TIEBitmap& Background) {
  TIEBitmap& image = *Layer.Bitmap;
  const int64_t pixels = int64_t(image.Width()) * image.Height();
  int64_t work = pixels * TIEDrawBudget::kLayerWeight;
  if (!Layer.Visible || Layer.IsMask) return work;
  const int64_t dw = Layer.ResizedWidth > 0 ? Layer.ResizedWidth : image.Width();
  const int64_t dh = Layer.ResizedHeight > 0 ? Layer.ResizedHeight : image.Height();
  const int64_t w = Background.Width(), h = Background.Height();
  const int64_t across = std::max<int64_t>(std::min<int64_t>(Layer.PosX + dw, w) - std::max<int64_t>(Layer.PosX, 0), 0);
  const int64_t down = std::max<int64_t>(std::min<int64_t>(Layer.PosY + dh, h) - std::max<int64_t>(Layer.PosY, 0), 0);
  work += across * down * TIEDrawBudget::kLayerWeight;
  if (Layer.Operation != ielNormal) work += across * down * TIEDrawBudget::kBlendWeight + 2 * w * h;
  return work;
}

// The part of the alpha channel (as grey) that layers draw over: white by the layer's own alpha.
std::unique_ptr<TIEBitmap> CoverageSource(TIEBitmap& Image) {
  auto white = std::make_unique<TIEBitmap>();
  if (!white->Allocate(Image.Width(), Image.Height(), ie8g)) return nullptr;
  white->Fill(255);
  if (Image.HasAlphaChannel() && !Image.AlphaChannel()->Full()) {
    TIEBitmap* alpha = white->AlphaChannel();
    if (!alpha || !alpha->Assign(Image.AlphaChannel())) return nullptr;
  }
  return white;
}

// Plain (the layer drawn as it is) and Combined (drawn by its operation over the colours below)
// mixed pixel by pixel by how much the layers below cover (Coverage): the result goes into Plain.
void MixByCoverage(TIEBitmap& Plain, TIEBitmap& Combined, TIEBitmap& Coverage) {
  const int32_t bytes = 3 * Plain.Width();
  for (int32_t y = 0; y < Plain.Height(); ++y) {
    auto* p = static_cast<uint8_t*>(Plain.ScanLine(y));
    const auto* b = static_cast<const uint8_t*>(Combined.ScanLine(y));
    const auto* c = static_cast<const uint8_t*>(Coverage.ScanLine(y));
    for (int32_t i = 0; i < bytes; ++i) {
      const int32_t a = c[i - i % 3];
      p[i] = uint8_t(p[i] + (int32_t(b[i]) - p[i]) * a / 255);
    }
  }
  Plain.ReleaseRows();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIELayerView: the list

TIELayerView::TIELayerView() {
  fLayers.push_back(std::make_unique<TIELayer>());
  fIO = std::make_unique<TImageIO>();
  fIO->SetAttachedView(this);
}

TIELayerView::~TIELayerView() {
  fIO->ViewBitmapChanged(true);
  fIO.reset();
}

void TIELayerView::ChangeCurrent(int32_t Index) {
  fCurrent = Index;
  fIO->ViewBitmapChanged(false);
}

void TIELayerView::SetLayersCurrent(int32_t Value) {
  if (Value < 0 || Value >= LayersCount() || Value == fCurrent) return;
  while (LayersSelectConstrains && Value > 0 && !fLayers[size_t(Value)]->Selectable) --Value;
  ChangeCurrent(Value);
}

std::unique_ptr<TIELayer> TIELayerView::LayerLikeCurrent() {
  auto layer = TIELayer::LikeImage(*CurrentLayer().Bitmap);
  layer->Bitmap->Fill(Background);
  return layer;
}

int32_t TIELayerView::AppendLayer(std::unique_ptr<TIELayer> Layer) {
  fLayers.push_back(std::move(Layer));
  ChangeCurrent(LayersCount() - 1);
  return fCurrent;
}

int32_t TIELayerView::LayersAdd() { return AppendLayer(LayerLikeCurrent()); }

int32_t TIELayerView::LayersAdd(int32_t Width, int32_t Height, TIEPixelFormat PixelFormat) {
  auto layer = std::make_unique<TIELayer>();
  layer->Bitmap->Allocate(Width, Height, PixelFormat);
  return AppendLayer(std::move(layer));
}

int32_t TIELayerView::LayersAdd(const std::string& FileName, int32_t PosX, int32_t PosY) {
  const int32_t index = LayersAdd();
  fIO->LoadFromFile(FileName);
  CurrentLayer().PosX = PosX;
  CurrentLayer().PosY = PosY;
  return index;
}

int32_t TIELayerView::LayersAdd(TIEBitmap* Image, bool DoCopy) {
  if (!Image) return AppendLayer(std::make_unique<TIELayer>());
  if (!DoCopy) return AppendLayer(std::make_unique<TIELayer>(std::unique_ptr<TIEBitmap>(Image)));
  auto layer = std::make_unique<TIELayer>();
  layer->Bitmap->Assign(Image);
  return AppendLayer(std::move(layer));
}

void TIELayerView::LayersInsert(int32_t Position) {
  Position = std::clamp(Position, 0, LayersCount());
  if (Position > 0 && Position < LayersCount() && fLayers[size_t(Position)]->IsMask) --Position;
  fLayers.insert(fLayers.begin() + Position, LayerLikeCurrent());
  ChangeCurrent(Position);
}

void TIELayerView::LayersRemove(int32_t Index) {
  if (LayersCount() < 2 || Index < 0 || Index >= LayersCount()) return;
  int32_t count = 1;
  if (Index + 1 < LayersCount() && fLayers[size_t(Index) + 1]->IsMask) ++count;
  count = std::min(count, LayersCount() - 1);  // one layer always stays
  int32_t current = fCurrent;
  if (current >= Index && current < Index + count) current = std::min(Index, LayersCount() - count - 1);
  else if (current > Index) current -= count;
  fLayers.erase(fLayers.begin() + Index, fLayers.begin() + Index + count);
  ChangeCurrent(current);
}

bool TIELayerView::TakeLayers(TIELayerList& Layers) {
  if (Layers.empty()) return false;
  fLayers = std::move(Layers);
  Layers.clear();
  fCurrent = LayersCount() - 1;
  // The view's component reads and writes the new current layer's image.
  fIO->SetIEBitmap(GetIEBitmap());
  return true;
}

void TIELayerView::LayersClear() {
  fLayers.resize(1);
  TIELayer& background = *fLayers[0];
  background.SetDefaults();
  background.VisibleBox = false;
  background.Locked = true;
  background.Bitmap->Fill(Background);
  ChangeCurrent(0);
}

void TIELayerView::LayersMove(int32_t CurIndex, int32_t NewIndex) {
  const int32_t n = LayersCount();
  if (CurIndex < 0 || CurIndex >= n || NewIndex < 0 || NewIndex >= n || CurIndex == NewIndex) return;
  TIELayer* current = fLayers[size_t(fCurrent)].get();
  const int32_t count = CurIndex + 1 < n && fLayers[size_t(CurIndex) + 1]->IsMask ? 2 : 1;
  std::vector<std::unique_ptr<TIELayer>> moving;
  for (int32_t i = 0; i < count; ++i) moving.push_back(std::move(fLayers[size_t(CurIndex + i)]));
  fLayers.erase(fLayers.begin() + CurIndex, fLayers.begin() + CurIndex + count);
  const int32_t at = std::clamp(NewIndex, 0, int32_t(fLayers.size()));
  fLayers.insert(fLayers.begin() + at, std::make_move_iterator(moving.begin()), std::make_move_iterator(moving.end()));
  for (int32_t i = 0; i < n; ++i)
    if (fLayers[size_t(i)].get() == current) ChangeCurrent(i);
}

// ---------------------------------------------------------------------------------------------
// TIELayerView: the layer file

bool TIELayerView::LayersLoadFromFile(const std::string& FileName) {
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  return LayersLoadFromStream(file);
}

bool TIELayerView::LoadLayerImage(TStream& Stream, int32_t Format, TIELayer& Layer) {
  if (Format == kRaw || Format == kRawZlib) {
    const int32_t n = TIECheckedReader(Stream).Get<int32_t>();
    const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
    if (n <= 0 || n > left) return false;
    if (Format == kRawZlib) {
      TIEZDecompressStream raw(Stream, n, INT64_MAX);
      return Layer.Bitmap->LoadRAWFromBufferOrStream(nullptr, 0, &raw) && !raw.Failed();
    }
    std::vector<uint8_t> block(size_t(n), 0);
    if (Stream.Read(block.data(), n) != n) return false;
    return Layer.Bitmap->LoadRAWFromBufferOrStream(block.data(), n, nullptr);
  }
  const bool native = fIO->NativePixelFormat();
  if (Layer.IsMask) fIO->SetNativePixelFormat(true);
  fIO->LoadFromStreamFormat(Stream, Format);
  fIO->SetNativePixelFormat(native);
  return !fIO->Aborting() && !Layer.Bitmap->IsEmpty();
}

bool TIELayerView::LayersLoadFromStream(TStream& Stream) {
  fLoadComplete = true;
  const int64_t start = Stream.Position();
  uint8_t header[25];
  if (Stream.Read(header, 25) != 25 || std::memcmp(header, kLayersMagic, 13) != 0) return false;
  int32_t version, format, count;
  std::memcpy(&version, header + 13, 4);
  std::memcpy(&format, header + 17, 4);
  std::memcpy(&count, header + 21, 4);
  TIECheckedReader in(Stream);
  // Every record must fit the stream before any layer is made.
  if (version <= 0 || !LayerImageFormatAllowed(format) || count < 0 ||
      int64_t(count) * MinRecordSize(version) > in.Left())
    return false;

  while (LayersCount() > 1) LayersRemove(LayersCount() - 1);
  const int64_t size = Stream.Size();
  fBudget = TIEDrawBudget();
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) AppendLayer(std::make_unique<TIELayer>());
    TIELayer& layer = CurrentLayer();
    int64_t imagePos = 0;
    if (!ReadLayerRecord(in, version, layer, imagePos)) {
      // The records that were read stay; the rest of the file cannot be trusted.
      layer.Bitmap->FreeImage(true);
      fLoadComplete = false;
      break;
    }
    const int64_t afterRecord = Stream.Position();
    ChangeCurrent(i);
    bool loaded = false;
    if (imagePos >= 0 && imagePos < size) {
      Stream.SetPosition(imagePos);
      try {
        loaded = LoadLayerImage(Stream, format, layer);
      } catch (const std::exception&) {
        loaded = false;
      }
    }
    bool spent = false;
    if (i == 0) {
      // The page is the background's size (none when it cannot be read: the bytes alone then count).
      const int64_t page = loaded ? int64_t(layer.Bitmap->Width()) * layer.Bitmap->Height() : 0;
      fBudget = TIEDrawBudget(page, size - start);
    } else if (loaded) {
      spent = !fBudget.Charge(LayerWork(layer, *fLayers[0]->Bitmap));
      loaded = !spent;
    }
    if (!loaded) {
      layer.Bitmap->FreeImage(true);  // never drawn as a blank block
      fLoadComplete = false;
    }
    Stream.SetPosition(afterRecord);
    if (spent) break;  // the page ends with the layers the budget took
  }
  TIEBitmap& background = *fLayers[0]->Bitmap;
  fIO->Params().Width = fIO->Params().OriginalWidth = background.Width();
  fIO->Params().Height = fIO->Params().OriginalHeight = background.Height();
  return true;
}

// ---------------------------------------------------------------------------------------------
// TIELayerView: flattening

bool TIELayerView::LayersMergeTo(TIEBitmap& Dest) {
  Dest.FreeImage(true);
  TIEBitmap& background = *fLayers[0]->Bitmap;
  if (background.IsEmpty() || !Dest.Allocate(background.Width(), background.Height(), ie24RGB)) return false;
  const int32_t w = Dest.Width(), h = Dest.Height();
  // What the layers cover, as grey: only needed until an opaque layer covers the whole image.
  TIEBitmap coverage;
  bool covered = false;
  for (const auto& layer : fLayers) {
    TIEBitmap& image = *layer->Bitmap;
    if (!layer->Visible || layer->IsMask || image.IsEmpty()) continue;
    const int32_t transparency = std::clamp(layer->Transparency, 0, 255);
    const int32_t dw = layer->ResizedWidth > 0 ? layer->ResizedWidth : image.Width();
    const int32_t dh = layer->ResizedHeight > 0 ? layer->ResizedHeight : image.Height();
    auto draw = [&](TIEBitmap& Onto, TIERenderOperation Operation) {
      image.RenderToTIEBitmapEx(Onto, layer->PosX, layer->PosY, dw, dh, 0, 0, image.Width(), image.Height(),
                                transparency, rfNone, Operation);
    };
    // A layer combines its colours with what the layers below it left, by its own operation. Where
    // nothing lies below, there is nothing to combine with and the layer shows as it is; where the
    // layers below only partly cover, the combination and the layer as it is mix by how much they
    // cover (the colours below being those drawn over the black of the empty canvas).
    const bool nothingBelow = !covered && coverage.IsEmpty();
    if (layer->Operation == ielNormal || nothingBelow) {
      draw(Dest, ielNormal);
    } else if (covered) {
      draw(Dest, layer->Operation);
    } else {
      TIEBitmap combined;
      if (!combined.Assign(&Dest)) return false;
      draw(combined, layer->Operation);
      draw(Dest, ielNormal);
      MixByCoverage(Dest, combined, coverage);
    }
    if (covered) continue;
    const bool opaque = transparency == 255 && (!image.HasAlphaChannel() || image.AlphaChannel()->Full());
    if (opaque && layer->PosX <= 0 && layer->PosY <= 0 && int64_t(layer->PosX) + dw >= w &&
        int64_t(layer->PosY) + dh >= h) {
      covered = true;
      continue;
    }
    if (coverage.IsEmpty() && !coverage.Allocate(w, h, ie24RGB)) return false;
    std::unique_ptr<TIEBitmap> white = CoverageSource(image);
    if (!white) return false;
    white->RenderToTIEBitmapEx(coverage, layer->PosX, layer->PosY, dw, dh, 0, 0, image.Width(), image.Height(),
                               transparency, rfNone, ielNormal);
  }
  if (covered) {
    Dest.RemoveAlphaChannel();
    return true;
  }
  TIEBitmap* alpha = Dest.AlphaChannel();
  if (!alpha) return false;
  for (int32_t y = 0; y < h; ++y) {
    auto* a = static_cast<uint8_t*>(alpha->ScanLine(y));
    const uint8_t* c = coverage.IsEmpty() ? nullptr : static_cast<const uint8_t*>(coverage.ScanLine(y));
    for (int32_t x = 0; x < w; ++x) a[x] = c ? c[3 * x] : 0;
  }
  alpha->ReleaseRows();
  coverage.ReleaseRows();
  alpha->SyncFull();
  if (alpha->Full()) Dest.RemoveAlphaChannel();
  return true;
}
