/*
 * Builds the server-name dialog: one length-limited box pre-filled with the current name, plus
 * Save and Cancel. Save stays grey until the first text change after opening. From then on it
 * stays enabled for any text, even an empty one or the original name typed back. Name returns the
 * text untrimmed.
 */
#include "monitor/dialogs/server_name_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::monitor {

// Called with false when the dialog is built and with true from the change handler; the text
// itself is never inspected.
bool ServerNameSaveEnabled(bool changedSinceOpened) { return changedSinceOpened; }

TFormChangeServerName::TFormChangeServerName(const QString& currentName, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("TFormChangeServerName"));
  setWindowTitle(QStringLiteral("Server Name"));
  // A fixed dialog: title and close button only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  edtServerName_ = new QLineEdit(this);
  edtServerName_->setObjectName(QStringLiteral("edtServerName"));
  // The limit is set before the pre-fill, so a current name longer than 16 characters is cut to 16
  // when shown.
  edtServerName_->setMaxLength(kServerNameMaxLength);
  edtServerName_->setText(currentName);
  edtServerName_->setMinimumWidth(180);
  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  btnSave_->setDefault(true);
  btnSave_->setEnabled(ServerNameSaveEnabled(false));
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));

  auto* field = new QHBoxLayout;
  field->addWidget(new QLabel(QStringLiteral("Server Name:"), this));
  field->addWidget(edtServerName_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(field);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Connected after the pre-fill, so only the user's changes count.
  connect(edtServerName_, &QLineEdit::textChanged, this,
          [this] { btnSave_->setEnabled(ServerNameSaveEnabled(true)); });
  connect(btnSave_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormChangeServerName::Name() const { return edtServerName_->text(); }

}  // namespace kovra::monitor
