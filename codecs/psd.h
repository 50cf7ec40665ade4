// Layered image document reader: the merged image, the layers, and what the image resources hold
// (resolution, IPTC records, the JPEG thumbnail, the ICC profile, the transparent colour index of
// indexed images, the XMP packet). All numbers in the file are big-endian.
#pragma once

#include <memory>

#include "codecs/layers.h"
#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the document at Stream's position. Bitmap nullptr reads the parameters only. The layers are
// appended to Layers (which may be nullptr) when the document has at most one, or when LoadLayers is
// set; the merged image is decoded into Bitmap unless layers were wanted and found, or IOParams asks
// for the thumbnail and the document has one. The images keep their stored format (ie1g, ie8g,
// ie8p, ie16g, ie24RGB, ie48RGB, ieCMYK, ieCIELab) with IOParams.IsNativePixelFormat, and become
// ie24RGB (ie1g kept) otherwise; transparency goes into their alpha channels. Failures set
// *Progress.Aborting: a header or a depth and colour mode it cannot decode before anything is
// allocated; damaged or short data after the rows it holds.
void ReadPSDStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool LoadLayers, TIELayerList* Layers);

// The transparency of a document whose only layer is Layer, on a canvas of Width x Height: the
// layer's alpha at the layer's place, 0 (transparent) around it. An ie8g image, 255 opaque; nullptr
// when the layer has no image, when it has no alpha channel and covers the canvas (the image stays
// opaque), or when the canvas cannot be allocated.
std::unique_ptr<TIEBitmap> PSDLayerAlphaOnCanvas(TIELayer& Layer, int32_t Width, int32_t Height);
