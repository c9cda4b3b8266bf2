// "Mail": one message of the queue, read-only: its headers, its text and
// the names and sizes of its attachments. The file is read on a worker
// thread, so a large message never freezes the window.
#pragma once

#include <QDialog>
#include <QThreadPool>

#include "monitor/core/mail_message.h"

class QLabel;
class QPlainTextEdit;
class QTreeWidget;

namespace kovra::monitor {

class TFormMailView : public QDialog {
  Q_OBJECT
 public:
  TFormMailView(const QString& caption, const std::string& messagePath, QWidget* parent = nullptr);
  ~TFormMailView() override;

  QPlainTextEdit* Headers() const { return headers_; }
  QPlainTextEdit* Text() const { return text_; }
  QTreeWidget* Attachments() const { return attachments_; }
  bool Loaded() const { return loaded_; }

 signals:
  void loaded();

 private:
  void Show(const MailMessageView& view);

  QLabel* status_;
  QPlainTextEdit* headers_;
  QPlainTextEdit* text_;
  QTreeWidget* attachments_;
  bool loaded_ = false;
  QThreadPool worker_;
};

}  // namespace kovra::monitor
