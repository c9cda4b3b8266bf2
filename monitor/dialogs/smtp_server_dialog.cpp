/*
 * Builds the relay-route dialog and keeps its boxes in line with the chosen login. The
 * Authentication check, the method box and the token-source box all feed ApplyAuthState, which
 * asks LoginBoxesFor which fields apply and greys the rest. SetRoute and SetLogin fill the dialog
 * from an existing row, and Route collects everything back into a TSMTPList. ApplyPreset
 * round-trips through Route, ApplyOAuthPreset and SetLogin. The Test button hands Route to a
 * RouteTestRunner whose signals fill the transcript, and Save is accepted only with a non-blank
 * host.
 */
#include "monitor/dialogs/smtp_server_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/dialogs/help.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/number_box.h"

namespace kovra::monitor {
namespace {

// Usable boxes are white, unusable ones take the button face, as the
// administrator knows them from the other dialogs.
void SetBoxUsable(QLineEdit* box, bool usable) {
  // The base colour is taken from the box's own Button role, so a disabled box matches the button
  // face of the current palette.
  box->setEnabled(usable);
  QPalette p = box->palette();
  p.setColor(QPalette::Base, usable ? QColor(Qt::white) : box->palette().color(QPalette::Button));
  box->setPalette(p);
}

// Masked echo is used only for the client secret and refresh token boxes.
QLineEdit* NewBox(QWidget* parent, const char* name, bool secret = false) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QLatin1String(name));
  if (secret) box->setEchoMode(QLineEdit::Password);
  return box;
}

// The method box lists the column values in this order.
constexpr RelayAuthMethod kMethods[] = {RelayAuthMethod::Login, RelayAuthMethod::Plain, RelayAuthMethod::XOAuth2,
                                        RelayAuthMethod::Auto};
// Index 0 is client credentials and 1 is refresh token, the same order as the token-source box's
// items. Flow and SetLogin both rely on that match.
const char* const kFlows[] = {kFlowClientCredentials, kFlowRefreshToken};

}  // namespace

QString EmptyHostMessage() { return QStringLiteral("Please enter the host name or address of the SMTP server."); }

TFormSMTP::TFormSMTP(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormSMTP"));
  setWindowTitle(QStringLiteral("SMTP server"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  edtHost_ = new QLineEdit(this);
  edtHost_->setObjectName(QStringLiteral("edtHost"));
  edtHost_->setMaxLength(80);
  edtHost_->setMinimumWidth(220);
  edtPort_ = new TNumberBox(kNoBounds, this);
  edtPort_->setObjectName(QStringLiteral("edtPort"));
  edtPort_->setValue(25);
  cbAuth_ = new QCheckBox(QStringLiteral("Authentication"), this);
  cbAuth_->setObjectName(QStringLiteral("cbAuth"));
  edtUsername_ = new QLineEdit(this);
  edtUsername_->setObjectName(QStringLiteral("edtUsername"));
  edtUsername_->setMaxLength(80);
  edtPassword_ = new QLineEdit(this);
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtPassword_->setEchoMode(QLineEdit::Password);
  edtPassword_->setMaxLength(80);

  btnSave_ = new QPushButton(QStringLiteral("Save"), this);
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  btnSave_->setDefault(true);
  auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));

  cbMethod_ = new QComboBox(this);
  cbMethod_->setObjectName(QStringLiteral("cbMethod"));
  // The item order must match kMethods, since Method maps the current index straight into that
  // array.
  cbMethod_->addItems({QStringLiteral("LOGIN"), QStringLiteral("PLAIN"), QStringLiteral("XOAUTH2"),
                       QStringLiteral("Auto")});
  cbFlow_ = new QComboBox(this);
  cbFlow_->setObjectName(QStringLiteral("cbFlow"));
  // Two items only; Flow treats every index except 1 as client credentials.
  cbFlow_->addItems({QStringLiteral("Client credentials"), QStringLiteral("Refresh token")});
  edtTokenUrl_ = NewBox(this, "edtTokenUrl");
  edtTokenUrl_->setMinimumWidth(360);
  edtClientId_ = NewBox(this, "edtClientId");
  edtClientSecret_ = NewBox(this, "edtClientSecret", true);
  edtScope_ = NewBox(this, "edtScope");
  edtRefreshToken_ = NewBox(this, "edtRefreshToken", true);
  btnMicrosoft_ = new QPushButton(QStringLiteral("Microsoft 365"), this);
  btnMicrosoft_->setObjectName(QStringLiteral("btnMicrosoft"));
  btnGoogle_ = new QPushButton(QStringLiteral("Google"), this);
  btnGoogle_->setObjectName(QStringLiteral("btnGoogle"));
  btnTest_ = new QPushButton(QStringLiteral("Test"), this);
  btnTest_->setObjectName(QStringLiteral("btnTest"));
  txtTest_ = new QPlainTextEdit(this);
  txtTest_->setObjectName(QStringLiteral("txtTest"));
  txtTest_->setReadOnly(true);
  txtTest_->setMinimumHeight(110);
  auto* btnHelp = new QPushButton(QStringLiteral("Help"), this);
  btnHelp->setObjectName(QStringLiteral("btnHelp"));
  // Created once and reused: each Test click starts it again on the current Route.
  tester_ = new RouteTestRunner(this);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Host: "), edtHost_);
  form->addRow(QStringLiteral("Port: "), edtPort_);
  form->addRow(QString(), cbAuth_);
  form->addRow(QStringLiteral("Method: "), cbMethod_);
  form->addRow(QStringLiteral("Username: "), edtUsername_);
  form->addRow(QStringLiteral("Password: "), edtPassword_);
  auto* oauth = new QGroupBox(QStringLiteral("OAuth 2.0 token"), this);
  oauth->setObjectName(QStringLiteral("grpOAuth"));
  auto* oauthForm = new QFormLayout(oauth);
  auto* presets = new QHBoxLayout;
  presets->addWidget(btnMicrosoft_);
  presets->addWidget(btnGoogle_);
  presets->addStretch();
  oauthForm->addRow(QStringLiteral("Presets: "), presets);
  oauthForm->addRow(QStringLiteral("Token source: "), cbFlow_);
  oauthForm->addRow(QStringLiteral("Token URL: "), edtTokenUrl_);
  oauthForm->addRow(QStringLiteral("Client ID: "), edtClientId_);
  oauthForm->addRow(QStringLiteral("Client secret: "), edtClientSecret_);
  oauthForm->addRow(QStringLiteral("Scope: "), edtScope_);
  oauthForm->addRow(QStringLiteral("Refresh token: "), edtRefreshToken_);
  auto* test = new QHBoxLayout;
  test->addWidget(btnTest_);
  test->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnHelp);
  buttons->addStretch();
  buttons->addWidget(btnSave_);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(oauth);
  layout->addLayout(test);
  layout->addWidget(txtTest_);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Any of the three inputs that decide the login shape re-runs ApplyAuthState, so the box states
  // follow each change immediately.
  connect(cbAuth_, &QCheckBox::toggled, this, [this] { ApplyAuthState(); });
  connect(cbMethod_, &QComboBox::currentIndexChanged, this, [this] { ApplyAuthState(); });
  connect(cbFlow_, &QComboBox::currentIndexChanged, this, [this] { ApplyAuthState(); });
  connect(btnMicrosoft_, &QPushButton::clicked, this, [this] { ApplyPreset(kMicrosoft365Preset); });
  connect(btnGoogle_, &QPushButton::clicked, this, [this] { ApplyPreset(kGooglePreset); });
  connect(btnTest_, &QPushButton::clicked, this, [this] { StartTest(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelpTopic(this, QStringLiteral("::/SMTPServer.htm")); });
  connect(tester_, &RouteTestRunner::step, this, [this](const QString& line, bool ok) {
    // Both prefixes are six characters long, so step texts line up in the transcript.
    txtTest_->appendPlainText((ok ? QStringLiteral("ok    ") : QStringLiteral("FAIL  ")) + line);
  });
  connect(tester_, &RouteTestRunner::newRefreshToken, this, [this](const QString& t) {
    // The old one may stop working: the new one is what Save must keep.
    edtRefreshToken_->setText(t);
    txtTest_->appendPlainText(QStringLiteral("The endpoint sent a new refresh token; Save keeps it."));
  });
  connect(tester_, &RouteTestRunner::finished, this, [this](bool ok) {
    txtTest_->appendPlainText(ok ? QStringLiteral("Route test passed.") : QStringLiteral("Route test failed."));
    // Test was greyed when the run started, so a second run cannot overlap. Finishing re-enables
    // it whether the route passed or failed.
    btnTest_->setEnabled(true);
  });
  // Save goes through TrySave rather than accept, so the host check also covers Enter on the
  // default button.
  connect(btnSave_, &QPushButton::clicked, this, [this] { TrySave(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Sets the initial grey state for an unchecked Authentication box before any row is loaded.
  ApplyAuthState();
}

void TFormSMTP::SetRoute(const QString& host, int port, bool auth, const QString& username,
                         const QString& password) {
  edtHost_->setText(host);
  // The host becomes read-only but stays enabled, so its text can still be selected. Only the
  // colour set below marks it as fixed.
  edtHost_->setReadOnly(true);
  QPalette p = edtHost_->palette();
  p.setColor(QPalette::Base, edtHost_->palette().color(QPalette::Button));
  edtHost_->setPalette(p);
  edtPort_->setValue(port);
  // setChecked emits toggled only on a change, so ApplyAuthState is called again below to cover
  // the unchanged case.
  cbAuth_->setChecked(auth);
  edtUsername_->setText(username);
  edtPassword_->setText(password);
  ApplyAuthState();
}

// Each RouteLoginBoxes flag governs its own part of the form. These are username, password, the
// method box, the OAuth group (token source, presets, token URL, client id, client secret), scope
// and refresh token.
void TFormSMTP::ApplyAuthState() {
  const RouteLoginBoxes b = LoginBoxesFor(cbAuth_->isChecked(), Method(), Flow());
  SetBoxUsable(edtUsername_, b.username);
  SetBoxUsable(edtPassword_, b.password);
  cbMethod_->setEnabled(b.method);
  for (QWidget* w : std::initializer_list<QWidget*>{cbFlow_, btnMicrosoft_, btnGoogle_}) w->setEnabled(b.oauth);
  for (QLineEdit* box : {edtTokenUrl_, edtClientId_, edtClientSecret_}) SetBoxUsable(box, b.oauth);
  SetBoxUsable(edtScope_, b.scope);
  SetBoxUsable(edtRefreshToken_, b.refreshToken);
}

RelayAuthMethod TFormSMTP::Method() const {
  int i = cbMethod_->currentIndex();
  // An empty box gives index -1, which falls back to Login rather than reading outside kMethods.
  return i >= 0 && i < int(std::size(kMethods)) ? kMethods[i] : RelayAuthMethod::Login;
}

std::string TFormSMTP::Flow() const { return kFlows[cbFlow_->currentIndex() == 1 ? 1 : 0]; }

// A method found in kMethods selects its item; one that is not found leaves the method box as it
// was. Each index change re-runs ApplyAuthState through its signal, and the final call covers the
// case where nothing changed.
void TFormSMTP::SetLogin(const TSMTPList& row) {
  const RelayAuthMethod m = AuthMethodOf(row);
  for (int i = 0; i < int(std::size(kMethods)); ++i)
    if (kMethods[i] == m) cbMethod_->setCurrentIndex(i);
  // Any flow text other than the refresh-token one shows as client credentials.
  cbFlow_->setCurrentIndex(row.oauthflow == kFlowRefreshToken ? 1 : 0);
  edtTokenUrl_->setText(QString::fromStdString(row.tokenurl));
  edtClientId_->setText(QString::fromStdString(row.clientid));
  edtClientSecret_->setText(QString::fromStdString(row.clientsecret));
  edtScope_->setText(QString::fromStdString(row.scope));
  edtRefreshToken_->setText(QString::fromStdString(row.refreshtoken));
  ApplyAuthState();
}

TSMTPList TFormSMTP::Route() const {
  TSMTPList r;
  // Host is trimmed; username and password are taken as typed.
  r.host = Host().toStdString();
  r.port = Port();
  r.auth = Auth();
  r.username = Username().toStdString();
  r.password = Password().toStdString();
  r.authmethod = RelayAuthMethodName(Method());
  // The OAuth columns are written only when the current check, method and flow make the OAuth
  // group usable. Otherwise r keeps the values it was constructed with, so text left in greyed
  // boxes is not returned.
  const bool oauth = LoginBoxesFor(r.auth, Method(), Flow()).oauth;
  if (oauth) {
    r.oauthflow = Flow();
    r.tokenurl = edtTokenUrl_->text().trimmed().toStdString();
    r.clientid = edtClientId_->text().trimmed().toStdString();
    // The client secret is the one OAuth field stored without trimming.
    r.clientsecret = edtClientSecret_->text().toStdString();
    r.scope = edtScope_->text().trimmed().toStdString();
    // The refresh token is kept only for the refresh-token flow; with client credentials it stays
    // as constructed.
    if (r.oauthflow == kFlowRefreshToken) r.refreshtoken = edtRefreshToken_->text().trimmed().toStdString();
  }
  return r;
}

void TFormSMTP::ApplyPreset(const OAuthPreset& preset) {
  // Starting from Route keeps the host, port and other typed values. SetLogin then writes back
  // only the login columns of the result.
  TSMTPList r = Route();
  ApplyOAuthPreset(r, preset);
  SetLogin(r);
  // Microsoft's address names the directory: the administrator types it
  // over the marker, which is selected for that.
  const int at = edtTokenUrl_->text().indexOf(QStringLiteral("{tenant}"));
  if (at >= 0) {
    edtTokenUrl_->setFocus();
    // 8 is the length of "{tenant}", so typing replaces the whole marker. A marker at 35 gives a
    // selection covering positions 35 to 42.
    edtTokenUrl_->setSelection(at, 8);
  }
}

void TFormSMTP::StartTest() {
  txtTest_->clear();
  // Host is trimmed, so a host made only of spaces also stops the test here.
  if (Host().isEmpty()) {
    txtTest_->appendPlainText(EmptyHostMessage());
    return;
  }
  // Test is greyed only when Start accepts the run; if it declines, the button stays usable.
  if (tester_->Start(Route(), testSettings_)) btnTest_->setEnabled(false);
}

QString TFormSMTP::TestTranscript() const { return txtTest_->toPlainText(); }

void TFormSMTP::TrySave() {
  // A route without a host could never deliver anything.
  if (edtHost_->text().trimmed().isEmpty()) {
    ShowError(EmptyHostMessage(), this);
    edtHost_->setFocus();
    return;
  }
  accept();
}

QString TFormSMTP::Host() const { return edtHost_->text().trimmed(); }
int TFormSMTP::Port() const { return edtPort_->value(); }
bool TFormSMTP::Auth() const { return cbAuth_->isChecked(); }
QString TFormSMTP::Username() const { return edtUsername_->text(); }
QString TFormSMTP::Password() const { return edtPassword_->text(); }

}  // namespace kovra::monitor
