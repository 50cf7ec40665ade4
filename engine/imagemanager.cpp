// The image manager's construction, skin, per-image steps, progress hook and layers.
#include "engine/imagemanager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRectF>
#include <algorithm>
#include <cmath>

#include "engine/canvas_qt.h"
#include "engine/dialogs.h"
#include "engine/layers.h"
#include "engine/outputsize.h"
#include "engine/workview.h"
#include "imageio/formats.h"
#include "imaging/canvas.h"
#include "imaging/helpers.h"
#include "platform/skin_qt.h"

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

void TZarnImageManager::ProcCorrection(const TCorrectionInfo* Correct, TWorkView* Ievt) {
  // No caller of this program passes corrections.
  if (!Correct || !Ievt) return;
}

// ---------------------------------------------------------------------------------------------
// Per-image steps

void TZarnImageManager::ProcessImage(uint8_t Steps, int32_t Index, const TConvertInfo& Info) {
  if (Steps & 0x01) ApplyResize(Info);
  if (Steps & 0x02) ProcCorrection(Info.PCorrect, FIevt.get());
  if (Steps & 0x04) ApplyBorder(Info);
  if (Steps & 0x08) ApplyFit(Info);
  if (Steps & 0x10) ApplyRotate(Index, Info);
  if (Steps & 0x20) {
    if (Info.PWMInfo && Info.PWMInfo->TwmInfo) Info.PWMInfo->TwmInfo->TextInfo.Count = Index;
    ApplyWatermarks(Info);
  }
  if (Steps & 0x40) ApplyCrop(Info);
  RenderLayers();
  if (Steps & 0x80) ApplyFormatParams(Info);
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

void TZarnImageManager::ApplyResize(const TConvertInfo& Info) {
  ResetBlank();
  ResizePicture(*FIevt, Info.PSizeInfo);
}

void TZarnImageManager::ApplyBorder(const TConvertInfo& Info) {
  ResetBlank();
  TIEBitmap& bmp = FIevt->IEBitmap();
  const int32_t w = bmp.Width(), h = bmp.Height();
  int32_t left = 0, top = 0;
  if (Info.PBorder) BorderOffset(*Info.PBorder, w, h, left, top);
  AddBorderEdges(*FIevt, Info.PBorder);
  AddBlank(w, h, left, top);
}

void TZarnImageManager::ApplyFit(const TConvertInfo& Info) {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const int32_t w = bmp.Width(), h = bmp.Height();
  PadPicture(*FIevt, Info.PSizeInfo, Info.PBorder);
  // The picture is centred on the padded canvas.
  AddBlank(w, h, (bmp.Width() - w) / 2, (bmp.Height() - h) / 2);
}

void TZarnImageManager::ApplyRotate(int32_t Index, const TConvertInfo& Info) {
  float angle = 0;
  if (Info.PRotate && Index >= 0 && Index < Info.SrcFiles.size()) {
    angle = GetRotateAngle(Info.PRotate, Info.SrcFiles[Index]);
  }
  const int64_t whole = int64_t(ClampRound(double(angle)));
  if (whole % 180 != 0) {
    FBlankScale = QPointF(FBlankScale.y(), FBlankScale.x());
    FBlankOrigin = QPointF(FBlankOrigin.y(), FBlankOrigin.x());
  }
  FIevt->Rotate(angle);
}

void TZarnImageManager::ApplyCrop(const TConvertInfo&) {
  // No caller of this program passes crop settings.
}

void TZarnImageManager::DrawLayers() {
  TIEBitmap& bmp = FIevt->IEBitmap();
  const double w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0) return;
  // Taking the canvas moves the image into platform-bitmap storage (a second copy of the pixels
  // for a moment): without a shown layer there is nothing to draw and the image stays where it is.
  if (!FLayerManager->AnyVisible()) return;
  std::unique_ptr<TIECanvas> canvas = bmp.Canvas();
  auto* qt = dynamic_cast<TQtCanvas*>(canvas.get());
  if (!qt) return;
  QPainter& painter = qt->Painter();
  painter.setClipRect(PictureArea());
  FLayerManager->Render(painter, QPointF(0, 0));
  canvas.reset();
  FIevt->Update();
}

void TZarnImageManager::ApplyWatermarks(const TConvertInfo& Info) {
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
  DrawLayers();
  for (int32_t idx : {FILyrIdx, FTLyrIdx}) {
    if (TZarnLayerObject* obj = FLayerManager->LayerObject(idx)) obj->FLayer->SetVisible(false);
  }
}

void TZarnImageManager::RenderLayers() {
  TIEBitmap& bmp = FIevt->IEBitmap();
  if (bmp.Width() > 24 && bmp.Height() > 24) DrawLayers();
}

void TZarnImageManager::ApplyFormatParams(const TConvertInfo& Info) {
  if (!Info.PFormatInfo) return;
  if (Info.Format != ifPdf) return;  // the writer parameters of other formats have no caller here
  const TPdfFormatInfo& pdf = *Info.PFormatInfo;
  FIevt->RemoveAlphaChannel(true);
  TIOParamsVals& p = FIevt->IO().Params();
  p.PDF_PaperWidth = pdf.PageW;
  p.PDF_PaperHeight = pdf.pageH;
  p.PDF_Compression = TIOPDFCompression(std::clamp(pdf.Compression, int32_t(ioPDF_UNCOMPRESSED), int32_t(ioPDF_LZW)));
  // The document properties as UTF-8, the program's 8-bit text.
  p.PDF_Title = pdf.Title.toStdString();
  p.PDF_Author = pdf.Author.toStdString();
  p.PDF_Subject = pdf.Subject.toStdString();
  p.PDF_Keywords = pdf.KeyWords.toStdString();
  p.PDF_Creator = pdf.Creator.toStdString();
  p.PDF_Producer = pdf.Producer.toStdString();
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
