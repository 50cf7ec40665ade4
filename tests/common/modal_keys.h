// Use of modal dialogs in the tests of the Qt side: an action on the next modal window once it is
// up, and a key pressed in the next modal dialog as a person would press it (through the shortcut
// map, to the focused widget).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace testutil {

// The result a dialog is closed with when the key pressed in it did not close it.
inline constexpr int kStillOpen = -99;

// Acts on the next modal window once it is up (polled from the modal window's own event loop).
inline void WhenModal(std::function<void(QWidget*)> Act) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, Act] {
    if (QWidget* w = QApplication::activeModalWidget(); w && w->isVisible()) {
      timer->stop();
      timer->deleteLater();
      Act(w);
    }
  });
  timer->start();
}

// Once the next modal dialog shows: Prepare (when given) runs on it, then Key (with Modifiers) is
// pressed on the widget that has the focus. A dialog still open some seconds later is closed with
// kStillOpen, so that a key that did nothing fails the test instead of hanging it.
inline void PressInModal(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier,
                         std::function<void(QDialog*)> Prepare = {}) {
  WhenModal([Key, Modifiers, Prepare](QWidget* w) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog) return;
    dialog->activateWindow();
    if (Prepare) Prepare(dialog);
    QPointer<QDialog> guard(dialog);
    QTimer::singleShot(5000, dialog, [guard] {
      if (guard && guard->isVisible()) guard->done(kStillOpen);
    });
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, Key, Modifiers);
  });
}

}  // namespace testutil
