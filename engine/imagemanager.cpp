// The image manager's construction, skin, per-image steps, progress hook and layers.
#include "engine/imagemanager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/canvas_qt.h"
#include "engine/dialogs.h"
#include "engine/layers.h"
#include "engine/outputsize.h"
#include "engine/workview.h"
#include "imageio/formats.h"
#include "imaging/canvas.h"
#include "imaging/corrections.h"
#include "imaging/helpers.h"
#include "imaging/metadata.h"
#include "platform/skin_qt.h"

namespace {

// The largest upright rectangle inside a W x H rectangle turned by Radians about its centre (centred
// on it). A turned long rectangle leaves room for a rectangle touching both long sides; a squarer one
// for a rectangle with a corner on each side.
QSizeF LargestUprightInside(double W, double H, double Radians) {
  if (W <= 0 || H <= 0) return QSizeF(0, 0);
  const bool wide = W >= H;
  const double longSide = wide ? W : H, shortSide = wide ? H : W;
  const double s = std::fabs(std::sin(Radians)), c = std::fabs(std::cos(Radians));
  if (shortSide <= 2 * s * c * longSide || std::fabs(s - c) < 1e-10) {
    const double x = shortSide / 2;
    return wide ? QSizeF(x / s, x / c) : QSizeF(x / c, x / s);
  }
  const double c2 = c * c - s * s;
  return QSizeF((W * c - H * s) / c2, (H * c - W * s) / c2);
}

// Dest becomes the W x H rectangle of Source at X, Y (inside Source), in Source's format, with the
// same rectangle of its alpha channel. False when Dest could not be allocated.
bool CropBitmap(TIEBitmap& Source, TIEBitmap& Dest, int32_t X, int32_t Y, int32_t W, int32_t H) {
  if (!Dest.Allocate(W, H, Source.PixelFormat())) return false;
  Source.CopyRectTo(Dest, X, Y, 0, 0, W, H);
  if (Source.HasAlphaChannel()) {
    TIEBitmap* alpha = Dest.AlphaChannel();
    if (!alpha || alpha->Width() != W || alpha->Height() != H) return false;
    Source.AlphaChannel()->CopyRectTo(*alpha, X, Y, 0, 0, W, H);
  }
  return true;
}

// The icon sizes of an ICO page: the sizes from 256 down to 16 pixels that the picture fills (its
// longer side reaching them; 16 at least), each at 32 bits and, when asked, once more at 8 bits.
void SetIconSizes(TIOParamsVals& Params, int32_t W, int32_t H, bool With8Bit) {
  static constexpr int32_t kSizes[] = {256, 128, 64, 48, 32, 24, 16};
  const int32_t side = std::max(W, H);
  int32_t n = 0;
  for (int32_t& c : Params.ICO_BitCount) c = 0;
  for (TIOICOSize& e : Params.ICO_Sizes) e = TIOICOSize{};
  for (int32_t size : kSizes) {
    if (size > side && size != 16) continue;
    for (int32_t bits : {32, 8}) {
      if (bits == 8 && !With8Bit) continue;
      Params.ICO_Sizes[n] = TIOICOSize{size, size};
      Params.ICO_BitCount[n] = bits;
      ++n;
    }
  }
}

// The writer options of the job when they are the record of Format and the job writes Format; a
// record of another format than the job's is not used.
template <typename T>
const T* FormatOptions(const TConvertInfo& Info, TImageFormat Format) {
  T* const* r = std::get_if<T*>(&Info.PFormatInfo);
  return Info.Format == Format && r ? *r : nullptr;
}

}  // namespace

void ResetMetadata(TIOParamsVals& Params) {
  Params.ResetEXIF();
  Params.TIFF_DocumentName.clear();
  Params.TIFF_ImageDescription.clear();
  Params.XMP_Info.clear();
}

TZarnImageManager::TZarnImageManager(QWidget* Owner)
    : FOwner(Owner),
      FLayerManager(std::make_unique<TZarnLayerManager>()),
      FSkin(std::make_unique<TSkinData>()),
      FIevt(std::make_unique<TWorkView>()) {
  FIevt->SetLegacyBitmap(false);
  FIevt->SetBackground(0xFFFFFF);
  TImageIO& io = FIevt->IO();
  io.SetAsyncMode(false);
  io.OnProgress = [this](void* Sender, int32_t Per) { IOProgress(Sender, Per); };
}

TZarnImageManager::~TZarnImageManager() {
  delete FAddDlg;
  delete FConvertDlg;
}

bool TZarnImageManager::Initialize(const QString& SkinName) {
  SetSkinName(SkinName);
  return true;
}

void TZarnImageManager::SetSkinName(const QString& Value) {
  if (!QFileInfo::exists(Value)) return;
  LoadSkin(Value, *FSkin);
  FSkinName = Value;
}

void TZarnImageManager::IOProgress(void* /*Sender*/, int32_t /*Per*/) {
  QCoreApplication::processEvents();
  const bool cancel = (FAddDlg && FAddDlg->IsCancel()) || (FConvertDlg && FConvertDlg->IsCancel());
  // A page being added to the open document is finished: its image is complete, and a page cut
  // short would be lost (or damaged) in a document that is written out anyway.
  if (cancel && !FAddingPage) FIevt->IO().SetAborting(true);
}

void TZarnImageManager::FinishWork(void* /*Sender*/) { QCoreApplication::processEvents(); }

bool TZarnImageManager::ProcCorrection(const TCorrectionInfo* Correct, TWorkView* Ievt) {
  if (!Correct || !Ievt) return true;
  const TCorrectionInfo& c = *Correct;
  const int32_t blur = std::clamp(c.Blur, 0, 100), sharpen = std::clamp(c.Sharpen, 0, 100);
  if (!c.Grayscale && c.Brightness == 0 && c.Contrast == 0 && c.Saturation == 0 && blur == 0 && sharpen == 0)
    return true;
  TIEBitmap& bmp = Ievt->IEBitmap();
  if (bmp.IsEmpty()) return true;
  // The corrections work on a 24-bit copy in memory; the image keeps its alpha channel.
  TIEBitmap work;
  work.SetLocation(ieMemory);
  if (!work.Assign(&bmp)) return false;
  work.RemoveAlphaChannel();
  if (work.PixelFormat() != ie24RGB && !work.SetPixelFormat(ie24RGB)) return false;
  AdjustColorsRgb24(work, c.Grayscale, c.Brightness, c.Contrast, c.Saturation);
  // The blur is set on the preview, a picture 600 pixels wide: on the page it spreads as far in
  // proportion to the picture's width.
  if (blur > 0) GaussianBlurRgb24(work, c.IsPre ? blur : blur * work.Width() / 600.0);
  if (sharpen > 0) UnsharpMaskRgb24(work, 1.0, sharpen);
  return bmp.AssignImage(&work);
}

// ---------------------------------------------------------------------------------------------
// Per-image steps

bool TZarnImageManager::ProcessImage(uint8_t Steps, int32_t Index, const TConvertInfo& Info) {
  FStepFailure.clear();
  // The first step that cannot be carried out ends the steps: the page would go out without it.
  const auto failed = [this](const char* What) {
    FStepFailure = QString::fromLatin1(What);
    return false;
  };
  if ((Steps & 0x01) && !ApplyResize(Info)) return failed("The picture could not be resized.");
  if ((Steps & 0x02) && !ProcCorrection(Info.PCorrect, FIevt.get()))
    return failed("The colours of the picture could not be corrected.");
  if ((Steps & 0x04) && !ApplyBorder(Info)) return failed("The border could not be added.");
  if ((Steps & 0x08) && !ApplyFit(Info)) return failed("The picture could not be fitted to its size.");
  if ((Steps & 0x10) && !ApplyRotate(Index, Info)) return failed("The picture could not be rotated.");
  if (Steps & 0x20) {
    if (Info.PWMInfo && Info.PWMInfo->TwmInfo) Info.PWMInfo->TwmInfo->TextInfo.Count = Index;
    if (!ApplyWatermarks(Info)) return failed("The watermark could not be drawn.");
  }
  if ((Steps & 0x40) && !ApplyCrop(Info)) return failed("The picture could not be cropped.");
  if (!RenderLayers()) return failed("The layers could not be drawn.");
  if ((Steps & 0x80) && !ApplyFormatParams(Info)) return failed("The transparent parts could not be laid on white.");
  if (!KeepGreySourceGrey()) return failed("The grey picture could not be kept grey.");
  return true;
}

void TZarnImageManager::ResetBlank() {
  FBlankScale = QPointF(0, 0);
  FBlankOrigin = QPointF(0, 0);
}

void TZarnImageManager::AddBlank(int32_t W, int32_t H, int32_t Left, int32_t Top) {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const double nw = bmp.Width(), nh = bmp.Height();
  if (nw <= 0 || nh <= 0 || (nw == W && nh == H)) return;
  FBlankOrigin = QPointF((FBlankOrigin.x() * W + Left) / nw, (FBlankOrigin.y() * H + Top) / nh);
  FBlankScale = QPointF(1 - (1 - FBlankScale.x()) * W / nw, 1 - (1 - FBlankScale.y()) * H / nh);
}

QRectF TZarnImageManager::PictureArea() {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const double w = bmp.Width(), h = bmp.Height();
  return QRectF(w * FBlankOrigin.x(), h * FBlankOrigin.y(), w * (1 - FBlankScale.x()), h * (1 - FBlankScale.y()));
}

bool TZarnImageManager::ApplyResize(const TConvertInfo& Info) {
  ResetBlank();
  return ResizePicture(*FIevt, Info.PSizeInfo);
}

bool TZarnImageManager::ApplyBorder(const TConvertInfo& Info) {
  ResetBlank();
  TIEBitmap& bmp = FIevt->IEBitmap();
  const int32_t w = bmp.Width(), h = bmp.Height();
  int32_t left = 0, top = 0;
  if (Info.PBorder) BorderOffset(*Info.PBorder, w, h, left, top);
  if (!AddBorderEdges(*FIevt, Info.PBorder)) return false;
  AddBlank(w, h, left, top);
  return true;
}

bool TZarnImageManager::ApplyFit(const TConvertInfo& Info) {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const int32_t w = bmp.Width(), h = bmp.Height();
  if (!PadPicture(*FIevt, Info.PSizeInfo, Info.PBorder)) return false;
  // The picture is centred on the padded canvas.
  AddBlank(w, h, (bmp.Width() - w) / 2, (bmp.Height() - h) / 2);
  return true;
}

bool TZarnImageManager::ApplyRotate(int32_t Index, const TConvertInfo& Info) {
  float angle = 0;
  if (Info.PRotate && Index >= 0 && Index < Info.SrcFiles.size()) {
    angle = GetRotateAngle(Info.PRotate, Info.SrcFiles[Index]);
  }
  if (!std::isfinite(angle)) return true;
  TIEBitmap& bmp = FIevt->IEBitmap();
  const double w = bmp.Width(), h = bmp.Height();
  const QRectF area = PictureArea();
  // The picture's rectangle turns with the image, to a thousandth of a degree as the image does.
  const int64_t milli = ClampTrunc64(static_cast<long double>(angle) * 1000) % 360000;
  if (milli == 0 || w <= 0 || h <= 0) return true;  // nothing to turn
  if (!FIevt->Rotate(angle)) return false;
  const double sx = FBlankScale.x(), sy = FBlankScale.y(), ox = FBlankOrigin.x(), oy = FBlankOrigin.y();
  if (milli % 90000 == 0) {
    // Quarter turns map the rectangle exactly: (u, v) goes to (v, 1 - u) counter-clockwise, to
    // (1 - u, 1 - v) by a half turn and to (1 - v, u) clockwise.
    switch ((milli / 90000 % 4 + 4) % 4) {
      case 1: FBlankOrigin = QPointF(oy, sx - ox); break;
      case 2: FBlankOrigin = QPointF(sx - ox, sy - oy); break;
      default: FBlankOrigin = QPointF(sy - oy, ox); break;
    }
    if (milli % 180000 != 0) FBlankScale = QPointF(sy, sx);
    return true;
  }
  // Other angles: the turned picture is no longer upright; the page area becomes the largest
  // upright rectangle inside it, about the turned centre of the picture.
  const double nw = bmp.Width(), nh = bmp.Height();
  const double t = double(milli) / 1000.0 * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const double px = area.center().x() - w / 2, py = area.center().y() - h / 2;
  // Counter-clockwise on the screen, where y grows downwards.
  const QPointF centre(nw / 2 + px * c + py * s, nh / 2 - px * s + py * c);
  const QSizeF inside = LargestUprightInside(area.width(), area.height(), t);
  const QRectF turned = QRectF(centre.x() - inside.width() / 2, centre.y() - inside.height() / 2, inside.width(),
                               inside.height())
                            .intersected(QRectF(0, 0, nw, nh));
  FBlankOrigin = QPointF(turned.left() / nw, turned.top() / nh);
  FBlankScale = QPointF(1 - turned.width() / nw, 1 - turned.height() / nh);
  return true;
}

bool TZarnImageManager::ApplyCrop(const TConvertInfo& Info) {
  const TCropInfo* crop = Info.PCrop;
  if (!crop) return true;
  TIEBitmap& bmp = FIevt->IEBitmap();
  const int32_t w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0) return true;
  QRect r;
  if (const TCropAutoInfo* a = crop->PCropAuto) {
    int32_t rw = a->ScaleWidth, rh = a->ScaleHeight;
    if (rw <= 0 || rh <= 0) return true;
    // The ratio turned to the orientation the settings ask for.
    const bool wide = a->Orientation == coHorizontal || (a->Orientation == coFit && w >= h);
    const bool tall = a->Orientation == coVertical || (a->Orientation == coFit && h > w);
    if ((wide && rw < rh) || (tall && rh < rw)) std::swap(rw, rh);
    int32_t cw = 0, ch = 0;
    if (!FitInside(rw, rh, w, h, cw, ch)) return true;
    r = QRect((w - cw) / 2, (h - ch) / 2, cw, ch);
  } else if (const TCropManualInfo* m = crop->PCropManual) {
    auto px = [](int32_t Percent, int32_t Side) { return ClampRound(double(Percent) * Side / 100.0); };
    r = QRect(px(m->Left, w), px(m->Top, h), px(m->Width, w), px(m->Height, h)).intersected(QRect(0, 0, w, h));
  } else {
    return true;
  }
  if (r.isEmpty() || r == QRect(0, 0, w, h)) return true;
  const QRectF area = PictureArea();
  TIEBitmap cut;
  cut.SetLocation(bmp.Location() == ieTBitmap ? ieMemory : bmp.Location());
  if (!CropBitmap(bmp, cut, r.x(), r.y(), r.width(), r.height())) return false;
  bmp.CopyPaletteTo(&cut);
  if (!bmp.Assign(&cut)) return false;
  // The page area is what remains of the picture inside the cut.
  const QRectF kept = area.intersected(QRectF(r)).translated(-r.x(), -r.y());
  if (kept.isEmpty()) {
    ResetBlank();
    return true;
  }
  FBlankOrigin = QPointF(kept.left() / r.width(), kept.top() / r.height());
  FBlankScale = QPointF(1 - kept.width() / r.width(), 1 - kept.height() / r.height());
  return true;
}

bool TZarnImageManager::DrawLayers() {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const double w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0) return true;
  // Taking the canvas moves the image into platform-bitmap storage (a second copy of the pixels
  // for a moment): without a shown layer there is nothing to draw and the image stays where it is.
  if (!FLayerManager->AnyVisible()) return true;
  std::unique_ptr<TIECanvas> canvas = bmp.Canvas();
  auto* qt = dynamic_cast<TQtCanvas*>(canvas.get());
  if (!qt) return false;  // the image could not be moved where the layers are drawn
  QPainter& painter = qt->Painter();
  painter.setClipRect(PictureArea());
  FLayerManager->Render(painter, QPointF(0, 0));
  canvas.reset();
  FIevt->Update();
  return true;
}

bool TZarnImageManager::ApplyWatermarks(const TConvertInfo& Info) {
  const TWatermarkInfo* wm = Info.PWMInfo;
  TIEBitmap& bmp = FIevt->IEBitmap();
  // The layers are sized and placed against the picture, not against the blank margins.
  const double w = bmp.Width(), h = bmp.Height();
  const QRectF area = PictureArea();
  const float backW = float(area.width()), backH = float(area.height());
  const QPointF origin = area.topLeft();
  auto place = [&](TZarnLayer& Layer, TWrapMode Mode, float Scale, float Rotate, int32_t Gap, int32_t Opacity,
                   const TAlignInfo& Align, const TShadowInfo* Shadow) {
    Layer.UpdateShadowInfo(Shadow);
    Layer.SetWrapMode(Mode);
    Layer.SetOpacity(Opacity);
    Layer.SetRotate(std::isfinite(Rotate) ? Rotate : 0);
    if (Layer.WrapMode() == wmTile) {
      Layer.SetUnitGap(Gap);
      Layer.ResizeUnitImage(Scale, backW, backH);
      Layer.UpdateUnitImage();
    } else {
      Layer.Resize(Align.ModeIdx, Scale, backW, backH);
      Layer.Align(backW, backH, Align, origin);
    }
    Layer.SetVisible(true);
  };
  if (wm && w > 0 && h > 0) {
    if (const TImageWatermarkInfo* iw = wm->IwmInfo) {
      if (TZarnLayerObject* obj = FLayerManager->LayerObject(FILyrIdx))
        place(*obj->FLayer, iw->Mode, iw->Scale, iw->rotate, iw->Gap, iw->Opacity, iw->Align, iw->Shadow);
    }
    if (const TTextWatermarkInfo* tw = wm->TwmInfo) {
      TZarnLayerObject* obj = FLayerManager->LayerObject(FTLyrIdx);
      if (auto* text = obj ? dynamic_cast<TZarnTextLayer*>(obj->FLayer.get()) : nullptr) {
        text->UpdateTextInfo(tw->TextInfo);
        // The font follows the layer's height on this page: size the layer, fit the font to it,
        // then size it again to the picture the new font gives.
        text->Resize(amTopLeft, tw->Scale, backW, backH);
        text->SetFont(text->Font());
        place(*text, tw->Mode, tw->Scale, tw->Rotate, tw->Gap, tw->Opacity, tw->Align, tw->Shadow);
      }
    }
  }
  const bool drawn = DrawLayers();
  for (int32_t idx : {FILyrIdx, FTLyrIdx}) {
    if (TZarnLayerObject* obj = FLayerManager->LayerObject(idx)) obj->FLayer->SetVisible(false);
  }
  return drawn;
}

bool TZarnImageManager::RenderLayers() {
  TIEBitmap& bmp = FIevt->IEBitmap();
  return bmp.Width() <= 24 || bmp.Height() <= 24 || DrawLayers();
}

bool TZarnImageManager::ApplyFormatParams(const TConvertInfo& Info) {
  if (std::holds_alternative<std::nullptr_t>(Info.PFormatInfo)) return true;
  TIOParamsVals& p = FIevt->IO().Params();
  TIEBitmap& bmp = FIevt->IEBitmap();
  // A size given in inches or millimetres was measured at the resolution it names: the page
  // takes that resolution, so that it prints at the size asked for.
  if (Info.PSizeInfo && Info.PSizeInfo->Mode == 0 && Info.PSizeInfo->Info) {
    const auto* bySize = static_cast<const TResizeBySize*>(Info.PSizeInfo->Info);
    if (bySize->Unit != 0 && bySize->Dpi > 0) {
      p.SetDpiX(bySize->Dpi);
      p.SetDpiY(bySize->Dpi);
    }
  }
  if (const auto* jpg = FormatOptions<TJpgFormatInfo>(Info, ifJpg)) {
    p.JPEG_Quality = std::clamp(jpg->Quality, 1, 100);
    p.JPEG_Smooth = std::clamp(jpg->Smooth, 0, 100);
    p.JPEG_OptimalHuffman = jpg->OptimalHuffman;
    p.JPEG_Progressive = jpg->Progressive;
    if (!jpg->KeepIPTC) p.IPTC_Info().Clear();
    if (!jpg->KeepExif) ResetMetadata(p);
    else if (p.EXIF_HasEXIFData) p.UpdateEXIFThumbnail();
    return true;
  }
  if (const auto* b = FormatOptions<TBmpFormatInfo>(Info, ifBmp)) {
    p.BMP_Compression = b->Compression ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
    return true;
  }
  if (const auto* png = FormatOptions<TPngFormatInfo>(Info, ifPng)) {
    p.PNG_Compression = std::clamp(png->Compression, 0, 9);
    p.PNG_Interlaced = png->Interlaced;
    return true;
  }
  if (const auto* tga = FormatOptions<TTgaFormatInfo>(Info, ifTga)) {
    p.TGA_Compressed = tga->Compressed;
    return true;
  }
  if (const auto* tif = FormatOptions<TTiffFormatInfo>(Info, ifTiff)) {
    p.TIFF_Compression = TIOTIFFCompression(std::clamp(tif->Compression, int32_t(ioTIFF_UNCOMPRESSED), int32_t(ioTIFF_DEFLATE)));
    if (p.TIFF_Compression == ioTIFF_JPEG) p.TIFF_JPEGQuality = std::clamp(tif->JpegQuality, 1, 100);
    if (p.TIFF_Compression == ioTIFF_ZIP || p.TIFF_Compression == ioTIFF_DEFLATE)
      p.TIFF_ZIPCompression = std::clamp(tif->ZipLevel, 0, 2);
    // The colours written: a palette of 256 or 16, black and white, or 24-bit colour.
    switch (tif->Colors) {
      case 256: p.BitsPerSample = 8; p.SamplesPerPixel = 1; break;
      case 16: p.BitsPerSample = 4; p.SamplesPerPixel = 1; break;
      case 2: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
      default: p.BitsPerSample = 8; p.SamplesPerPixel = 3; break;
    }
    return true;
  }
  if (const auto* gif = FormatOptions<TGifFormatInfo>(Info, ifGif)) {
    p.GIF_Action = gif->RestorePrevious ? ioGIF_RestorePrev : ioGIF_DrawBackground;
    p.GIF_DelayTime = std::max(gif->Delay, 0);
    p.GIF_Interlaced = gif->Interlaced;
    return true;
  }
  if (const auto* pcx = FormatOptions<TPcxFormatInfo>(Info, ifPcx)) {
    p.PCX_Compression = pcx->Compression ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
    return true;
  }
  if (const auto* ico = FormatOptions<TIcoFormatInfo>(Info, ifIco)) {
    SetIconSizes(p, bmp.Width(), bmp.Height(), ico->With8Bit);
    return true;
  }
  const TPdfFormatInfo* pdfInfo = FormatOptions<TPdfFormatInfo>(Info, ifPdf);
  if (!pdfInfo) return true;
  const TPdfFormatInfo& pdf = *pdfInfo;
  const bool merged = FIevt->RemoveAlphaChannel(true);
  p.PDF_PaperWidth = pdf.PageW;
  p.PDF_PaperHeight = pdf.pageH;
  p.PDF_Compression = TIOPDFCompression(std::clamp(pdf.Compression, int32_t(ioPDF_UNCOMPRESSED), int32_t(ioPDF_LZW)));
  ApplyDocumentProperties(Info);
  return merged;
}

void TZarnImageManager::ApplyDocumentProperties(const TConvertInfo& Info) {
  const TPdfFormatInfo* pdf = FormatOptions<TPdfFormatInfo>(Info, ifPdf);
  if (!pdf) return;
  TIOParamsVals& p = FIevt->IO().Params();
  // The document properties as UTF-8, the program's 8-bit text.
  p.PDF_Title = pdf->Title.toStdString();
  p.PDF_Author = pdf->Author.toStdString();
  p.PDF_Subject = pdf->Subject.toStdString();
  p.PDF_Keywords = pdf->KeyWords.toStdString();
  p.PDF_Creator = pdf->Creator.toStdString();
  p.PDF_Producer = pdf->Producer.toStdString();
}

// ---------------------------------------------------------------------------------------------
// Layers around a job

void TZarnImageManager::PrepareLayers(const TWatermarkInfo* WMInfo) {
  if (WMInfo) {
    FILyrIdx = FLayerManager->AddLayer(ltImage);
    if (TZarnLayerObject* obj = FLayerManager->LayerObject(FILyrIdx)) {
      auto* layer = static_cast<TZarnImageLayer*>(obj->FLayer.get());
      layer->SetThumbSize(6000, 6000);
      if (WMInfo->IwmInfo) layer->UpdateSrcFile(WMInfo->IwmInfo->ImageFileName);
      layer->SetVisible(false);
    }
    FTLyrIdx = FLayerManager->AddLayer(ltText);
    if (TZarnLayerObject* obj = FLayerManager->LayerObject(FTLyrIdx)) {
      obj->FLayer->SetThumbSize(6000, 6000);
      obj->FLayer->SetVisible(false);
    }
  }
  FLayerManager->Deselection();
}

void TZarnImageManager::RemoveLayers() {
  // The text layer was added after the picture layer: removing it first keeps the other index.
  if (FTLyrIdx != -1) FLayerManager->RemoveLayer(FTLyrIdx);
  if (FILyrIdx != -1) FLayerManager->RemoveLayer(FILyrIdx);
  FILyrIdx = -1;
  FTLyrIdx = -1;
}
