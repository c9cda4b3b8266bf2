// TFormOptions, "Server Properties": every setting of the server, its
// delivery routes, rules, DNS servers, signatures and DKIM signing domains. It edits the settings
// store and its own copies of the lists; Save writes them all (Settings.ini,
// the text lists, SMTPs.dat, the signatures) and asks the server to reload.
//
// The pages are built in options_page_*.cpp, one file per page or two; this
// header names every control the rules and the tests reach.
#pragma once

#include <QDialog>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "monitor/core/engine_list.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabWidget;
class QTextBrowser;
class QTreeView;
class QTreeWidget;

namespace kovra::monitor {

class DkimDomainModel;
class MonitorSettings;
class TIPAddressEdit;
class TIPRangeEditor;
class TNumberBox;
enum class NagTemplateKind;

// What the dialog asks of the main window.
struct OptionsDialogHooks {
  // "LDST" and the identity again; false when not connected or refused.
  std::function<bool()> reloadServerSettings;
  // The SMTP account manager, opened modally.
  std::function<void()> showAccountManager;
  // The template editors; by default the dialog opens its own.
  std::function<void(NagTemplateKind)> showTemplateEditor;
};

class TFormOptions : public QDialog {
  Q_OBJECT
 public:
  TFormOptions(MonitorSettings& settings, OptionsDialogHooks hooks, QWidget* parent = nullptr);
  ~TFormOptions() override;

  // The General page's server labels, set by the opener: from the identity
  // the main window read when connected, "Disconnected" otherwise.
  void ShowServerIdentity(bool connected);

  // Whether there are unsaved changes (Save is enabled).
  bool Modified() const;
  // Save as the button does; false when a file could not be written (the
  // dialog then stays open with Save enabled).
  bool SaveSettings();
  void SetDefault();
  // The help topic of the visible page.
  QString HelpTopic() const;

  const DeliveryEngineList& Engines() const { return engines_; }

 public slots:
  void reject() override;  // Cancel and Escape: the close question

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // options_dialog.cpp
  void LoadControls();
  void StoreControls();
  void ApplyStates();
  void MarkChanged();
  void Watch(QWidget* control);
  bool MayClose();
  QWidget* WithCaption(const QString& caption, QWidget* field, const QString& after = {});

  // options_page_general.cpp: General, SMTP, Signature, Report Error, Proxy, Message Service
  QWidget* BuildGeneralPage();
  QWidget* BuildSmtpPage();
  QWidget* BuildSignaturePage();
  QWidget* BuildReportErrorPage();
  QWidget* BuildProxyPage();
  QWidget* BuildMessageServicePage();
  void ChangeServerName();
  void PreviewSignature();

  // options_page_sender.cpp: Sender's General, DNS and Fail
  QWidget* BuildSenderPage();
  QWidget* BuildSenderGeneralPage();
  QWidget* BuildDnsPage();
  QWidget* BuildFailPage();
  void ApplyDnsButtons();
  void AddDns();
  void RemoveDns();
  void MoveDns(int step);
  void OpenTemplateEditor(NagTemplateKind kind);

  // options_page_dkim.cpp: DKIM
  QWidget* BuildDkimPage();
  // options_page_limits.cpp: sending limits
  QWidget* BuildLimitsPage();
  void LoadDkimTable();

  // options_page_delivery.cpp: the delivery engines and the rules
  QWidget* BuildDeliveryPage();
  QWidget* BuildRulePage();
  void FillEngines(const QList<int>& select);
  QList<int> SelectedEngines() const;
  void ApplyEngineButtons();
  void EnginesChanged(const QList<int>& select);
  void AddEngine();
  void AddInternalEngine();
  void AddHostedEngine();
  void EditEngine();
  void EditHostedEngine();
  void RemoveEngines();
  void MoveEngine(int step);
  void SetEnginesEnabled(bool enabled);
  void FillRuleEngines();
  QList<int> SelectedRules() const;
  void ApplyRuleButtons();
  void ShowRuleOptionPage();
  void AddOrChangeRule(bool change);
  void RemoveRules();
  void MoveRule(int step);
  void LoadRuleIntoEditor();

  MonitorSettings& settings_;
  OptionsDialogHooks hooks_;
  DeliveryEngineList engines_;
  bool loading_ = false;
  bool selecting_ = false;  // selection changed by the dialog, not by a click
  std::unique_ptr<QTemporaryDir> previewFolder_;

  QTabWidget* pages_ = nullptr;
  QTabWidget* senderPages_ = nullptr;
  QTabWidget* smtpPages_ = nullptr;
  QPushButton *btnHelp_ = nullptr, *btnSave_ = nullptr, *btnDefault_ = nullptr, *btnCancel_ = nullptr;

  // General
  QLabel *lblServerName_ = nullptr, *lblServerSoftware_ = nullptr, *lblServerVersion_ = nullptr;
  QPlainTextEdit* mmBindIPs_ = nullptr;
  QPushButton* btnChangeServerName_ = nullptr;
  QCheckBox* cbCheckUpdate_ = nullptr;
  // SMTP
  TNumberBox *edtSMTPPort_ = nullptr, *edtSMTPTimeOut_ = nullptr, *edtRcvLogCount_ = nullptr;
  QCheckBox* cbSMTPAuth_ = nullptr;
  QPushButton* btnAccountManager_ = nullptr;
  TIPRangeEditor* ipEditor_ = nullptr;
  QRadioButton *rbBlockAll_ = nullptr, *rbAllowAll_ = nullptr;
  // Sender / General
  TNumberBox *edtThreads_ = nullptr, *edtSendTimeOut_ = nullptr, *edtSenderPort_ = nullptr;
  TNumberBox *edtMailKeepDay_ = nullptr, *edtSndLogCount_ = nullptr;
  QCheckBox* cbUseGroup_ = nullptr;
  QWidget* gbNoGroupChoice_ = nullptr;
  QRadioButton *rbOneThread_ = nullptr, *rbDifferentThreads_ = nullptr;
  QRadioButton *rbHeloComputer_ = nullptr, *rbHeloRecipient_ = nullptr, *rbHeloCustom_ = nullptr;
  QLineEdit* edtHeloName_ = nullptr;
  // The greeting the server's deliveries give, as the choice above makes it.
  QLabel* lblGreetingName_ = nullptr;
  void ShowGreetingName();
  std::string localFqdn_;
  bool localFqdnKnown_ = false;
  std::jthread fqdnLookup_;  // the name lookup may wait for DNS: never on the window's thread
  QCheckBox* cbKeepMailCopy_ = nullptr;
  // Sender / DNS
  QListWidget* lbDetectedDNS_ = nullptr;
  QCheckBox *cbISPDNSFirst_ = nullptr, *cbUseCustomDNS_ = nullptr;
  TIPAddressEdit* edtDNS_ = nullptr;
  QListWidget* lbCustomDNS_ = nullptr;
  QPushButton *btnDNSAdd_ = nullptr, *btnDNSRemove_ = nullptr, *btnDNSUp_ = nullptr, *btnDNSDown_ = nullptr;
  // Sender / Delivery
  QTreeWidget* lvEngines_ = nullptr;
  QPushButton *btnEngineAdd_ = nullptr, *btnEngineAddInternal_ = nullptr, *btnEngineAddHosted_ = nullptr;
  QPushButton *btnEngineEdit_ = nullptr, *btnEngineEditHosted_ = nullptr, *btnEngineRemove_ = nullptr;
  QPushButton *btnEngineUp_ = nullptr, *btnEngineDown_ = nullptr, *btnEngineActive_ = nullptr,
              *btnEngineDeactive_ = nullptr;
  // Sender / Fail
  QRadioButton *rbFailFlag_ = nullptr, *rbFailNotifySender_ = nullptr, *rbFailNotifySpecial_ = nullptr;
  QButtonGroup* failGroup_ = nullptr;
  QLineEdit* edtNotifyAddress_ = nullptr;
  QCheckBox* cbDeleteAfterNotify_ = nullptr;
  QPushButton *btnCustNagMail_ = nullptr, *btnCustNagMailAR_ = nullptr;
  QLabel* lblMailMaster_ = nullptr;
  QLineEdit* edtMailMaster_ = nullptr;
  QCheckBox* cbRetry_ = nullptr;
  QLabel *lblRetryCount_ = nullptr, *lblRetryInterval_ = nullptr, *lblRetrySeconds_ = nullptr;
  TNumberBox *edtRetryCount_ = nullptr, *edtRetryInterval_ = nullptr;
  // Sender / Rule
  QCheckBox* cbUseRule_ = nullptr;
  QComboBox* cbRuleOption_ = nullptr;
  QStackedWidget* nbRule_ = nullptr;
  QLineEdit* edtRuleValue_ = nullptr;
  TNumberBox* edtRuleSize_ = nullptr;
  QComboBox* cbRuleUnit_ = nullptr;
  QComboBox* cbRuleEngine_ = nullptr;
  QPushButton *btnRuleAdd_ = nullptr, *btnRuleChange_ = nullptr, *btnRuleRemove_ = nullptr;
  QPushButton *btnRuleUp_ = nullptr, *btnRuleDown_ = nullptr;
  QListWidget* lbRules_ = nullptr;
  // Signature
  QCheckBox* cbInsertSignature_ = nullptr;
  QLabel *lblTextSign_ = nullptr, *lblHTMLSign_ = nullptr;
  QPlainTextEdit *mmTextSign_ = nullptr, *mmHTMLSign_ = nullptr;
  QPushButton* btnPreview_ = nullptr;
  QTextBrowser* wbPreview_ = nullptr;
  // Report Error (hidden)
  QLineEdit *edtYourEmail_ = nullptr, *edtErrorSMTP_ = nullptr, *edtErrorUsername_ = nullptr,
            *edtErrorPassword_ = nullptr;
  TNumberBox* edtErrorPort_ = nullptr;
  QCheckBox* cbErrorAuth_ = nullptr;
  QLabel *lblErrorUsername_ = nullptr, *lblErrorPassword_ = nullptr;
  // Proxy
  QCheckBox *cbUseProxy_ = nullptr, *cbProxyAuth_ = nullptr;
  QComboBox* cbSocksVersion_ = nullptr;
  QLineEdit *edtProxyHost_ = nullptr, *edtProxyUsername_ = nullptr, *edtProxyPassword_ = nullptr;
  TNumberBox* edtProxyPort_ = nullptr;
  QLabel *lblSocksVersion_ = nullptr, *lblProxyHost_ = nullptr, *lblProxyPort_ = nullptr,
         *lblProxyUsername_ = nullptr, *lblProxyPassword_ = nullptr;
  // Message Service
  TNumberBox *edtMessageServicePort_ = nullptr, *edtMessageServiceTimeout_ = nullptr;
  // DKIM
  QCheckBox* cbDkimEnabled_ = nullptr;
  DkimDomainModel* dkimModel_ = nullptr;
  QTreeView* lvDkimDomains_ = nullptr;
  QLabel* lblDkimProblems_ = nullptr;
  QPushButton* btnDkimReload_ = nullptr;
  // Limits
  TNumberBox *edtAccountPerHour_ = nullptr, *edtAccountPerDay_ = nullptr, *edtAddressPerHour_ = nullptr,
             *edtAddressPerDay_ = nullptr, *edtAutoLockMinutes_ = nullptr;
  QCheckBox* cbAutoLock_ = nullptr;
};

}  // namespace kovra::monitor

namespace kovra::monitor {
// The main window's "Properties" and "Server Properties": a new dialog each
// time, with the identity the main window holds, its reload after Save and
// its account manager.
void ShowServerProperties(MonitorSettings& settings, QWidget* mainWindow);
}  // namespace kovra::monitor
