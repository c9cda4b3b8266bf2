// The account dialog, "Add SMTP Account" or "Edit SMTP Account": one user
// account's fields, its flags and its own IP list. It only collects values;
// the account manager decides what to do with them.
#pragma once

#include <QDialog>
#include <QStringList>

#include "common/records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kovra::monitor {

// Max Mail Size of a new account, in KB: what typical accounts hold.
inline constexpr int kNewAccountMaxMailSizeKB = 10240;

class TFormAddAccount : public QDialog {
  Q_OBJECT

 public:
  enum class Mode { Add, Edit };
  explicit TFormAddAccount(Mode mode, QWidget* parent = nullptr);

  // Fills every control from the account; the confirmation gets the password.
  void SetAccount(const TUsersList& account);
  // The typed fields and flags over `base` (fields the dialog has no control
  // for are taken from it).
  TUsersList Values(const TUsersList& base = {}) const;

  QStringList IPList() const { return ipList_; }
  void SetIPList(const QStringList& lines) { ipList_ = lines; }

  // After an account was added: ready for the next one.
  void ClearLoginAndPasswords();

  QPushButton* SaveButton() const { return btnSave_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateSave();
  void SaveClicked();
  void EditIPList();

  QLineEdit* edtLoginName_ = nullptr;
  QLineEdit* edtPassword_ = nullptr;
  QLineEdit* edtConfirm_ = nullptr;
  QLineEdit* edtDescription_ = nullptr;
  QLineEdit* edtFullName_ = nullptr;
  QLineEdit* edtDepartment_ = nullptr;
  QSpinBox* seMaxSendLog_ = nullptr;
  QSpinBox* seMaxMailSize_ = nullptr;
  QCheckBox* cbHisOwnComputer_ = nullptr;
  QPushButton* btnIPList_ = nullptr;
  QCheckBox* cbCustDNS_ = nullptr;
  QCheckBox* cbCustSMTP_ = nullptr;
  QCheckBox* cbCustRule_ = nullptr;
  QCheckBox* cbSupervisor_ = nullptr;
  QCheckBox* cbLocked_ = nullptr;
  QSpinBox* seRcptPerHour_ = nullptr;
  QSpinBox* seRcptPerDay_ = nullptr;
  QPushButton* btnSave_ = nullptr;
  QLabel* lblRule_ = nullptr;
  QStringList ipList_;
};

}  // namespace kovra::monitor
