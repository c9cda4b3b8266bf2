/*
 * Builds the login dialog with a read-only user name and a password box. OK stays disabled until
 * LoginOkEnabled accepts the typed text. Each time the dialog is shown it is centred on its screen
 * and the cursor goes to the password box.
 */
#include "monitor/dialogs/login_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace kovra::monitor {

// Only the blank check trims: "   " gives false and " a " gives true, while Password() returns the
// text untrimmed.
bool LoginOkEnabled(const QString& password) { return !password.trimmed().isEmpty(); }

TFormLogin::TFormLogin(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormLogin"));
  setWindowTitle(QStringLiteral("Login to Server"));
  // A fixed dialog: title and close button only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  edtUsername_ = new QLineEdit(QStringLiteral("Mailmaster"), this);
  edtUsername_->setObjectName(QStringLiteral("edtUsername"));
  // The name can't be edited or tabbed into. Its background takes the window colour, so it reads
  // as fixed text.
  edtUsername_->setReadOnly(true);
  edtUsername_->setFocusPolicy(Qt::NoFocus);
  QPalette grey = edtUsername_->palette();
  grey.setColor(QPalette::Base, grey.color(QPalette::Window));
  edtUsername_->setPalette(grey);

  edtPassword_ = new QLineEdit(this);
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtPassword_->setEchoMode(QLineEdit::Password);
  edtPassword_->setMinimumWidth(200);

  btnOK_ = new QPushButton(QStringLiteral("OK"), this);
  btnOK_->setObjectName(QStringLiteral("btnOK"));
  // As the default button, OK is pressed by Enter in the password box, but only while it is
  // enabled.
  btnOK_->setDefault(true);
  // Disabled at the start because the box is empty and textChanged has not fired yet.
  btnOK_->setEnabled(false);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));

  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel(QStringLiteral("Username:"), this), 0, 0);
  fields->addWidget(edtUsername_, 0, 1);
  fields->addWidget(new QLabel(QStringLiteral("Password:"), this), 1, 0);
  fields->addWidget(edtPassword_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  // The dialog is pinned to its size hint, so it can't be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(edtPassword_, &QLineEdit::textChanged, this,
          [this](const QString& text) { btnOK_->setEnabled(LoginOkEnabled(text)); });
  connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormLogin::Password() const { return edtPassword_->text(); }

void TFormLogin::showEvent(QShowEvent* event) {
  // The base show runs first so that frameGeometry includes the window frame. The dialog is
  // centred on the available area of its screen on every show.
  QDialog::showEvent(event);
  if (QScreen* s = screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
  }
  edtPassword_->setFocus();
}

}  // namespace kovra::monitor
