/*
 * Builds a read-only message window and fills it later. The constructor lays out a status line, a
 * header pane, a text pane and an attachment list, then gives the file path to worker_. The worker
 * job reads the message and posts the result to the GUI thread, where Show fills the panes.
 * Closing deletes the window, and the destructor waits for the worker, so a late result meets a
 * null QPointer and is dropped.
 */
#include "monitor/dialogs/mail_view_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "monitor/core/mail_list_model.h"
#include "monitor/core/window_placement.h"

namespace kovra::monitor {

TFormMailView::TFormMailView(const QString& caption, const std::string& messagePath, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("FormMailView"));
  setWindowTitle(caption);
  setAttribute(Qt::WA_DeleteOnClose);
  // Drops the context-help button and adds a maximise button.
  setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);

  status_ = new QLabel(QStringLiteral("Reading the message..."), this);
  status_->setObjectName(QStringLiteral("lblStatus"));
  status_->setWordWrap(true);
  // Headers use the system's fixed-width font without wrapping, so header lines stay one per row.
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  headers_ = new QPlainTextEdit(this);
  headers_->setObjectName(QStringLiteral("mmHeaders"));
  headers_->setReadOnly(true);
  headers_->setLineWrapMode(QPlainTextEdit::NoWrap);
  headers_->setFont(fixed);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("mmText"));
  text_->setReadOnly(true);
  attachments_ = new QTreeWidget(this);
  attachments_->setObjectName(QStringLiteral("lvAttachments"));
  attachments_->setRootIsDecorated(false);
  attachments_->setHeaderLabels({QStringLiteral("Attachment"), QStringLiteral("Size")});
  attachments_->header()->setStretchLastSection(false);
  attachments_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  attachments_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->addWidget(headers_);
  splitter->addWidget(text_);
  splitter->addWidget(attachments_);
  splitter->setStretchFactor(0, 2);
  splitter->setStretchFactor(1, 4);
  splitter->setStretchFactor(2, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("btnClose"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(splitter, 1);
  layout->addWidget(buttons);

  const QSize want(760, 600);
  const QRect area = parent && parent->screen() ? ClientArea(parent->screen()->availableGeometry()) : QRect();
  if (area.isValid()) {
    // Centred on the parent's top-level window within its screen's area; without a parent or
    // screen the window just takes 760 by 600.
    setGeometry(CentredOn(parent->window()->geometry(), want, area));
  } else {
    resize(want);
  }

  QPointer<TFormMailView> self(this);
  // The path is copied into the job, and the read result is moved into the posted call.
  worker_.start([self, messagePath] {
    MailMessageView view = ReadMailMessage(messagePath);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, view = std::move(view)] {
          if (self) self->Show(view);
        },
        Qt::QueuedConnection);
  });
}

TFormMailView::~TFormMailView() { worker_.waitForDone(); }

void TFormMailView::Show(const MailMessageView& view) {
  // An empty error hides the status line; otherwise the error replaces "Reading the message...",
  // and the panes still show whatever was read.
  if (view.error.empty()) {
    status_->hide();
  } else {
    status_->setText(QString::fromStdString(view.error));
  }
  headers_->setPlainText(QString::fromStdString(view.headers));
  text_->setPlainText(QString::fromStdString(view.text));
  for (const MailAttachment& a : view.attachments) {
    auto* item = new QTreeWidgetItem(attachments_, {QString::fromStdString(a.name), MailSizeText(a.size)});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The attachment list shows only when the message has attachments.
  attachments_->setVisible(!view.attachments.empty());
  loaded_ = true;
  emit loaded();
}

}  // namespace kovra::monitor
