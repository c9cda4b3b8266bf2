#include "monitor/dialogs/smtp_server_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/number_box.h"

namespace kovra::monitor {
namespace {

// Usable boxes are white, unusable ones take the button face, as the
// administrator knows them from the other dialogs.
void SetBoxUsable(QLineEdit* box, bool usable) {
  box->setEnabled(usable);
  QPalette p = box->palette();
  p.setColor(QPalette::Base, usable ? QColor(Qt::white) : box->palette().color(QPalette::Button));
  box->setPalette(p);
}

}  // namespace

QString EmptyHostMessage() { return QStringLiteral("Please enter the host name or address of the SMTP server."); }

TFormSMTP::TFormSMTP(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormSMTP"));
  setWindowTitle(QStringLiteral("SMTP server"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  edtHost_ = new QLineEdit(this);
  edtHost_->setObjectName(QStringLiteral("edtHost"));
  edtHost_->setMaxLength(80);
  edtHost_->setMinimumWidth(220);
  edtPort_ = new TNumberBox(kNoBounds, this);
  edtPort_->setObjectName(QStringLiteral("edtPort"));
  edtPort_->setValue(25);
  cbAuth_ = new QCheckBox(QStringLiteral("Authentication"), this);
  cbAuth_->setObjectName(QStringLiteral("cbAuth"));
  edtUsername_ = new QLineEdit(this);
  edtUsername_->setObjectName(QStringLiteral("edtUsername"));
  edtUsername_->setMaxLength(80);
  edtPassword_ = new QLineEdit(this);
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtPassword_->setEchoMode(QLineEdit::Password);
  edtPassword_->setMaxLength(80);

  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  btnSave_->setDefault(true);
  auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Host: "), edtHost_);
  form->addRow(QStringLiteral("Port: "), edtPort_);
  form->addRow(QString(), cbAuth_);
  form->addRow(QStringLiteral("Username: "), edtUsername_);
  form->addRow(QStringLiteral("Password: "), edtPassword_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(cbAuth_, &QCheckBox::toggled, this, [this] { ApplyAuthState(); });
  connect(btnSave_, &QPushButton::clicked, this, [this] { TrySave(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  ApplyAuthState();
}

void TFormSMTP::SetRoute(const QString& host, int port, bool auth, const QString& username,
                         const QString& password) {
  edtHost_->setText(host);
  edtHost_->setReadOnly(true);
  QPalette p = edtHost_->palette();
  p.setColor(QPalette::Base, edtHost_->palette().color(QPalette::Button));
  edtHost_->setPalette(p);
  edtPort_->setValue(port);
  cbAuth_->setChecked(auth);
  edtUsername_->setText(username);
  edtPassword_->setText(password);
  ApplyAuthState();
}

void TFormSMTP::ApplyAuthState() {
  SetBoxUsable(edtUsername_, cbAuth_->isChecked());
  SetBoxUsable(edtPassword_, cbAuth_->isChecked());
}

void TFormSMTP::TrySave() {
  // A route without a host could never deliver anything.
  if (edtHost_->text().trimmed().isEmpty()) {
    ShowError(EmptyHostMessage(), this);
    edtHost_->setFocus();
    return;
  }
  accept();
}

QString TFormSMTP::Host() const { return edtHost_->text().trimmed(); }
int TFormSMTP::Port() const { return edtPort_->value(); }
bool TFormSMTP::Auth() const { return cbAuth_->isChecked(); }
QString TFormSMTP::Username() const { return edtUsername_->text(); }
QString TFormSMTP::Password() const { return edtPassword_->text(); }

}  // namespace kovra::monitor
