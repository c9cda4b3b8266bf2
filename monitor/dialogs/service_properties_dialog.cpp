/*
 * Builds the account dialog for the hosted relay service: a logo and heading, account and password
 * boxes, a link to the service's page, and OK and Cancel. Lower forces every user edit in either
 * box to lower case and re-evaluates OK. SetAccount lowercases pre-filled values the same way and
 * re-evaluates OK itself, because a programmatic setText does not emit textEdited. OK starts grey
 * and is usable only while both boxes hold more than spaces.
 */
#include "monitor/dialogs/service_properties_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/shell.h"

namespace kovra::monitor {

QString HostedServicePageAddress() { return QStringLiteral("https://www.courvane.example/tessaline/"); }

bool HostedServiceOkEnabled(const QString& account, const QString& password) {
  return !account.trimmed().isEmpty() && !password.trimmed().isEmpty();
}

TFormTessalineProperties::TFormTessalineProperties(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormTessalineProperties"));
  // Drops the context-help button from the title bar and keeps the other default flags.
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* picture = new QLabel(this);
  picture->setPixmap(RenderPicture(LogoResource(), QSize(48, 48)));
  auto* heading = new QLabel(QStringLiteral("Tarnwell Tessaline Service Authentication"), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);

  edtAccount_ = new QLineEdit(this);
  edtAccount_->setObjectName(QStringLiteral("edtAccount"));
  edtAccount_->setMaxLength(80);
  edtAccount_->setMinimumWidth(200);
  edtPassword_ = new QLineEdit(this);
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtPassword_->setEchoMode(QLineEdit::Password);
  edtPassword_->setMaxLength(80);
  btnOK_ = new QPushButton(QStringLiteral("OK"), this);
  btnOK_->setObjectName(QStringLiteral("btnOK"));
  btnOK_->setDefault(true);
  btnOK_->setEnabled(false);
  auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  // The href is never used as an address. linkActivated is handled below and always opens
  // HostedServicePageAddress.
  auto* link = new QLabel(QStringLiteral("<a href=\"about\">About Tessaline Service</a>"), this);
  link->setObjectName(QStringLiteral("lblAboutService"));

  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addWidget(heading, 1);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Account:"), edtAccount_);
  form->addRow(QStringLiteral("Password:"), edtPassword_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(link);
  buttons->addStretch();
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // textEdited, unlike textChanged, fires only for user edits, so Lower's own setText does not
  // call Lower again.
  for (QLineEdit* box : {edtAccount_, edtPassword_})
    connect(box, &QLineEdit::textEdited, this, [this, box] { Lower(box); });
  connect(link, &QLabel::linkActivated, this, [] { OpenDocument(HostedServicePageAddress()); });
  connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormTessalineProperties::Lower(QLineEdit* box) {
  const QString lower = box->text().toLower();
  if (lower != box->text()) {
    // setText moves the cursor to the end, so it is restored afterwards. Typing "X" at position 2
    // of "abcd" leaves the cursor at 3 in "abxcd" instead of at 5.
    const int pos = box->cursorPosition();
    box->setText(lower);
    box->setCursorPosition(pos);
  }
  // Runs even when nothing was lowered, so every edit refreshes OK.
  btnOK_->setEnabled(HostedServiceOkEnabled(edtAccount_->text(), edtPassword_->text()));
}

void TFormTessalineProperties::SetAccount(const QString& account, const QString& password) {
  edtAccount_->setText(account.toLower());
  edtPassword_->setText(password.toLower());
  btnOK_->setEnabled(HostedServiceOkEnabled(edtAccount_->text(), edtPassword_->text()));
}

QString TFormTessalineProperties::Account() const { return edtAccount_->text(); }
QString TFormTessalineProperties::Password() const { return edtPassword_->text(); }

}  // namespace kovra::monitor
