// The main window: the thumbnail list with its commands, the settings panel, the convert panel,
// start-up (reading the data files and config.ini) and shut-down (writing config.ini).
#pragma once

#include <QAction>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/settings.h"
#include "engine/records.h"
#include "platform/skin_qt.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QRadioButton;
class QScrollArea;
class QToolButton;
class TImageMView;
class TProgramLog;
class TZarnImageManager;

// The convert image button: three pictures (0 normal, 1 under the cursor, 2 pressed).
class TConvertImageButton : public QWidget {
  Q_OBJECT

 public:
  explicit TConvertImageButton(QWidget* Parent = nullptr);
  // The caption drawn on the face; its access key presses the button.
  inline static const QString kCaption = QStringLiteral("&Convert");
  int Picture() const { return fPicture; }
  void SetPicture(int Index);

 signals:
  void clicked();

 protected:
  bool event(QEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  // Enter, Return and Space press the focused button.
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  int fPicture = 0;
  int fShortcut = 0;
};

class TmainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TmainForm(QWidget* Parent = nullptr);
  ~TmainForm() override;

  // --- Start-up and shut-down (run by the constructor and by closing the window; FormDestroy runs
  // once)
  void FormDestroy();
  // The program's name as it names itself: the AppName of the program data.
  QString ProgramName() const;
  // Sizes the window to the designed size where the screen area has room for it (leaving room for
  // the frame), at least its least size, and centres it there.
  void FitToScreen(const QRect& Area);
  // The program log (created closed; nullptr after shut-down).
  const TProgramLog* ProgramLog() const { return FLog.get(); }

  // --- Commands
  void AddImageSelectedClick();
  void AddImageFolderClick();
  void RemoveImageSelectedClick();
  void RemoveImageAllClick();
  // Sender: an item of a sort menu; null re-sorts with the marked mode and direction (the Sort
  // button's face).
  void SortImagesClick(QAction* Sender);
  // Forward: the Move Forward button (toward the start); else Move Backward.
  void MoveImageClick(bool Forward);
  void SelectImageChange(int Idx);
  void ConvertClick();
  void OpenDesFolderClick();
  void BrowseDesFolderClick();
  void ProgramAboutClick();
  // Help (true) or Home Page (false).
  void OpenURLClick(bool Help);
  void ChooseSkinClick();
  // The common add sequence with a list of files (the add dialog, dropped files).
  void AddFiles(const QStringList& Files);
  // Dropped files: those with a reader are added.
  void DropFiles(const QStringList& Files);

  // The add-files dialog; tests replace it. Returns the files chosen (empty on Cancel).
  std::function<QStringList()> ChooseFiles;

  // --- Settings panel handlers
  void cb_pdfInOneClick();
  void cb_pdfInSperateDocClick();
  void cbb_preNameChange();
  void UpdateNamePreview();
  void UpdateImageCount();

  // --- State (as config.ini keeps it)
  bool bRecursive = false;
  bool bAlwaysShow = true;
  TSortMode iem_sm = smByName;
  TSortType iem_st = stAscend;
  QString SelFolderDir, OpenImageDir, DesFolderDir, FSkinName, OpenImageFilter;
  QString AppFolder;
  std::unique_ptr<TProgramInfo> FProgramInfo;
  std::unique_ptr<TZarnImageManager> ImageManager;
  TSkinData Skin;

  // --- Controls
  QMenuBar* MainMenu = nullptr;
  QAction *mi_add, *mi_addFolder, *mi_remove, *mi_removeAll, *mi_convert, *mi_chooseSkin, *mi_exit;
  QAction *mni_Alwaysshowdialogwhenconvertioniscompleted, *mi_help, *mi_homepage, *mi_about;
  QAction *pm_add, *pm_addFolder, *pm_remove, *pm_removeAll;  // drop-downs of the Add and Remove buttons
  QAction *ctx_add, *ctx_addFolder, *ctx_remove, *ctx_removeAll;
  QMenu* ctx_sortBy = nullptr;
  QAction* sortModeItems[4];     // the Sort drop-down
  QAction* sortTypeItems[2];
  QAction* ctxSortModeItems[4];  // the context menu's "Sort by"
  QAction* ctxSortTypeItems[2];
  QMenu* ctxMenu = nullptr;
  QGroupBox *pnl_imageList, *pnl_settings, *pnl_convert;
  QScrollArea* sa_settings = nullptr;  // the settings panel's controls, scrolled when it is low
  QToolButton *btn_add, *btn_remove, *btn_sort, *btn_imagefront, *btn_imageback;
  QLabel* lbl_imageCount;
  TImageMView* iem = nullptr;
  QFrame* pnl_tip = nullptr;
  QRadioButton *cb_pdfInOne, *cb_pdfInSperateDoc;
  QLabel *lbl_fileName, *lbl_plus, *lbl_outputName, *lbl_name;
  QComboBox *cbb_preName, *cbb_sufName, *cbb_compression, *cbb_pdfPageSize;
  QLineEdit *edt_name, *edt_title, *edt_subject, *edt_author, *edt_creator, *edt_producer, *edt_keyWords;
  QLabel *lbl_compression, *lbl_pageSize, *lbl_title, *lbl_subject, *lbl_author, *lbl_creator, *lbl_producer,
      *lbl_keyWords;
  QFrame *bvl_1, *bvl_2;
  QLabel* lbl_desFolder;
  QComboBox* Edit_Dir;
  QToolButton *btn_browse, *btn_open;
  QCheckBox* cb_originalFolder;
  TConvertImageButton* img_convert;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void RemoveImagesClick(TRemoveImagesMode Mode);
  // Opens the list's context menu from the keyboard: at the current entry, else at the list's corner.
  void PopUpListMenu(bool AtCurrentEntry);
  void BuildControls();
  void BuildMenus();
  // Places the panels for the window's size: the thumbnail list takes what the window gains.
  void LayOutPanels();
  // Places the list's command buttons, the count label and the move buttons in a list panel this
  // wide; the top of the thumbnail list below them.
  int LayOutListButtons(int ListWidth);
  // The width of the Add, Remove and Sort buttons with the margin before them.
  int ListButtonsWidth() const;
  void FormCreate();
  void InitDefaults();
  void FillSettingControls();
  void ApplyConfig(const TConfigSettings& Cfg);
  TConfigSettings CurrentConfig() const;
  void EnableControls(bool Enable);
  void ShowTipPanel(bool Show);
  void SetOneDocumentLayout(bool OneDocument);
  void ShiftSettingsLayout(int D);
  void cb_originalFolderClick();
  // Separate files beside their sources ("Save in the same folder as source", which one document
  // does not have).
  bool OutputsBesideSources() const;
  void Edit_DirChange();
  // The destination folder as Convert, Open and the Open button take it: the box's text without
  // the blanks around it.
  QString DestinationText() const;
  void MarkSort(TSortMode Mode, TSortType Type);
  void RunAddRequest(const TAddImageInfo& Info);
  void ShowCompleted(const TConvertReturnInfo& Result);
  void AddMRUItem(const QString& Text);
  // Reports the files whose thumbnails failed after they were added (the list dropped them) in the
  // cannot-add dialog, and updates the count; waits while an add or a conversion runs.
  void ReportFailedThumbnails();

  std::unique_ptr<TProgramLog> FLog;
  bool fDestroyed = false;
  // Adds and conversions running (they pump messages, so a close can arrive meanwhile).
  int fBusy = 0;
  // Files whose thumbnails failed after they were added, not yet reported.
  QStringList fFailedThumbnails;
};
