// The image manager: fills, sorts, reorders and empties the thumbnail list, and converts a list of
// image files into one multipage PDF or one PDF per image through its hidden work view.
#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/records.h"
#include "engine/pathutils.h"
#include "platform/download.h"

class PlatformBitmap;
class TImageMView;
class TprocessDlg;
class TWorkView;
class TZarnLayerManager;
struct TSkinData;
class TImageIO;
class TIOParamsVals;
class TPageFeed;
enum TPageLoad : int32_t;

// The readers of multipage files as the conversion drivers reach them: the number of pages of a
// TIFF file, of frames of a GIF file and of pages of a DCX file (0: no page is converted; the TIFF
// count raises when the file cannot be opened; a DCX file has at least one page, so that a file
// whose pages cannot be counted is loaded once and the load reports why), and the load of the page
// or frame chosen by the parameter record's image index (a DCX page loads through the plain load,
// which reads the page of that index). The defaults are the image library's multipage loaders;
// tests put their own in.
struct TMultipageReaders {
  std::function<int32_t(const std::string& FileName)> CountTiffPages;
  std::function<int32_t(const std::string& FileName)> CountGifFrames;
  std::function<int32_t(const std::string& FileName)> CountDcxPages;
  std::function<void(TImageIO& IO, const std::string& FileName)> LoadFromFileTIFF;
  std::function<void(TImageIO& IO, const std::string& FileName)> LoadFromFileGIF;
};
TMultipageReaders DefaultMultipageReaders();

// Whether the drivers take a file of this type (as DetectFileType gives it) page by page: TIFF, GIF
// and DCX. The one place that decides it.
bool IsMultipageFileType(int32_t FileType);

// Whether a file type (as DetectFileType gives it) is the camera RAW format that the reader plug-in
// registered. The one place that decides it.
bool IsCameraRawFileType(int32_t FileType);

// The image files of a folder, in name order, then (Recursive) those of each subfolder in name order
// with everything below it. A file is taken when its extension is one of Extensions (lower case,
// with the dot; any case on disk). A folder met again through a link is read once. Poll runs before
// the first folder and after each one; when it returns true the scan ends with an empty list.
// Unreadable (when given) receives each folder that could not be read, or read to its end: the
// folder itself when it is missing or cannot be opened, a subfolder that went away or cannot be
// opened (without a trailing "/").
QStringList ScanImageFolder(const QString& Folder, bool Recursive, const QStringList& Extensions,
                            const std::function<bool()>& Poll = {}, QStringList* Unreadable = nullptr);

// Clears the metadata a written file would carry over from its source: the EXIF fields and
// thumbnail, the TIFF document name and description, and the XMP packet.
void ResetMetadata(TIOParamsVals& Params);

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
  // Downloads each web address into Folder (which must exist) under a unique name made from the
  // address's file name, with the progress caption "Downloading..."; the addresses that could not
  // be fetched or written are listed in the cannot-add dialog. Returns the paths written, in order.
  // The downloads are the image library's (http, https and ftp only), each bounded by MaxBytes and
  // Timeout; the dialog's Cancel stops the one under way and the rest.
  QStringList DownloadImages(const QStringList& Urls, const QString& Folder, int64_t MaxBytes = kDownloadMaxBytes,
                             std::chrono::milliseconds Timeout = kDownloadTimeout);
  // Shades the bitmap outside Region (the crop rectangle, in pixels from the top-left corner).
  static void DrawCropRegion(PlatformBitmap& Bitmap, const QRect& Region);
  // The extensions a folder scan takes: those of the add dialog's filter text (its entry of all
  // images). The built-in filter's until set.
  void SetImageFilter(const QString& Filter);
  const QStringList& ImageExtensions() const { return FImageExtensions; }

  // --- Conversion
  TConvertReturnInfo ConvertImages(TConvertInfo Info);
  // Turns an answer of the same-name dialog into an output path, "skip", or empty (cancel).
  QString ResolveSameName(bool ApplyToAll, int32_t Answer, const QString& Dir, const QString& Ext,
                          const QStringList& Reserved, QString& BaseName);

  // --- Per-image steps (step set: bit 0 resize ... bit 7 format parameters)
  // Runs the steps of the set on the work image in order, then keeps a grey source's page grey.
  // Every step either is carried out or says it could not be (its memory or temporary space could
  // not be had); the first that could not ends the steps: false, and StepFailure says which step
  // it was. The page is then not to be written: it would go out without that step.
  bool ProcessImage(uint8_t Steps, int32_t Index, const TConvertInfo& Info);
  // What the last ProcessImage could not do (empty when it did every step).
  const QString& StepFailure() const { return FStepFailure; }
  // The writer options of the job's format; for PDF pages, the alpha channel merged onto white.
  // False when the merge could not be made.
  bool ApplyFormatParams(const TConvertInfo& Info);
  // The document properties of the job's PDF options into the work view's parameters.
  void ApplyDocumentProperties(const TConvertInfo& Info);
  void PrepareLayers(const TWatermarkInfo* WMInfo);
  void RemoveLayers();
  // Progress event of the work view's load/save component: keeps the window alive and turns a
  // cancel of the open progress dialog into an abort of the load or save in progress.
  void IOProgress(void* Sender, int32_t Per);
  // Pumps the message queue.
  void FinishWork(void* Sender);
  // Colour corrections of the work image; nothing without settings (the program passes none). False
  // when the corrected picture could not be made.
  bool ProcCorrection(const TCorrectionInfo* Correct, TWorkView* Ievt);

  TWorkView& WorkView() { return *FIevt; }
  TManagerStatus Status() const { return FStatus; }
  // The share of the work image's width and height that the border and pad steps left blank, and
  // the share of it left of and above the picture.
  QPointF BlankScale() const { return FBlankScale; }
  QPointF BlankOrigin() const { return FBlankOrigin; }
  TZarnLayerManager& LayerManager() { return *FLayerManager; }
  const TSkinData* Skin() const { return FSkin.get(); }
  // The progress dialog of the running conversion (nullptr when none runs).
  TprocessDlg* ConvertDialog() const { return FConvertDlg; }
  // Called after the progress dialog of a conversion has been created and shown (tests press its
  // buttons from here).
  std::function<void(TprocessDlg& Dialog)> OnConvertDialogShown;
  // Called with the path a download is to take once it has been chosen, before the file is put
  // there (tests let another file take the name meanwhile).
  std::function<void(const QString& Path)> OnDownloadNamed;
  // The multipage readers the drivers use.
  TMultipageReaders MultipageReaders = DefaultMultipageReaders();
  // The threads that prepare pages (load, per-image steps, encoding) ahead of the document while
  // this thread adds them in source order: 0 one per processor core, else at most that many; 1
  // prepares every page on this thread, between the questions, as a job of one source always does.
  int32_t Workers = 0;
  // The number of threads a job of Sources sources uses (1: none besides this one).
  int32_t WorkerCount(int32_t Sources) const;

 private:
  // Image list management
  QStringList ScanFolder(const QString& Folder, bool Recursive, QStringList* Unreadable = nullptr);
  int32_t CompareByName(int32_t A, int32_t B);
  int32_t CompareByDate(int32_t A, int32_t B);
  int32_t CompareByType(int32_t A, int32_t B);
  int32_t CompareBySize(int32_t A, int32_t B);

  friend class TInlineFeed;
  friend class TPagePool;
  // Conversion drivers
  void CheckSourceFiles(QStringList& SrcFiles, std::optional<QStringList>& DesFiles);
  // Empties the work image, resets the image index and loads one source page (Page < 0: the plain
  // load). False when the source gave no image (a load that failed without decoding anything).
  // Every load starts from the parameter record's defaults, so that a page never depends on the
  // sources loaded before it; RawSettings: a camera RAW source is developed with the camera's white
  // balance and full interpolation.
  bool LoadSource(const QString& FileName, int32_t FileType, int32_t Page, bool RawSettings);
  // LoadSource with its exceptions told apart.
  TPageLoad LoadPage(const QString& FileName, int32_t FileType, int32_t Page, bool RawSettings);
  // What the reader said of the source LoadSource loaded last: why it refused it, or why the page
  // it gave is cut short (empty when it said nothing).
  QString ReadNote();
  // Loads a page from the feed; reports a source that cannot be opened (with the reader's reason
  // when it gave one), and notes in Result a source whose page the reader cut short. False: no page.
  bool LoadFromFeed(TPageFeed& Feed, const TConvertInfo& Info, int32_t Index, int32_t Page,
                    TConvertReturnInfo& Result);
  // The feed of pages of a job: prepared on this thread, or by worker threads.
  std::unique_ptr<TPageFeed> MakePageFeed(const TConvertInfo& Info, uint8_t Steps);
  // Turns the work image back into 8-bit grey when the loaded source was grey. False when its rows
  // could not be read or the grey picture could not be made.
  bool KeepGreySourceGrey();
  void ConvertInOneDocument(TConvertInfo& Info, TConvertReturnInfo& Result);
  void ConvertToOnePdf(TConvertInfo& Info, TConvertReturnInfo& Result);
  void ConvertSeparately(TConvertInfo& Info, TConvertReturnInfo& Result);
  bool CheckOutputSize(const TConvertInfo& Info);
  // Whether the work image, resized and bordered, exceeds the size the output-size question guards.
  bool OutputSizeExceeded(const TConvertInfo& Info);
  // The output-size question: true to go on.
  bool AskOutputSize();

  // Per-image steps: each false when it could not be carried out.
  bool ApplyResize(const TConvertInfo& Info);
  bool ApplyBorder(const TConvertInfo& Info);
  bool ApplyFit(const TConvertInfo& Info);
  // The blank share after a step that grew the canvas from W x H, moving the picture by Left, Top.
  void AddBlank(int32_t W, int32_t H, int32_t Left, int32_t Top);
  // The whole image is the page area again.
  void ResetBlank();
  // The picture's rectangle on the work image: the image without the blank margins.
  QRectF PictureArea();
  bool ApplyRotate(int32_t Index, const TConvertInfo& Info);
  bool ApplyWatermarks(const TConvertInfo& Info);
  bool ApplyCrop(const TConvertInfo& Info);
  bool RenderLayers();
  // Draws the layer list on the work image, clipped to the page area.
  bool DrawLayers();
  // Runs the progress dialog of a conversion around Body; frees it on every path.
  void ShowConvertDialog(int32_t Count);
  void FreeConvertDialog();

  QWidget* FOwner;
  std::unique_ptr<TZarnLayerManager> FLayerManager;
  int32_t FILyrIdx = -1;
  int32_t FTLyrIdx = -1;
  QPointF FBlankScale{0, 0};
  // The share of the width and height that lies blank left of and above the picture. Borders of
  // unequal widths put the picture off centre; the layers follow the picture, not the centre.
  QPointF FBlankOrigin{0, 0};
  TManagerStatus FStatus = msIdle;
  TSortMode FSortMode = smByName;
  TSortType FSortType = stAscend;
  QString FSkinName;
  QStringList FImageExtensions = ImageExtensionsOfFilter(BuiltInImageFilter());
  std::unique_ptr<TSkinData> FSkin;
  std::unique_ptr<TWorkView> FIevt;
  TImageMView* FIem = nullptr;  // the list being sorted
  // The progress dialogs of a running add and of a running conversion (IOProgress reads them).
  TprocessDlg* FAddDlg = nullptr;
  TprocessDlg* FConvertDlg = nullptr;
  // A page is being added to the open document (a cancel does not cut it short).
  bool FAddingPage = false;
  // The source loaded last was 8-bit grey (one 8-bit sample per pixel).
  bool FSourceGrey = false;
  QString FStepFailure;
};
