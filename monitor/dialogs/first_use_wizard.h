// "Wizard": the first-use settings, walked through once on the very first
// start: the server's name, the administrator password, authentication and
// the allowed addresses. Finish writes them where the server reads them
// (the password into the machine store in the server's cipher format, the
// rest through the settings store) and hands the password to the control
// connection so the first connection logs in without asking.
#pragma once

#include <functional>

#include <QString>
#include <QWizard>

class QButtonGroup;
class QCheckBox;
class QLineEdit;

namespace kovra::monitor {

class MonitorSettings;
class TIPRangeEditor;

class TFormFirstUseWizard : public QWizard {
  Q_OBJECT

 public:
  enum PageId { pgDefault, pgSetServerName, pgSetAdminPassword, pgSetAuth, pgSetIPFilter, pgFinish };

  // `rememberPassword` gets the password at Finish (the communication
  // module's RememberedPassword); `openAccountManager` runs the account
  // manager over the wizard (nothing when empty: the button is hidden).
  TFormFirstUseWizard(MonitorSettings& settings, std::function<void(const QString&)> rememberPassword,
                      std::function<void(QWidget*)> openAccountManager = {}, QWidget* parent = nullptr);

  TIPRangeEditor* IPEditor() const { return ipEditor_; }

  // The Finish steps in order; false (with the error shown) when one failed,
  // and the wizard then stays open on its last page.
  bool SaveAndApply();

 protected:
  bool validateCurrentPage() override;

 private:
  MonitorSettings& settings_;
  std::function<void(const QString&)> rememberPassword_;
  QLineEdit* edtServerName_ = nullptr;
  QLineEdit* edtPassword_ = nullptr;
  QLineEdit* edtConfirm_ = nullptr;
  QCheckBox* cbNeedAuth_ = nullptr;
  TIPRangeEditor* ipEditor_ = nullptr;
  QButtonGroup* rgIfNoAllowIPs_ = nullptr;
};

}  // namespace kovra::monitor
