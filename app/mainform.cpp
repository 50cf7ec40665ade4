/*
 * Builds the main window by hand and turns its controls into requests to the image manager, which
 * works on the image list widget. Construction runs in a fixed order: controls, menus, then
 * default values, which the saved settings replace; the settings are written back once when the
 * window ends. Adding and converting disable the window, count themselves in fBusy and enable it
 * again afterwards; closing and the report of failed thumbnails are held back by that count. The
 * two save modes share one settings panel, whose lower rows move by one row as the separate name
 * row comes and goes.
 */
#include "app/mainform.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QSignalBlocker>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>
#include <QUrl>
#include <algorithm>

#include "app/appdialogs.h"
#include "app/application.h"
#include "app/laterparts.h"
#include "app/outputnames.h"
#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/thumbview.h"
#include "imageio/formats.h"
#include "platform/messagebox_qt.h"

namespace {

// Counts a running add or conversion for as long as the scope lasts.
class TBusyScope {
 public:
  // A count rather than a flag, so scopes may nest: the window is idle again when the outermost
  // one ends. The destructor also runs when an exception passes, so a failed add or conversion
  // cannot leave the window refusing to close.
  explicit TBusyScope(int& Count) : fCount(Count) { ++fCount; }
  ~TBusyScope() { --fCount; }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  int& fCount;
};

const QString kSelectAFolder = QStringLiteral("Select a folder");
constexpr int kMaxRecentFolders = 8;

// The window's designed client size, the size it opens at when the screen has room for it, and the
// least it can be made: the thumbnail list takes what the window gains or loses, and the settings
// panel scrolls when it is lower than its controls.
constexpr QSize kDesignSize(856, 628);
// The width is a lower bound: LayOutPanels raises the window's minimum when the button texts need
// more.
constexpr QSize kMinimumSize(640, 440);
// Room kept for the window's frame and title bar when it opens on a small screen.
constexpr QSize kFrameAllowance(16, 48);
// Fixed parts of the layout: the menu bar, the margins, the settings panel's width, the convert
// panel's height.
constexpr int kMenuHeight = 22, kMargin = 8, kSettingsWidth = 378, kConvertHeight = 91;
// The settings panel's controls lie on a body below the panel's title; their tops are given in the
// panel's coordinates and placed on the body this much higher.
constexpr int kBodyTop = 16;
// The settings body's least height: the lowest control (with the name edit row shown) and a margin.
constexpr int kBodyHeight = 410 + 8 - kBodyTop;
// The row of the list's command buttons: the margins beside it and the gap between the buttons.
constexpr int kListLeftMargin = 8, kListRightMargin = 12, kListButtonGap = 4;

// The caption of a menu item or button without its access-key marks ("&&" is a plain "&").
QString WithoutAccessKey(const QString& Caption) {
  // A mark is skipped and the character after it is copied, whatever it is: "D&escending" gives
  // "Descending" and "A && B" gives "A & B". A lone "&" at the very end has nothing to mark and is
  // kept.
  QString out;
  for (qsizetype i = 0; i < Caption.size(); ++i) {
    if (Caption[i] == u'&' && i + 1 < Caption.size()) ++i;
    out += Caption[i];
  }
  return out;
}

// Alt pressed and released alone puts the keyboard in the menu bar, as F10 does.
class TMenuBarStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                QStyleHintReturn* ReturnData) const override {
    if (Hint == SH_MenuBar_AltKeyNavigation) return 1;
    return QProxyStyle::styleHint(Hint, Option, Widget, ReturnData);
  }
};

QLabel* MakeLabel(QWidget* Parent, const QString& Text, int X, int Y, int W = 90, int H = 18) {
  auto* l = new QLabel(Text, Parent);
  l->setGeometry(X, Y, W, H);
  return l;
}

QLineEdit* MakeEdit(QWidget* Parent, const char* Name, int X, int Y, int W) {
  auto* e = new QLineEdit(Parent);
  e->setObjectName(QString::fromLatin1(Name));
  e->setGeometry(X, Y, W, 22);
  return e;
}

QComboBox* MakeList(QWidget* Parent, const char* Name, int X, int Y, int W) {
  auto* c = new QComboBox(Parent);
  c->setObjectName(QString::fromLatin1(Name));
  c->setGeometry(X, Y, W, 22);
  return c;
}

QToolButton* MakeToolButton(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int W, int H) {
  auto* b = new QToolButton(Parent);
  b->setObjectName(QString::fromLatin1(Name));
  b->setText(Text);
  b->setGeometry(X, Y, W, H);
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  return b;
}

QFrame* MakeBevel(QWidget* Parent, const char* Name, int Y) {
  auto* f = new QFrame(Parent);
  f->setObjectName(QString::fromLatin1(Name));
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  f->setGeometry(12, Y, 354, 2);
  return f;
}

// Tops of the settings controls, in the settings panel's coordinates (their body lies kBodyTop lower).
int PanelTop(const QWidget* W) { return W->y() + kBodyTop; }
// The inverse of PanelTop: a top of 62 in the panel is y 46 on the body, and PanelTop reads it
// back as 62. Code that moves settings controls goes through this pair, so its numbers match those
// in BuildControls.
void MovePanelTop(QWidget* W, int Top) { W->move(W->x(), Top - kBodyTop); }

// Small pictures of the list's buttons, drawn here.
QIcon DrawnIcon(int Kind) {
  QPixmap pix(16, 16);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0x35, 0x55, 0x80);
  p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  switch (Kind) {
    case 0:  // add: a plus
      p.setPen(QPen(QColor(0x2e, 0x8b, 0x3e), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 3), QPointF(8, 13));
      p.drawLine(QPointF(3, 8), QPointF(13, 8));
      break;
    case 1:  // remove: a cross
      p.setPen(QPen(QColor(0xc0, 0x39, 0x2b), 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    case 2:  // sort: lines of growing length
      // The four lines end at 5, 7.7, 10.4 and 13.1, and lie 3 apart from 3.5 down to 12.5.
      for (int i = 0; i < 4; ++i) p.drawLine(QPointF(3, 3.5 + i * 3), QPointF(5 + i * 2.7, 3.5 + i * 3));
      break;
    case 3:  // forward (toward the start)
      p.setBrush(ink);
      p.drawPolygon(QPolygonF({{11, 3}, {11, 13}, {4, 8}}));
      break;
    case 4:  // backward
      p.setBrush(ink);
      p.drawPolygon(QPolygonF({{5, 3}, {5, 13}, {12, 8}}));
      break;
  }
  return QIcon(pix);
}

// The card of the tip panel: an icon and the two lines of the tip in a rounded box. Clicks and drops
// pass through it to the panel.
class TTipCard : public QWidget {
 public:
  explicit TTipCard(QWidget* Parent) : QWidget(Parent) {
    setObjectName(QStringLiteral("pnl_tipCard"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  static QString FirstLine() { return QStringLiteral("Click here  to add images"); }
  static QString SecondLine() { return QStringLiteral("or drag'n'drop your images here "); }
  QFont FirstLineFont() const {
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.25);
    f.setBold(true);
    return f;
  }
  // Both lines of the tip and the icon, with a margin.
  QSize minimumSizeHint() const override {
    const int text = std::max(QFontMetrics(FirstLineFont()).horizontalAdvance(FirstLine()),
                              fontMetrics().horizontalAdvance(SecondLine()));
    // The height comes to 104 + 24 = 128. The width follows the wider line, measured in the font
    // it is painted with, so FirstLineFont has to serve both here and in paintEvent.
    return QSize(text + 2 * kPadding, kContentHeight + 2 * kPadding);
  }
  QSize sizeHint() const override { return minimumSizeHint().expandedTo(QSize(300, 160)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(QColor(0xa9, 0xb6, 0xc8), 1.5, Qt::DashLine));
    p.setBrush(QColor(0xf4, 0xf7, 0xfb));
    p.drawRoundedRect(box, 10, 10);
    // The contents in the middle of the card.
    const qreal top = (height() - kContentHeight) / 2.0;
    // The icon: a picture with a plus.
    const QRectF pic(box.center().x() - 26, top, 52, 40);
    p.setPen(QPen(QColor(0x6b, 0x7d, 0x96), 2));
    p.setBrush(Qt::white);
    p.drawRoundedRect(pic, 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x8d, 0xb8, 0xe6));
    p.drawPolygon(QPolygonF({pic.bottomLeft() + QPointF(5, -5), pic.center() + QPointF(-6, -2),
                             pic.center() + QPointF(4, 8), pic.center() + QPointF(10, 2), pic.bottomRight() + QPointF(-5, -5)}));
    p.setBrush(QColor(0x2e, 0x8b, 0x3e));
    p.drawEllipse(pic.topRight() + QPointF(-2, 2), 11, 11);
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = pic.topRight() + QPointF(-2, 2);
    p.drawLine(c + QPointF(-5, 0), c + QPointF(5, 0));
    p.drawLine(c + QPointF(0, -5), c + QPointF(0, 5));
    p.setFont(FirstLineFont());
    p.setPen(QColor(0x1a, 0x5f, 0xb4));
    p.drawText(QRectF(box.left(), top + 54, box.width(), 26), Qt::AlignCenter, FirstLine());
    p.setFont(font());
    p.setPen(QColor(0x5a, 0x66, 0x75));
    p.drawText(QRectF(box.left(), top + 82, box.width(), 22), Qt::AlignCenter, SecondLine());
  }

 private:
  static constexpr int kPadding = 12;
  // The icon, the first line and the second line, one under the other.
  static constexpr int kContentHeight = 104;
};

// The tip panel over the empty list: a click adds images, files dropped on it are added. Its card
// keeps to the designed size where the panel has room, else shrinks to the panel.
class TTipPanel : public QFrame {
 public:
  std::function<void()> OnClick;
  std::function<void(const QStringList&)> OnDrop;

  explicit TTipPanel(QWidget* Parent) : QFrame(Parent), fCard(new TTipCard(this)) {
    setAcceptDrops(true);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
  }
  // Room the card needs, with a margin around it.
  QSize minimumSizeHint() const override { return fCard->minimumSizeHint() + QSize(16, 16); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // With a hint of 300 by 160 and a panel of 435 by 421 the card keeps its size and lies at 67,
    // 130. In a panel lower than 176 it shrinks and keeps 8 pixels above and below.
    const QSize size = fCard->sizeHint().boundedTo(this->size() - QSize(16, 16));
    fCard->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    if (OnClick) OnClick();
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    // Accepts a drag with URLs of whatever kind; dropEvent then keeps the local files, and
    // DropFiles keeps those that have a reader.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    QStringList files;
    for (const QUrl& url : e->mimeData()->urls())
      if (url.isLocalFile()) files << url.toLocalFile();
    e->acceptProposedAction();
    if (OnDrop) OnDrop(files);
  }

 private:
  TTipCard* fCard;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The convert image button

TConvertImageButton::TConvertImageButton(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("img_convert"));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(WithoutAccessKey(kCaption));
  // A plain QWidget has no text to take an access key from, so the key is grabbed from the caption
  // by hand. The id returned here is what event compares with.
  fShortcut = grabShortcut(QKeySequence::mnemonic(kCaption));
}

bool TConvertImageButton::event(QEvent* Event) {
  if (Event->type() == QEvent::Shortcut && static_cast<QShortcutEvent*>(Event)->shortcutId() == fShortcut) {
    if (isEnabled()) {
      setFocus(Qt::ShortcutFocusReason);
      emit clicked();
    }
    // The key is reported as handled even while the button is disabled, so it goes no further; the
    // click is what depends on the state.
    return true;
  }
  return QWidget::event(Event);
}

void TConvertImageButton::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Auto-repeat is left out so that a held key starts one conversion, and the keypad flag is
      // masked so that the Enter key of the number pad counts as unmodified. Other combinations go
      // on to the base class.
      if (!Event->isAutoRepeat() && (Event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        emit clicked();
        return;
      }
      break;
    default: break;
  }
  QWidget::keyPressEvent(Event);
}

void TConvertImageButton::focusInEvent(QFocusEvent* Event) {
  QWidget::focusInEvent(Event);
  // paintEvent draws a dotted frame when the button has the focus, so gaining or losing it needs a
  // repaint.
  update();
}

void TConvertImageButton::focusOutEvent(QFocusEvent* Event) {
  QWidget::focusOutEvent(Event);
  update();
}

void TConvertImageButton::SetPicture(int Index) {
  // The index is the look that paintEvent draws: 0 at rest, 1 with the mouse over the button, 2
  // pressed. An unchanged look costs no repaint.
  if (Index == fPicture) return;
  fPicture = Index;
  update();
}

void TConvertImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  // The inset leaves room at the right and bottom for the shadow, which is shifted by 1.5 and 2.
  // Pressed, the face moves one pixel that way and the shadow is left out, so the button seems to
  // sink.
  QRectF r = QRectF(rect()).adjusted(2, 2, -3, -3);
  if (fPicture == 2) r.translate(1, 1);
  QColor top(0x4f, 0x9a, 0xe8), bottom(0x1f, 0x63, 0xb8);
  if (fPicture == 1) top = top.lighter(112), bottom = bottom.lighter(115);
  if (fPicture == 2) top = top.darker(115), bottom = bottom.darker(112);
  // Comes after the hover and pressed colours so that the disabled greys win over both.
  if (!enabled) top = QColor(0xb8, 0xc0, 0xca), bottom = QColor(0x98, 0xa2, 0xae);
  if (fPicture != 2) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawRoundedRect(r.translated(1.5, 2), 8, 8);
  }
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setBrush(g);
  p.setPen(QPen(bottom.darker(130), 1));
  p.drawRoundedRect(r, 8, 8);
  // A page with "PDF" on it.
  const QRectF page(r.left() + 14, r.center().y() - 20, 30, 40);
  QPainterPath sheet;
  sheet.moveTo(page.topLeft());
  sheet.lineTo(page.right() - 9, page.top());
  sheet.lineTo(page.right(), page.top() + 9);
  sheet.lineTo(page.bottomRight());
  sheet.lineTo(page.bottomLeft());
  sheet.closeSubpath();
  p.setPen(QPen(QColor(0x1b, 0x3d, 0x6b), 1));
  p.setBrush(Qt::white);
  p.drawPath(sheet);
  p.setBrush(QColor(0xc6, 0x28, 0x28));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(page.left() - 4, page.top() + 21, 27, 12), 2, 2);
  QFont small = font();
  small.setPixelSize(9);
  small.setBold(true);
  p.setFont(small);
  p.setPen(Qt::white);
  p.drawText(QRectF(page.left() - 4, page.top() + 21, 27, 12), Qt::AlignCenter, QStringLiteral("PDF"));
  QFont big = font();
  big.setPixelSize(17);
  big.setBold(true);
  p.setFont(big);
  p.setPen(QColor(0, 0, 0, 60));
  // On the 136 pixel wide button the face runs from 2 to 133 and the page from 16 to 46, so the
  // text starts at 54 and has 75 pixels, ending 4 before the edge.
  const QRectF text(page.right() + 8, r.top(), r.right() - page.right() - 12, r.height());
  const int flags = Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic;
  p.drawText(text.translated(1, 1), flags, kCaption);
  p.setPen(Qt::white);
  p.drawText(text, flags, kCaption);
  if (hasFocus()) {
    // The keyboard focus: a dotted frame inside the face.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 1, Qt::DotLine));
    p.drawRoundedRect(r.adjusted(4, 4, -4, -4), 5, 5);
  }
}

void TConvertImageButton::enterEvent(QEnterEvent*) { SetPicture(1); }
void TConvertImageButton::leaveEvent(QEvent*) { SetPicture(0); }
void TConvertImageButton::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton) SetPicture(2);
}
void TConvertImageButton::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) return;
  const bool inside = rect().contains(Event->position().toPoint());
  // The mouse stays grabbed from press to release, so a release outside the button arrives here
  // too and drops the click. The look is set before the signal, because the slot may run a whole
  // conversion before it returns.
  SetPicture(inside ? 1 : 0);
  if (inside) emit clicked();
}

// ---------------------------------------------------------------------------------------------
// TmainForm: construction

TmainForm::TmainForm(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("mainForm"));
  setMinimumSize(kMinimumSize);
  // A hidden widget gets its resize event when it is shown, so this call does not reach
  // LayOutPanels while the controls are still null.
  resize(kDesignSize);
  ChooseFiles = [this] {
    // The filter is looked up when the dialog opens, not here: FormCreate reads it after this
    // function object has been made.
    const QStringList filters = ToQtNameFilters(OpenImageFilter.isEmpty() ? BuiltInImageFilter() : OpenImageFilter);
    QFileDialog dlg(this, QStringLiteral("Add"));
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setNameFilters(filters);
    return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles() : QStringList();
  };
  BuildControls();
  // BuildMenus hangs menus on the buttons of BuildControls, and FormCreate marks the sort items of
  // those menus and fills the controls, so these three calls cannot change places.
  BuildMenus();
  FormCreate();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) FitToScreen(screen->availableGeometry());
}

void TmainForm::FitToScreen(const QRect& Area) {
  // The designed size where the screen has room for it, never less than the least size; centred,
  // its frame kept on the screen.
  const QSize room = (Area.size() - kFrameAllowance).expandedTo(QSize(0, 0));
  // A free area of 1920 by 1040 leaves room for 1904 by 992, so the designed 856 by 628 is kept.
  // On 800 by 600 the room is 784 by 552 and the window opens at that size, provided its minimum
  // width allows it.
  resize(kDesignSize.boundedTo(room).expandedTo(minimumSize()));
  // Called directly, since the window is still hidden at start-up and has had no resize event. It
  // may also raise the minimum width and so the window's size, which is why the size is read again
  // below.
  LayOutPanels();
  // A window's position is that of its frame.
  const QSize frame = size() + kFrameAllowance;
  // For 1920 by 1040 at the origin the frame is 872 by 676 and goes to 524, 182. A frame larger
  // than the area would get a negative offset; the maximum keeps its left and top edges, and with
  // them the title bar, on the screen.
  move(std::max(Area.left() + (Area.width() - frame.width()) / 2, Area.left()),
       std::max(Area.top() + (Area.height() - frame.height()) / 2, Area.top()));
}

void TmainForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  LayOutPanels();
}

void TmainForm::LayOutPanels() {
  const int w = width(), h = height();
  MainMenu->setGeometry(0, 0, w, kMenuHeight);
  // The convert panel along the bottom: the destination box takes the width the window gains.
  const int convertTop = h - kMargin - kConvertHeight;
  // At the designed 856 by 628 the sums give back the numbers of BuildControls: the panel starts
  // at 529 and is 840 wide, the button lies at 696, Open at 628, Browse at 544, and the
  // destination box is 544 - 6 - 134 = 404 wide.
  const int convertWidth = w - 2 * kMargin;
  pnl_convert->setGeometry(kMargin, convertTop, convertWidth, kConvertHeight);
  img_convert->move(convertWidth - 144, img_convert->y());
  btn_open->move(convertWidth - 212, btn_open->y());
  btn_browse->move(convertWidth - 296, btn_browse->y());
  Edit_Dir->resize(std::max(btn_browse->x() - 6 - Edit_Dir->x(), 60), Edit_Dir->height());
  // The settings panel keeps its width (and adds its scroll bar's when it must scroll); the image
  // list panel takes the rest.
  const int panelTop = kMenuHeight + 3;
  const int panelHeight = convertTop - kMargin - panelTop;
  const int viewportHeight = panelHeight - kBodyTop - 2;
  // At the designed height the panel is 496 high and shows 478 of the body, which needs 402. At
  // the least height of 440 it shows 290, so the scroll bar comes in and its width is added to the
  // panel, keeping the controls uncovered.
  const bool scrolls = viewportHeight < kBodyHeight;
  const int settingsWidth =
      kSettingsWidth + (scrolls ? sa_settings->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, sa_settings) : 0);
  pnl_settings->setGeometry(w - kMargin - settingsWidth - 1, panelTop, settingsWidth, panelHeight);
  sa_settings->setGeometry(0, kBodyTop, settingsWidth, panelHeight - kBodyTop - 2);
  const int listWidth = pnl_settings->x() - kMargin - 9;
  pnl_imageList->setGeometry(kMargin, panelTop, listWidth, panelHeight);
  // The buttons are placed first because they decide where the list begins: a second button row
  // pushes it down.
  const int listTop = LayOutListButtons(listWidth);
  iem->setGeometry(8, listTop, listWidth - 15, panelHeight - listTop - 13);
  pnl_tip->setGeometry(iem->geometry().adjusted(1, 1, -1, -1));
  // The least width keeps the list's command buttons on one row (the settings panel with its
  // scroll bar, as at the least height, beside them).
  const int leastSettings =
      kSettingsWidth + sa_settings->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, sa_settings);
  // The 26 is what the panels leave free across the window: 8 and 8 at the edges, 9 between the
  // panels and 1 at the settings panel. With the designed button widths and a 16 pixel scroll bar
  // this makes 256 + 12 + 394 + 26 = 688, more than the general minimum of 640.
  const int leastWidth = std::max(kMinimumSize.width(), ListButtonsWidth() + kListRightMargin + leastSettings + 26);
  // Raising the minimum can enlarge the window, and the resize event then enters this method
  // again. The value depends on fonts and style but not on the window's size, so the second pass
  // finds it set and stops.
  if (minimumWidth() != leastWidth) setMinimumWidth(leastWidth);
}

// Repeats the arithmetic of LayOutListButtons without moving anything, so the two must change
// together. The designed widths give 8 + 74 + 4 + 92 + 4 + 74 = 256.
int TmainForm::ListButtonsWidth() const {
  constexpr int kDesigned[3] = {74, 92, 74};
  int x = kListLeftMargin;
  int i = 0;
  for (QToolButton* b : {btn_add, btn_remove, btn_sort}) {
    // sizeHint depends on the font and style, which a widget not yet shown may not have received.
    b->ensurePolished();
    x += std::max(kDesigned[i++], b->sizeHint().width()) + kListButtonGap;
  }
  return x - kListButtonGap;
}

int TmainForm::LayOutListButtons(int ListWidth) {
  // The Add, Remove and Sort buttons from the left, as wide as their texts need; the count label and
  // the move buttons at the right of the same row where it has room for them, else on a row of their
  // own below, which moves the list down.
  constexpr int kDesigned[3] = {74, 92, 74};
  constexpr int kRowTop = 22, kRowHeight = 28, kArrow = 28, kArrowGap = 4, kLabelGap = 8;
  int x = kListLeftMargin;
  int i = 0;
  for (QToolButton* b : {btn_add, btn_remove, btn_sort}) {
    b->ensurePolished();
    const int w = std::max(kDesigned[i++], b->sizeHint().width());
    b->setGeometry(x, kRowTop, w, kRowHeight);
    x += w + kListButtonGap;
  }
  const int buttonsEnd = x - kListButtonGap;
  // Measured with a long sample text rather than the present one, so the row does not break in two
  // while images are being added.
  const int labelNeeds =
      lbl_imageCount->fontMetrics().horizontalAdvance(QStringLiteral("99999 images")) + 2 * lbl_imageCount->margin() + 4;
  const int arrowsLeft = ListWidth - kListRightMargin - 2 * kArrow - kArrowGap;
  // In a panel 452 wide the arrows start at 380 and the buttons end at 256, which leaves 380 - 8 -
  // 264 = 108 pixels for the label. If it needs more, the label and the arrows go to a second row
  // at 54.
  const bool oneRow = arrowsLeft - kLabelGap - (buttonsEnd + kLabelGap) >= labelNeeds;
  const int rowTop = oneRow ? kRowTop : kRowTop + kRowHeight + kArrowGap;
  btn_imagefront->setGeometry(arrowsLeft, rowTop, kArrow, kRowHeight);
  btn_imageback->setGeometry(arrowsLeft + kArrow + kArrowGap, rowTop, kArrow, kRowHeight);
  const int labelRight = arrowsLeft - kLabelGap;
  const int labelLeft = oneRow ? std::max(buttonsEnd + kLabelGap, ListWidth - 190) : kListLeftMargin;
  lbl_imageCount->setGeometry(labelLeft, rowTop + 5, std::max(labelRight - labelLeft, 0), 18);
  // The result is the top of the image list: 60 with one row, 92 with two.
  return rowTop + kRowHeight + 10;
}

// Closing has run this already in the usual case; here it covers a window that is destroyed
// without being closed. The children still exist at this point, so the settings can be read from
// them.
TmainForm::~TmainForm() { FormDestroy(); }

void TmainForm::BuildControls() {
  // Image List panel
  pnl_imageList = new QGroupBox(QStringLiteral("Image List"), this);
  pnl_imageList->setObjectName(QStringLiteral("pnl_imageList"));
  pnl_imageList->setGeometry(8, 25, 452, 496);
  btn_add = MakeToolButton(pnl_imageList, "btn_add", QStringLiteral("&Add"), 8, 22, 74, 28);
  btn_add->setIcon(DrawnIcon(0));
  // In this mode a click on the face runs the command and the arrow part opens the menu that
  // BuildMenus attaches.
  btn_add->setPopupMode(QToolButton::MenuButtonPopup);
  btn_remove = MakeToolButton(pnl_imageList, "btn_remove", QStringLiteral("&Remove"), 86, 22, 92, 28);
  btn_remove->setIcon(DrawnIcon(1));
  btn_remove->setPopupMode(QToolButton::MenuButtonPopup);
  btn_sort = MakeToolButton(pnl_imageList, "btn_sort", QStringLiteral("&Sort"), 182, 22, 74, 28);
  btn_sort->setIcon(DrawnIcon(2));
  btn_sort->setPopupMode(QToolButton::MenuButtonPopup);
  lbl_imageCount = MakeLabel(pnl_imageList, QStringLiteral("No images"), 262, 27, 110);
  lbl_imageCount->setObjectName(QStringLiteral("lbl_imageCount"));
  lbl_imageCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  btn_imagefront = MakeToolButton(pnl_imageList, "btn_imagefront", QString(), 380, 22, 28, 28);
  btn_imagefront->setIcon(DrawnIcon(3));
  btn_imagefront->setToolTip(QStringLiteral("Move Forward"));
  btn_imagefront->setAutoRaise(true);
  btn_imageback = MakeToolButton(pnl_imageList, "btn_imageback", QString(), 412, 22, 28, 28);
  btn_imageback->setIcon(DrawnIcon(4));
  btn_imageback->setToolTip(QStringLiteral("Move Backward"));
  btn_imageback->setAutoRaise(true);
  iem = new TImageMView(pnl_imageList);
  iem->setObjectName(QStringLiteral("iem"));
  iem->setGeometry(8, 60, 437, 423);
  iem->setContextMenuPolicy(Qt::CustomContextMenu);
  iem->installEventFilter(this);
  // A sibling laid over the list rather than a child of it, so it can be shown and hidden without
  // touching the list. Its clicks and drops lead to the same handlers as the Add button and the
  // list.
  auto* tip = new TTipPanel(pnl_imageList);
  tip->setObjectName(QStringLiteral("pnl_tip"));
  tip->setGeometry(iem->geometry().adjusted(1, 1, -1, -1));
  tip->OnClick = [this] { AddImageSelectedClick(); };
  tip->OnDrop = [this](const QStringList& files) { DropFiles(files); };
  pnl_tip = tip;

  // Settings panel: its controls lie on a body that scrolls when the panel is lower than they need.
  pnl_settings = new QGroupBox(QStringLiteral("Settings"), this);
  pnl_settings->setObjectName(QStringLiteral("pnl_settings"));
  pnl_settings->setGeometry(469, 25, kSettingsWidth, 496);
  sa_settings = new QScrollArea(pnl_settings);
  sa_settings->setObjectName(QStringLiteral("sa_settings"));
  sa_settings->setFrameShape(QFrame::NoFrame);
  sa_settings->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls, which it scrolls into view
  sa_settings->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The body then follows the viewport's size but not below its own minimum, and it is that
  // minimum which brings up the scroll bar.
  sa_settings->setWidgetResizable(true);
  sa_settings->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("pnl_settingsBody"));
  body->setAutoFillBackground(false);
  body->setMinimumSize(kSettingsWidth, kBodyHeight);
  sa_settings->setWidget(body);
  QWidget* s = body;
  auto top = [](int PanelTop) { return PanelTop - kBodyTop; };
  cb_pdfInOne = new QRadioButton(QStringLiteral("Save as one multipage PDF file"), s);
  cb_pdfInOne->setObjectName(QStringLiteral("cb_pdfInOne"));
  cb_pdfInOne->setGeometry(12, top(20), 300, 20);
  cb_pdfInSperateDoc = new QRadioButton(QStringLiteral("Save as separate PDF files"), s);
  cb_pdfInSperateDoc->setObjectName(QStringLiteral("cb_pdfInSperateDoc"));
  cb_pdfInSperateDoc->setGeometry(12, top(40), 300, 20);
  lbl_fileName = MakeLabel(s, QStringLiteral("File Name:"), 12, top(65));
  cbb_preName = MakeList(s, "cbb_preName", 104, top(62), 116);
  cbb_preName->setEditable(false);
  lbl_plus = MakeLabel(s, QStringLiteral("+"), 226, top(65), 12);
  cbb_sufName = MakeList(s, "cbb_sufName", 242, top(62), 124);
  // This is the layout with the name row shown: the edit at 90 and the output name at 121 below
  // it. cbb_preNameChange closes the gap when the row is not wanted.
  edt_name = MakeEdit(s, "edt_name", 104, top(90), 262);
  lbl_outputName = MakeLabel(s, QStringLiteral("Output Name:"), 12, top(121));
  lbl_name = MakeLabel(s, QStringLiteral("{Original Name}"), 104, top(121), 262);
  lbl_name->setObjectName(QStringLiteral("lbl_name"));
  lbl_name->setTextFormat(Qt::PlainText);
  QFont bold = lbl_name->font();
  bold.setBold(true);
  lbl_name->setFont(bold);
  bvl_1 = MakeBevel(s, "bvl_1", top(146));
  lbl_compression = MakeLabel(s, QStringLiteral("Compression:"), 12, top(163));
  cbb_compression = MakeList(s, "cbb_compression", 104, top(160), 262);
  lbl_pageSize = MakeLabel(s, QStringLiteral("Page Size:"), 12, top(193));
  cbb_pdfPageSize = MakeList(s, "cbb_pdfPageSize", 104, top(190), 262);
  bvl_2 = MakeBevel(s, "bvl_2", top(224));
  lbl_title = MakeLabel(s, QStringLiteral("Title:"), 12, top(241));
  edt_title = MakeEdit(s, "edt_title", 104, top(238), 262);
  lbl_subject = MakeLabel(s, QStringLiteral("Subject:"), 12, top(271));
  edt_subject = MakeEdit(s, "edt_subject", 104, top(268), 262);
  lbl_author = MakeLabel(s, QStringLiteral("Author:"), 12, top(301));
  edt_author = MakeEdit(s, "edt_author", 104, top(298), 262);
  lbl_creator = MakeLabel(s, QStringLiteral("Creator:"), 12, top(331));
  edt_creator = MakeEdit(s, "edt_creator", 104, top(328), 262);
  lbl_producer = MakeLabel(s, QStringLiteral("Producer:"), 12, top(361));
  edt_producer = MakeEdit(s, "edt_producer", 104, top(358), 262);
  lbl_keyWords = MakeLabel(s, QStringLiteral("Key Words:"), 12, top(391));
  edt_keyWords = MakeEdit(s, "edt_keyWords", 104, top(388), 262);

  // Convert panel
  pnl_convert = new QGroupBox(QStringLiteral("Convert"), this);
  pnl_convert->setObjectName(QStringLiteral("pnl_convert"));
  pnl_convert->setGeometry(8, 529, 840, 91);
  lbl_desFolder = MakeLabel(pnl_convert, QStringLiteral("Destination Folder:"), 12, 27, 120);
  Edit_Dir = MakeList(pnl_convert, "Edit_Dir", 134, 24, 404);
  Edit_Dir->setEditable(true);
  // Enter in the box must not add an entry by itself: the recent folders are kept by AddMRUItem,
  // which also limits their number.
  Edit_Dir->setInsertPolicy(QComboBox::NoInsert);
  Edit_Dir->setMaxVisibleItems(kMaxRecentFolders + 1);
  btn_browse = MakeToolButton(pnl_convert, "btn_browse", QStringLiteral("&Browse..."), 544, 22, 80, 26);
  btn_open = MakeToolButton(pnl_convert, "btn_open", QStringLiteral("&Open"), 628, 22, 56, 26);
  cb_originalFolder = new QCheckBox(QStringLiteral("Save in the same folder as source"), pnl_convert);
  cb_originalFolder->setObjectName(QStringLiteral("cb_originalFolder"));
  cb_originalFolder->setGeometry(134, 56, 300, 22);
  img_convert = new TConvertImageButton(pnl_convert);
  img_convert->setGeometry(696, 14, 136, 70);

  // Handlers
  connect(btn_add, &QToolButton::clicked, this, [this] { AddImageSelectedClick(); });
  connect(btn_remove, &QToolButton::clicked, this, [this] { RemoveImageSelectedClick(); });
  // Without a menu item the sort marked in the menus is run again, which puts images added since
  // then in order.
  connect(btn_sort, &QToolButton::clicked, this, [this] { SortImagesClick(nullptr); });
  connect(btn_imagefront, &QToolButton::clicked, this, [this] { MoveImageClick(true); });
  connect(btn_imageback, &QToolButton::clicked, this, [this] { MoveImageClick(false); });
  connect(iem, &TImageMView::ImageSelect, this, [this](int idx) { SelectImageChange(idx); });
  connect(iem, &TImageMView::WrongImage, this, [this](int) { iem->MIO().SetAborting(true); });
  connect(iem, &TImageMView::ThumbnailFailed, this, [this](const QString& File) {
    fFailedThumbnails << File;
    // Once the list has settled (and out of the list's own call).
    QTimer::singleShot(0, this, [this] { ReportFailedThumbnails(); });
  });
  connect(iem, &TImageMView::FilesDropped, this, [this](const QStringList& f) { DropFiles(f); });
  connect(iem, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { ctxMenu->popup(iem->viewport()->mapToGlobal(pos)); });

  // A change of mode toggles both boxes, one off and one on. Acting on the one switched on gives a
  // single layout change.
  connect(cb_pdfInOne, &QRadioButton::toggled, this, [this](bool on) { if (on) cb_pdfInOneClick(); });
  connect(cb_pdfInSperateDoc, &QRadioButton::toggled, this, [this](bool on) { if (on) cb_pdfInSperateDocClick(); });
  connect(cbb_preName, &QComboBox::currentIndexChanged, this, [this] { cbb_preNameChange(); });
  connect(cbb_sufName, &QComboBox::currentIndexChanged, this, [this] { UpdateNamePreview(); });
  connect(edt_name, &QLineEdit::textChanged, this, [this] { UpdateNamePreview(); });
  connect(cb_originalFolder, &QCheckBox::toggled, this, [this] { cb_originalFolderClick(); });
  connect(Edit_Dir, &QComboBox::editTextChanged, this, [this] { Edit_DirChange(); });
  connect(btn_browse, &QToolButton::clicked, this, [this] { BrowseDesFolderClick(); });
  connect(btn_open, &QToolButton::clicked, this, [this] { OpenDesFolderClick(); });
  connect(img_convert, &TConvertImageButton::clicked, this, [this] { ConvertClick(); });

  // Keyboard: Enter presses a focused button too (Space already does), and Tab visits the controls
  // in reading order: the list's buttons and the list, the settings from top to bottom, then the
  // destination row, the same-folder box and Convert.
  for (QToolButton* b : {btn_add, btn_remove, btn_sort, btn_imagefront, btn_imageback, btn_browse, btn_open}) {
    b->setFocusPolicy(Qt::StrongFocus);
    b->installEventFilter(this);
  }
  // Tab enters the two mode boxes on the chosen one; the arrow keys move between them.
  cb_pdfInOne->installEventFilter(this);
  cb_pdfInSperateDoc->installEventFilter(this);
  // setTabOrder links pairs, so the chain has to be built from its start. A control added to the
  // window needs its place here, or Tab reaches it out of order.
  QWidget* const order[] = {btn_add,         btn_remove,         btn_sort,       btn_imagefront,  btn_imageback,
                            iem,             cb_pdfInOne,        cb_pdfInSperateDoc, cbb_preName, cbb_sufName,
                            edt_name,        cbb_compression,    cbb_pdfPageSize, edt_title,      edt_subject,
                            edt_author,      edt_creator,        edt_producer,   edt_keyWords,    Edit_Dir,
                            btn_browse,      btn_open,           cb_originalFolder, img_convert};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TmainForm::BuildMenus() {
  MainMenu = new QMenuBar(this);
  MainMenu->setObjectName(QStringLiteral("MainMenu"));
  MainMenu->setNativeMenuBar(false);
  MainMenu->setGeometry(0, 0, kDesignSize.width(), kMenuHeight);
  // Alt alone and F10 put the keyboard in the menu bar; the captions' "&" mark the access keys.
  auto* menuStyle = new TMenuBarStyle;
  // setStyle does not take ownership, so the style is made a child of the menu bar and goes with
  // it.
  menuStyle->setParent(MainMenu);
  MainMenu->setStyle(menuStyle);
  auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
  connect(f10, &QShortcut::activated, this, [this] {
    // EnableControls disables the menu bar while an add or conversion runs, and F10 must not open
    // it then.
    if (!MainMenu->actions().isEmpty() && MainMenu->isEnabled()) {
      MainMenu->setFocus(Qt::MenuBarFocusReason);
      MainMenu->setActiveAction(MainMenu->actions().first());
    }
  });
  QMenu* file = MainMenu->addMenu(QStringLiteral("&File"));
  mi_add = file->addAction(QStringLiteral("&Add..."), this, [this] { AddImageSelectedClick(); });
  mi_addFolder = file->addAction(QStringLiteral("Add &Folder...     "), this, [this] { AddImageFolderClick(); });
  file->addSeparator();
  mi_remove = file->addAction(QStringLiteral("&Remove         "), this, [this] { RemoveImageSelectedClick(); });
  mi_removeAll = file->addAction(QStringLiteral("Remove A&ll   "), this, [this] { RemoveImageAllClick(); });
  file->addSeparator();
  mi_convert = file->addAction(QStringLiteral("&Convert"), this, [this] { ConvertClick(); });
  file->addSeparator();
  mi_chooseSkin = file->addAction(QStringLiteral("Choose &Skin"), this, [this] { ChooseSkinClick(); });
  mi_chooseSkin->setVisible(false);
  QMenu* options = file->addMenu(QStringLiteral("&Options"));
  mni_Alwaysshowdialogwhenconvertioniscompleted = options->addAction(QStringLiteral("&Always show conversion completed dialog"));
  mni_Alwaysshowdialogwhenconvertioniscompleted->setCheckable(true);
  mni_Alwaysshowdialogwhenconvertioniscompleted->setChecked(true);
  // triggered is raised by the user's choice and not by setChecked, so ApplyConfig and
  // ShowCompleted can set the mark without coming back through here.
  connect(mni_Alwaysshowdialogwhenconvertioniscompleted, &QAction::triggered, this,
          [this](bool checked) { bAlwaysShow = checked; });
  file->addSeparator();
  mi_exit = file->addAction(QStringLiteral("E&xit"), this, [this] { close(); });
  QMenu* help = MainMenu->addMenu(QStringLiteral("&Help"));
  mi_help = help->addAction(QStringLiteral("&Help"), this, [this] { OpenURLClick(true); });
  help->addSeparator();
  mi_homepage = help->addAction(QStringLiteral("Home &Page"), this, [this] { OpenURLClick(false); });
  mi_about = help->addAction(QStringLiteral("&About"), this, [this] { ProgramAboutClick(); });

  auto* addMenu = new QMenu(btn_add);
  pm_add = addMenu->addAction(QStringLiteral("&Add"), this, [this] { AddImageSelectedClick(); });
  pm_addFolder = addMenu->addAction(QStringLiteral("Add &Folder"), this, [this] { AddImageFolderClick(); });
  btn_add->setMenu(addMenu);
  auto* removeMenu = new QMenu(btn_remove);
  pm_remove = removeMenu->addAction(QStringLiteral("&Remove"), this, [this] { RemoveImageSelectedClick(); });
  pm_removeAll = removeMenu->addAction(QStringLiteral("Remove &All"), this, [this] { RemoveImageAllClick(); });
  btn_remove->setMenu(removeMenu);

  // The two sort menus: mode items and direction items are radio groups of their own.
  auto fillSort = [this](QMenu* menu, QAction** modes, QAction** types, const QString& dateCaption) {
    auto* modeGroup = new QActionGroup(menu);
    auto* typeGroup = new QActionGroup(menu);
    // Two things hang on these texts. SortImagesClick recognises an item by its caption without
    // the mark, blanks and case, so a new wording must be repeated in its table. The order of the
    // items is that of the TSortMode values, since both sides use the index as the mode.
    const QString captions[4] = {QStringLiteral("&Name"), dateCaption, QStringLiteral("&Type"), QStringLiteral("&Size")};
    for (int i = 0; i < 4; ++i) {
      modes[i] = menu->addAction(captions[i]);
      modes[i]->setCheckable(true);
      modeGroup->addAction(modes[i]);
    }
    menu->addSeparator();
    const QString dirs[2] = {QStringLiteral("&Ascending"), QStringLiteral("D&escending")};
    for (int i = 0; i < 2; ++i) {
      types[i] = menu->addAction(dirs[i]);
      types[i]->setCheckable(true);
      typeGroup->addAction(types[i]);
    }
    // The action is copied into the lambda, because the loop index is gone by the time the item is
    // chosen.
    for (int i = 0; i < 4; ++i) connect(modes[i], &QAction::triggered, this, [this, a = modes[i]] { SortImagesClick(a); });
    for (int i = 0; i < 2; ++i) connect(types[i], &QAction::triggered, this, [this, a = types[i]] { SortImagesClick(a); });
  };
  auto* sortMenu = new QMenu(btn_sort);
  fillSort(sortMenu, sortModeItems, sortTypeItems, QStringLiteral("&Date modified"));
  btn_sort->setMenu(sortMenu);

  ctxMenu = new QMenu(this);
  ctx_add = ctxMenu->addAction(QStringLiteral("&Add"), this, [this] { AddImageSelectedClick(); });
  ctx_addFolder = ctxMenu->addAction(QStringLiteral("Add &folder"), this, [this] { AddImageFolderClick(); });
  ctxMenu->addSeparator();
  ctx_remove = ctxMenu->addAction(QStringLiteral("&Remove"), this, [this] { RemoveImageSelectedClick(); });
  ctx_removeAll = ctxMenu->addAction(QStringLiteral("Remove a&ll"), this, [this] { RemoveImageAllClick(); });
  ctxMenu->addSeparator();
  ctx_sortBy = ctxMenu->addMenu(QStringLiteral("&Sort by"));
  fillSort(ctx_sortBy, ctxSortModeItems, ctxSortTypeItems, QStringLiteral("&Date modified "));
}

void TmainForm::FormCreate() {
  // The steps lean on one another: InitDefaults builds the skin path from AppFolder and creates
  // the manager that takes the filter, the program data supply the default creator, and the filled
  // controls are what CurrentConfig reads.
  AppFolder = GetAppFolder();
  // 1, 2: the camera RAW reader plug-in in place of the built-in format.
  InstallRawReaderPlugin(AppFolder);
  // 3
  InitDefaults();
  // 4
  if (auto filter = LoadImageFilter(AppFolder + QStringLiteral("data/filter.xml"), this)) OpenImageFilter = *filter;
  // The folder scan takes the files the add dialog's filter shows.
  ImageManager->SetImageFilter(OpenImageFilter.isEmpty() ? BuiltInImageFilter() : OpenImageFilter);
  // 5
  FProgramInfo = LoadProgramData(AppFolder + QStringLiteral("data/const.dat"), this);
  // 6
  FillSettingControls();
  // 7
  TConfigSettings cfg = CurrentConfig();
  if (LoadConfig(FProgramInfo.get(), AppFolder, cfg, Skin, this)) {
    ApplyConfig(cfg);
    ApplySkin(Skin);
  }
  // 8
  Edit_Dir->setEditText(DesFolderDir);
  btn_imagefront->setEnabled(false);
  btn_imageback->setEnabled(false);
  // 9
  iem->RemoveCorrupted = true;
  iem->SoftShadow = true;
  iem->HighlightColor = QColor(0xC1, 0xDC, 0xFC);
  // 10
  UpdateImageCount();
  // Nothing is selected yet, so this turns off the Remove items and both arrows.
  SelectImageChange(-1);
  UpdateNamePreview();
  // 11: the window and the message boxes carry the program's name.
  setWindowTitle(ProgramName());
  SetApplicationTitle(ProgramName());
  // 12: dropped files reach DropFiles through the list and the tip panel.
  // 13: one document has one destination: the same-folder box is for separate files only.
  cb_originalFolder->setEnabled(cb_pdfInSperateDoc->isChecked());
}

QString TmainForm::ProgramName() const {
  return FProgramInfo && !FProgramInfo->AppName.isEmpty() ? FProgramInfo->AppName : kProgramName;
}

void TmainForm::InitDefaults() {
  bRecursive = false;
  bAlwaysShow = true;
  const QString pictures = GetSpecialFolder(CSIDL_MYPICTURES);
  // One starting folder for adding, picking and saving. Each goes its own way once the settings
  // are read or the user chooses a folder.
  SelFolderDir = OpenImageDir = DesFolderDir = pictures;
  FSkinName = AppFolder + kDefaultSkinRelativePath;
  if (QFileInfo::exists(FSkinName) && LoadSkin(FSkinName, Skin)) ApplySkin(Skin);
  iem_sm = smByName;
  iem_st = stAscend;
  // Marks both sort menus, so BuildMenus must have filled their item arrays by now.
  MarkSort(iem_sm, iem_st);
  OpenImageFilter.clear();
  ImageManager = std::make_unique<TZarnImageManager>(this);
  ImageManager->Initialize(FSkinName);
  FLog = CreateProgramLog();
}

void TmainForm::FillSettingControls() {
  // The change already runs the handler through toggled; the direct call covers a box that was on
  // before, when no signal comes. Running it twice is harmless, as ShiftSettingsLayout refuses a
  // second move the same way.
  cb_pdfInSperateDoc->setChecked(true);
  cb_pdfInSperateDocClick();
  edt_name->setText(kUntitled);
  cbb_preName->clear();
  cbb_preName->addItems(PrefixItems());
  cbb_preName->setCurrentIndex(0);
  cbb_sufName->clear();
  cbb_sufName->addItems(SuffixItems());
  cbb_sufName->setCurrentIndex(0);
  cbb_compression->clear();
  cbb_compression->addItems(CompressionItems());
  // Defaults are positions in the lists, and the settings store positions too. Inserting or
  // reordering items changes what both of them select.
  cbb_compression->setCurrentIndex(1);
  cbb_pdfPageSize->clear();
  for (const TPageSizeItem& item : kPageSizes) cbb_pdfPageSize->addItem(QString::fromLatin1(item.Item));
  cbb_pdfPageSize->setCurrentIndex(4);
  for (QLineEdit* e : {edt_title, edt_subject, edt_author, edt_producer, edt_keyWords}) e->setText(kUntitled);
  // Falls back to the common default text when there are no program data.
  edt_creator->setText(FProgramInfo ? FProgramInfo->AppName : kUntitled);
}

// The controls and fields as config.ini keeps them.
TConfigSettings TmainForm::CurrentConfig() const {
  TConfigSettings cfg;
  for (int i = 0; i < Edit_Dir->count(); ++i) cfg.RecentFolders << Edit_Dir->itemText(i);
  cfg.SkinName = FSkinName;
  cfg.SortMode = iem_sm;
  cfg.SortType = iem_st;
  cfg.OpenImageDir = OpenImageDir;
  cfg.SelFolderDir = SelFolderDir;
  // This is the folder of the last finished conversion or the last one browsed to, not text just
  // typed into the box.
  cfg.DesFolderDir = DesFolderDir;
  cfg.Recursive = bRecursive;
  cfg.AlwaysShow = bAlwaysShow;
  cfg.InOneDoc = cb_pdfInOne->isChecked();
  cfg.InSperate = cb_pdfInSperateDoc->isChecked();
  cfg.PreNameIdx = cbb_preName->currentIndex();
  cfg.SufNameIdx = cbb_sufName->currentIndex();
  cfg.Compression = cbb_compression->currentIndex();
  cfg.PageSizeIdx = cbb_pdfPageSize->currentIndex();
  cfg.Author = edt_author->text();
  cfg.Creator = edt_creator->text();
  cfg.Keywords = edt_keyWords->text();
  cfg.Producer = edt_producer->text();
  cfg.Subject = edt_subject->text();
  cfg.Title = edt_title->text();
  return cfg;
}

// Puts the settings read from config.ini into the window, in the order they are kept there: the
// prefix list rebuilds the suffix list before the suffix index is applied.
void TmainForm::ApplyConfig(const TConfigSettings& Cfg) {
  Edit_Dir->clear();
  for (const QString& folder : Cfg.RecentFolders)
    if (!folder.isEmpty()) Edit_Dir->addItem(folder);
  // Shows the newest folder for now; FormCreate sets the destination text after this method.
  if (Edit_Dir->count() > 0) Edit_Dir->setCurrentIndex(0);
  FSkinName = Cfg.SkinName;
  if (ImageManager) ImageManager->SetSkinName(FSkinName);
  iem_sm = Cfg.SortMode;
  iem_st = Cfg.SortType;
  MarkSort(iem_sm, iem_st);
  OpenImageDir = Cfg.OpenImageDir;
  SelFolderDir = Cfg.SelFolderDir;
  bRecursive = Cfg.Recursive;
  DesFolderDir = Cfg.DesFolderDir;
  bAlwaysShow = Cfg.AlwaysShow;
  mni_Alwaysshowdialogwhenconvertioniscompleted->setChecked(bAlwaysShow);
  // The calls after setChecked matter when the box was on already and toggled stays silent. With
  // both flags set the second block wins; with neither the present mode stays.
  if (Cfg.InOneDoc) {
    cb_pdfInOne->setChecked(true);
    cb_pdfInOneClick();
  }
  if (Cfg.InSperate) {
    cb_pdfInSperateDoc->setChecked(true);
    cb_pdfInSperateDocClick();
  }
  // In separate-files mode a changed prefix refills the suffix list and puts it back to its first
  // entry, so the saved suffix has to follow. The lists for a typed name and for the other
  // prefixes differ, hence the test against the present count.
  cbb_preName->setCurrentIndex(Cfg.PreNameIdx);
  if (Cfg.SufNameIdx < cbb_sufName->count()) cbb_sufName->setCurrentIndex(Cfg.SufNameIdx);
  cbb_compression->setCurrentIndex(Cfg.Compression);
  cbb_pdfPageSize->setCurrentIndex(Cfg.PageSizeIdx);
  edt_author->setText(Cfg.Author);
  edt_creator->setText(Cfg.Creator);
  edt_keyWords->setText(Cfg.Keywords);
  edt_producer->setText(Cfg.Producer);
  edt_subject->setText(Cfg.Subject);
  edt_title->setText(Cfg.Title);
}

// Runs once, from closing or from the destructor, whichever comes first. A second pass would shut
// the manager down again and write the settings again.
void TmainForm::FormDestroy() {
  if (fDestroyed) return;
  fDestroyed = true;
  if (ImageManager) ImageManager->Shutdown();
  FLog.reset();
  SaveConfig(FProgramInfo.get(), AppFolder, CurrentConfig(), this);
}

void TmainForm::closeEvent(QCloseEvent* Event) {
  // While an add or a conversion runs, its progress dialog is the way to stop it. The manager's
  // status alone does not tell: it is idle while a source loads or a folder is scanned.
  if (fBusy > 0 || (ImageManager && ImageManager->Status() != msIdle)) {
    Event->ignore();
    return;
  }
  // Settings are written while the window is still whole. From here on fDestroyed also keeps a
  // late timer from opening the thumbnail report.
  FormDestroy();
  Event->accept();
}

// Serves three kinds of watched objects: the tool buttons, the two mode boxes and the image list.
// Returning true keeps the event from the watched control; what is not handled falls through to
// the base class.
bool TmainForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (auto* button = qobject_cast<QToolButton*>(Watched); button && Event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(Event);
    // Alt+Down and F4 open a menu button's drop-down, as they open a drop-down list.
    const auto mods = key->modifiers() & ~Qt::KeypadModifier;
    if (button->menu() && ((key->key() == Qt::Key_Down && mods == Qt::AltModifier) ||
                           (key->key() == Qt::Key_F4 && mods == Qt::NoModifier))) {
      // A repeated key is swallowed rather than passed on, so holding it neither reopens the menu
      // nor reaches the button.
      if (!key->isAutoRepeat()) button->showMenu();
      return true;
    }
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (!key->isAutoRepeat()) button->click();
      return true;
    }
  }
  if ((Watched == cb_pdfInOne || Watched == cb_pdfInSperateDoc) && Event->type() == QEvent::FocusIn) {
    const auto reason = static_cast<QFocusEvent*>(Event)->reason();
    QRadioButton* chosen = cb_pdfInOne->isChecked() ? cb_pdfInOne : cb_pdfInSperateDoc;
    // The focus is passed on when Tab lands on the box that is not chosen; arrow keys and the
    // mouse come with other reasons and are left alone. The last test covers the case of neither
    // box being on, where the focus stays where it landed.
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && Watched != chosen && chosen->isChecked()) {
      chosen->setFocus(reason);
      return true;
    }
  }
  if (Watched == iem) {
    // The Menu key opens the context menu at the current entry.
    if (Event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(Event)->reason() == QContextMenuEvent::Keyboard) {
      PopUpListMenu(true);
      return true;
    }
    // With an empty list the key goes on to the list itself.
    if (Event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Delete &&
        iem->ImageCount() > 0) {
      RemoveImageSelectedClick();
      return true;
    }
    // Shift+F10 opens the context menu, as the Menu key does (the list takes it before the window's
    // F10).
    if (Event->type() == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(Event);
      if (key->key() == Qt::Key_F10 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
        key->accept();
        return true;
      }
    }
    if (Event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(Event);
      if (key->key() == Qt::Key_F10 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
        if (!key->isAutoRepeat()) PopUpListMenu(true);
        return true;
      }
    }
    // Refreshes the count and buttons as the focus leaves, and then lets the list handle the event
    // too.
    if (Event->type() == QEvent::FocusOut) UpdateImageCount();
  }
  return QWidget::eventFilter(Watched, Event);
}

// ---------------------------------------------------------------------------------------------
// Enabling and layout

void TmainForm::PopUpListMenu(bool AtCurrentEntry) {
  QWidget* viewport = iem->viewport();
  QPoint at(8, 8);
  const QModelIndex current = iem->currentIndex();
  if (AtCurrentEntry && current.isValid()) {
    // For an entry that is partly scrolled away the menu opens at the middle of the part still in
    // view. One wholly out of view gives an empty rectangle, and the menu opens near the list's
    // corner instead.
    const QRect r = iem->visualRect(current).intersected(viewport->rect());
    if (!r.isEmpty()) at = r.center();
  }
  ctxMenu->popup(viewport->mapToGlobal(at));
}

// Disabling the direct children is enough, since their own children follow. Qt remembers which of
// those were disabled individually, so a grey Remove button is still grey after the window is
// enabled again. Windows are passed over, which leaves dialogs owned by this form usable.
void TmainForm::EnableControls(bool Enable) {
  for (QObject* child : children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) w->setEnabled(Enable);
}

void TmainForm::ShowTipPanel(bool Show) {
  pnl_tip->setVisible(Show);
  // Lifts the panel above the list, which shares the same place.
  if (Show) pnl_tip->raise();
}

void TmainForm::UpdateImageCount() {
  const int n = iem->ImageCount();
  const bool any = n > 0;
  ctx_sortBy->setEnabled(any);
  btn_sort->setEnabled(any);
  // The button stays on without a selection, because its drop-down also holds "Remove All". The
  // Remove items that need a selection are set in SelectImageChange.
  btn_remove->setEnabled(any);
  mi_removeAll->setEnabled(any);
  pm_removeAll->setEnabled(any);
  ctx_removeAll->setEnabled(any);
  ShowTipPanel(!any);
  lbl_imageCount->setText(any ? QString::number(n) + QStringLiteral(" images") : QStringLiteral("No images"));
}

void TmainForm::ReportFailedThumbnails() {
  if (fFailedThumbnails.isEmpty() || fDestroyed) return;
  // The names stay in the list while work is running. RunAddRequest and ConvertClick start another
  // try when they finish.
  if (fBusy > 0 || (ImageManager && ImageManager->Status() != msIdle)) return;  // reported afterwards
  // Taken out before the modal dialog opens: failures that come in while it is shown start a new
  // list and are not lost or reported twice.
  const QStringList files = fFailedThumbnails;
  fFailedThumbnails.clear();
  UpdateImageCount();
  TimageExistDlg report(this);
  report.Initialize(FSkinName);
  report.FillFileList(QStringList(), files, QStringList());
  report.ShowModal();
}

void TmainForm::SelectImageChange(int Idx) {
  const int n = int(iem->SelectedImages().size());
  for (QAction* a : {mi_remove, pm_remove, ctx_remove}) a->setEnabled(n > 0);
  // The arrows move a single image. With five images and index 4 selected, forward is on and
  // backward is off; with two selected both are off.
  btn_imagefront->setEnabled(n == 1 && Idx != 0);
  btn_imageback->setEnabled(n == 1 && Idx != iem->ImageCount() - 1);
}

void TmainForm::SetOneDocumentLayout(bool OneDocument) {
  cbb_preName->setVisible(!OneDocument);
  lbl_plus->setVisible(!OneDocument);
  cbb_sufName->setVisible(!OneDocument);
  if (OneDocument) {
    edt_name->setVisible(true);
    edt_name->setText(kUntitled);
    // The prefix and suffix lists are hidden, so the name edit takes over their row at 62.
    MovePanelTop(edt_name, 62);
  } else {
    edt_name->setVisible(false);
    // Back to its own row at 90, hidden for now. cbb_preNameChange shows it again if the chosen
    // prefix is the typed one.
    MovePanelTop(edt_name, 90);
  }
  cbb_preNameChange();
}

void TmainForm::cbb_preNameChange() {
  // Prefix 1 is the one that uses the typed name. In separate-files mode it opens the name row,
  // with the output name at 121 and the rows below shifted down; another prefix closes it, with
  // the output name at 93. One document has the edit in the upper row, so the space is closed if
  // prefix 1 had opened it.
  const bool oneDoc = cb_pdfInOne->isChecked();
  const int pre = cbb_preName->currentIndex();
  int d = 0;
  auto placeOutputName = [this](int top) {
    MovePanelTop(lbl_outputName, top + 3);
    MovePanelTop(lbl_name, top + 3);
  };
  if (oneDoc) {
    if (pre == 1) {
      placeOutputName(90);
      d = -28;
    }
  } else if (pre == 1) {
    edt_name->setVisible(true);
    edt_name->setText(kUntitled);
    placeOutputName(118);
    // Clearing and refilling would raise index changes and draw previews from a half-filled list.
    // The preview is brought up to date once at the end instead.
    const QSignalBlocker block(cbb_sufName);
    cbb_sufName->clear();
    cbb_sufName->addItems(TextSuffixItems());
    d = 28;
  } else {
    edt_name->setVisible(false);
    placeOutputName(90);
    const QSignalBlocker block(cbb_sufName);
    cbb_sufName->clear();
    cbb_sufName->addItems(SuffixItems());
    d = -28;
  }
  if (!oneDoc) {
    const QSignalBlocker block(cbb_sufName);
    // The old position may mean something else in the new list, so the choice starts over at the
    // first suffix. This also happens when the mode is clicked, not just when the prefix changes.
    cbb_sufName->setCurrentIndex(0);
  }
  ShiftSettingsLayout(d);
  UpdateNamePreview();
}

void TmainForm::ShiftSettingsLayout(int D) {
  // The upper bevel marks the state: 146 with the name row, 118 without it. A shift up from 118
  // would give 90 and one down from 146 would give 174, both outside the limits, so callers may
  // ask for the same state again without the rows drifting.
  const int top = PanelTop(bvl_1) + D;
  if (top < 110 || top > 150) return;
  // The rows below the output name move as one block. A control added there belongs in this list,
  // or it will be overlapped after a shift.
  for (QWidget* w : std::initializer_list<QWidget*>{
           bvl_1, bvl_2, lbl_compression, lbl_pageSize, lbl_author, lbl_creator, lbl_keyWords, lbl_subject,
           lbl_producer, lbl_title, cbb_compression, cbb_pdfPageSize, edt_creator, edt_keyWords, edt_producer,
           edt_subject, edt_title, edt_author})
    w->move(w->x(), w->y() + D);
}

void TmainForm::cb_pdfInOneClick() {
  SetOneDocumentLayout(cb_pdfInOne->isChecked());
  UpdateNamePreview();
  // Unticking raises toggled if the box was on; the direct call below covers the case where it was
  // off. Either way the destination row is usable again before the box is greyed.
  cb_originalFolder->setChecked(false);
  cb_originalFolderClick();
  cb_originalFolder->setEnabled(false);
}

void TmainForm::cb_pdfInSperateDocClick() {
  SetOneDocumentLayout(cb_pdfInOne->isChecked());
  UpdateNamePreview();
  // The box can be ticked again but does not get back a tick it had before one-document mode.
  cb_originalFolder->setEnabled(true);
}

void TmainForm::cb_originalFolderClick() {
  // The box counts in separate-files mode only; one document always goes to the destination.
  const bool on = !OutputsBesideSources();
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_desFolder, Edit_Dir, btn_browse, btn_open}) w->setEnabled(on);
  // Must follow the loop: that turned Open on along with the rest, and this turns it off again
  // when no folder is entered.
  if (on) Edit_DirChange();
}

bool TmainForm::OutputsBesideSources() const {
  return cb_originalFolder->isChecked() && cb_pdfInSperateDoc->isChecked();
}

void TmainForm::Edit_DirChange() { btn_open->setEnabled(!DestinationText().isEmpty()); }

// The folder as the commands see it: "  /tmp/out " becomes "/tmp/out", and a box with blanks alone
// counts as empty.
QString TmainForm::DestinationText() const { return Edit_Dir->currentText().trimmed(); }

void TmainForm::UpdateNamePreview() {
  lbl_name->setText(NamePreview(cb_pdfInOne->isChecked(), cbb_preName->currentIndex(), cbb_sufName->currentIndex(),
                                edt_name->text()));
}

// ---------------------------------------------------------------------------------------------
// List commands

void TmainForm::RunAddRequest(const TAddImageInfo& Info) {
  if (!ImageManager) {
    MessageDlg(QStringLiteral("ImageManager.dll is invalid."), mtError, {mbOK}, this);
    return;
  }
  // Declared before the controls are disabled so that the window counts as busy for the whole run,
  // including the time the manager itself reports idle.
  const TBusyScope busy(fBusy);
  EnableControls(false);
  ShowTipPanel(false);
  try {
    ImageManager->AddImages(Info, iem);
  } catch (...) {
    // The window is made usable before the exception travels on to TApplication, which reports it.
    // The busy count is undone as the stack unwinds.
    EnableControls(true);
    UpdateImageCount();
    throw;
  }
  EnableControls(true);
  UpdateImageCount();
  // An add ends with nothing selected, so the call after it turns off the Remove items and the
  // arrows.
  iem->SetSelectedImage(-1);
  SelectImageChange(iem->SelectedImage());
  // The timer fires after this method has returned and its busy scope has ended; a direct call
  // here would find the window busy and report nothing.
  QTimer::singleShot(0, this, [this] { ReportFailedThumbnails(); });
}

void TmainForm::AddFiles(const QStringList& Files) {
  TAddImageInfo info;
  info.Mode = mdAddSelected;
  info.ImageFiles = Files;
  RunAddRequest(info);
}

void TmainForm::AddImageSelectedClick() {
  // An empty function object counts as a cancelled dialog, and both leave the list unchanged.
  const QStringList files = ChooseFiles ? ChooseFiles() : QStringList();
  if (files.isEmpty()) return;
  AddFiles(files);
}

void TmainForm::AddImageFolderClick() {
  // The folder and the box state go in by reference and change on OK alone. They are then the
  // starting point of the next pick and are saved with the settings.
  if (!SelectFolder(SelFolderDir, bRecursive, FSkinName, kSelectFolderTraverse | kSelectFolderOk | kSelectFolderCancel,
                    kSelectAFolder, this))
    return;
  TAddImageInfo info;
  info.Mode = mdAddFolder;
  info.Dir = SelFolderDir;
  info.Recursive = bRecursive;
  RunAddRequest(info);
}

void TmainForm::DropFiles(const QStringList& Files) {
  QStringList kept;
  // Dropped files have not been through the dialog's name filter, so those without a reader are
  // sorted out here.
  for (const QString& f : Files)
    if (HasReaderForFile(QFile::encodeName(f).toStdString())) kept << f;
  AddFiles(kept);
}

void TmainForm::RemoveImageSelectedClick() { RemoveImagesClick(mdRemoveSelected); }

void TmainForm::RemoveImageAllClick() { RemoveImagesClick(mdRemoveAll); }

void TmainForm::RemoveImagesClick(TRemoveImagesMode Mode) {
  if (!ImageManager) {
    MessageDlg(QStringLiteral("Can't load ImageManager.dll"), mtError, {mbOK}, this);
    return;
  }
  // The count and the selection buttons follow the list also when the removal raises.
  struct Refresh {
    TmainForm* Form;
    ~Refresh() {
      Form->UpdateImageCount();
      // The destructor uses the window as it is after the removal, so the index must be asked for
      // here and not kept from before.
      Form->SelectImageChange(Form->iem->SelectedImage());
    }
  } refresh{this};
  ImageManager->RemoveImages(Mode, iem);
}

// Puts the same marks into the sort menu and the context menu, whose radio groups know nothing of
// each other. setChecked raises no triggered, so marking does not start a sort.
void TmainForm::MarkSort(TSortMode Mode, TSortType Type) {
  for (int i = 0; i < 4; ++i) {
    sortModeItems[i]->setChecked(i == int(Mode));
    ctxSortModeItems[i]->setChecked(i == int(Mode));
  }
  for (int i = 0; i < 2; ++i) {
    sortTypeItems[i]->setChecked(i == int(Type));
    ctxSortTypeItems[i]->setChecked(i == int(Type));
  }
}

void TmainForm::SortImagesClick(QAction* Sender) {
  if (Sender) {
    // Turns "&Date modified " from the context menu and "&Date modified" from the button into the
    // same "date modified".
    const QString caption = WithoutAccessKey(Sender->text()).toLower().trimmed();
    static const QString kModes[4] = {QStringLiteral("name"), QStringLiteral("date modified"), QStringLiteral("type"),
                                      QStringLiteral("size")};
    if (caption == QStringLiteral("ascending")) {
      // The clicked item has marked itself in its own menu; setting both menus keeps the other one
      // in step.
      sortTypeItems[0]->setChecked(true);
      ctxSortTypeItems[0]->setChecked(true);
    } else if (caption == QStringLiteral("descending")) {
      sortTypeItems[1]->setChecked(true);
      ctxSortTypeItems[1]->setChecked(true);
    } else {
      for (int i = 0; i < 4; ++i)
        if (caption == kModes[i]) {
          sortModeItems[i]->setChecked(true);
          ctxSortModeItems[i]->setChecked(true);
        }
    }
  }
  // The marks of the button's menu are what counts from here on, whichever menu was used or if
  // none was.
  for (int i = 0; i < 4; ++i)
    if (sortModeItems[i]->isChecked()) iem_sm = TSortMode(i);
  iem_st = sortTypeItems[1]->isChecked() ? stDescend : stAscend;

  // Sorting changes positions, so the selection is carried over by file name. With "b" selected at
  // 0 and "a" at 1, sorting by name puts "b" at 1, and 1 is what gets selected afterwards.
  QStringList selected;
  for (int i : iem->SelectedImages()) selected << iem->ImageFileName(i);
  ImageManager->SortImages(iem_sm, iem_st, iem);
  QList<int32_t> again;
  for (const QString& name : selected)
    for (int i = 0; i < iem->ImageCount(); ++i)
      if (iem->ImageFileName(i) == name) {
        again << i;
        break;
      }
  iem->SelectImages(again);
}

void TmainForm::MoveImageClick(bool Forward) {
  const int selected = iem->SelectedImage();
  if (selected < 0) return;
  const int target = Forward ? selected - 1 : selected + 1;
  // Of three images, the last has index 2 and moving it backward would aim at 3, so nothing
  // happens; the first cannot go forward to -1 either.
  if (target < 0 || target >= iem->ImageCount()) return;
  ImageManager->MoveImage(selected, target, iem);
  iem->SetSelectedImage(target);
  iem->CenterImage(target);
  // Brings the arrows up to date for the new place: an image that has reached an end loses the
  // arrow pointing past it.
  SelectImageChange(target);
}

// ---------------------------------------------------------------------------------------------
// Conversion

void TmainForm::ConvertClick() {
  // An empty list opens the add dialog first, and conversion goes on at once with what was chosen.
  // It stops if the list is still empty.
  if (iem->ImageCount() == 0) {
    AddImageSelectedClick();
    if (iem->ImageCount() == 0) return;
  }
  if (!ImageManager) {
    MessageDlg(QStringLiteral("ImageManager.dll is invalid."), mtError, {mbOK}, this);
    return;
  }
  // Blanks around the typed folder are no part of its name: the check and the job see the same folder.
  const QString desFolder = DestinationText();
  {
    // Refusals leave the method before the window is disabled or counted as busy, so these early
    // returns have nothing to undo. A missing folder that was created goes on like a writable one.
    switch (ProbeFolderWritable(desFolder)) {
      case fpEmpty:
        MessageDlg(QStringLiteral("The specified destination folder can't be empty."), mtError, {mbYes}, this);
        return;
      case fpNotWritable:
        MessageDlg(QStringLiteral("Access is denied.\r\nWe recommend you change a directory to save image(s)."), mtError,
                   {mbOK}, this);
        return;
      case fpMissing:
        if (MessageDlg(QStringLiteral("The specified destination folder does not exist.\r\nDo you want to create it? "),
                       mtError, {mbYes, mbNo}, this) != mrYes)
          return;
        if (!ForceFolders(desFolder)) {
          MessageDlg(QStringLiteral("Failed to create specified folder.\r\nWe recommend you change a directory to save "
                                    "image(s)."),
                     mtError, {mbOK}, this);
          return;
        }
        break;
      default: break;
    }
  }
  if (OutputsBesideSources()) {
    QStringList sources;
    for (int i = 0; i < iem->ImageCount(); ++i) sources << iem->ImageFileName(i);
    // A non-empty result names a source folder that cannot take its output; the run is refused as
    // a whole before a single image is converted.
    const QString folder = UnwritableSourceFolder(sources);
    if (!folder.isEmpty()) {
      MessageDlg(QStringLiteral("Access is denied.\r\nWe recommend you change a directory to save image(s).\r\n") +
                     folder,
                 mtError, {mbOK}, this);
      return;
    }
  }

  TConvertInfo info;
  // The request is a copy of the controls and the list taken at this moment, so the manager needs
  // nothing from the window's settings during the run.
  info.ImageCount = iem->ImageCount();
  info.Format = ifPdf;
  info.InOneDoc = cb_pdfInOne->isChecked();
  info.DesFolder = desFolder;
  info.PreNameIdx = cbb_preName->currentIndex();
  info.sufNameIdx = cbb_sufName->currentIndex();
  // A name too long for the file system loses its end; the folder's length takes nothing from it.
  info.EdtName = FitFileName(edt_name->text(), QStringLiteral(".pdf"));
  for (int i = 0; i < iem->ImageCount(); ++i) info.SrcFiles << iem->ImageFileName(i);
  // Separate files need a name for each source, worked out before the run. One document leaves
  // both lists empty.
  if (!info.InOneDoc) {
    std::vector<TDesNameTail> tails;
    info.DesFiles = BuildDestFiles(info.SrcFiles, info, OutputsBesideSources(), this, &tails);
    info.DesTails = std::move(tails);
  }
  TPdfFormatInfo pdf;
  pdf.Compression = PdfCompressionOf(cbb_compression->currentIndex());
  pdf.Title = edt_title->text();
  pdf.Subject = edt_subject->text();
  pdf.Author = edt_author->text();
  pdf.Creator = edt_creator->text();
  pdf.Producer = edt_producer->text();
  pdf.KeyWords = edt_keyWords->text();
  PageSizeOf(cbb_pdfPageSize->currentIndex(), pdf.PageW, pdf.pageH);
  // Points at a local variable, which is sound because ConvertImages is called within the same
  // scope. Code that kept the request longer would have to keep pdf alive with it.
  info.PFormatInfo = &pdf;

  const TBusyScope busy(fBusy);
  EnableControls(false);
  TConvertReturnInfo result;
  try {
    result = ImageManager->ConvertImages(info);
  } catch (...) {
    EnableControls(true);
    throw;
  }
  EnableControls(true);
  QTimer::singleShot(0, this, [this] { ReportFailedThumbnails(); });
  ShowCompleted(result);
  // Taken over after the run, so a conversion that throws leaves both the remembered folder and
  // the recent list as they were.
  DesFolderDir = desFolder;
  AddMRUItem(desFolder);
}

void TmainForm::ShowCompleted(const TConvertReturnInfo& Result) {
  // No report when the result counts no images or when the user has turned the report off.
  if (Result.Total <= 0 || !bAlwaysShow) return;
  TconvertCompletedDlg dlg(this);
  dlg.Initialize(FSkinName, ConvertResultText(Result));
  if (OutputsBesideSources()) dlg.HideOpenFolderQuestion();
  // Yes opens the folder if at least one image was converted; the folder comes from the
  // destination box.
  if (dlg.ShowModal() == mrYes && Result.Converted > 0) OpenDesFolderClick();
  // The tick of the dialog becomes the window's setting, is shown in the Options menu and is saved
  // at the end.
  bAlwaysShow = dlg.AlwaysShow();
  mni_Alwaysshowdialogwhenconvertioniscompleted->setChecked(bAlwaysShow);
}

void TmainForm::AddMRUItem(const QString& Text) {
  // The text put back below is the one the box already held, so the handlers have nothing to learn
  // from these changes.
  const QSignalBlocker block(Edit_Dir);
  for (int i = Edit_Dir->count() - 1; i >= 0; --i)
    if (Edit_Dir->itemText(i) == Text) Edit_Dir->removeItem(i);
  // An earlier entry with the same text was removed above, which moves the folder to the front
  // instead of listing it twice. With eight other folders present this makes nine, and the loop
  // below drops the oldest. The comparison is by exact text, so "/a" and "/a/" are two entries.
  Edit_Dir->insertItem(0, Text);
  while (Edit_Dir->count() > kMaxRecentFolders) Edit_Dir->removeItem(kMaxRecentFolders);
  Edit_Dir->setCurrentIndex(0);
  Edit_Dir->setEditText(Text);
}

void TmainForm::OpenDesFolderClick() {
  const QString folder = DestinationText();
  if (!FolderExists(folder)) {
    MessageDlg(QStringLiteral("The destination folder does not exist."), mtError, {mbOK}, this);
    return;
  }
  // Without a program to show folders nothing would happen: say so, as Help does.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
    MessageDlg(QStringLiteral("Can't open URL:") + folder, mtError, {mbOK}, this);
}

void TmainForm::BrowseDesFolderClick() {
  // The sub-directory box is not offered here, and SelectFolder hands bRecursive back as it was,
  // so the setting for adding folders is not disturbed.
  if (SelectFolder(DesFolderDir, bRecursive, FSkinName, kSelectFolderOk | kSelectFolderCancel, kSelectAFolder, this))
    Edit_Dir->setEditText(DesFolderDir);
}

// ---------------------------------------------------------------------------------------------
// Help and skins

void TmainForm::ProgramAboutClick() {
  TFormAboutDlg about(this);
  if (about.Initialize(FProgramInfo.get(), FSkinName)) {
    about.ShowModal();
  } else {
    // Initialize returns false when there are no program data, and then there is nothing to show
    // in the box.
    MessageDlg2(QStringLiteral("Invalid program data."), ProgramName(), mtError, {mbOK}, this);
  }
}

void TmainForm::OpenURLClick(bool Help) {
  if (!FProgramInfo) {
    MessageDlg(QStringLiteral("Invalid program data"), mtError, {mbOK}, this);
    return;
  }
  // Both addresses go through OpenAddress, so either may be a web address or a path below the
  // program folder.
  const QString address = Help ? FProgramInfo->AppHelpURL : FProgramInfo->AppPublisherURL;
  if (!OpenAddress(address)) MessageDlg(QStringLiteral("Can't open URL:") + address, mtError, {mbOK}, this);
}

void TmainForm::ChooseSkinClick() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), AppFolder + QStringLiteral("skin"),
                                                    QStringLiteral("skin files (*.skn *.ini)"));
  if (file.isEmpty()) return;
  FSkinName = file;
  // The present skin stays in place when the chosen one cannot be loaded.
  if (LoadSkin(FSkinName, Skin)) ApplySkin(Skin);
  ImageManager->SetSkinName(FSkinName);
}
