/*
 * Builds the change-password dialog and the rule checks behind it. PasswordSaveEnabled and
 * PasswordSaveProblem test the same five conditions, so the problem text is empty exactly when
 * Save is enabled. UpdateSave applies both checks on every edit of the new-password or
 * confirmation box. The old-password box takes no part in the check, and OldPasswordForServer
 * turns a blank entry into the server's marker for none.
 */
#include "monitor/dialogs/password_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::monitor {

// Only the trimmed length counts toward the 7. "abcdef " has 7 characters but trims to 6, so it
// fails. Trailing spaces on a password that does pass stay part of it and must be typed in the
// confirmation too.
bool PasswordSaveEnabled(const QString& newPassword, const QString& confirmation) {
  const QString trimmed = newPassword.trimmed();
  return !trimmed.isEmpty() && !confirmation.trimmed().isEmpty() && newPassword == confirmation &&
         trimmed.size() >= 7 && !newPassword.startsWith(QLatin1Char(' '));
}

QString PasswordRuleText() {
  return QStringLiteral("The new password: at least 7 characters, no leading space, typed the same twice.");
}

// The checks run in the order a user fills the form, and only the first failing rule is reported.
// A 5-character new password with an empty confirmation reports the length, not the missing
// confirmation.
QString PasswordSaveProblem(const QString& newPassword, const QString& confirmation) {
  if (newPassword.trimmed().isEmpty()) return QStringLiteral("Type the new password.");
  if (newPassword.startsWith(QLatin1Char(' '))) return QStringLiteral("The new password cannot start with a space.");
  if (newPassword.trimmed().size() < 7) return QStringLiteral("The new password needs at least 7 characters.");
  if (confirmation.trimmed().isEmpty()) return QStringLiteral("Type the new password again under Confirm Password.");
  if (newPassword != confirmation) return QStringLiteral("The two new passwords differ.");
  return {};
}

// A blank or all-space entry becomes "-". Anything else passes through untouched, surrounding
// spaces included.
QString OldPasswordForServer(const QString& typed) {
  return typed.trimmed().isEmpty() ? QStringLiteral("-") : typed;
}

namespace {

// Shared setup of the three masked boxes. Each is owned by parent and shows only mask characters.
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
  // Save starts grey but default, so Enter triggers it only once UpdateSave has enabled it.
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
  lblRule_ = new QLabel(PasswordRuleText(), this);
  lblRule_->setObjectName(QStringLiteral("lblRule"));
  lblRule_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(lblRule_);
  layout->addLayout(buttons);
  // SetFixedSize holds the dialog at its layout's size hint. It therefore grows when the rule
  // label gains a second line and cannot be resized by hand.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Only the new and confirmation boxes drive UpdateSave; edits to the old password never change
  // the button.
  connect(edtNewPassword_, &QLineEdit::textChanged, this, &TFormChangePassowrd::UpdateSave);
  connect(edtConfirmPassword_, &QLineEdit::textChanged, this, &TFormChangePassowrd::UpdateSave);
  connect(btnSave_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Runs once so the label and tooltip describe the empty form from the start. With both boxes
  // empty, the problem is "Type the new password."
  UpdateSave();
}

// Returns the raw text with spaces kept; OldPasswordForServer maps a blank entry to "-".
QString TFormChangePassowrd::OldPassword() const { return edtOldPassword_->text(); }
QString TFormChangePassowrd::NewPassword() const { return edtNewPassword_->text(); }

// The enabled state and the explanation are recomputed from the same two texts, so the grey button
// and the message always agree.
void TFormChangePassowrd::UpdateSave() {
  const QString problem = PasswordSaveProblem(edtNewPassword_->text(), edtConfirmPassword_->text());
  btnSave_->setEnabled(PasswordSaveEnabled(edtNewPassword_->text(), edtConfirmPassword_->text()));
  // A grey button says why; the line under the boxes names what is missing.
  btnSave_->setToolTip(problem.isEmpty() ? QString() : PasswordRuleText() + QLatin1Char('\n') + problem);
  lblRule_->setText(problem.isEmpty() ? PasswordRuleText() : PasswordRuleText() + QLatin1Char('\n') + problem);
}

}  // namespace kovra::monitor
