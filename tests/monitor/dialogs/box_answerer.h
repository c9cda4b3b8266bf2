// Answers the message boxes a window raises while a test drives it: each box
// is recorded (text) and ended with the next answer in line (OK by default).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

class BoxAnswerer : public QObject {
 public:
  explicit BoxAnswerer(QList<QMessageBox::StandardButton> answers = {}) : answers_(std::move(answers)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Boxes live on the stack, so a new one may have the old one's address.
      if (!box || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      texts << box->text();
      titles << box->windowTitle();
      QMessageBox::StandardButton answer = answers_.isEmpty() ? QMessageBox::Ok : answers_.takeFirst();
      if (QAbstractButton* b = box->button(answer)) {
        b->click();
      } else {
        box->close();
      }
    });
    timer_.start(5);
  }
  QStringList texts;
  QStringList titles;

 private:
  QTimer timer_;
  QList<QMessageBox::StandardButton> answers_;
};
