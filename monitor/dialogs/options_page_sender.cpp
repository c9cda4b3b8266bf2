// Server Properties: the Sender page with its General, DNS and Fail pages
// (Delivery and Rule are in options_page_delivery.cpp).
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/greeting_name.h"
#include "monitor/core/ip_pattern.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/options_rules.h"
#include "monitor/core/template_tokens.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/number_box.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/template_editor.h"

namespace kovra::monitor {
namespace {

// Makes a radio button with an object name.
QRadioButton* NewRadio(const QString& text, const char* name, QWidget* parent) {
  auto* r = new QRadioButton(text, parent);
  r->setObjectName(QLatin1String(name));
  return r;
}

// Makes a push button with an object name; with auto-default off, Enter in the dialog does not
// press it.
QPushButton* NewButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);
  return b;
}

}  // namespace

// Builds the Sender page as a tab widget of five tabs, each built by its own method. The order of
// the calls here is the tab order the user sees.
QWidget* TFormOptions::BuildSenderPage() {
  senderPages_ = new QTabWidget(this);
  senderPages_->setObjectName(QStringLiteral("SenderPages"));
  senderPages_->addTab(BuildSenderGeneralPage(), QStringLiteral("General"));
  senderPages_->addTab(BuildDnsPage(), QStringLiteral("DNS"));
  senderPages_->addTab(BuildDeliveryPage(), QStringLiteral("Delivery"));
  senderPages_->addTab(BuildFailPage(), QStringLiteral("Fail"));
  senderPages_->addTab(BuildRulePage(), QStringLiteral("Rule"));
  return senderPages_;
}

// Builds the Sender General page: delivery numbers, the group delivery choice, the HELO name and
// the copy option. It also starts a background lookup of this computer's name, whose result goes
// into the greeting name label.
QWidget* TFormOptions::BuildSenderGeneralPage() {
  auto* page = new QWidget(this);
  edtThreads_ = NewNumberBox("edtThreads", page);
  edtSendTimeOut_ = NewNumberBox("edtSendTimeOut", page);
  edtSenderPort_ = NewNumberBox("edtSenderPort", page);
  edtMailKeepDay_ = NewNumberBox("edtMailKeepDay", page);
  edtSndLogCount_ = NewNumberBox("edtSndLogCount", page);
  auto* numbers = new QGridLayout;
  // The lambda puts a caption, its buddy box and an optional unit label in columns 0 to 2 of row
  // r. An empty unit string leaves column 2 empty.
  auto row = [&](int r, const QString& caption, QWidget* box, const QString& after = {}) {
    auto* label = new QLabel(caption, page);
    label->setBuddy(box);
    numbers->addWidget(label, r, 0);
    numbers->addWidget(box, r, 1);
    if (!after.isEmpty()) numbers->addWidget(new QLabel(after, page), r, 2);
  };
  row(0, QStringLiteral("Delivery Threads:"), edtThreads_);
  row(1, QStringLiteral("Timeout:"), edtSendTimeOut_, QStringLiteral("milliseconds"));
  row(2, QStringLiteral("Port:"), edtSenderPort_);
  row(3, QStringLiteral("Delete sent mail after:"), edtMailKeepDay_, QStringLiteral("days"));
  row(4, QStringLiteral("Max line count of Log file:"), edtSndLogCount_);
  // Empty column 3 stretches, so the number boxes keep their natural width.
  numbers->setColumnStretch(3, 1);

  cbUseGroup_ = new QCheckBox(QStringLiteral("Use group delivery"), page);
  cbUseGroup_->setObjectName(QStringLiteral("cbUseGroup"));
  auto* noGroup = new QGroupBox(QStringLiteral("If not, then"), page);
  noGroup->setObjectName(QStringLiteral("rgNoGroupChoice"));
  // The group box is kept as a member, apart from its two radios.
  gbNoGroupChoice_ = noGroup;
  rbOneThread_ = NewRadio(QStringLiteral("All addresses in one thread."), "rbOneThread", noGroup);
  rbDifferentThreads_ = NewRadio(QStringLiteral("All address in different threads."), "rbDifferentThreads", noGroup);
  auto* ng = new QVBoxLayout(noGroup);
  ng->addWidget(rbOneThread_);
  ng->addWidget(rbDifferentThreads_);

  auto* helo = new QGroupBox(QStringLiteral("HELO Name"), page);
  rbHeloComputer_ = NewRadio(QStringLiteral("Your computer name."), "rbHeloComputer", helo);
  rbHeloRecipient_ = NewRadio(QStringLiteral("Recipients' mail server name."), "rbHeloRecipient", helo);
  rbHeloCustom_ = NewRadio(QStringLiteral("Customize:"), "rbHeloCustom", helo);
  edtHeloName_ = new QLineEdit(helo);
  edtHeloName_->setObjectName(QStringLiteral("edtHeloName"));
  auto* hv = new QGridLayout(helo);
  hv->addWidget(rbHeloComputer_, 0, 0, 1, 2);
  hv->addWidget(rbHeloRecipient_, 1, 0, 1, 2);
  hv->addWidget(rbHeloCustom_, 2, 0);
  hv->addWidget(edtHeloName_, 2, 1);
  lblGreetingName_ = new QLabel(helo);
  lblGreetingName_->setObjectName(QStringLiteral("lblGreetingName"));
  // The greeting label wraps, so a long name breaks over lines inside the HELO group.
  lblGreetingName_->setWordWrap(true);
  hv->addWidget(lblGreetingName_, 3, 0, 1, 2);
  // Each edit of the custom name updates the greeting label at once.
  connect(edtHeloName_, &QLineEdit::textChanged, this, [this] { ShowGreetingName(); });
  // GetLocalFqdn runs on its own thread so building the page does not wait for it. The result is
  // copied into a lambda queued to the dialog's thread, so localFqdn_, the flag and the label are
  // only touched there. A std::jthread joins when it is destroyed.
  fqdnLookup_ = std::jthread([this] {
    std::string fqdn = GetLocalFqdn();
    QMetaObject::invokeMethod(
        this,
        [this, fqdn] {
          localFqdn_ = fqdn;
          // The flag is set before ShowGreetingName runs, so the label switches from the
          // looking-up text to the real name.
          localFqdnKnown_ = true;
          ShowGreetingName();
        },
        Qt::QueuedConnection);
  });

  cbKeepMailCopy_ = new QCheckBox(QStringLiteral("Keep one copy of all sent-out email."), page);
  cbKeepMailCopy_->setObjectName(QStringLiteral("cbKeepMailCopy"));

  auto* groups = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(cbUseGroup_);
  left->addWidget(noGroup);
  left->addStretch();
  groups->addLayout(left);
  groups->addWidget(helo, 1);
  auto* v = new QVBoxLayout(page);
  v->addLayout(numbers);
  v->addLayout(groups);
  v->addWidget(cbKeepMailCopy_);
  v->addStretch();

  // Of the no-group radios, only rbOneThread_ is passed to Watch. Both share the group box as
  // parent and are auto-exclusive, so checking the other one toggles rbOneThread_ off.
  for (QWidget* w : std::initializer_list<QWidget*>{edtThreads_, edtSendTimeOut_, edtSenderPort_, edtMailKeepDay_,
                                                    edtSndLogCount_, cbUseGroup_, rbOneThread_, rbHeloComputer_,
                                                    rbHeloRecipient_, rbHeloCustom_, edtHeloName_, cbKeepMailCopy_})
    Watch(w);
  // Each of these buttons runs ApplyStates on every toggle. Switching between exclusive radios
  // toggles two buttons, so one click can run ApplyStates twice.
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{cbUseGroup_, rbHeloComputer_, rbHeloRecipient_,
                                                                    rbHeloCustom_})
    connect(b, &QAbstractButton::toggled, this, [this] { ApplyStates(); });
  return page;
}

// Shows the HELO name in use. Until the background lookup has finished, the label shows the
// looking-up text instead.
void TFormOptions::ShowGreetingName() {
  // Returns at once while the label does not exist.
  if (!lblGreetingName_) return;
  // Recipient checked gives 1, Customize checked gives 2, and any other state, including no radio
  // checked, gives 0.
  const int choice = rbHeloRecipient_->isChecked() ? 1 : rbHeloCustom_->isChecked() ? 2 : 0;
  lblGreetingName_->setText(
      QStringLiteral("Greeting name in use: ") +
      (localFqdnKnown_ ? QString::fromStdString(GreetingNameInUse(choice, edtHeloName_->text().toStdString(), localFqdn_))
                       : QStringLiteral("(looking up this computer's name)")));
}

// Builds the DNS page: a display-only list of detected servers, two option boxes, and an editable
// list of extra servers with add, remove and move buttons. ApplyDnsButtons recomputes the buttons
// after each edit of the address or change of selection.
QWidget* TFormOptions::BuildDnsPage() {
  auto* page = new QWidget(this);
  lbDetectedDNS_ = new QListWidget(page);
  lbDetectedDNS_->setObjectName(QStringLiteral("lbDetectedDNS"));
  // The detected list allows no selection; it is only for showing servers.
  lbDetectedDNS_->setSelectionMode(QAbstractItemView::NoSelection);
  lbDetectedDNS_->setFixedHeight(80);
  cbISPDNSFirst_ = new QCheckBox(QStringLiteral("Use autodetected DNS servers first."), page);
  cbISPDNSFirst_->setObjectName(QStringLiteral("cbISPDNSFirst"));
  cbUseCustomDNS_ = new QCheckBox(QStringLiteral("Use additional DNS servers below:"), page);
  cbUseCustomDNS_->setObjectName(QStringLiteral("cbUseCustomDNS"));

  auto* extra = new QGroupBox(QStringLiteral("Additional DNS server"), page);
  edtDNS_ = new TIPAddressEdit(extra);
  edtDNS_->setObjectName(QStringLiteral("edtDNS"));
  lbCustomDNS_ = new QListWidget(extra);
  lbCustomDNS_->setObjectName(QStringLiteral("lbCustomDNS"));
  // Extended selection lets Remove delete several rows at once. The move buttons act on the first
  // selected row only.
  lbCustomDNS_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  btnDNSAdd_ = NewButton(QStringLiteral("Add"), "btnDNSAdd", extra);
  btnDNSRemove_ = NewButton(QStringLiteral("Remove"), "btnDNSRemove", extra);
  btnDNSUp_ = NewButton(QStringLiteral("Move up"), "btnDNSUp", extra);
  btnDNSDown_ = NewButton(QStringLiteral("Move down"), "btnDNSDown", extra);
  auto* address = new QHBoxLayout;
  address->addWidget(new QLabel(QStringLiteral("DNS:"), extra));
  address->addWidget(edtDNS_);
  address->addWidget(btnDNSAdd_);
  address->addStretch();
  auto* side = new QVBoxLayout;
  for (QPushButton* b : {btnDNSRemove_, btnDNSUp_, btnDNSDown_}) side->addWidget(b);
  side->addStretch();
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(lbCustomDNS_, 1);
  listRow->addLayout(side);
  auto* ev = new QVBoxLayout(extra);
  ev->addLayout(address);
  ev->addLayout(listRow);

  auto* v = new QVBoxLayout(page);
  v->addWidget(new QLabel(QStringLiteral("Autodetected DNS servers list"), page));
  v->addWidget(lbDetectedDNS_);
  v->addWidget(cbISPDNSFirst_);
  v->addWidget(cbUseCustomDNS_);
  v->addWidget(extra, 1);

  // The custom list is not passed to Watch. AddDns, RemoveDns and MoveDns call MarkChanged
  // themselves.
  Watch(cbISPDNSFirst_);
  Watch(cbUseCustomDNS_);
  connect(edtDNS_, &TIPAddressEdit::textChanged, this, [this] { ApplyDnsButtons(); });
  connect(lbCustomDNS_, &QListWidget::itemSelectionChanged, this, [this] { ApplyDnsButtons(); });
  connect(btnDNSAdd_, &QPushButton::clicked, this, [this] { AddDns(); });
  connect(btnDNSRemove_, &QPushButton::clicked, this, [this] { RemoveDns(); });
  connect(btnDNSUp_, &QPushButton::clicked, this, [this] { MoveDns(-1); });
  connect(btnDNSDown_, &QPushButton::clicked, this, [this] { MoveDns(1); });
  return page;
}

namespace {
// Returns the lowest selected row, or -1 when nothing is selected or the list is empty. For
// example, rows 2 and 4 selected give 2.
int FirstSelectedRow(const QListWidget* list) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) return i;
  return -1;
}
}  // namespace

void TFormOptions::ApplyDnsButtons() {
  // DnsButtonStates decides all four states from three inputs: whether the typed text is an IP
  // pattern, the row count, and the first selected row (-1 for none).
  const DnsButtons b = DnsButtonStates(IsIPPattern(edtDNS_->text()), lbCustomDNS_->count(), FirstSelectedRow(lbCustomDNS_));
  btnDNSAdd_->setEnabled(b.add);
  btnDNSRemove_->setEnabled(b.remove);
  btnDNSUp_->setEnabled(b.moveUp);
  btnDNSDown_->setEnabled(b.moveDown);
}

void TFormOptions::AddDns() {
  // The text is checked again here, so an invalid address is never added even if the button is
  // enabled. Duplicates are not checked.
  if (!IsIPPattern(edtDNS_->text())) return;
  lbCustomDNS_->addItem(edtDNS_->text());
  edtDNS_->clear();
  MarkChanged();
  ApplyDnsButtons();
}

void TFormOptions::RemoveDns() {
  const auto selected = lbCustomDNS_->selectedItems();
  if (selected.isEmpty()) return;
  // Deleting a QListWidgetItem also removes it from its list.
  for (QListWidgetItem* item : selected) delete item;
  MarkChanged();
  ApplyDnsButtons();
}

// Moves the first selected row one place by swapping its text with its neighbour's, not by moving
// the items. A step of -1 moves up and 1 moves down.
void TFormOptions::MoveDns(int step) {
  const int from = FirstSelectedRow(lbCustomDNS_);
  const int to = from + step;
  // Does nothing with no selection or at either end. For example, from row 0 with step -1, to is
  // -1 and the method returns.
  if (from < 0 || to < 0 || to >= lbCustomDNS_->count()) return;
  const QString moved = lbCustomDNS_->item(from)->text();
  lbCustomDNS_->item(from)->setText(lbCustomDNS_->item(to)->text());
  lbCustomDNS_->item(to)->setText(moved);
  // The selection follows the entry to its new row, so repeated clicks keep moving the same entry;
  // any other selected rows are dropped.
  lbCustomDNS_->clearSelection();
  lbCustomDNS_->item(to)->setSelected(true);
  // This also makes the new row the current item, so keyboard focus follows the entry.
  lbCustomDNS_->setCurrentRow(to, QItemSelectionModel::Select);
  MarkChanged();
  ApplyDnsButtons();
}

// Builds the Fail page: what to do after a failed send, the notify-mail addresses and templates,
// and the retry count and interval.
QWidget* TFormOptions::BuildFailPage() {
  auto* page = new QWidget(this);
  auto* when = new QGroupBox(QStringLiteral("When send unsuccessfully"), page);
  rbFailFlag_ = NewRadio(QStringLiteral("Only flag FAIL"), "rbFailFlag", when);
  rbFailNotifySender_ = NewRadio(QStringLiteral("Send a notify-mail to mail sender"), "rbFailNotifySender", when);
  rbFailNotifySpecial_ =
      NewRadio(QStringLiteral("Send a notify-mail to a special address"), "rbFailNotifySpecial", when);
  // The button group gives the three choices ids 1, 2 and 3, so checkedId reports the chosen mode
  // as a number. Buttons in a QButtonGroup are exclusive by default.
  failGroup_ = new QButtonGroup(this);
  failGroup_->addButton(rbFailFlag_, 1);
  failGroup_->addButton(rbFailNotifySender_, 2);
  failGroup_->addButton(rbFailNotifySpecial_, 3);
  edtNotifyAddress_ = new QLineEdit(when);
  edtNotifyAddress_->setObjectName(QStringLiteral("edtNotifyAddress"));
  cbDeleteAfterNotify_ = new QCheckBox(QStringLiteral("Delete the failed mail after sending notify-email"), when);
  cbDeleteAfterNotify_->setObjectName(QStringLiteral("cbDeleteAfterNotify"));
  btnCustNagMail_ = NewButton(QStringLiteral("Customize general notify-mail"), "btnCustNagMail", when);
  btnCustNagMailAR_ = NewButton(QStringLiteral("Customize after-retry notify-mail"), "btnCustNagMailAR", when);
  edtMailMaster_ = new QLineEdit(when);
  edtMailMaster_->setObjectName(QStringLiteral("edtMailMaster"));
  lblMailMaster_ = new QLabel(QStringLiteral("FROM address of notify-mail:"), when);
  lblMailMaster_->setBuddy(edtMailMaster_);
  auto* wg = new QGridLayout(when);
  wg->addWidget(rbFailFlag_, 0, 0, 1, 2);
  wg->addWidget(rbFailNotifySender_, 1, 0, 1, 2);
  wg->addWidget(rbFailNotifySpecial_, 2, 0);
  wg->addWidget(edtNotifyAddress_, 2, 1);
  wg->addWidget(cbDeleteAfterNotify_, 3, 0, 1, 2);
  auto* custom = new QHBoxLayout;
  custom->addWidget(btnCustNagMail_);
  custom->addWidget(btnCustNagMailAR_);
  custom->addStretch();
  wg->addLayout(custom, 4, 0, 1, 2);
  wg->addWidget(lblMailMaster_, 5, 0);
  wg->addWidget(edtMailMaster_, 5, 1);
  wg->setColumnStretch(1, 1);

  auto* retry = new QGroupBox(QStringLiteral("Retry"), page);
  cbRetry_ = new QCheckBox(QStringLiteral("Allow retry"), retry);
  cbRetry_->setObjectName(QStringLiteral("cbRetry"));
  edtRetryCount_ = NewNumberBox("edtRetryCount", retry);
  edtRetryInterval_ = NewNumberBox("edtRetryInterval", retry);
  lblRetryCount_ = new QLabel(QStringLiteral("Retry count:"), retry);
  lblRetryInterval_ = new QLabel(QStringLiteral("Retry interval:"), retry);
  lblRetrySeconds_ = new QLabel(QStringLiteral("seconds"), retry);
  auto* rg = new QGridLayout(retry);
  rg->addWidget(cbRetry_, 0, 0, 1, 3);
  rg->addWidget(lblRetryCount_, 1, 0);
  rg->addWidget(edtRetryCount_, 1, 1);
  rg->addWidget(lblRetryInterval_, 2, 0);
  rg->addWidget(edtRetryInterval_, 2, 1);
  rg->addWidget(lblRetrySeconds_, 2, 2);
  rg->setColumnStretch(3, 1);

  auto* v = new QVBoxLayout(page);
  v->addWidget(when);
  v->addWidget(retry);
  v->addStretch();

  for (QWidget* w : std::initializer_list<QWidget*>{rbFailFlag_, rbFailNotifySender_, rbFailNotifySpecial_,
                                                    edtNotifyAddress_, cbDeleteAfterNotify_, edtMailMaster_, cbRetry_,
                                                    edtRetryCount_, edtRetryInterval_})
    Watch(w);
  // buttonClicked is emitted only when a button is clicked, not when setChecked is called, so this
  // runs ApplyStates for user clicks only.
  connect(failGroup_, &QButtonGroup::buttonClicked, this, [this] { ApplyStates(); });
  connect(cbRetry_, &QCheckBox::toggled, this, [this] { ApplyStates(); });
  // Both customize buttons open the same editor, each with a different template kind.
  connect(btnCustNagMail_, &QPushButton::clicked, this, [this] { OpenTemplateEditor(NagTemplateKind::General); });
  connect(btnCustNagMailAR_, &QPushButton::clicked, this,
          [this] { OpenTemplateEditor(NagTemplateKind::AfterRetry); });
  return page;
}

// Opens the notify-mail template editor: through the hook when one is set, otherwise as a modal
// TFormCustNagMail on the dialog's settings. Nothing here marks the dialog changed afterwards.
void TFormOptions::OpenTemplateEditor(NagTemplateKind kind) {
  if (hooks_.showTemplateEditor) {
    hooks_.showTemplateEditor(kind);
    return;
  }
  TFormCustNagMail editor(settings_, kind, this);
  editor.exec();
}

}  // namespace kovra::monitor
