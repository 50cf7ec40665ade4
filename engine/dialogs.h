// The engine's three dialogs: the modeless progress dialog that adding and converting show and poll
// for cancel, the same-name dialog that asks what to do with an output name already taken, and the
// cannot-add dialog that lists the paths an add did not take. Each lives for one use and belongs to
// the main window (its Qt parent, which it is centred on). The modal runs of the last two go through
// the question seam of platform/messagebox_qt.h, so tests answer them as they answer message boxes.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
struct TConvertReturnInfo;

// The report of a finished conversion that the completion dialog shows: Converted + "/" + Total +
// " image(s) are converted.", followed by " The document is incomplete." when the one document was
// written although the job stopped short, else by the number of images not converted when some were
// not; then, for each source of several pages whose pages were not all written to their files, its
// name + " is incomplete: " + pages written + "/" + its pages + " page(s) are converted." (the first
// five, and how many more there are); then, for each source whose reader cut its page short, its
// name + " is cut short. " + the reader's reason (the first five, and how many more there are).
QString ConvertResultText(const TConvertReturnInfo& Result);

// Progress of one add or conversion. The owner shows it, steps it after each item and polls
// IsCancel. Closing the window (title bar, Escape) acts as its Cancel button; the owner ends the
// dialog by hiding or deleting it.
class TprocessDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TprocessDlg(QWidget* owner = nullptr);

  // Prepares the dialog for one run of `count` items. The text is both the caption and the tip; the
  // text "Converting..." marks a conversion, whose Cancel asks before stopping. `skinName` is not
  // used.
  void InitDialog(int count, const QString& str, const QString& skinName);
  // The gauge's maximum, once a folder scan has counted the items.
  void SetProgressMaxValue(int max);
  // Advances the gauge by `inc` and repaints the tip and the gauge.
  void ProgressBarStep(int inc);
  bool IsCancel() const { return bCancel; }
  void SetProgressValue(int value);
  void SetCancelClick(bool bClick) { bCancel = bClick; }

  // The gauge's value and maximum (the value stays between 0 and the maximum).
  int ProgressValue() const { return FValue; }
  int ProgressMaxValue() const { return FMaxValue; }

  // The Cancel button: while adding it sets the cancel flag at once; while converting it asks
  // "Are you sure you want to stop converting?" and on Yes sets the flag, hides the dialog and gives
  // the focus back to the main window.
  void btn_cancelClick();

  QLabel* lbl_tip = nullptr;
  QProgressBar* sg_progress = nullptr;
  QPushButton* btn_cancel = nullptr;

 public slots:
  void reject() override;

 private:
  void UpdateGauge();

  bool bCancel = false;
  bool bConvert = false;
  int FValue = 0;
  int FMaxValue = 0;
};

// Asks what to do with an output name that is already taken: Rename (mrRename), Overwrite (mrOk),
// Skip (mrSkip) or Cancel (mrCancel); closing the window is Cancel.
class TSameNameMsgDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TSameNameMsgDlg(QWidget* owner = nullptr);

  // Sets the tip; the "Apply to all" box is shown, unticked, exactly when `applyToAll` is true.
  // `skinName` is not used.
  void Initialize(const QString& skinName, const QString& tip, bool applyToAll);
  // Shows the path on at most two lines of the file-name label; a path too long for two lines loses
  // its middle: its second line starts with "..." and shows the path's end.
  void SetFileName(const QString& fileName);
  bool GetApplyToALL() const;
  // Runs the dialog modally (or asks the installed answerer) and returns the modal result.
  int ShowModal();

  QLabel* lbl_tip = nullptr;
  QLabel* lbl_fileName = nullptr;
  QCheckBox* cb_applytoall = nullptr;
  QPushButton* btn_Rename = nullptr;
  QPushButton* btn_Overwrite = nullptr;
  QPushButton* btn_Skip = nullptr;
  QPushButton* btn_Cancel = nullptr;

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Sizes the buttons to their texts in the current font and style (at least their designed width),
  // right-aligned in one row; the dialog widens when they need more room.
  void LayOutButtons();
};

// Lists the paths an add did not take, with the reason of each.
class TimageExistDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TimageExistDlg(QWidget* owner = nullptr);

  // Does nothing: the skin is not used.
  void Initialize(const QString& skinName);
  // One row per path, existing first, then invalid, then those with a wrong password; the Type
  // column reads "Existing pdf", "Invalid pdf" or "Invalid Password". One path in all gives the
  // single-file label. The columns take the width of their texts: the dialog widens for long names
  // as far as its screen allows, and a name that still cannot fit is shortened in the middle (its
  // tool tip holds it whole).
  // Folders an add could not read follow, as "Unreadable folder".
  void FillFileList(const QStringList& existFiles, const QStringList& invalidFiles,
                    const QStringList& InvalidPassword, const QStringList& unreadableFolders = {});
  // Runs the dialog modally (or asks the installed answerer) and returns the modal result. The
  // answerer sees the label as the text and each row as "path<TAB>type".
  int ShowModal();

  QLabel* lbl_fileList = nullptr;
  QTreeWidget* lv1 = nullptr;
  QPushButton* btn_Ok = nullptr;

 public slots:
  void reject() override;

 private:
  void FitColumns();
};
