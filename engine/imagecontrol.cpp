#include "engine/imagecontrol.h"

#include <QMetaObject>
#include <QPainter>
#include <algorithm>

#include "engine/canvas_qt.h"

TImage::TImage(QWidget* Parent) : QWidget(Parent) {}

TImage::~TImage() {
  // The list is taken first: a component told may remove its request while it is being told.
  const std::vector<TImageIO*> notified = std::move(FNotified);
  FNotified.clear();
  for (TImageIO* io : notified) io->TImageRemoved(this);
}

void TImage::FreeNotification(TImageIO* IO) {
  if (IO && std::find(FNotified.begin(), FNotified.end(), IO) == FNotified.end()) FNotified.push_back(IO);
}

void TImage::RemoveFreeNotification(TImageIO* IO) {
  FNotified.erase(std::remove(FNotified.begin(), FNotified.end(), IO), FNotified.end());
}

void TImage::PictureChanged() {
  // A load in a worker must not touch the widget: the repaint is queued to the control's thread,
  // and dropped when the control is gone by then.
  QMetaObject::invokeMethod(this, [this] { update(); });
}

void TImage::paintEvent(QPaintEvent* Event) {
  (void)Event;
  if (FPicture.Width() <= 0 || FPicture.Height() <= 0 || !FPicture.Bits()) return;
  QPainter painter(this);
  // The block holds the bottom row first: its rows are mirrored onto the widget.
  painter.translate(0, FPicture.Height());
  painter.scale(1, -1);
  painter.drawImage(0, 0, BitmapView(FPicture));
}
