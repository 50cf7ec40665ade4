#include "engine/dialogs.h"

#include "engine/records.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeWidget>
#include <algorithm>
#include <vector>

#include "platform/messagebox_qt.h"

namespace {

const QString kConverting = QStringLiteral("Converting...");
// Room a widened dialog keeps free on each side of its screen.
constexpr int kScreenMargin = 16;

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(x, y, 75, 25);
  // Enter presses the focused button, else the dialog's default button.
  b->setAutoDefault(true);
  return b;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);  // file names are never read as markup
  return l;
}

// A dialog of fixed size (single border) that stays in front of its owner.
void MakeFixed(QDialog* dlg, int clientWidth, int clientHeight) {
  dlg->setFixedSize(clientWidth, clientHeight);
  dlg->setSizeGripEnabled(false);
}

// Start offsets of the characters of `s`: a surrogate pair is one character.
std::vector<int> CharStarts(const QString& s) {
  std::vector<int> starts;
  starts.reserve(static_cast<size_t>(s.size()));
  for (qsizetype i = 0; i < s.size();) {
    starts.push_back(static_cast<int>(i));
    i += (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ? 2 : 1;
  }
  return starts;
}

// The index (into `starts`) of the first character at which the beginning of `s` becomes wider than
// `width`, or -1 when the whole text fits. The width of a beginning grows with its length, so the
// search halves the range.
int FirstOverflow(const QString& s, const std::vector<int>& starts, const QFontMetrics& fm, int width) {
  if (fm.horizontalAdvance(s) <= width) return -1;
  auto endOf = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : static_cast<int>(s.size()); };
  size_t lo = 0, hi = starts.size() - 1;  // the answer lies in [lo, hi]
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fm.horizontalAdvance(s.left(endOf(mid))) > width) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<int>(lo);
}

// The text of the two-line file-name label for `path` at `width` pixels.
QString TwoLineFileName(const QString& path, const QFontMetrics& fm, int width) {
  const std::vector<int> starts = CharStarts(path);
  const int k = FirstOverflow(path, starts, fm, width);
  if (k < 0) return path;
  const QString first = path.left(starts[static_cast<size_t>(k)]);
  const QString rest = path.mid(starts[static_cast<size_t>(k)]);

  // A path too long for two lines loses its middle: the second line shows "..." and as much of the
  // path's end (the file name with its suffix and counter) as fits after it.
  const QString dots = QStringLiteral("...");
  if (fm.horizontalAdvance(rest) <= width) return first + QLatin1Char('\n') + rest;
  const std::vector<int> restStarts = CharStarts(rest);
  // The end that is shown shrinks as its start moves on, so the first start that fits is found by
  // halving the range.
  size_t lo = 0, hi = restStarts.size();  // the answer lies in [lo, hi]; hi: nothing of the end
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fm.horizontalAdvance(dots + rest.mid(restStarts[mid])) <= width) hi = mid;
    else lo = mid + 1;
  }
  return first + QLatin1Char('\n') + dots + (lo < restStarts.size() ? rest.mid(restStarts[lo]) : QString());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TprocessDlg

TprocessDlg::TprocessDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("processDlg"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  MakeFixed(this, 330, 100);

  lbl_tip = MakeLabel(this, "lbl_tip", kConverting);
  lbl_tip->setGeometry(12, 8, 306, 20);

  sg_progress = new QProgressBar(this);
  sg_progress->setObjectName(QStringLiteral("sg_progress"));
  sg_progress->setGeometry(12, 32, 306, 25);
  sg_progress->setTextVisible(true);
  sg_progress->setFormat(QStringLiteral("%p%"));

  btn_cancel = MakeButton(this, "btn_cancel", QStringLiteral("Cancel"), 243, 66);
  connect(btn_cancel, &QPushButton::clicked, this, [this] { btn_cancelClick(); });

  UpdateGauge();
}

void TprocessDlg::UpdateGauge() {
  // A gauge without items shows 0 per cent (a bar of range 0..0 would show a busy indicator).
  sg_progress->setRange(0, std::max(FMaxValue, 1));
  sg_progress->setValue(FValue);
}

void TprocessDlg::InitDialog(int count, const QString& str, const QString& /*skinName*/) {
  bConvert = (str == kConverting);
  bCancel = false;
  lbl_tip->setText(str);
  setWindowTitle(str);
  FMaxValue = std::max(count, 0);
  FValue = 0;
  UpdateGauge();
  repaint();
}

void TprocessDlg::SetProgressMaxValue(int max) {
  FMaxValue = std::max(max, 0);
  FValue = std::min(FValue, FMaxValue);
  UpdateGauge();
}

void TprocessDlg::SetProgressValue(int value) {
  FValue = std::clamp(value, 0, FMaxValue);
  UpdateGauge();
}

void TprocessDlg::ProgressBarStep(int inc) {
  lbl_tip->repaint();
  const long long v = static_cast<long long>(FValue) + inc;
  FValue = static_cast<int>(std::clamp<long long>(v, 0, FMaxValue));
  UpdateGauge();
  sg_progress->repaint();
}

void TprocessDlg::btn_cancelClick() {
  if (!bConvert) {
    // Adding or scanning: stop at the next poll; the owner closes the dialog.
    bCancel = true;
    return;
  }
  QWidget* mainWindow = parentWidget() ? parentWidget()->window() : nullptr;
  // The question belongs to this dialog, which stays on top: it opens above it, modal to it.
  if (MessageDlg2(QStringLiteral("Are you sure you want to stop converting?"), ApplicationTitle(),
                  mtConfirmation, {mbYes, mbNo}, this) == mrYes) {
    bCancel = true;
    hide();
    if (mainWindow) mainWindow->activateWindow();
  }
}

void TprocessDlg::reject() { btn_cancelClick(); }

// ---------------------------------------------------------------------------------------------------
// TSameNameMsgDlg

TSameNameMsgDlg::TSameNameMsgDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("SameNameMsgDlg"));
  setWindowTitle(QStringLiteral("Such A File Already Exists"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  MakeFixed(this, 445, 112);

  lbl_tip = MakeLabel(this, "lbl_tip", QStringLiteral("The file already exists"));
  lbl_tip->setGeometry(12, 8, 422, 18);

  lbl_fileName = MakeLabel(this, "lbl_fileName", QString());
  lbl_fileName->setWordWrap(true);
  lbl_fileName->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbl_fileName->setGeometry(12, 30, 422, 2 * lbl_fileName->fontMetrics().lineSpacing() + 2);

  cb_applytoall = new QCheckBox(QStringLiteral("&Apply to all"), this);
  cb_applytoall->setObjectName(QStringLiteral("cb_applytoall"));
  cb_applytoall->setGeometry(12, 80, 100, 22);
  cb_applytoall->setChecked(false);

  btn_Rename = MakeButton(this, "btn_Rename", QStringLiteral("&Rename"), 115, 78);
  btn_Overwrite = MakeButton(this, "btn_Overwrite", QStringLiteral("&Overwrite"), 196, 78);
  btn_Skip = MakeButton(this, "btn_Skip", QStringLiteral("&Skip"), 277, 78);
  btn_Cancel = MakeButton(this, "btn_Cancel", QStringLiteral("&Cancel"), 358, 78);
  btn_Rename->setDefault(true);
  connect(btn_Rename, &QPushButton::clicked, this, [this] { done(mrRename); });
  connect(btn_Overwrite, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(btn_Skip, &QPushButton::clicked, this, [this] { done(mrSkip); });
  connect(btn_Cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
  LayOutButtons();
}

void TSameNameMsgDlg::LayOutButtons() {
  constexpr int kDesignedWidth = 75, kGap = 6, kFirstLeft = 115, kMargin = 12;
  QPushButton* const row[] = {btn_Rename, btn_Overwrite, btn_Skip, btn_Cancel};
  int widths[4];
  int total = kGap * 3;
  for (int i = 0; i < 4; ++i) {
    row[i]->ensurePolished();
    widths[i] = std::max(kDesignedWidth, row[i]->sizeHint().width());
    total += widths[i];
  }
  const int needed = kFirstLeft + total + kMargin;
  if (needed > width()) setFixedSize(needed, height());
  int x = width() - kMargin - total;
  for (int i = 0; i < 4; ++i) {
    row[i]->setGeometry(x, row[i]->y(), widths[i], row[i]->height());
    x += widths[i] + kGap;
  }
}

void TSameNameMsgDlg::showEvent(QShowEvent* event) {
  LayOutButtons();  // the style in force when shown may draw the texts wider
  QDialog::showEvent(event);
}

void TSameNameMsgDlg::Initialize(const QString& /*skinName*/, const QString& tip, bool applyToAll) {
  lbl_tip->setText(tip);
  cb_applytoall->setVisible(applyToAll);
  cb_applytoall->setChecked(false);
}

void TSameNameMsgDlg::SetFileName(const QString& fileName) {
  lbl_fileName->setText(TwoLineFileName(fileName, QFontMetrics(lbl_fileName->font()), lbl_fileName->width()));
}

bool TSameNameMsgDlg::GetApplyToALL() const { return cb_applytoall->isChecked(); }

int TSameNameMsgDlg::ShowModal() {
  TQuestion q;
  q.dialog = QStringLiteral("TSameNameMsgDlg");
  q.caption = windowTitle();
  q.text = lbl_tip->text();
  q.lines = QStringList{lbl_fileName->text()};
  q.applyToAllVisible = !cb_applytoall->isHidden();
  q.results = {mrRename, mrOk, mrSkip, mrCancel};
  q.closeResult = mrCancel;
  const TQuestionPlacement placement(this);
  q.parent = parentWidget();
  TAnswer answer;
  if (AskScripted(q, answer)) {
    if (q.applyToAllVisible) cb_applytoall->setChecked(answer.applyToAll);
    setResult(answer.modalResult);
    return answer.modalResult;
  }
  return exec();
}

void TSameNameMsgDlg::reject() { done(mrCancel); }

// ---------------------------------------------------------------------------------------------------
// TimageExistDlg

TimageExistDlg::TimageExistDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("imageExistDlg"));
  setWindowTitle(QStringLiteral("Can't Add These PDFs"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  MakeFixed(this, 424, 257);

  lbl_fileList = MakeLabel(this, "lbl_fileList", QStringLiteral("Can't add these PDF to PDF list."));
  lbl_fileList->setGeometry(12, 8, 400, 18);

  lv1 = new QTreeWidget(this);
  lv1->setObjectName(QStringLiteral("lv1"));
  lv1->setGeometry(12, 30, 400, 184);
  lv1->setRootIsDecorated(false);
  lv1->setColumnCount(2);
  lv1->setHeaderLabels({QStringLiteral("File name"), QStringLiteral("Type")});
  lv1->setColumnWidth(0, 200);
  lv1->setColumnWidth(1, 170);
  lv1->header()->setStretchLastSection(false);
  // The columns are sized to the rows (FitColumns); a name that cannot fit loses its middle, which
  // keeps the folder's start and the file name in sight.
  lv1->setTextElideMode(Qt::ElideMiddle);
  lv1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  btn_Ok = MakeButton(this, "btn_Ok", QStringLiteral("Ok"), 337, 222);
  btn_Ok->setDefault(true);
  connect(btn_Ok, &QPushButton::clicked, this, [this] { done(mrOk); });
}

void TimageExistDlg::Initialize(const QString& /*skinName*/) {}

void TimageExistDlg::FillFileList(const QStringList& existFiles, const QStringList& invalidFiles,
                                  const QStringList& InvalidPassword, const QStringList& unreadableFolders) {
  lv1->clear();
  const struct {
    const QStringList& paths;
    QString type;
  } groups[] = {{existFiles, QStringLiteral("Existing pdf")},
                {invalidFiles, QStringLiteral("Invalid pdf")},
                {InvalidPassword, QStringLiteral("Invalid Password")},
                {unreadableFolders, QStringLiteral("Unreadable folder")}};
  for (const auto& g : groups) {
    for (const QString& path : g.paths) {
      auto* item = new QTreeWidgetItem(QStringList{path, g.type});
      item->setToolTip(0, path);
      lv1->addTopLevelItem(item);
    }
  }
  FitColumns();
  if (lv1->topLevelItemCount() == 1) {
    lbl_fileList->setText(QStringLiteral("Can't add this pdf to pdf list."));
  } else {
    lbl_fileList->setText(QStringLiteral("Can't add these PDF to PDF list."));
  }
  setWindowTitle(QStringLiteral("Can't Add These PDFs"));
}

void TimageExistDlg::FitColumns() {
  // The width each column's texts need, as the list's delegate draws them.
  QStyleOptionViewItem option;
  option.initFrom(lv1);
  option.font = lv1->font();
  option.fontMetrics = QFontMetrics(option.font);
  option.features = QStyleOptionViewItem::HasDisplay;
  int wanted[2] = {lv1->header()->sectionSizeHint(0), lv1->header()->sectionSizeHint(1)};
  QAbstractItemModel* model = lv1->model();
  for (int row = 0; row < model->rowCount(); ++row)
    for (int column = 0; column < 2; ++column)
      wanted[column] =
          std::max(wanted[column], lv1->itemDelegate()->sizeHint(option, model->index(row, column)).width());
  // The room beside the list's frame and a vertical scroll bar (kept free whether it shows or not).
  const int chrome = 2 * lv1->frameWidth() + lv1->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, lv1);
  const int needed = wanted[0] + wanted[1] + chrome;
  if (needed > lv1->width()) {
    // The dialog widens as far as its screen allows.
    int limit = width() + (needed - lv1->width());
    if (const QScreen* screen = (parentWidget() ? parentWidget()->screen() : this->screen()))
      limit = std::min(limit, screen->availableGeometry().width() - 2 * kScreenMargin);
    const int dialogWidth = std::max(width(), limit);
    const int grow = dialogWidth - width();
    if (grow > 0) {
      setFixedSize(dialogWidth, height());
      lbl_fileList->resize(lbl_fileList->width() + grow, lbl_fileList->height());
      lv1->resize(lv1->width() + grow, lv1->height());
      btn_Ok->move(btn_Ok->x() + grow, btn_Ok->y());
    }
  }
  const int typeWidth = std::min(wanted[1], std::max(0, lv1->width() - chrome) / 2);
  lv1->setColumnWidth(1, typeWidth);
  lv1->setColumnWidth(0, std::min(wanted[0], std::max(0, lv1->width() - chrome - typeWidth)));
}

int TimageExistDlg::ShowModal() {
  TQuestion q;
  q.dialog = QStringLiteral("TimageExistDlg");
  q.caption = windowTitle();
  q.text = lbl_fileList->text();
  for (int i = 0; i < lv1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = lv1->topLevelItem(i);
    q.lines << item->text(0) + QLatin1Char('\t') + item->text(1);
  }
  q.results = {mrOk};
  q.closeResult = mrCancel;
  const TQuestionPlacement placement(this);
  q.parent = parentWidget();
  TAnswer answer;
  if (AskScripted(q, answer)) {
    setResult(answer.modalResult);
    return answer.modalResult;
  }
  return exec();
}

void TimageExistDlg::reject() { done(mrCancel); }

// ---------------------------------------------------------------------------------------------

QString ConvertResultText(const TConvertReturnInfo& Result) {
  // One line: the completion dialog's label has room for no more.
  QString text = QString::number(Result.Converted) + u'/' + QString::number(Result.Total) +
                 QStringLiteral(" image(s) are converted.");
  if (Result.Incomplete)
    text += QStringLiteral(" The document is incomplete.");
  else if (Result.Converted < Result.Total)
    text += u' ' + QString::number(Result.Total - Result.Converted) + QStringLiteral(" image(s) are not converted.");
  // The first few sources of a list, each in a sentence of its own, then how many more there are.
  constexpr size_t kShown = 5;
  auto list = [&text](const auto& Items, const auto& Sentence, const QString& More) {
    for (size_t i = 0; i < Items.size() && i < kShown; ++i) text += u' ' + Sentence(Items[i]);
    if (Items.size() > kShown) text += u' ' + QString::number(Items.size() - kShown) + More;
  };
  // A source whose page files are not all new says how many are: files of the other pages' names
  // beside them are not of this job.
  list(
      Result.IncompleteSources,
      [](const TIncompleteSource& s) {
        return QFileInfo(s.Source).fileName() + QStringLiteral(" is incomplete: ") + QString::number(s.Written) +
               u'/' + QString::number(s.Pages) + QStringLiteral(" page(s) are converted.");
      },
      QStringLiteral(" more image(s) are incomplete."));
  list(
      Result.CutShortSources,
      [](const TCutShortSource& s) { return QFileInfo(s.Source).fileName() + QStringLiteral(" is cut short. ") + s.Why; },
      QStringLiteral(" more image(s) are cut short."));
  return text;
}
