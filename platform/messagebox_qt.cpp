#include "platform/messagebox_qt.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace {

// Set once by the main window at start-up, read by every message box afterwards.
QString& TitleStore() {
  static QString title;
  return title;
}

// The test seam: null in the program.
TQuestionAnswerer* g_answerer = nullptr;

constexpr TMsgDlgBtn kAllButtons[] = {mbYes, mbNo, mbOK, mbCancel};

QMessageBox::StandardButton StandardButtonOf(TMsgDlgBtn b) {
  switch (b) {
    case mbYes: return QMessageBox::Yes;
    case mbNo: return QMessageBox::No;
    case mbOK: return QMessageBox::Ok;
    case mbCancel: return QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

// The widest line of text the box is sure to show whole: a box whose text is wider than that wraps
// it at no more than this width (half its screen, 500 pixels at most), less its icon, its margins
// and the spacing beside the icon.
int MessageTextRoom(const QMessageBox& box) {
  const QScreen* screen = box.screen();
  const int boxWidth = std::min(screen ? screen->availableGeometry().width() / 2 : 500, 500);
  const QStyle* style = box.style();
  auto metric = [&](QStyle::PixelMetric m) { return std::max(0, style->pixelMetric(m, nullptr, &box)); };
  const int beside = metric(QStyle::PM_MessageBoxIconSize) + metric(QStyle::PM_LayoutLeftMargin) +
                     metric(QStyle::PM_LayoutRightMargin) + 2 * metric(QStyle::PM_LayoutHorizontalSpacing);
  constexpr int kSlack = 24;  // the label's own margins, and room to spare
  return std::max(100, boxWidth - beside - kSlack);
}

}  // namespace

QString MessageBoxText(const QString& text, const QFontMetrics& metrics, int room) {
  QStringList lines = text.split(u'\n');
  for (QString& line : lines) {
    QStringList words = line.split(u' ');
    for (QString& word : words)
      if (metrics.horizontalAdvance(word) > room) word = metrics.elidedText(word, Qt::ElideMiddle, room);
    line = words.join(u' ');
  }
  return lines.join(u'\n');
}

int ModalResultOf(TMsgDlgBtn button) {
  switch (button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
  }
  return mrNone;
}

QWidget* QuestionParent(QWidget* parent) {
  if (!parent) return nullptr;
  QWidget* window = parent->window();
  QWidget* found = nullptr;
  // The latest such window wins: it is the one shown last.
  for (QObject* child : window->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && w->isWindow() && w->isVisible() && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) found = w;
  }
  return found ? found : parent;
}

TQuestionPlacement::TQuestionPlacement(QWidget* dialog)
    : fDialog(dialog), fOwner(dialog->parentWidget()), fFlags(dialog->windowFlags()) {
  QWidget* parent = QuestionParent(fOwner);
  if (!parent || parent == fOwner) return;
  Qt::WindowFlags flags = fFlags;
  if (parent->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) flags |= Qt::WindowStaysOnTopHint;
  dialog->setParent(parent, flags);
  fMoved = true;
}

TQuestionPlacement::~TQuestionPlacement() {
  if (fMoved) fDialog->setParent(fOwner, fFlags);
}

void SetApplicationTitle(const QString& title) { TitleStore() = title; }
QString ApplicationTitle() { return TitleStore(); }

TQuestionAnswerer* SetQuestionAnswerer(TQuestionAnswerer* answerer) {
  TQuestionAnswerer* previous = g_answerer;
  g_answerer = answerer;
  return previous;
}

TQuestionAnswerer* QuestionAnswerer() { return g_answerer; }

bool AskScripted(const TQuestion& question, TAnswer& answer) {
  if (!g_answerer) return false;
  answer = g_answerer->Answer(question);
  return true;
}

int MessageDlg2(const QString& text, const QString& caption, TMsgDlgType type, TMsgDlgButtons buttons,
                QWidget* parent) {
  if (buttons.Empty()) buttons = {mbOK};

  // Closing the box (Escape, the title bar) gives Cancel, else No, else OK, else the only answer.
  TMsgDlgBtn closeButton = mbOK;
  if (buttons.Contains(mbCancel)) {
    closeButton = mbCancel;
  } else if (buttons.Contains(mbNo)) {
    closeButton = mbNo;
  } else if (!buttons.Contains(mbOK)) {
    closeButton = mbYes;
  }

  TQuestion question;
  question.caption = caption;
  question.text = text;
  question.type = type;
  question.buttons = buttons;
  for (TMsgDlgBtn b : kAllButtons) {
    if (buttons.Contains(b)) question.results.push_back(ModalResultOf(b));
  }
  question.closeResult = ModalResultOf(closeButton);
  parent = QuestionParent(parent);
  question.parent = parent;

  TAnswer answer;
  if (AskScripted(question, answer)) return answer.modalResult;

  // Texts break their lines with CR LF; the box shows a plain line break.
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(IconOf(type), caption, QString(), QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  const QLabel* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  box.setText(MessageBoxText(shown, QFontMetrics(label ? label->font() : box.font()), MessageTextRoom(box)));
  // A question about a window that stays on top must stay on top too, or it opens behind it.
  if (parent && parent->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  for (TMsgDlgBtn b : kAllButtons) {
    if (buttons.Contains(b)) box.addButton(StandardButtonOf(b));
  }
  box.setEscapeButton(box.button(StandardButtonOf(closeButton)));
  // OK, else Yes, is the default button.
  if (buttons.Contains(mbOK)) {
    box.setDefaultButton(QMessageBox::Ok);
  } else if (buttons.Contains(mbYes)) {
    box.setDefaultButton(QMessageBox::Yes);
  }
  // Once shown, the box is brought to the front with the focus.
  QTimer::singleShot(0, &box, [&box] {
    box.raise();
    box.activateWindow();
  });
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (TMsgDlgBtn b : kAllButtons) {
    if (buttons.Contains(b) && clicked == box.button(StandardButtonOf(b))) return ModalResultOf(b);
  }
  return ModalResultOf(closeButton);
}

int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent) {
  return MessageDlg2(text, ApplicationTitle(), type, buttons, parent);
}
