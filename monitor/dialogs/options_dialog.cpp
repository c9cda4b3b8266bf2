/*
 * Builds the Server Properties dialog, with one tab per settings area, and moves values between
 * its controls and settings_. LoadControls fills the controls while loading_ is set, so the change
 * watchers do not enable Save. Whether Save is enabled is the dialog's only record of unsaved
 * edits. ApplyStates works out from the check boxes and radio buttons which controls are enabled.
 * Saving copies the controls back with StoreControls, writes them with WriteServerProperties and
 * asks the caller through hooks_ to reload. Closing by Cancel, Escape or the close box asks first
 * while edits remain unsaved.
 */
#include "monitor/dialogs/options_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/routines.h"
#include "monitor/core/dkim_model.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/options_files.h"
#include "monitor/core/options_rules.h"
#include "monitor/core/rule_lines.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/number_box.h"

namespace kovra::monitor {
namespace {

// Q and S convert between std::string and QString as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

QStringList ToQList(const std::vector<std::string>& v) {
  QStringList l;
  for (const auto& s : v) l << Q(s);
  return l;
}

// Reads a list widget's rows in display order, one string per row.
std::vector<std::string> ListLines(const QListWidget* list) {
  std::vector<std::string> v;
  for (int i = 0; i < list->count(); ++i) v.push_back(S(list->item(i)->text()));
  return v;
}

}  // namespace

TFormOptions::TFormOptions(MonitorSettings& settings, OptionsDialogHooks hooks, QWidget* parent)
    : QDialog(parent), settings_(settings), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("TFormOptions"));
  setWindowTitle(QStringLiteral("Server Properties"));
  // The dialog gets a fixed-size hint and no context-help button in its title bar.
  setWindowFlags((windowFlags() | Qt::MSWindowsFixedSizeDialogHint) & ~Qt::WindowContextHelpButtonHint);

  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl"));
  // Wide enough for a whole rule sentence in the rule list.
  pages_->setMinimumWidth(740);
  pages_->addTab(BuildGeneralPage(), QStringLiteral("General"));
  pages_->addTab(BuildSmtpPage(), QStringLiteral("SMTP"));
  pages_->addTab(BuildSenderPage(), QStringLiteral("Sender"));
  pages_->addTab(BuildSignaturePage(), QStringLiteral("Signature"));
  pages_->addTab(BuildReportErrorPage(), QStringLiteral("Report Error"));
  pages_->addTab(BuildProxyPage(), QStringLiteral("Proxy"));
  pages_->addTab(BuildMessageServicePage(), QStringLiteral("Message Service"));
  pages_->addTab(BuildDkimPage(), QStringLiteral("DKIM"));
  pages_->addTab(BuildLimitsPage(), QStringLiteral("Limits"));
  // The error report page keeps its values but is not offered.
  pages_->setTabVisible(4, false);

  btnHelp_ = new QPushButton(QStringLiteral("Help"), this);
  btnHelp_->setObjectName(QStringLiteral("btnHelp"));
  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  btnDefault_ = new QPushButton(QStringLiteral("Set Default"), this);
  btnDefault_->setObjectName(QStringLiteral("btnDefault"));
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));
  // With autoDefault off on every button, pressing Enter in a field presses none of them.
  for (QPushButton* b : {btnHelp_, btnSave_, btnDefault_, btnCancel_}) b->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnHelp_);
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnDefault_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_);
  layout->addLayout(buttons);

  // The help topic follows the tab that is current when Help is clicked.
  connect(btnHelp_, &QPushButton::clicked, this, [this] { ShowHelpTopic(this, HelpTopic()); });
  connect(btnSave_, &QPushButton::clicked, this, [this] {
    // A failed save keeps the dialog open.
    if (SaveSettings()) accept();
  });
  connect(btnDefault_, &QPushButton::clicked, this, [this] { SetDefault(); });
  connect(btnCancel_, &QPushButton::clicked, this, [this] { reject(); });

  // Opening: the first page of everything, the values, then the states.
  pages_->setCurrentIndex(0);
  senderPages_->setCurrentIndex(0);
  smtpPages_->setCurrentIndex(0);
  nbRule_->setCurrentIndex(0);
  ipEditor_->SetRangeType(IPRangeType::Standard);
  // Save is disabled again after ApplyStates, which runs once loading_ is already cleared. This
  // undoes any change notice that setting the states raised, so the dialog opens with no unsaved
  // edits.
  btnSave_->setEnabled(false);
  LoadControls();
  ApplyStates();
  btnSave_->setEnabled(false);
  ApplyEngineButtons();

  // The fixed-size constraint makes the dialog take its size hint. It is then centred on the
  // screen's available area, using that same hint.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(sizeHint().width() / 2, sizeHint().height() / 2));
  }
}

TFormOptions::~TFormOptions() = default;

// While disconnected, every identity row shows the Disconnected text, and renaming the server is
// disabled.
void TFormOptions::ShowServerIdentity(bool connected) {
  const QString off = QStringLiteral("Disconnected");
  lblServerName_->setText(connected ? Q(settings_.serverName) : off);
  lblServerSoftware_->setText(connected ? Q(settings_.serverSoftwareName) : off);
  lblServerVersion_->setText(connected ? Q(settings_.serverVersion) : off);
  // The bind addresses are stored separated by semicolons and are shown one per line. For example,
  // "a;b;" shows two lines, because SkipEmptyParts drops the empty part after the last semicolon.
  mmBindIPs_->setPlainText(connected ? Q(settings_.bindingIPs).split(QLatin1Char(';'), Qt::SkipEmptyParts)
                                           .join(QLatin1Char('\n'))
                                     : off);
  btnChangeServerName_->setEnabled(connected);
}

// The enabled state of Save is the dialog's only unsaved-edits flag.
bool TFormOptions::Modified() const { return btnSave_->isEnabled(); }

void TFormOptions::MarkChanged() {
  // Change signals fired while LoadControls fills the controls are ignored.
  if (!loading_) btnSave_->setEnabled(true);
}

// Connects the change signal that fits the control's type. TNumberBox counts as a QSpinBox, and
// check boxes and radio buttons count as QAbstractButton. A control of any other type, such as a
// list widget, gets no watcher and never enables Save.
void TFormOptions::Watch(QWidget* control) {
  auto changed = [this] { MarkChanged(); };
  if (auto* n = qobject_cast<QSpinBox*>(control)) {
    connect(n, &QSpinBox::valueChanged, this, changed);
  } else if (auto* b = qobject_cast<QAbstractButton*>(control)) {
    connect(b, &QAbstractButton::toggled, this, changed);
  } else if (auto* c = qobject_cast<QComboBox*>(control)) {
    connect(c, &QComboBox::currentIndexChanged, this, changed);
  } else if (auto* e = qobject_cast<QLineEdit*>(control)) {
    connect(e, &QLineEdit::textChanged, this, changed);
  } else if (auto* m = qobject_cast<QPlainTextEdit*>(control)) {
    connect(m, &QPlainTextEdit::textChanged, this, changed);
  }
}

// Lays out one row: the caption, then the field, then optional trailing text, then a stretch that
// keeps them at the left. The caption is the field's buddy. Its 150-pixel minimum width lines up
// the fields of rows stacked under each other.
QWidget* TFormOptions::WithCaption(const QString& caption, QWidget* field, const QString& after) {
  auto* row = new QWidget(this);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(caption, row);
  label->setBuddy(field);
  label->setMinimumWidth(150);
  h->addWidget(label);
  h->addWidget(field);
  if (!after.isEmpty()) h->addWidget(new QLabel(after, row));
  h->addStretch();
  return row;
}

void TFormOptions::LoadControls() {
  loading_ = true;
  const MirroredSettings& v = settings_.values;
  cbCheckUpdate_->setChecked(v.CheckUpdate);
  // The stored port is clamped into the range of the port box before it is shown.
  edtSMTPPort_->setValue(ClampToRange(v.SMTPPort, RangeOf("edtSMTPPort")));
  edtSMTPTimeOut_->setValue(v.TimeOut);
  edtRcvLogCount_->setValue(v.RcvLogCount);
  cbSMTPAuth_->setChecked(v.SMTPAuth);
  // The allowed-address editor takes one list entry per line.
  ipEditor_->SetLines(ToQList(settings_.allowedIPList));
  (v.IfNoAllowIPs == 1 ? rbAllowAll_ : rbBlockAll_)->setChecked(true);

  edtThreads_->setValue(v.Threads);
  edtSendTimeOut_->setValue(v.SendTimeOut);
  edtSenderPort_->setValue(v.SenderPort);
  edtMailKeepDay_->setValue(v.MailKeepDay);
  cbUseGroup_->setChecked(v.UseGroup);
  (v.NoGroupChoice == 1 ? rbDifferentThreads_ : rbOneThread_)->setChecked(true);
  // A stored HeloChoice outside 0 to 2 leaves these three radio buttons as they were.
  if (v.HeloChoice == 0) rbHeloComputer_->setChecked(true);
  if (v.HeloChoice == 1) rbHeloRecipient_->setChecked(true);
  if (v.HeloChoice == 2) rbHeloCustom_->setChecked(true);
  edtHeloName_->setText(Q(v.HeloName));
  edtSndLogCount_->setValue(v.SndLogCount);
  cbKeepMailCopy_->setChecked(v.KeepMailCopy);

  cbISPDNSFirst_->setChecked(v.ISPDNSFirst);
  cbUseCustomDNS_->setChecked(v.UseCustomDNS);
  lbDetectedDNS_->clear();
  lbDetectedDNS_->addItems(ToQList(settings_.detectedDnsList));
  lbCustomDNS_->clear();
  lbCustomDNS_->addItems(ToQList(settings_.customDnsList));

  // Any other stored value leaves all three unchecked.
  failGroup_->setExclusive(false);
  rbFailFlag_->setChecked(v.WhenFailed == 1);
  rbFailNotifySender_->setChecked(v.WhenFailed == 2);
  rbFailNotifySpecial_->setChecked(v.WhenFailed == 3);
  failGroup_->setExclusive(true);
  edtNotifyAddress_->setText(Q(v.NotifyAddress));
  cbDeleteAfterNotify_->setChecked(v.DeleteMailAfterNotify);
  edtMailMaster_->setText(Q(v.MailMasterAddress));
  cbRetry_->setChecked(v.Retry);
  edtRetryCount_->setValue(v.RetryCount);
  // The interval is stored in milliseconds and shown in seconds; for example, 30000 is shown as
  // 30.
  edtRetryInterval_->setValue(ClampToRange(v.RetryInterval / 1000, kNoBounds));  // seconds in the box
  cbUseRule_->setChecked(v.UseRule);

  cbInsertSignature_->setChecked(v.InsertSignature);
  cbErrorAuth_->setChecked(v.ErrorSMTPAuth);
  edtYourEmail_->setText(Q(v.YourEmail));
  edtErrorSMTP_->setText(Q(v.ErrorSMTP));
  edtErrorPort_->setValue(v.ErrorPort);
  edtErrorUsername_->setText(Q(v.ErrorUsername));
  edtErrorPassword_->setText(Q(v.ErrorPassword));

  cbUseProxy_->setChecked(v.UseProxy);
  cbProxyAuth_->setChecked(v.ProxyAuth);
  cbSocksVersion_->setCurrentIndex(SocksVersionIndex(v.SocksVersion));
  edtProxyHost_->setText(Q(v.Proxyhost));
  edtProxyPort_->setValue(v.ProxyPort);
  edtProxyUsername_->setText(Q(v.ProxyUsername));
  edtProxyPassword_->setText(Q(v.ProxyPassword));
  edtMessageServicePort_->setValue(v.MessageServicePort);
  edtMessageServiceTimeout_->setValue(v.MessageServiceTimeout);
  cbDkimEnabled_->setChecked(v.DkimEnabled);
  edtAccountPerHour_->setValue(v.AccountRecipientsPerHour);
  edtAccountPerDay_->setValue(v.AccountRecipientsPerDay);
  edtAddressPerHour_->setValue(v.AddressRecipientsPerHour);
  edtAddressPerDay_->setValue(v.AddressRecipientsPerDay);
  cbAutoLock_->setChecked(v.AutoLock);
  edtAutoLockMinutes_->setValue(v.AutoLockMinutes);
  LoadDkimTable();

  // The engine list is read again from the smtpsDat file on every load, so edits from an earlier
  // open that were not saved are dropped.
  engines_ = DeliveryEngineList::Load(settings_.paths.smtpsDat);
  FillEngines({});
  FillRuleEngines();
  lbRules_->clear();
  // Each stored rule is split and turned into the sentence shown in the list. SaveSettings turns
  // each sentence back with StoredRuleFromDisplay.
  for (const std::string& line : settings_.ruleList) lbRules_->addItem(LoadedRuleDisplay(SplitStoredRule(Q(line))));

  // Each signature is loaded with its default text passed alongside.
  mmTextSign_->setPlainText(Q(LoadSignature(settings_.textSignature, DefaultTextSignature())));
  mmHTMLSign_->setPlainText(Q(LoadSignature(settings_.htmlSignature, DefaultHtmlSignature())));
  loading_ = false;
}

// Copies the controls into settings_.values and the allowed-address and custom DNS lists. The
// server name, the rules and the signatures are left to SaveSettings.
void TFormOptions::StoreControls() {
  MirroredSettings& v = settings_.values;
  v.CheckUpdate = cbCheckUpdate_->isChecked();
  v.SMTPPort = edtSMTPPort_->value();
  v.TimeOut = edtSMTPTimeOut_->value();
  v.RcvLogCount = edtRcvLogCount_->value();
  v.SMTPAuth = cbSMTPAuth_->isChecked();
  // This is the reverse of LoadControls: Allow All stores 1, and Block All stores 0.
  v.IfNoAllowIPs = rbAllowAll_->isChecked() ? 1 : 0;
  settings_.allowedIPList.clear();
  for (const QString& l : ipEditor_->Lines()) settings_.allowedIPList.push_back(S(l));

  v.Threads = edtThreads_->value();
  v.SendTimeOut = edtSendTimeOut_->value();
  v.SenderPort = edtSenderPort_->value();
  v.MailKeepDay = edtMailKeepDay_->value();
  v.UseGroup = cbUseGroup_->isChecked();
  v.NoGroupChoice = rbDifferentThreads_->isChecked() ? 1 : 0;
  // If none of the three radio buttons is checked, 0 is stored.
  v.HeloChoice = rbHeloComputer_->isChecked() ? 0 : rbHeloRecipient_->isChecked() ? 1 : rbHeloCustom_->isChecked() ? 2 : 0;
  v.HeloName = S(edtHeloName_->text());
  v.SndLogCount = edtSndLogCount_->value();
  v.KeepMailCopy = cbKeepMailCopy_->isChecked();
  v.ISPDNSFirst = cbISPDNSFirst_->isChecked();
  v.UseCustomDNS = cbUseCustomDNS_->isChecked();
  // Only the custom DNS list is stored. The list of detected servers is shown but never written
  // back.
  settings_.customDnsList = ListLines(lbCustomDNS_);

  v.WhenFailed = WhenFailedToSave(rbFailFlag_->isChecked(), rbFailNotifySender_->isChecked());
  v.NotifyAddress = S(edtNotifyAddress_->text());
  v.DeleteMailAfterNotify = cbDeleteAfterNotify_->isChecked();
  v.MailMasterAddress = S(edtMailMaster_->text());
  v.Retry = cbRetry_->isChecked();
  v.RetryCount = edtRetryCount_->value();
  // Seconds go back to milliseconds in long long arithmetic; for example, 30 is stored as 30000.
  v.RetryInterval = edtRetryInterval_->value() * 1000LL;
  v.UseRule = cbUseRule_->isChecked();

  v.InsertSignature = cbInsertSignature_->isChecked();
  v.YourEmail = S(edtYourEmail_->text());
  v.ErrorSMTP = S(edtErrorSMTP_->text());
  v.ErrorPort = edtErrorPort_->value();
  v.ErrorSMTPAuth = cbErrorAuth_->isChecked();
  v.ErrorUsername = S(edtErrorUsername_->text());
  v.ErrorPassword = S(edtErrorPassword_->text());

  v.UseProxy = cbUseProxy_->isChecked();
  // The SOCKS version is stored as the text of the combo box. LoadControls maps that text back to
  // an index with SocksVersionIndex.
  v.SocksVersion = S(cbSocksVersion_->currentText());
  v.Proxyhost = S(edtProxyHost_->text());
  v.ProxyPort = edtProxyPort_->value();
  v.ProxyAuth = cbProxyAuth_->isChecked();
  v.ProxyUsername = S(edtProxyUsername_->text());
  v.ProxyPassword = S(edtProxyPassword_->text());
  v.MessageServicePort = edtMessageServicePort_->value();
  v.MessageServiceTimeout = edtMessageServiceTimeout_->value();
  v.DkimEnabled = cbDkimEnabled_->isChecked();
  v.AccountRecipientsPerHour = edtAccountPerHour_->value();
  v.AccountRecipientsPerDay = edtAccountPerDay_->value();
  v.AddressRecipientsPerHour = edtAddressPerHour_->value();
  v.AddressRecipientsPerDay = edtAddressPerDay_->value();
  v.AutoLock = cbAutoLock_->isChecked();
  v.AutoLockMinutes = edtAutoLockMinutes_->value();
}

// Enables or disables the dependent controls from the current choices, through the rule functions.
// Nothing is read from settings_ here, so the result follows whatever is checked on screen.
void TFormOptions::ApplyStates() {
  btnAccountManager_->setEnabled(AccountManagerEnabled(cbSMTPAuth_->isChecked()));
  gbNoGroupChoice_->setEnabled(NoGroupChoiceEnabled(cbUseGroup_->isChecked()));
  // Only whether the custom greeting is chosen matters to the name field.
  edtHeloName_->setEnabled(HeloNameEnabled(rbHeloCustom_->isChecked() ? 2 : 0));
  ShowGreetingName();
  ApplyDnsButtons();

  // A code of 0 is used when no failure choice is checked.
  const int whenFailed = rbFailFlag_->isChecked()            ? 1
                         : rbFailNotifySender_->isChecked()  ? 2
                         : rbFailNotifySpecial_->isChecked() ? 3
                                                             : 0;
  const FailStates fail = FailStatesFor(whenFailed);
  edtNotifyAddress_->setEnabled(fail.notifyAddress);
  cbDeleteAfterNotify_->setEnabled(fail.deleteAfterNotify);
  lblMailMaster_->setEnabled(fail.mailMasterAddress);
  edtMailMaster_->setEnabled(fail.mailMasterAddress);
  const bool retry = RetryFieldsEnabled(cbRetry_->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{lblRetryCount_, edtRetryCount_, lblRetryInterval_,
                                                    edtRetryInterval_, lblRetrySeconds_})
    w->setEnabled(retry);

  const bool errorAuth = ErrorCredentialsEnabled(cbErrorAuth_->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{lblErrorUsername_, edtErrorUsername_, lblErrorPassword_,
                                                    edtErrorPassword_})
    w->setEnabled(errorAuth);

  const ProxyStates proxy = ProxyStatesFor(cbUseProxy_->isChecked(), cbProxyAuth_->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{lblSocksVersion_, cbSocksVersion_, lblProxyHost_, edtProxyHost_,
                                                    lblProxyPort_, edtProxyPort_, cbProxyAuth_})
    w->setEnabled(proxy.server);
  for (QWidget* w : std::initializer_list<QWidget*>{lblProxyUsername_, edtProxyUsername_, lblProxyPassword_,
                                                    edtProxyPassword_})
    w->setEnabled(proxy.credentials);

  const bool sign = SignatureEditable(cbInsertSignature_->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{lblTextSign_, mmTextSign_, lblHTMLSign_, mmHTMLSign_, btnPreview_})
    w->setEnabled(sign);
  // The text signature's background turns to the button colour while it is disabled.
  QPalette p = mmTextSign_->palette();
  p.setColor(QPalette::Base, palette().color(sign ? QPalette::Base : QPalette::Button));
  mmTextSign_->setPalette(p);

  ApplyEngineButtons();
  ApplyRuleButtons();
}

// Resets only the controls listed here to the values that SetDefaultValues returns. Check boxes
// such as SMTP authentication and the proxy details keep what they show. Save is enabled
// afterwards even if no value differed.
void TFormOptions::SetDefault() {
  const SettingsValues d = SetDefaultValues(settings_.values);
  edtSMTPPort_->setValue(d.SMTPPort);
  edtSMTPTimeOut_->setValue(d.TimeOut);
  edtRcvLogCount_->setValue(d.RcvLogCount);
  edtThreads_->setValue(d.Threads);
  edtSendTimeOut_->setValue(d.SendTimeOut);
  edtSenderPort_->setValue(d.SenderPort);
  edtMailKeepDay_->setValue(d.MailKeepDay);
  cbUseGroup_->setChecked(d.UseGroup);
  (d.NoGroupChoice == 1 ? rbDifferentThreads_ : rbOneThread_)->setChecked(true);
  (d.HeloChoice == 1 ? rbHeloRecipient_ : d.HeloChoice == 2 ? rbHeloCustom_ : rbHeloComputer_)->setChecked(true);
  edtHeloName_->setText(Q(d.HeloName));
  edtSndLogCount_->setValue(d.SndLogCount);
  cbISPDNSFirst_->setChecked(d.ISPDNSFirst);
  cbUseCustomDNS_->setChecked(d.UseCustomDNS);
  (d.WhenFailed == 1 ? rbFailFlag_ : d.WhenFailed == 3 ? rbFailNotifySpecial_ : rbFailNotifySender_)->setChecked(true);
  cbRetry_->setChecked(d.Retry);
  edtRetryCount_->setValue(d.RetryCount);
  edtRetryInterval_->setValue(ClampToRange(d.RetryInterval / 1000, kNoBounds));
  cbUseRule_->setChecked(d.UseRule);
  edtErrorSMTP_->setText(Q(d.ErrorSMTP));
  edtErrorPort_->setValue(d.ErrorPort);
  cbErrorAuth_->setChecked(d.ErrorSMTPAuth);
  edtErrorUsername_->setText(Q(d.ErrorUsername));
  edtErrorPassword_->setText(Q(d.ErrorPassword));
  cbUseProxy_->setChecked(d.UseProxy);
  ApplyStates();
  btnSave_->setEnabled(true);
}

bool TFormOptions::SaveSettings() {
  // The server name is taken from its label unless the label shows the Disconnected placeholder.
  if (lblServerName_->text() != QStringLiteral("Disconnected")) settings_.serverName = S(lblServerName_->text());
  StoreControls();
  settings_.ruleList.clear();
  for (int i = 0; i < lbRules_->count(); ++i) settings_.ruleList.push_back(S(StoredRuleFromDisplay(lbRules_->item(i)->text())));
  try {
    // settings_ already holds the new values before this write. If the write fails, the in-memory
    // settings stay changed while Save stays enabled, and the dialog stays open with the error
    // shown.
    WriteServerProperties(settings_, engines_, S(mmTextSign_->toPlainText()), S(mmHTMLSign_->toPlainText()));
  } catch (const SettingsWriteError& e) {
    ShowError(Q(e.what()), this);
    btnSave_->setEnabled(true);
    return false;
  }
  // The reload hook is optional and runs only after a successful write.
  if (hooks_.reloadServerSettings) hooks_.reloadServerSettings();
  btnSave_->setEnabled(false);
  return true;
}

QString TFormOptions::HelpTopic() const {
  // The help topic depends on both the current tab and the current sub-page of the Sender tab.
  return Q(OptionsHelpTopic(pages_->currentIndex(), senderPages_->currentIndex()));
}

// Returns true when the dialog may close. A Yes answer closes only if saving succeeds. Cancel, or
// the close box of the question, keeps the dialog open.
bool TFormOptions::MayClose() {
  if (!btnSave_->isEnabled()) return true;
  switch (AskYesNoCancel(QStringLiteral("Save changes before closing?"), this)) {
    case kAnswerYes: return SaveSettings();
    case kAnswerNo: return true;
    default: return false;
  }
}

// Both the Cancel button and the Escape key come here, so both ask before discarding edits.
void TFormOptions::reject() {
  if (MayClose()) QDialog::reject();
}

void TFormOptions::closeEvent(QCloseEvent* event) {
  if (MayClose()) {
    event->accept();
    // The base-class reject is called directly, so exec returns Rejected without asking a second
    // time.
    QDialog::reject();
  } else {
    event->ignore();
  }
}

}  // namespace kovra::monitor
