// "SMTP server": one relay route of the delivery engine list. Opened empty
// by "Add" (port 25) and filled by "Edit", where the host stays as it is.
#pragma once

#include <QDialog>
#include <QString>

#include "common/records.h"
#include "monitor/core/route_login.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kovra::monitor {

class TNumberBox;

// The box shown when Save is pressed with no host.
QString EmptyHostMessage();

class TFormSMTP : public QDialog {
  Q_OBJECT
 public:
  explicit TFormSMTP(QWidget* parent = nullptr);

  // For "Edit": the row's values, the host read-only.
  void SetRoute(const QString& host, int port, bool auth, const QString& username, const QString& password);

  QString Host() const;
  int Port() const;
  bool Auth() const;
  QString Username() const;
  QString Password() const;

  // The login method and the OAuth columns (flow, token URL, client id,
  // client secret, scope, refresh token) of the row being edited.
  void SetLogin(const TSMTPList& row);
  // Host, port, auth, username, password and the login columns as typed.
  TSMTPList Route() const;
  // Where the test finds the extra CA bundle, its time-out and DNS servers.
  void SetTestSettings(const RouteTestSettings& s) { testSettings_ = s; }
  // Fills the OAuth boxes from a preset (the Microsoft 365 and Google buttons).
  void ApplyPreset(const OAuthPreset& preset);
  // Starts the route test (the "Test" button); its steps appear below it.
  void StartTest();
  QString TestTranscript() const;
  const RouteTestRunner& Tester() const { return *tester_; }

 private:
  void ApplyAuthState();
  void TrySave();
  RelayAuthMethod Method() const;
  std::string Flow() const;

  QLineEdit* edtHost_;
  TNumberBox* edtPort_;
  QCheckBox* cbAuth_;
  QLineEdit* edtUsername_;
  QLineEdit* edtPassword_;
  QPushButton* btnSave_;
  QComboBox* cbMethod_;
  QComboBox* cbFlow_;
  QLineEdit* edtTokenUrl_;
  QLineEdit* edtClientId_;
  QLineEdit* edtClientSecret_;
  QLineEdit* edtScope_;
  QLineEdit* edtRefreshToken_;
  QPushButton* btnMicrosoft_;
  QPushButton* btnGoogle_;
  QPushButton* btnTest_;
  QPlainTextEdit* txtTest_;
  RouteTestRunner* tester_;
  RouteTestSettings testSettings_;
};

}  // namespace kovra::monitor
