// The layer view: a stack of layers with a current layer, the reader of layer files
// ("IMGLAYERSFILE") and the flattening of a stack into one image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/layers.h"
#include "imageio/imageio.h"
#include "imaging/drawbudget.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// A stack of layers (index 0 the background) with a current layer, whose image is the view's
// working image, and a load/save component of its own attached to that image.
class TIELayerView : public TIEView {
 public:
  TIELayerView();
  ~TIELayerView() override;
  TIELayerView(const TIELayerView&) = delete;
  TIELayerView& operator=(const TIELayerView&) = delete;

  // TIEView
  TIEBitmap* GetIEBitmap() override { return fLayers[size_t(fCurrent)]->Bitmap.get(); }
  void ImageChanged() override {}
  void SetViewDpi(int32_t X, int32_t Y) override {
    DpiX = X;
    DpiY = Y;
  }
  int32_t ViewDpiX() override { return DpiX; }
  int32_t ViewDpiY() override { return DpiY; }
  uint32_t ViewBackground() override { return uint32_t(std::clamp(Background, 0.0, double(UINT32_MAX))); }
  void SetViewBackground(uint32_t Value) override { Background = Value; }
  bool HoldsLayers() override { return true; }
  bool TakeLayers(TIELayerList& Layers) override;

  TImageIO& IO() { return *fIO; }
  int32_t LayersCount() const { return int32_t(fLayers.size()); }
  TIELayer& Layers(int32_t Index) { return *fLayers[size_t(Index)]; }
  TIELayer& CurrentLayer() { return *fLayers[size_t(fCurrent)]; }
  int32_t LayersCurrent() const { return fCurrent; }
  // Makes layer Value current (nothing when out of range). With LayersSelectConstrains, a layer
  // that is not selectable hands the choice to the nearest selectable one below it.
  void SetLayersCurrent(int32_t Value);
  bool LayersSelectConstrains = false;
  // The colour a new layer's image is cleared to.
  double Background = 0;
  // The view's resolution (dots per inch); rulers of vector objects measure in it.
  int32_t DpiX = 300, DpiY = 300;

  // Each form appends a layer, makes it current and returns its index.
  // A layer whose image has the current layer's size and format, cleared to the background.
  int32_t LayersAdd();
  int32_t LayersAdd(int32_t Width, int32_t Height, TIEPixelFormat PixelFormat);
  // The first form, then the file loaded into it (failure: IO().Aborting()), placed at PosX, PosY.
  int32_t LayersAdd(const std::string& FileName, int32_t PosX, int32_t PosY);
  // A layer holding Image (taken over) or, with DoCopy, a copy of it (Image stays the caller's).
  int32_t LayersAdd(TIEBitmap* Image, bool DoCopy);
  // A layer like the current one inserted at Position (one earlier when Position holds a mask).
  void LayersInsert(int32_t Position);
  // Removes layer Index and the mask after it; the background is never the last to go.
  void LayersRemove(int32_t Index);
  // Leaves only the background layer, with the defaults, unframed and locked, and its image cleared.
  void LayersClear();
  // Moves layer CurIndex (with the mask after it) to NewIndex; the current layer stays current.
  void LayersMove(int32_t CurIndex, int32_t NewIndex);

  // Reads a layer file from the stream's position. False when the stream does not start with a
  // layer file header (the view is then unchanged), for a version of 0 or less, or for a layer
  // table that does not fit the stream. A layer whose image cannot be read keeps the others, and
  // LayersLoadComplete() turns false. The background layer's size and the file's bytes set the
  // drawing budget; every other layer charges it with decoding its image and drawing it over the
  // background (by its operation), and the layers from the first it cannot take on are left out.
  bool LayersLoadFromStream(TStream& Stream);
  bool LayersLoadFromFile(const std::string& FileName);
  bool LayersLoadComplete() const { return fLoadComplete; }
  // What the last load may still draw on its page (unbounded before a load): what vector objects
  // drawn over the layers charge.
  TIEDrawBudget& DrawBudget() { return fBudget; }

  // Draws every visible layer that is not a mask, in list order, onto a new 24-bit image of the
  // background layer's size with an alpha channel of what the layers cover. False (Dest empty) when
  // the background layer has no image or the image cannot be allocated.
  bool LayersMergeTo(TIEBitmap& Dest);

 private:
  void ChangeCurrent(int32_t Index);
  int32_t AppendLayer(std::unique_ptr<TIELayer> Layer);
  std::unique_ptr<TIELayer> LayerLikeCurrent();
  bool LoadLayerImage(TStream& Stream, int32_t Format, TIELayer& Layer);

  TIELayerList fLayers;
  int32_t fCurrent = 0;
  bool fLoadComplete = true;
  TIEDrawBudget fBudget;
  std::unique_ptr<TImageIO> fIO;  // after the layers: goes first, while their images still exist
};
