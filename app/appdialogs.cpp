/*
 * Builds and runs three fixed-size dialogs laid out by pixel coordinates, and opens addresses for
 * the program. A modal run first describes itself as a TQuestion and offers that to AskScripted;
 * exec is reached when AskScripted declines. The folder picker is the involved one: its tree fills
 * in the background, so the folder it last chose is remembered by path and selected again as rows
 * come and go. A new folder is made on disk first and then named through a line edit laid over its
 * row. Closing the picker goes through done, which settles that edit before the result counts.
 */
#include "app/appdialogs.h"

#include <algorithm>
#include <functional>

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "engine/dialogs.h"
#include "engine/pathutils.h"
#include "platform/messagebox_qt.h"

namespace {

// A Result of mrNone leaves the click unconnected, for a caller that wires the button itself, as
// "New Folder" does. Other results end the dialog through the virtual done, so the picker's
// override sees OK and Cancel.
QPushButton* MakeButton(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int Result,
                        QDialog* Dialog) {
  auto* b = new QPushButton(Text, Parent);
  b->setObjectName(QString::fromLatin1(Name));
  b->setGeometry(X, Y, 75, 25);
  // Enter presses the focused button, else the dialog's default button.
  b->setAutoDefault(true);
  if (Result != mrNone) QObject::connect(b, &QPushButton::clicked, Dialog, [Dialog, Result] { Dialog->done(Result); });
  return b;
}

QLabel* MakeLabel(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int W, int H) {
  auto* l = new QLabel(Text, Parent);
  l->setObjectName(QString::fromLatin1(Name));
  l->setTextFormat(Qt::PlainText);
  l->setGeometry(X, Y, W, H);
  return l;
}

// The program's picture: a page with a folded corner over a photo.
QPixmap ProgramPicture(int Size) {
  QPixmap pix(Size, Size);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  // The drawing is laid out on a 48 by 48 grid and scaled to the wanted size: at 64 the factor is
  // 1.333, so the page's right edge at 40 lands near pixel 53. The pen and font sizes below are in
  // grid units too.
  const qreal s = Size / 48.0;
  p.scale(s, s);
  p.setPen(QPen(QColor(0x5a, 0x6b, 0x80), 1.5));
  p.setBrush(Qt::white);
  QPolygonF page({{10, 4}, {32, 4}, {40, 12}, {40, 44}, {10, 44}});
  p.drawPolygon(page);
  p.setBrush(QColor(0xdd, 0xe4, 0xee));
  p.drawPolygon(QPolygonF({{32, 4}, {32, 12}, {40, 12}}));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x7f, 0xb3, 0xe8));
  p.drawRect(QRectF(14, 16, 22, 16));
  p.setBrush(QColor(0x3f, 0x8f, 0x4f));
  p.drawPolygon(QPolygonF({{14, 32}, {22, 22}, {28, 28}, {31, 25}, {36, 32}}));
  p.setBrush(QColor(0xf2, 0xc1, 0x3d));
  p.drawEllipse(QPointF(31, 20), 2.2, 2.2);
  p.setBrush(QColor(0xc6, 0x28, 0x28));
  p.drawRoundedRect(QRectF(6, 34, 22, 9), 2, 2);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(7);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRectF(6, 34, 22, 9), Qt::AlignCenter, QStringLiteral("PDF"));
  return pix;
}

// The name editor of a new folder in the picker's tree. Enter takes the name, Escape drops it; both
// keys stay with the editor (they would otherwise press the picker's OK or close it). The focus
// leaving for another control of the picker takes the name too.
class TFolderNameEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  // Set by StartNameEdit and emptied by CloseNameEditor, so an editor being taken down can lose
  // the focus without committing a second time; hence the null tests before the calls.
  std::function<void()> OnCommit, OnCancel;

 protected:
  void keyPressEvent(QKeyEvent* Event) override {
    switch (Event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        Event->accept();
        if (OnCommit) OnCommit();
        return;
      case Qt::Key_Escape:
        Event->accept();
        if (OnCancel) OnCancel();
        return;
      default: QLineEdit::keyPressEvent(Event);
    }
  }
  void focusOutEvent(QFocusEvent* Event) override {
    QLineEdit::focusOutEvent(Event);
    // Another window (a message box, another program) taking the focus leaves the edit open.
    if (Event->reason() != Qt::ActiveWindowFocusReason && Event->reason() != Qt::PopupFocusReason && OnCommit)
      OnCommit();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TconvertCompletedDlg

TconvertCompletedDlg::TconvertCompletedDlg(QWidget* Owner) : QDialog(Owner) {
  setObjectName(QStringLiteral("convertCompletedDlg"));
  setWindowTitle(QStringLiteral("Convertion Is Completed"));
  setFixedSize(415, 85);
  lbl_info = MakeLabel(this, "lbl_info", QString(), 15, 10, 385, 18);
  lbl_tip = MakeLabel(this, "lbl_tip", QStringLiteral("Do you want to open the folder?"), 15, 30, 385, 18);
  cb_dontShow = new QCheckBox(QStringLiteral("&Don't show when conversion completed"), this);
  cb_dontShow->setObjectName(QStringLiteral("cb_dontShow"));
  cb_dontShow->setGeometry(12, 55, 262, 22);
  btn_yes = MakeButton(this, "btn_yes", QStringLiteral("&Yes"), 278, 53, mrYes, this);
  btn_no = MakeButton(this, "btn_no", QStringLiteral("&No"), 346, 53, mrNo, this);
  // MakeButton gives 75 pixels. At 62, Yes ends at 340 and leaves 6 pixels before No at 346; the
  // full width would overlap it.
  btn_yes->resize(62, 25);
  btn_no->resize(62, 25);
  btn_yes->setDefault(true);
}

void TconvertCompletedDlg::Initialize(const QString&, const QString& Info) {
  lbl_info->setText(Info);
  // A report longer than the line (an incomplete document, images not converted) wraps, and the
  // dialog grows by the lines it takes, so that no figure is cut off.
  lbl_info->setWordWrap(true);
  // The label starts 18 high. If the text needs 54 at its width of 385, extra is 36 and the dialog
  // grows from 85 to 121. A repeated call measures against the height already reached, so the
  // dialog can grow again but does not shrink back.
  const int extra = std::max(0, lbl_info->heightForWidth(lbl_info->width()) - lbl_info->height());
  if (extra == 0) return;
  lbl_info->resize(lbl_info->width(), lbl_info->height() + extra);
  // No layout manager places these controls, so one added below the report must join this list or
  // the grown label will cover it.
  for (QWidget* w : {static_cast<QWidget*>(lbl_tip), static_cast<QWidget*>(cb_dontShow),
                     static_cast<QWidget*>(btn_yes), static_cast<QWidget*>(btn_no)})
    w->move(w->x(), w->y() + extra);
  setFixedSize(width(), height() + extra);
}

// Works by relative moves, so it may run once per dialog, before or after the growth made by
// Initialize. Without growth the button goes from 53 to 28 and ends at 53, inside the new height
// of 57. The relabelled button still returns mrNo, so a caller that waits for mrYes opens no
// folder.
void TconvertCompletedDlg::HideOpenFolderQuestion() {
  lbl_tip->hide();
  btn_yes->hide();
  btn_no->setText(QStringLiteral("&OK"));
  btn_no->setDefault(true);
  btn_no->move(btn_no->x(), btn_no->y() - 25);
  cb_dontShow->move(cb_dontShow->x(), cb_dontShow->y() - 25);
  setFixedSize(width(), height() - 28);
}

bool TconvertCompletedDlg::AlwaysShow() const { return !cb_dontShow->isChecked(); }

int TconvertCompletedDlg::ShowModal() {
  TQuestion q;
  q.dialog = QStringLiteral("TconvertCompletedDlg");
  q.caption = windowTitle();
  q.text = lbl_info->text();
  // isHidden tells whether the label was hidden on purpose; isVisible would be false here in any
  // case, as the dialog itself is not on screen yet.
  if (!lbl_tip->isHidden()) q.lines << lbl_tip->text();
  q.applyToAllVisible = true;
  if (!btn_yes->isHidden()) q.results.push_back(mrYes);
  q.results.push_back(mrNo);
  q.closeResult = mrNo;
  TAnswer answer;
  if (AskScripted(q, answer)) {
    cb_dontShow->setChecked(answer.applyToAll);
    return answer.modalResult;
  }
  const int r = exec();
  // Closing with Escape or the title bar gives QDialog's own rejected code, which is folded into
  // mrNo here.
  return r == mrYes ? mrYes : mrNo;
}

// ---------------------------------------------------------------------------------------------
// TselectFolderDlg

TselectFolderDlg::TselectFolderDlg(QWidget* Owner) : QDialog(Owner) {
  setObjectName(QStringLiteral("selectFolderDlg"));
  setWindowTitle(QStringLiteral("Select A Folder"));
  setFixedSize(394, 457);
  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setGeometry(10, 10, 374, 372);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(1, 1, 1, 1);
  fModel = new QFileSystemModel(this);
  fModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  fModel->setRootPath(QDir::rootPath());
  // The model changes nothing on disk: "New Folder" makes and renames its folders itself.
  fModel->setReadOnly(true);
  TreeView = new QTreeView(frame);
  TreeView->setObjectName(QStringLiteral("TreeView"));
  TreeView->setModel(fModel);
  TreeView->setHeaderHidden(true);
  for (int c = 1; c < fModel->columnCount(); ++c) TreeView->hideColumn(c);
  TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(TreeView);
  cb_traverse = new QCheckBox(QStringLiteral("Include sub-directory"), this);
  cb_traverse->setObjectName(QStringLiteral("cb_traverse"));
  cb_traverse->setGeometry(12, 390, 200, 22);
  btn_newFolder = MakeButton(this, "btn_newFolder", QStringLiteral("New Folder"), 10, 422, mrNone, this);
  btn_ok = MakeButton(this, "btn_ok", QStringLiteral("OK"), 226, 422, mrOk, this);
  btn_cancel = MakeButton(this, "btn_cancel", QStringLiteral("Cancel"), 309, 422, mrCancel, this);
  btn_ok->setEnabled(false);
  btn_ok->setDefault(true);
  // setModel gave the view a fresh selection model, so this connection has to follow it. It also
  // fires when the picker itself selects a folder, which keeps both buttons in step.
  connect(TreeView->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { SelectionChanged(); });
  connect(btn_newFolder, &QPushButton::clicked, this, [this] { NewFolderClick(); });
  // Folders arriving in the background move the selected one: it is brought back into view until
  // the user scrolls or selects another folder.
  auto later = [this] {
    // The work is put off to the event loop so that the model and the view have finished the
    // change being signalled before rows are measured or selected. With nothing to follow, name or
    // scroll to, no timer is started.
    if (fScrollPending || !fFollowPath.isEmpty() || fNameEditor)
      QTimer::singleShot(0, this, [this] {
        FollowFolder();
        KeepSelectionInView();
      });
  };
  connect(fModel, &QFileSystemModel::directoryLoaded, this, later);
  connect(fModel, &QAbstractItemModel::rowsInserted, this, later);
  connect(fModel, &QAbstractItemModel::rowsRemoved, this, later);
  // The model sorts a folder's rows a moment after they arrive, which moves them without inserting.
  connect(fModel, &QAbstractItemModel::layoutChanged, this, later);
  connect(TreeView, &QTreeView::expanded, this, later);
  connect(TreeView, &QTreeView::collapsed, this, later);
  // Scrolling moves the rows under the name editor, so its place is worked out anew from its
  // folder's row.
  connect(TreeView->verticalScrollBar(), &QAbstractSlider::valueChanged, this, [this] { FollowFolder(); });
  connect(TreeView->horizontalScrollBar(), &QAbstractSlider::valueChanged, this, [this] { FollowFolder(); });
  // actionTriggered comes from the user working the bar. scrollTo sets the bar's value directly
  // and raises valueChanged alone, so the picker's own scrolling does not end the pending one.
  connect(TreeView->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { fScrollPending = false; });
  // The user choosing another folder ends the following.
  connect(TreeView, &QAbstractItemView::pressed, this, [this] {
    fScrollPending = false;
    fFollowPath.clear();
  });
  TreeView->installEventFilter(this);
}

// A key in the tree counts as the user moving on, like a mouse press there. The event is passed
// on, so the tree still acts on the key.
bool TselectFolderDlg::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == TreeView && Event->type() == QEvent::KeyPress) {
    fScrollPending = false;
    fFollowPath.clear();
  }
  return QDialog::eventFilter(Watched, Event);
}

void TselectFolderDlg::FollowFolder() {
  // Comparing cleaned paths makes "/a/b/" and "/a/b" equal, so a selection that is already right
  // is left alone. A followed folder that has gone from the disk is not selected again.
  if (!fFollowPath.isEmpty() && QDir::cleanPath(Path()) != QDir::cleanPath(fFollowPath) && FolderExists(fFollowPath)) {
    // The model adds the folder's row again at once when asked for its path.
    const QModelIndex index = fModel->index(fFollowPath);
    if (index.isValid()) TreeView->setCurrentIndex(index);
  }
  if (!fNameEditor) return;
  const QModelIndex index = fModel->index(fEditedPath);
  const QRect row = index.isValid() ? TreeView->visualRect(index) : QRect();
  if (!row.isValid()) {
    fNameEditor->hide();  // scrolled or folded out of sight; the name typed stays
    return;
  }
  const int icon = TreeView->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, TreeView) + 4;
  const int left = row.left() + icon;
  // With 16 pixel icons and a row starting at 40 the editor begins at 60, past the icon; in a
  // viewport 370 wide it gets 308 pixels. A deeply nested row still leaves it 40.
  fNameEditor->setGeometry(left, row.top(), std::max(TreeView->viewport()->width() - left - 2, 40), row.height());
  fNameEditor->show();
}

// The flag stays set after scrolling, so folders that load later cause another scroll. A press or
// key in the tree, or work on the vertical scroll bar, clears it.
void TselectFolderDlg::KeepSelectionInView() {
  if (!fScrollPending) return;
  const QModelIndex index = TreeView->currentIndex();
  if (!index.isValid()) return;
  TreeView->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void TselectFolderDlg::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  QTimer::singleShot(0, this, [this] { KeepSelectionInView(); });
}

// An empty path, or one made of separators alone, selects the root. When the model has no node for
// the path nothing is changed, so the caller can try another folder. On success the path is
// remembered, which lets FollowFolder restore the selection later.
bool TselectFolderDlg::SelectPath(const QString& Path) {
  QString p = ExcludeTrailingSlashes(Path);
  if (p.isEmpty()) p = QDir::rootPath();
  const QModelIndex index = fModel->index(p);
  if (!index.isValid()) return false;
  TreeView->setCurrentIndex(index);
  fFollowPath = p;
  fScrollPending = true;
  KeepSelectionInView();
  return true;
}

QString TselectFolderDlg::Path() const {
  const QModelIndex index = TreeView->currentIndex();
  return index.isValid() ? fModel->filePath(index) : QString();
}

void TselectFolderDlg::SelectionChanged() {
  const QString path = Path();
  // OK needs a folder that exists, "New Folder" one that can be written to: a read-only folder can
  // be chosen but gets no child.
  btn_ok->setEnabled(!path.isEmpty() && FolderExists(path));
  btn_newFolder->setEnabled(!path.isEmpty() && ProbeFolderWritable(path) == fpWritable);
}

void TselectFolderDlg::NewFolderClick() {
  // A name edit in progress is taken first; the next click makes another folder.
  if (fNameEditor) {
    CommitNameEdit();
    return;
  }
  const QString parent = Path();
  if (parent.isEmpty()) return;
  QString name = QStringLiteral("New Folder");
  // With "New Folder" and "New Folder(1)" present, the loop tries n = 1, finds that taken too, and
  // stops at "New Folder(2)". A plain file of that name counts as taken.
  for (int n = 1; QFileInfo::exists(IncludeTrailingSlash(parent) + name); ++n)
    name = QStringLiteral("New Folder(%1)").arg(n);
  if (!QDir(parent).mkdir(name)) {
    MessageDlg(QStringLiteral("Can't create the folder \"") + name + QStringLiteral("\" in ") + parent, mtError,
               {mbOK}, this);
    return;
  }
  // The folder is already on disk under its first name, so the edit that follows is a rename, and
  // dropping the edit leaves the folder there.
  StartNameEdit(IncludeTrailingSlash(parent) + name);
}

// The buttons and Escape both pass through here. For OK the rename comes first, because
// SelectFolder reads Path afterwards and must get the new name; a refused name returns without
// closing.
void TselectFolderDlg::done(int Result) {
  if (fNameEditor) {
    if (Result == mrOk) {
      if (!CommitNameEdit()) return;
    } else {
      CancelNameEdit();
    }
  }
  QDialog::done(Result);
}

void TselectFolderDlg::StartNameEdit(const QString& Folder) {
  // The model adds the folder's node at once when asked for its path.
  const QModelIndex index = fModel->index(Folder);
  if (!index.isValid()) return;
  TreeView->setCurrentIndex(index);
  TreeView->scrollTo(index);
  fFollowPath = Folder;
  auto* editor = new TFolderNameEdit(TreeView->viewport());
  editor->setObjectName(QStringLiteral("edt_folderName"));
  editor->setText(QFileInfo(Folder).fileName());
  editor->OnCommit = [this] { CommitNameEdit(); };
  editor->OnCancel = [this] { CancelNameEdit(); };
  fNameEditor = editor;
  fEditedPath = Folder;
  // Needs fNameEditor and fEditedPath to be set: it gives the editor its place and shows it.
  // Selecting the text and taking the focus come after that.
  FollowFolder();
  editor->selectAll();
  editor->setFocus(Qt::OtherFocusReason);
}

void TselectFolderDlg::CloseNameEditor() {
  QLineEdit* editor = fNameEditor;
  // The pointer is cleared and the callbacks are dropped before the hide, because hiding a focused
  // editor makes it lose the focus, which would otherwise commit the name being closed.
  fNameEditor.clear();
  if (!editor) return;
  auto* edit = static_cast<TFolderNameEdit*>(editor);
  edit->OnCommit = nullptr;
  edit->OnCancel = nullptr;
  const bool hadFocus = editor->hasFocus();
  editor->setObjectName(QString());
  editor->hide();
  // Deleted later: this may run inside the editor's own key press.
  editor->deleteLater();
  if (hadFocus) TreeView->setFocus(Qt::OtherFocusReason);
}

void TselectFolderDlg::CancelNameEdit() {
  const QString folder = fEditedPath;
  CloseNameEditor();
  fFollowPath = folder;
  FollowFolder();
}

bool TselectFolderDlg::CommitNameEdit() {
  if (!fNameEditor) return true;
  // A call that arrives while the error box is open would put up a second box. It is turned away,
  // and false tells done that the edit is not settled.
  if (fCommitting) return false;
  const QString oldPath = fEditedPath;
  const QFileInfo oldInfo(oldPath);
  const QString oldName = oldInfo.fileName();
  const QString parent = IncludeTrailingSlash(oldInfo.path());
  const QString name = fNameEditor->text();
  QString problem;
  // The unchanged name is let through first; the test for an existing entry would otherwise find
  // the folder itself. Blanks count: a name of blanks alone is refused, but " a" is used as typed.
  if (name == oldName) {
    // Nothing to rename.
  } else if (name.trimmed().isEmpty() || name.contains(u'/') || name == QStringLiteral(".") ||
             name == QStringLiteral("..")) {
    problem = QStringLiteral("Can't rename \"") + oldName + QStringLiteral("\": \"") + name +
              QStringLiteral("\" is not a valid folder name.");
  } else if (QFileInfo(parent + name).exists() || QFileInfo(parent + name).isSymLink()) {
    // isSymLink catches a link whose target is gone, which exists reports as missing.
    problem = QStringLiteral("Can't rename \"") + oldName + QStringLiteral("\": a file or folder named \"") + name +
              QStringLiteral("\" already exists.");
  } else if (!QDir(parent).rename(oldName, name)) {
    problem = QStringLiteral("Can't rename \"") + oldName + QStringLiteral("\" to \"") + name + QStringLiteral("\".");
  }
  if (!problem.isEmpty()) {
    // The edit stays open with the name typed, for the user to correct it or press Escape.
    fCommitting = true;
    MessageDlg(problem, mtError, {mbOK}, this);
    fCommitting = false;
    if (fNameEditor) {
      fNameEditor->setFocus(Qt::OtherFocusReason);
      fNameEditor->selectAll();
    }
    return false;
  }
  // Closed before following: with the editor gone, FollowFolder no longer asks the model for the
  // old path.
  CloseNameEditor();
  // The selection follows the folder to its new name.
  fFollowPath = parent + name;
  FollowFolder();
  TreeView->scrollTo(TreeView->currentIndex());
  return true;
}

bool SelectFolder(QString& Path, bool& IncludeSubDirs, const QString& SkinName, int Options, const QString& Caption,
                  QWidget* Owner) {
  TselectFolderDlg dlg(Owner);
  dlg.Initialize(SkinName);
  dlg.setWindowTitle(Caption);
  // Set even when Options hides the box: the value is read back on OK, so a caller without the
  // traverse bit gets its own flag back unchanged.
  dlg.cb_traverse->setChecked(IncludeSubDirs);
  dlg.cb_traverse->setVisible(Options & kSelectFolderTraverse);
  dlg.btn_newFolder->setVisible(Options & kSelectFolderNewFolder);
  dlg.btn_ok->setVisible(Options & kSelectFolderOk);
  dlg.btn_cancel->setVisible(Options & kSelectFolderCancel);
  // Separators alone name the root folder, which trimming them would turn into no folder at all.
  const QString trimmed = ExcludeTrailingSlashes(Path);
  const QString path = trimmed.isEmpty() && !Path.isEmpty() ? QDir::rootPath() : IncludeTrailingSlash(trimmed);
  if (FolderExists(path)) dlg.SelectPath(path);
  // A missing folder, or one without a node in the tree, falls back to the pictures folder. If
  // that fails as well, Path stays empty and the result is false even for OK.
  if (dlg.Path().isEmpty()) dlg.SelectPath(GetSpecialFolder(CSIDL_MYPICTURES));

  bool ok = false;
  TQuestion q;
  q.dialog = QStringLiteral("TselectFolderDlg");
  q.caption = dlg.windowTitle();
  q.text = dlg.Path();
  q.applyToAllVisible = !dlg.cb_traverse->isHidden();
  q.results = {mrOk, mrCancel};
  q.closeResult = mrCancel;
  TAnswer answer;
  if (AskScripted(q, answer)) {
    ok = answer.modalResult == mrOk && !dlg.Path().isEmpty();
    if (ok && q.applyToAllVisible) dlg.cb_traverse->setChecked(answer.applyToAll);
  } else {
    ok = dlg.exec() == mrOk && !dlg.Path().isEmpty();
  }
  if (ok) {
    Path = dlg.Path();
    IncludeSubDirs = dlg.cb_traverse->isChecked();
  }
  if (Owner) Owner->activateWindow();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// TFormAboutDlg

TFormAboutDlg::TFormAboutDlg(QWidget* Owner) : QDialog(Owner) {
  setObjectName(QStringLiteral("FormAboutDlg"));
  setFixedSize(414, 196);
  img_program = new QLabel(this);
  img_program->setObjectName(QStringLiteral("img_program"));
  img_program->setGeometry(18, 18, 64, 64);
  img_program->setPixmap(ProgramPicture(64));
  img_program->setCursor(Qt::PointingHandCursor);
  lbl_programName = MakeLabel(this, "lbl_programName", QString(), 100, 18, 300, 22);
  QFont big = lbl_programName->font();
  big.setPointSizeF(big.pointSizeF() * 1.35);
  big.setBold(true);
  lbl_programName->setFont(big);
  lbl_version = MakeLabel(this, "lbl_version", QString(), 100, 48, 300, 18);
  lbl_copyright = MakeLabel(this, "lbl_copyright", QString(), 100, 70, 300, 18);
  lbl_homepage = MakeLabel(this, "lbl_homepage", QStringLiteral("Homepage:"), 100, 100, 70, 18);
  lbl_homepageURL = MakeLabel(this, "lbl_homepageURL", QString(), 172, 100, 230, 18);
  lbl_support = MakeLabel(this, "lbl_support", QStringLiteral("Support:"), 100, 122, 70, 18);
  lbl_supprotURL = MakeLabel(this, "lbl_supprotURL", QString(), 172, 122, 230, 18);
  for (QLabel* link : {lbl_homepageURL, lbl_supprotURL}) {
    link->setTextFormat(Qt::PlainText);
    link->setCursor(Qt::PointingHandCursor);
    QPalette pal = link->palette();
    pal.setColor(QPalette::WindowText, QColor(0x1a, 0x5f, 0xb4));
    link->setPalette(pal);
    QFont f = link->font();
    f.setUnderline(true);
    link->setFont(f);
    link->installEventFilter(this);
  }
  btn_aboutOk = MakeButton(this, "btn_aboutOk", QStringLiteral("OK"), 320, 158, mrOk, this);
  btn_aboutOk->setDefault(true);
}

bool TFormAboutDlg::Initialize(const TProgramInfo* ProgramInfo, const QString&) {
  if (!ProgramInfo) return false;
  setWindowTitle(QStringLiteral("About ") + ProgramInfo->AppName);
  lbl_programName->setText(ProgramInfo->AppName);
  lbl_version->setText(QStringLiteral("Version ") + ProgramInfo->VersionInfo + QStringLiteral("(Build ") +
                       ProgramInfo->VersionBuild + QStringLiteral(")"));
  lbl_copyright->setText(ProgramInfo->AppCopyright);
  lbl_homepageURL->setText(ProgramInfo->AppPublisherURL);
  lbl_supprotURL->setText(ProgramInfo->AppSupportURL);
  // The target travels as a dynamic property, so eventFilter can treat the picture and the labels
  // alike without knowing which was clicked.
  img_program->setProperty("address", ProgramInfo->AppPublisherURL);
  lbl_homepageURL->setProperty("address", ProgramInfo->AppPublisherURL);
  lbl_supprotURL->setProperty("address", ProgramInfo->AppSupportURL);
  img_program->installEventFilter(this);
  return true;
}

bool TFormAboutDlg::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::MouseButtonRelease) {
    const QString address = Watched->property("address").toString();
    if (!address.isEmpty() && !OpenAddress(address))
      MessageDlg(QStringLiteral("Can't open URL:") + address, mtError, {mbOK}, this);
    // The release is consumed even when the address is empty, so such a click does nothing.
    return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

int TFormAboutDlg::ShowModal() {
  TQuestion q;
  q.dialog = QStringLiteral("TFormAboutDlg");
  q.caption = windowTitle();
  q.text = lbl_programName->text();
  q.lines << lbl_version->text() << lbl_copyright->text() << lbl_homepageURL->text() << lbl_supprotURL->text();
  q.results = {mrOk};
  q.closeResult = mrCancel;
  TAnswer answer;
  if (AskScripted(q, answer)) return answer.modalResult;
  return exec();
}

bool OpenAddress(const QString& Address) {
  if (Address.isEmpty()) return false;
  QUrl url(Address);
  // A scheme of one letter is a drive: "C:/x.html" parses with the scheme "c" and is a path, not a
  // web address.
  if (url.scheme().isEmpty() || url.scheme().size() == 1) {
    // A file of the program: relative to the program folder, the fragment kept.
    const qsizetype hash = Address.indexOf(u'#');
    // In "help/index.html#start" the mark is at 15: the first 15 characters are the file, looked
    // up on disk without the fragment, and "start" is put back on the URL.
    const QString file = hash < 0 ? Address : Address.left(hash);
    const QString path = QDir::isAbsolutePath(file) ? file : GetAppFolder() + file;
    if (!QFileInfo::exists(path)) return false;
    url = QUrl::fromLocalFile(path);
    if (hash >= 0) url.setFragment(Address.mid(hash + 1));
  }
  return QDesktopServices::openUrl(url);
}

void CreateStartupDialogs(QWidget* MainForm) {
  (new TconvertCompletedDlg(MainForm))->hide();
  (new TimageExistDlg(MainForm))->hide();
  (new TSameNameMsgDlg(MainForm))->hide();
}
