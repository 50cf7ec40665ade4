// The image manager: fills, sorts, reorders and empties the thumbnail list, and converts a list of
// image files into one multipage PDF or one PDF per image through its hidden work view.
#pragma once

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "engine/records.h"

class TImageMView;
class TprocessDlg;
class TWorkView;
class TZarnLayerManager;
class TSkinData;

class TZarnImageManager {
 public:
  // Owner: the main window; it is the parent of the manager's dialogs and message boxes.
  explicit TZarnImageManager(QWidget* Owner = nullptr);
  ~TZarnImageManager();
  TZarnImageManager(const TZarnImageManager&) = delete;
  TZarnImageManager& operator=(const TZarnImageManager&) = delete;

  // Loads the skin of the manager's dialogs; true.
  bool Initialize(const QString& SkinName);
  bool Shutdown() { return true; }
  QString SkinName() const { return FSkinName; }
  void SetSkinName(const QString& Value);

  // --- Image list management (the thumbnail list of the main window)
  void AddImages(const TAddImageInfo& Info, TImageMView* Iem);
  void SortImages(TSortMode SortMode, TSortType SortType, TImageMView* Iem);
  void MoveImage(int32_t SrcIdx, int32_t DesIdx, TImageMView* Iem);
  void RemoveImages(TRemoveImagesMode Mode, TImageMView* Iem);
  bool ImageExists(const QString& FileName, TImageMView* Iem);

  // --- Conversion
  TConvertReturnInfo ConvertImages(TConvertInfo Info);
  // Turns an answer of the same-name dialog into an output path, "skip", or empty (cancel).
  QString ResolveSameName(bool ApplyToAll, int32_t Answer, const QString& Dir, const QString& Ext,
                          const QStringList& Reserved, QString& BaseName);

  // --- Per-image steps (step set: bit 0 resize ... bit 7 format parameters)
  void ProcessImage(uint8_t Steps, int32_t Index, const TConvertInfo& Info);
  void ApplyFormatParams(const TConvertInfo& Info);
  void PrepareLayers(const TWatermarkInfo* WMInfo);
  void RemoveLayers();
  // Progress event of the work view's load/save component: keeps the window alive and turns a
  // cancel of the open progress dialog into an abort of the load or save in progress.
  void IOProgress(void* Sender, int32_t Per);

  TWorkView& WorkView() { return *FIevt; }
  TManagerStatus Status() const { return FStatus; }

 private:
  // Image list management
  QStringList ScanFolder(const QString& Folder, bool Recursive);
  int32_t CompareByName(int32_t A, int32_t B);
  int32_t CompareByDate(int32_t A, int32_t B);
  int32_t CompareByType(int32_t A, int32_t B);
  int32_t CompareBySize(int32_t A, int32_t B);

  // Conversion drivers
  void CheckSourceFiles(QStringList& SrcFiles, std::optional<QStringList>& DesFiles);
  void ConvertInOneDocument(TConvertInfo& Info, TConvertReturnInfo& Result);
  void ConvertToOnePdf(TConvertInfo& Info, TConvertReturnInfo& Result);
  void ConvertSeparately(TConvertInfo& Info, TConvertReturnInfo& Result);
  bool CheckOutputSize(const TConvertInfo& Info);

  // Per-image steps
  void ApplyResize(const TConvertInfo& Info);
  void ApplyBorder(const TConvertInfo& Info);
  void ApplyFit(const TConvertInfo& Info);
  void ApplyRotate(int32_t Index, const TConvertInfo& Info);
  void ApplyWatermarks(const TConvertInfo& Info);
  void ApplyCrop(const TConvertInfo& Info);
  void RenderLayers();

  QWidget* FOwner;
  std::unique_ptr<TZarnLayerManager> FLayerManager;
  int32_t FILyrIdx = -1;
  int32_t FTLyrIdx = -1;
  QPointF FBlankScale{0, 0};
  TManagerStatus FStatus = msIdle;
  TSortMode FSortMode = smByName;
  TSortType FSortType = stAscend;
  QString FSkinName;
  std::unique_ptr<TSkinData> FSkin;
  std::unique_ptr<TWorkView> FIevt;
  TImageMView* FIem = nullptr;  // the list being sorted
  // The progress dialogs of a running add and of a running conversion (IOProgress reads them).
  TprocessDlg* FAddDlg = nullptr;
  TprocessDlg* FConvertDlg = nullptr;
};
