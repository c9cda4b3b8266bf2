/*
 * Builds the account dialog's controls and layout in the constructor and wires them so the Save
 * button follows the account model's rules. UpdateSave runs on edits of the name and password
 * fields and when the dialog is shown. SetAccount fills the controls, and Values reads them back
 * over a base record. The IP list travels separately through ipList_ and is edited in its own
 * dialog. SaveClicked checks the login name once more before accepting, so an accepted dialog has
 * passed both checks.
 */
#include "monitor/dialogs/account_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "monitor/core/account_model.h"
#include "monitor/dialogs/ip_list_dialog.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

namespace {

// maxLength caps typing, and QLineEdit also truncates longer text given through setText.
QLineEdit* NewEdit(QWidget* parent, const char* name, int maxLength, bool masked = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->setMaxLength(maxLength);
  if (masked) {
    e->setEchoMode(QLineEdit::Password);
    e->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
  }
  return e;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const QString& caption) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(QLatin1String(name));
  return c;
}

std::string Std(const QString& s) { return s.toStdString(); }

// An account's own limit: "Server's limit" (0), "No limit" (-1) or a number.
class LimitBox : public QSpinBox {
 public:
  // The range from -1 to 10,000,000 covers the two special values and any count; the box starts at
  // 0, the server's limit.
  LimitBox(const char* name, QWidget* parent) : QSpinBox(parent) {
    setObjectName(QLatin1String(name));
    setRange(-1, 10000000);
    setValue(0);
  }

 protected:
  QString textFromValue(int value) const override { return AccountLimitText(value); }
  // The floor at -1 keeps any text that AccountLimitValue reads as lower from leaving the range.
  int valueFromText(const QString& text) const override { return std::max(-1, AccountLimitValue(text)); }
  // Anything read as -1 or more is Acceptable. A case-insensitive prefix of either special
  // caption, or blank input, is Intermediate so the user can keep typing. Anything else is
  // refused.
  QValidator::State validate(QString& input, int&) const override {
    if (AccountLimitValue(input) >= -1) return QValidator::Acceptable;
    for (int v : {0, -1})
      if (AccountLimitText(v).startsWith(input.trimmed(), Qt::CaseInsensitive)) return QValidator::Intermediate;
    return input.trimmed().isEmpty() ? QValidator::Intermediate : QValidator::Invalid;
  }
};

}  // namespace

TFormAddAccount::TFormAddAccount(Mode mode, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormAddAccount"));
  setWindowTitle(mode == Mode::Add ? QStringLiteral("Add SMTP Account") : QStringLiteral("Edit SMTP Account"));

  edtLoginName_ = NewEdit(this, "edtLoginName", 20);
  edtPassword_ = NewEdit(this, "edtPassword", 20, true);
  edtConfirm_ = NewEdit(this, "edtConfirm", 20, true);
  edtDescription_ = NewEdit(this, "edtDescription", 80);
  edtFullName_ = NewEdit(this, "edtFullName", 20);
  edtDepartment_ = NewEdit(this, "edtDepartment", 20);
  seMaxSendLog_ = new QSpinBox(this);
  seMaxSendLog_->setObjectName(QStringLiteral("seMaxSendLog"));
  seMaxSendLog_->setRange(10, 500);
  seMaxSendLog_->setValue(100);
  seMaxMailSize_ = new QSpinBox(this);
  seMaxMailSize_->setObjectName(QStringLiteral("seMaxMailSize"));
  seMaxMailSize_->setRange(1, 1000000);
  // A new account can send ordinary mail from the start (10 MB); 1 KB
  // would refuse nearly every message with "530 Mail size is too big.".
  seMaxMailSize_->setValue(kNewAccountMaxMailSizeKB);
  cbHisOwnComputer_ = NewCheck(this, "cbHisOwnComputer", QStringLiteral("Only accept email from user's own computer."));
  btnIPList_ = new QPushButton(QStringLiteral("Modify User's IP List"), this);
  btnIPList_->setObjectName(QStringLiteral("btnIPList"));
  // The helper buttons are not auto-default, so Enter in a field goes to Save.
  btnIPList_->setAutoDefault(false);
  cbCustDNS_ = NewCheck(this, "cbCustDNS", QStringLiteral("Allow customize DNS"));
  cbCustSMTP_ = NewCheck(this, "cbCustSMTP", QStringLiteral("Allow customize Delivery engine"));
  cbCustRule_ = NewCheck(this, "cbCustRule", QStringLiteral("Allow customize rules"));
  cbSupervisor_ = NewCheck(this, "cbSupervisor", QStringLiteral("Supervisor"));
  cbLocked_ = NewCheck(this, "cbLocked", QStringLiteral("Locked"));
  seRcptPerHour_ = new LimitBox("seRcptPerHour", this);
  seRcptPerDay_ = new LimitBox("seRcptPerDay", this);
  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  // Save is the default button, but QDialog clicks the default button on Enter only while it is
  // enabled, so Save's state also gates the keyboard.
  btnSave_->setDefault(true);
  auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setAutoDefault(false);

  if (mode == Mode::Edit) {
    // The login name is the account's key and its folder's name.
    edtLoginName_->setEnabled(false);
    QPalette p = edtLoginName_->palette();
    // Paints the disabled field's background in the button colour instead of the usual disabled
    // colour.
    p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Button));
    edtLoginName_->setPalette(p);
  }

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Login name:"), edtLoginName_);
  fields->addRow(QStringLiteral("Password:"), edtPassword_);
  fields->addRow(QStringLiteral("Confirm password:"), edtConfirm_);
  fields->addRow(QStringLiteral("Description:"), edtDescription_);
  fields->addRow(QStringLiteral("Fule name:"), edtFullName_);
  fields->addRow(QStringLiteral("Department:"), edtDepartment_);
  fields->addRow(QStringLiteral("Max Send Log Line Count:"), seMaxSendLog_);
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(seMaxMailSize_, 1);
  sizeRow->addWidget(new QLabel(QStringLiteral("KB"), this));
  fields->addRow(QStringLiteral("Max Mail Size:"), sizeRow);
  fields->addRow(QStringLiteral("Recipients per hour:"), seRcptPerHour_);
  fields->addRow(QStringLiteral("Recipients per day:"), seRcptPerDay_);

  auto* flags = new QGroupBox(this);
  auto* flagGrid = new QGridLayout(flags);
  // The own-computer box spans both columns, with the IP list button indented on the row below it.
  flagGrid->addWidget(cbHisOwnComputer_, 0, 0, 1, 2);
  auto* ipRow = new QHBoxLayout;
  ipRow->addSpacing(20);
  ipRow->addWidget(btnIPList_);
  ipRow->addStretch();
  flagGrid->addLayout(ipRow, 1, 0, 1, 2);
  flagGrid->addWidget(cbCustDNS_, 2, 0);
  flagGrid->addWidget(cbSupervisor_, 2, 1);
  flagGrid->addWidget(cbCustSMTP_, 3, 0);
  flagGrid->addWidget(cbLocked_, 3, 1);
  flagGrid->addWidget(cbCustRule_, 4, 0);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnCancel);

  lblRule_ = new QLabel(AccountRuleText(), this);
  lblRule_->setObjectName(QStringLiteral("lblRule"));
  lblRule_->setWordWrap(true);

  auto* column = new QVBoxLayout(this);
  column->addLayout(fields);
  column->addWidget(flags);
  column->addWidget(lblRule_);
  column->addLayout(buttons);
  column->setSizeConstraint(QLayout::SetFixedSize);

  // Login names are kept in small letters, whatever was typed.
  connect(edtLoginName_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited fires only on user edits, not on setText, so this rewrite does not recurse. The
    // cursor is restored so typing in the middle does not jump to the end.
    const QString lower = t.toLower();
    if (lower == t) return;
    const int cursor = edtLoginName_->cursorPosition();
    edtLoginName_->setText(lower);
    edtLoginName_->setCursorPosition(cursor);
  });
  // UpdateSave reads only the login name and both passwords. A setText from SetAccount also fires
  // textChanged.
  for (QLineEdit* e : {edtLoginName_, edtPassword_, edtConfirm_, edtFullName_, edtDepartment_})
    connect(e, &QLineEdit::textChanged, this, &TFormAddAccount::UpdateSave);
  // The IP list button follows the own-computer box. It is disabled below because toggled fires
  // only on a change.
  connect(cbHisOwnComputer_, &QCheckBox::toggled, btnIPList_, &QPushButton::setEnabled);
  connect(btnIPList_, &QPushButton::clicked, this, &TFormAddAccount::EditIPList);
  connect(btnSave_, &QPushButton::clicked, this, &TFormAddAccount::SaveClicked);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  btnIPList_->setEnabled(false);
  // Gives Save its state before anything is typed.
  UpdateSave();
}

void TFormAddAccount::SetAccount(const TUsersList& a) {
  edtLoginName_->setText(QString::fromStdString(a.loginname));
  edtPassword_->setText(QString::fromStdString(a.password));
  // The confirmation gets the same password, so an unchanged account can be saved at once.
  edtConfirm_->setText(QString::fromStdString(a.password));
  edtDescription_->setText(QString::fromStdString(a.description));
  edtFullName_->setText(QString::fromStdString(a.fullname));
  edtDepartment_->setText(QString::fromStdString(a.department));
  seMaxSendLog_->setValue(a.maxsndlog);
  seMaxMailSize_->setValue(a.maxmailsize);
  cbHisOwnComputer_->setChecked(a.hisowncomputer);
  // Set directly as well, since setChecked with the box's current value emits no toggled.
  btnIPList_->setEnabled(a.hisowncomputer);
  cbCustDNS_->setChecked(a.custdns);
  cbCustSMTP_->setChecked(a.custsmtp);
  cbCustRule_->setChecked(a.custrule);
  cbSupervisor_->setChecked(a.supervisor);
  cbLocked_->setChecked(a.locked);
  seRcptPerHour_->setValue(a.rcptperhour);
  seRcptPerDay_->setValue(a.rcptperday);
  UpdateSave();
}

TUsersList TFormAddAccount::Values(const TUsersList& base) const {
  // Starting from base keeps every field the dialog has no control for. The IP list is not part of
  // the record and is read through IPList().
  TUsersList a = base;
  a.loginname = Std(edtLoginName_->text());
  a.password = Std(edtPassword_->text());
  a.description = Std(edtDescription_->text());
  a.fullname = Std(edtFullName_->text());
  a.department = Std(edtDepartment_->text());
  a.maxsndlog = seMaxSendLog_->value();
  a.maxmailsize = seMaxMailSize_->value();
  a.hisowncomputer = cbHisOwnComputer_->isChecked();
  a.custdns = cbCustDNS_->isChecked();
  a.custsmtp = cbCustSMTP_->isChecked();
  a.custrule = cbCustRule_->isChecked();
  a.supervisor = cbSupervisor_->isChecked();
  a.locked = cbLocked_->isChecked();
  a.rcptperhour = seRcptPerHour_->value();
  a.rcptperday = seRcptPerDay_->value();
  return a;
}

void TFormAddAccount::ClearLoginAndPasswords() {
  // The other fields and flags keep their values for the next account.
  edtLoginName_->clear();
  edtPassword_->clear();
  edtConfirm_->clear();
  UpdateSave();
}

void TFormAddAccount::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  UpdateSave();
  (edtLoginName_->isEnabled() ? edtLoginName_ : edtPassword_)->setFocus(Qt::OtherFocusReason);
}

void TFormAddAccount::UpdateSave() {
  btnSave_->setEnabled(AccountSaveEnabled(edtLoginName_->text(), edtPassword_->text(), edtConfirm_->text()));
  // A grey Save says why, in its tooltip and in the line above it.
  const QString problem = AccountSaveProblem(edtLoginName_->text(), edtPassword_->text(), edtConfirm_->text());
  // With no problem, the tooltip is cleared and the label shows the rule text alone. Otherwise
  // both show the rule text with the problem on the next line.
  btnSave_->setToolTip(problem.isEmpty() ? QString() : AccountRuleText() + QLatin1Char('\n') + problem);
  lblRule_->setText(problem.isEmpty() ? AccountRuleText() : AccountRuleText() + QLatin1Char('\n') + problem);
}

void TFormAddAccount::SaveClicked() {
  // Repeats the button's test, then applies LoginNameProblem. A problem shows an error and returns
  // focus to the login name, leaving the dialog open.
  if (!AccountSaveEnabled(edtLoginName_->text(), edtPassword_->text(), edtConfirm_->text())) return;
  const QString problem = LoginNameProblem(edtLoginName_->text());
  if (!problem.isEmpty()) {
    ShowError(problem, this);
    edtLoginName_->setFocus(Qt::OtherFocusReason);
    return;
  }
  accept();
}

void TFormAddAccount::EditIPList() {
  // ipList_ is replaced only when the dialog ends with OK.
  TFormUserIPList dialog(ipList_, this);
  if (dialog.exec() == QDialog::Accepted) ipList_ = dialog.Lines();
}

}  // namespace kovra::monitor
