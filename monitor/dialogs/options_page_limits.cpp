// Server Properties: the Limits page, the [Limits] keys. Each limit is a
// number of recipients; 0 switches that one off. An account's own limits
// are set in its account dialog.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <initializer_list>

#include "monitor/dialogs/number_box.h"
#include "monitor/dialogs/options_dialog.h"

namespace kovra::monitor {

// Builds the Limits page: hour and day limits for each account and for each client address, plus
// an automatic lock with its minutes. All six controls are passed to Watch.
QWidget* TFormOptions::BuildLimitsPage() {
  auto* page = new QWidget(this);
  edtAccountPerHour_ = NewNumberBox("edtAccountPerHour", page);
  edtAccountPerDay_ = NewNumberBox("edtAccountPerDay", page);
  edtAddressPerHour_ = NewNumberBox("edtAddressPerHour", page);
  edtAddressPerDay_ = NewNumberBox("edtAddressPerDay", page);
  edtAutoLockMinutes_ = NewNumberBox("edtAutoLockMinutes", page);
  cbAutoLock_ = new QCheckBox(QStringLiteral("Lock an account refused at its limit for longer than:"), page);
  cbAutoLock_->setObjectName(QStringLiteral("cbAutoLock"));

  // The lambda makes a titled group with one hour box and one day box. Both groups use the same
  // row captions.
  auto group = [&](const QString& title, TNumberBox* hour, TNumberBox* day) {
    auto* box = new QGroupBox(title, page);
    auto* form = new QFormLayout(box);
    form->addRow(QStringLiteral("Recipients per hour:"), hour);
    form->addRow(QStringLiteral("Recipients per day:"), day);
    return box;
  };
  auto* lockRow = new QHBoxLayout;
  lockRow->addWidget(cbAutoLock_);
  lockRow->addWidget(edtAutoLockMinutes_);
  // The minutes caption is a plain label, and no member keeps it.
  lockRow->addWidget(new QLabel(QStringLiteral("minutes"), page));
  lockRow->addStretch();
  // The line break is written into the text itself, because the label does not word-wrap.
  auto* hint = new QLabel(QStringLiteral("0 turns a limit off. At a limit, further recipients are refused for a "
                                         "while\n(the mail program tries again later) and MailMasterAddress gets "
                                         "one mail an hour about it."),
                          page);
  hint->setObjectName(QStringLiteral("lblLimitsHint"));

  auto* v = new QVBoxLayout(page);
  v->addWidget(group(QStringLiteral("Each account (SMTP authentication)"), edtAccountPerHour_, edtAccountPerDay_));
  v->addWidget(group(QStringLiteral("Each client address (without authentication)"), edtAddressPerHour_,
                     edtAddressPerDay_));
  v->addLayout(lockRow);
  v->addWidget(hint);
  v->addStretch();

  for (QWidget* w : std::initializer_list<QWidget*>{edtAccountPerHour_, edtAccountPerDay_, edtAddressPerHour_,
                                                    edtAddressPerDay_, edtAutoLockMinutes_, cbAutoLock_})
    Watch(w);
  // Toggling the lock box enables or disables the minutes box directly, not through ApplyStates.
  // This happens only on a toggle.
  connect(cbAutoLock_, &QCheckBox::toggled, edtAutoLockMinutes_, &QWidget::setEnabled);
  return page;
}

}  // namespace kovra::monitor
