/*
 * Builds six wizard pages in the constructor; RulePage gates each page's Next button on a
 * predicate, re-checked whenever its fields emit a change. Finishing reaches validateCurrentPage,
 * which on the last page runs SaveAndApply: the administrator password is encrypted into the
 * machine registry, the server name, IP filter, empty-list choice and authentication flag go into
 * the shared settings, which are saved and marked for a server reload. A false return keeps the
 * wizard open. Cancel stays disabled on every page.
 */
#include "monitor/dialogs/first_use_wizard.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/admin_cipher.h"
#include "common/server_settings.h"
#include "common/settings_keys.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "monitor/dialogs/list_icons.h"
#include "monitor/dialogs/message_boxes.h"
#include "platform/ini_file.h"
#include "platform/registry.h"

namespace kovra::monitor {

namespace {

QLabel* Text(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

// A wrapped label in dark red for the page's rule.
QLabel* Note(const QString& text, QWidget* parent) {
  auto* l = Text(text, parent);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(0x80, 0x20, 0x20));
  l->setPalette(p);
  return l;
}

// A page whose "Next" follows a rule of its own fields.
class RulePage : public QWizardPage {
 public:
  // A page built without a predicate is always complete.
  explicit RulePage(std::function<bool()> complete = {}) : complete_(std::move(complete)) {}
  bool isComplete() const override { return complete_ ? complete_() : true; }
  // Emitting completeChanged makes the wizard ask isComplete again and update its Next button.
  void Changed() { emit completeChanged(); }

 private:
  std::function<bool()> complete_;
};

// Names the page and gives it the vertical layout its content goes into.
QVBoxLayout* Column(QWizardPage* page, const char* name) {
  page->setObjectName(QLatin1String(name));
  auto* column = new QVBoxLayout(page);
  return column;
}

}  // namespace

TFormFirstUseWizard::TFormFirstUseWizard(MonitorSettings& settings,
                                         std::function<void(const QString&)> rememberPassword,
                                         std::function<void(QWidget*)> openAccountManager, QWidget* parent)
    : QWizard(parent), settings_(settings), rememberPassword_(std::move(rememberPassword)) {
  setObjectName(QStringLiteral("FormFirstUseWizard"));
  setWindowTitle(QStringLiteral("Wizard"));
  setWizardStyle(QWizard::ClassicStyle);
  // The Back button is kept on the start page too.
  setOption(QWizard::NoBackButtonOnStartPage, false);
  setPixmap(QWizard::WatermarkPixmap, RenderPicture(WizardPictureResource(), QSize(164, 314)));
  setButtonText(QWizard::BackButton, QStringLiteral("< &Back"));
  setButtonText(QWizard::NextButton, QStringLiteral("&Next >"));
  setButtonText(QWizard::FinishButton, QStringLiteral("&Finish"));
  setButtonText(QWizard::CancelButton, QStringLiteral("&Cancel"));
  const QString product = QStringLiteral("Courvane Ruzuveraza");

  // 1. Default
  auto* pDefault = new RulePage;
  auto* c1 = Column(pDefault, "Default");
  c1->addWidget(Text(product +
                         QStringLiteral(" is a hi-performance group SMTP server for your company or organization. "
                                        "This is the first time that you use ") +
                         product +
                         QStringLiteral(", so we will lead you build some basic settings to start and protect "
                                        "your SMTP server."),
                     pDefault));
  c1->addSpacing(12);
  c1->addWidget(Text(QStringLiteral("Click \"Next\" button to continue."), pDefault));
  c1->addStretch();

  // 2. SetServerName
  edtServerName_ = new QLineEdit(QString::fromStdString(settings_.serverName));
  edtServerName_->setObjectName(QStringLiteral("edtServerName"));
  // Names are limited to 16 characters; the page rule rejects an empty or all-blank name.
  edtServerName_->setMaxLength(16);
  auto* pName = new RulePage([this] { return !edtServerName_->text().trimmed().isEmpty(); });
  auto* c2 = Column(pName, "SetServerName");
  c2->addWidget(Text(QStringLiteral("Please name this SMTP server with a unique name that different to other ") +
                         product + QStringLiteral(" Server in your local area network, such as \"SMTP 1\", etc."),
                     pName));
  c2->addSpacing(12);
  auto* nameForm = new QFormLayout;
  edtServerName_->setParent(pName);
  nameForm->addRow(QStringLiteral("Server Name:"), edtServerName_);
  c2->addLayout(nameForm);
  c2->addWidget(Note(QStringLiteral("This edit box can not be empty!"), pName));
  c2->addStretch();
  connect(edtServerName_, &QLineEdit::textChanged, pName, &RulePage::Changed);

  // 3. SetAdminPassword
  edtPassword_ = new QLineEdit;
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtConfirm_ = new QLineEdit;
  edtConfirm_->setObjectName(QStringLiteral("edtConfirm"));
  for (QLineEdit* e : {edtPassword_, edtConfirm_}) {
    e->setEchoMode(QLineEdit::Password);
    e->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
  }
  // Both boxes must match exactly and not be blank; for example "abc" and "abc " do not match. The
  // password itself is saved untrimmed.
  auto* pPassword = new RulePage([this] {
    return edtPassword_->text() == edtConfirm_->text() && !edtPassword_->text().trimmed().isEmpty();
  });
  auto* c3 = Column(pPassword, "SetAdminPassword");
  c3->addWidget(Text(QStringLiteral("All controls of ") + product +
                         QStringLiteral(" is password protected, so you must set up a password for administrator "
                                        "\"mailmaster\". This password can only be used in ") +
                         product + QStringLiteral(" Control Monitor when connect to the message server."),
                     pPassword));
  c3->addSpacing(12);
  auto* pwForm = new QFormLayout;
  edtPassword_->setParent(pPassword);
  edtConfirm_->setParent(pPassword);
  pwForm->addRow(QStringLiteral("Password:"), edtPassword_);
  pwForm->addRow(QStringLiteral("Confirm:"), edtConfirm_);
  c3->addLayout(pwForm);
  c3->addWidget(Note(QStringLiteral("These two edit boxes can not be empty and must be uniform."), pPassword));
  c3->addStretch();
  connect(edtPassword_, &QLineEdit::textChanged, pPassword, &RulePage::Changed);
  connect(edtConfirm_, &QLineEdit::textChanged, pPassword, &RulePage::Changed);

  // 4. SetAuth
  auto* pAuth = new RulePage;
  auto* c4 = Column(pAuth, "SetAuth");
  c4->addWidget(Text(
      QStringLiteral("We recommend that the SMTP server asks every mail program for a login name and a password "
                     "(SMTP authentication): then only the people you give an account to can send mail through "
                     "it, and each account can be limited and locked on its own.\n\nWith authentication on, "
                     "add an account for every user in the SMTP Account Manager before they send mail; "
                     "mail programs must then be set to log in with that name and password."),
      pAuth));
  c4->addSpacing(12);
  cbNeedAuth_ = new QCheckBox(QStringLiteral("Need Authentication"), pAuth);
  cbNeedAuth_->setObjectName(QStringLiteral("cbNeedAuth"));
  cbNeedAuth_->setChecked(settings_.values.SMTPAuth);
  c4->addWidget(cbNeedAuth_);
  auto* btnAccounts = new QPushButton(QStringLiteral("SMTP Account Manager"), pAuth);
  btnAccounts->setObjectName(QStringLiteral("btnAccountManager"));
  btnAccounts->setIcon(Icon(MonitorIcon::Accounts));
  btnAccounts->setAutoDefault(false);
  // The button is hidden when no account manager callback was given.
  btnAccounts->setVisible(static_cast<bool>(openAccountManager));
  // The callback moves into the lambda and opens with the wizard as parent.
  connect(btnAccounts, &QPushButton::clicked, this, [this, open = std::move(openAccountManager)] {
    if (open) open(this);
  });
  auto* accountsRow = new QHBoxLayout;
  accountsRow->addWidget(btnAccounts);
  accountsRow->addStretch();
  c4->addLayout(accountsRow);
  c4->addStretch();

  // 5. SetIPFilter
  auto* pIP = new RulePage;
  auto* c5 = Column(pIP, "SetIPFilter");
  c5->addWidget(Text(QStringLiteral("IP Filter will protect your ") + product +
                         QStringLiteral(" Server against email from other IPs out of your network. "),
                     pIP));
  ipEditor_ = new TIPRangeEditor(pIP);
  QStringList lines;
  for (const auto& l : settings_.allowedIPList) lines << QString::fromStdString(l);
  ipEditor_->SetLines(lines);
  c5->addWidget(ipEditor_, 1);
  auto* emptyBox = new QGroupBox(QStringLiteral("If allowed IP list is empty then"), pIP);
  emptyBox->setObjectName(QStringLiteral("rgIfNoAllowIPs"));
  auto* emptyColumn = new QVBoxLayout(emptyBox);
  rgIfNoAllowIPs_ = new QButtonGroup(this);
  auto* block = new QRadioButton(QStringLiteral("Block all IPs except \"Localhost\"."), emptyBox);
  block->setObjectName(QStringLiteral("rbBlockAll"));
  auto* allow = new QRadioButton(QStringLiteral("Allow all IPs."), emptyBox);
  allow->setObjectName(QStringLiteral("rbAllowAll"));
  // The button ids are the IfNoAllowIPs values saved on finish: 0 blocks all but localhost, 1
  // allows all.
  rgIfNoAllowIPs_->addButton(block, 0);
  rgIfNoAllowIPs_->addButton(allow, 1);
  (settings_.values.IfNoAllowIPs == 1 ? allow : block)->setChecked(true);
  emptyColumn->addWidget(block);
  emptyColumn->addWidget(allow);
  c5->addWidget(emptyBox);

  // 6. Finish
  auto* pFinish = new RulePage;
  auto* c6 = Column(pFinish, "Finish");
  c6->addWidget(Text(QStringLiteral("Thank you!\n\nYou have finished the basic setting of ") + product +
                         QStringLiteral(", please click \"Finish\" button to save and apply.\n\nTo change more "
                                        "settings, please choose \"Options\" in ") +
                         product + QStringLiteral(" Control Monitor."),
                     pFinish));
  c6->addStretch();

  // Fixed page ids, so validateCurrentPage can tell when the Finish page is current.
  setPage(pgDefault, pDefault);
  setPage(pgSetServerName, pName);
  setPage(pgSetAdminPassword, pPassword);
  setPage(pgSetAuth, pAuth);
  setPage(pgSetIPFilter, pIP);
  setPage(pgFinish, pFinish);
  setStartId(pgDefault);

  // The wizard is left only by finishing it or by closing its window.
  auto keepCancelOff = [this] { button(QWizard::CancelButton)->setEnabled(false); };
  keepCancelOff();
  // Cancel is disabled again on every page change, so it stays off as pages turn.
  connect(this, &QWizard::currentIdChanged, this, keepCancelOff);
  // The size is fixed to fit the watermark picture and page text.
  setFixedSize(QSize(640, 440));
}

// Only the Finish page saves; on any other page the wizard's own check applies.
bool TFormFirstUseWizard::validateCurrentPage() {
  if (currentId() != pgFinish) return QWizard::validateCurrentPage();
  return SaveAndApply();
}

bool TFormFirstUseWizard::SaveAndApply() {
  const QString password = edtPassword_->text();
  // The server name is copied into the settings before anything is written.
  settings_.serverName = edtServerName_->text().toStdString();

  // The server deciphers with the pass phrase of its own Settings.ini.
  const std::string passPhrase =
      platform::IniFile(settings_.paths.settingsIni)
          .ReadString(keys::AdminPassPhrase.section, keys::AdminPassPhrase.name, ServerSettings{}.AdminPassPhrase);
  platform::RegistryStore machine(settings_.machineRegistryPath);
  if (!machine.WriteString(platform::kProductKey, "AdminPassword",
                           EncryptText(password.toStdString(), passPhrase))) {
    ShowError(QStringLiteral("Cannot write the administrator password into %1.")
                  .arg(QString::fromStdString(settings_.machineRegistryPath)),
              this);
    return false;
  }

  settings_.allowedIPList.clear();
  for (const QString& line : ipEditor_->Lines()) settings_.allowedIPList.push_back(line.toStdString());
  // Only id 1 means allow all; anything else, including no checked button, saves 0.
  settings_.values.IfNoAllowIPs = rgIfNoAllowIPs_->checkedId() == 1 ? 1 : 0;
  settings_.values.SMTPAuth = cbNeedAuth_->isChecked();
  try {
    settings_.SaveServerSettings();
    // The reload is marked only after the save succeeded; a save failure shows its message and
    // keeps the wizard open.
    settings_.serverReloadPending = true;
  } catch (const SettingsWriteError& e) {
    ShowError(QString::fromStdString(e.what()), this);
    return false;
  }
  // The plain password is handed on only after everything was saved.
  if (rememberPassword_) rememberPassword_(password);
  return true;
}

}  // namespace kovra::monitor
