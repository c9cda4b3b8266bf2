/*
 * Every message box of the monitor is run through RunBox, which builds a modal QMessageBox
 * captioned with ApplicationTitle, picks the window that owns it, and gives one button to both the
 * Escape key and the close box. The public helpers differ only in their icon and buttons and in
 * how they read the button that was pressed.
 */
#include "monitor/dialogs/message_boxes.h"

#include <QApplication>
#include <QMessageBox>

#include "monitor/core/monitor_settings.h"

namespace kovra::monitor {

QString ApplicationTitle() { return QString::fromUtf8(kApplicationTitle); }

namespace {

// An explicit parent gives way to its top-level window. With no parent, an open modal dialog wins
// over the active window, so the box stays in front of that dialog. The result is null when the
// application has no active window.
QWidget* OwnerFor(QWidget* parent) {
  if (parent) return parent->window();
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

int RunBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
           QMessageBox::StandardButton escape, QWidget* parent) {
  QMessageBox box(icon, ApplicationTitle(), text, buttons, OwnerFor(parent));
  // The escape button is also what the close box answers.
  box.setEscapeButton(escape);
  return box.exec();
}

}  // namespace

void ShowWarning(const QString& text, QWidget* parent) {
  RunBox(QMessageBox::Warning, text, QMessageBox::Ok, QMessageBox::Ok, parent);
}

void ShowError(const QString& text, QWidget* parent) {
  RunBox(QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok, parent);
}

void ShowInformation(const QString& text, QWidget* parent) {
  RunBox(QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok, parent);
}

bool AskOkCancel(const QString& text, QWidget* parent) {
  return RunBox(QMessageBox::Question, text, QMessageBox::Ok | QMessageBox::Cancel,
                QMessageBox::Cancel, parent) == QMessageBox::Ok;
}

int AskYesNoCancel(const QString& text, QWidget* parent) {
  switch (RunBox(QMessageBox::Question, text,
                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel,
                 parent)) {
    case QMessageBox::No:
      return kAnswerNo;
    case QMessageBox::Cancel:
      return kAnswerCancel;
    // Yes, and any other code, counts as Yes. The close box cannot land here, because it answers
    // with Cancel, the escape button.
    default:
      return kAnswerYes;
  }
}

}  // namespace kovra::monitor
