// The main window's own dialogs: the completion dialog, the folder picker behind SelectFolder and
// the about box. Their modal runs go through the question seam of platform/messagebox_qt.h, so
// tests answer them like message boxes.
#pragma once

#include <QDialog>
#include <QString>

#include "engine/records.h"

#include <QPointer>

class QCheckBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;

// Reports a finished conversion and offers to open the destination folder.
class TconvertCompletedDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TconvertCompletedDlg(QWidget* Owner = nullptr);
  // The text of the report; the skin name is not used.
  void Initialize(const QString& SkinName, const QString& Info);
  // The outputs lie in many folders: no question and no Yes; No reads "OK" and moves up with the
  // check box; the dialog is 28 pixels lower.
  void HideOpenFolderQuestion();
  // True when "Don't show when conversion completed" is not ticked.
  bool AlwaysShow() const;
  // Runs modally (or asks the installed answerer, whose "Apply to all" is the check box); the
  // modal result: mrYes or mrNo.
  int ShowModal();

  QLabel* lbl_info = nullptr;
  QLabel* lbl_tip = nullptr;
  QCheckBox* cb_dontShow = nullptr;
  QPushButton* btn_yes = nullptr;
  QPushButton* btn_no = nullptr;
};

// The folder picker: a tree of folders, "Include sub-directory", OK, Cancel, "New Folder".
class TselectFolderDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TselectFolderDlg(QWidget* Owner = nullptr);
  void Initialize(const QString&) {}
  // Selects the tree node of the folder and brings it into view; false when there is none.
  bool SelectPath(const QString& Path);
  // The folder selected in the tree (empty when none).
  QString Path() const;

  QTreeView* TreeView = nullptr;
  QCheckBox* cb_traverse = nullptr;
  QPushButton* btn_ok = nullptr;
  QPushButton* btn_cancel = nullptr;
  QPushButton* btn_newFolder = nullptr;

 public slots:
  // OK takes a running name edit first, and waits when the name cannot be taken; Cancel drops it.
  void done(int Result) override;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void SelectionChanged();
  void NewFolderClick();
  // The in-place name edit of a folder made by "New Folder". The picker renames the folder itself
  // when the edit is taken (Enter, "New Folder" again, the focus leaving the editor), so the rename
  // never waits for the model's background file information. True when no edit is left open.
  void StartNameEdit(const QString& Folder);
  bool CommitNameEdit();
  void CancelNameEdit();
  void CloseNameEditor();
  // Opens the tree down to the selected folder and scrolls it into view; the folders load in the
  // background, so this runs again as they arrive until the dialog shows it.
  void KeepSelectionInView();
  bool eventFilter(QObject* Watched, QEvent* Event) override;

  QFileSystemModel* fModel = nullptr;
  bool fScrollPending = false;  // the selected folder still has to be brought into view
  // Lays the name editor over its folder's row, and keeps the selection on the folder the picker
  // chose last: the model's background listings may drop and add rows again meanwhile.
  void FollowFolder();
  QPointer<QLineEdit> fNameEditor;  // the running name edit, if any; it lies over the tree, not in it
  QString fEditedPath;              // the folder it names
  QString fFollowPath;              // the folder the picker selected last, until the user moves on
  bool fCommitting = false;            // a commit is asking the user (its box takes the focus)
};

// Option bits of SelectFolder.
inline constexpr int kSelectFolderTraverse = 1, kSelectFolderNewFolder = 2, kSelectFolderOk = 4,
                     kSelectFolderCancel = 8;

// Lets the user pick a folder. True on OK: Path is then the chosen folder and IncludeSubDirs the
// state of the box. With an answerer installed, the answer's modal result decides, the folder is
// the one the picker opened on, and the answer's "Apply to all" is the box.
bool SelectFolder(QString& Path, bool& IncludeSubDirs, const QString& SkinName, int Options, const QString& Caption,
                  QWidget* Owner);

class TFormAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TFormAboutDlg(QWidget* Owner = nullptr);
  // Fills the box from the program data; false without it.
  bool Initialize(const TProgramInfo* ProgramInfo, const QString& SkinName);
  int ShowModal();

  QLabel* lbl_programName = nullptr;
  QLabel* lbl_version = nullptr;
  QLabel* lbl_copyright = nullptr;
  QLabel* lbl_homepage = nullptr;
  QLabel* lbl_homepageURL = nullptr;
  QLabel* lbl_support = nullptr;
  QLabel* lbl_supprotURL = nullptr;
  QLabel* img_program = nullptr;
  QPushButton* btn_aboutOk = nullptr;

 protected:
  // A click on a link label or the picture opens its address.
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

// Opens an address of the program data: a web address as it is, else a file below the program
// folder. False when nothing could open it.
bool OpenAddress(const QString& Address);

// Creates one completion, one cannot-add and one same-name dialog owned by the main window, all
// hidden, as the program does at start-up; every showing makes a fresh dialog of its own.
void CreateStartupDialogs(QWidget* MainForm);
