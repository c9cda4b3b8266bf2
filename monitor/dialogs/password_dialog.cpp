#include "monitor/dialogs/password_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::monitor {

bool PasswordSaveEnabled(const QString& newPassword, const QString& confirmation) {
  const QString trimmed = newPassword.trimmed();
  return !trimmed.isEmpty() && !confirmation.trimmed().isEmpty() && newPassword == confirmation &&
         trimmed.size() >= 7 && !newPassword.startsWith(QLatin1Char(' '));
}

QString OldPasswordForServer(const QString& typed) {
  return typed.trimmed().isEmpty() ? QStringLiteral("-") : typed;
}

namespace {

QLineEdit* PasswordBox(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setEchoMode(QLineEdit::Password);
  edit->setMinimumWidth(180);
  return edit;
}

}  // namespace

TFormChangePassowrd::TFormChangePassowrd(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormChangePassowrd"));
  setWindowTitle(QStringLiteral("Change Passowrd"));
  // A fixed dialog: title and close button only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  edtOldPassword_ = PasswordBox("edtOldPassword", this);
  edtNewPassword_ = PasswordBox("edtNewPassword", this);
  edtConfirmPassword_ = PasswordBox("edtConfirmPassword", this);
  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  btnSave_->setDefault(true);
  btnSave_->setEnabled(false);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));

  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel(QStringLiteral("Old Password:"), this), 0, 0);
  fields->addWidget(edtOldPassword_, 0, 1);
  fields->addWidget(new QLabel(QStringLiteral("New Password:"), this), 1, 0);
  fields->addWidget(edtNewPassword_, 1, 1);
  fields->addWidget(new QLabel(QStringLiteral("Confirm Password:"), this), 2, 0);
  fields->addWidget(edtConfirmPassword_, 2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(edtNewPassword_, &QLineEdit::textChanged, this, &TFormChangePassowrd::UpdateSave);
  connect(edtConfirmPassword_, &QLineEdit::textChanged, this, &TFormChangePassowrd::UpdateSave);
  connect(btnSave_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormChangePassowrd::OldPassword() const { return edtOldPassword_->text(); }
QString TFormChangePassowrd::NewPassword() const { return edtNewPassword_->text(); }

void TFormChangePassowrd::UpdateSave() {
  btnSave_->setEnabled(PasswordSaveEnabled(edtNewPassword_->text(), edtConfirmPassword_->text()));
}

}  // namespace kovra::monitor
