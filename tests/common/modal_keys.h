// Keyboard use of modal dialogs in the tests of the Qt side: a key pressed in the next modal dialog
// once it is up, as a person would press it (through the shortcut map, to the focused widget).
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

// Once the next modal dialog shows: Prepare (when given) runs on it, then Key (with Modifiers) is
// pressed on the widget that has the focus. A dialog still open some seconds later is closed with
// kStillOpen, so that a key that did nothing fails the test instead of hanging it.
inline void PressInModal(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier,
                         std::function<void(QDialog*)> Prepare = {}) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, Key, Modifiers, Prepare] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    dialog->activateWindow();
    if (Prepare) Prepare(dialog);
    QPointer<QDialog> guard(dialog);
    QTimer::singleShot(5000, dialog, [guard] {
      if (guard && guard->isVisible()) guard->done(kStillOpen);
    });
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, Key, Modifiers);
  });
  timer->start();
}

}  // namespace testutil
