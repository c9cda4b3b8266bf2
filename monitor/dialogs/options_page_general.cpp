// Server Properties: the General, SMTP, Signature, Report Error, Proxy and
// Message Service pages.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "common/durable_file.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/options_rules.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/number_box.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/server_name_dialog.h"

namespace kovra::monitor {
namespace {

// Makes a caption label. With a buddy, the label's mnemonic moves focus to that widget; with
// nullptr it stays a plain label.
QLabel* Caption(const QString& text, QWidget* parent, QWidget* buddy = nullptr) {
  auto* label = new QLabel(text, parent);
  if (buddy) label->setBuddy(buddy);
  return label;
}

// Makes a line edit with an object name, which QObject lookups such as findChild can use. When
// masked, it uses password echo so typed text is not shown.
QLineEdit* NewEdit(const char* name, QWidget* parent, bool masked = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  if (masked) e->setEchoMode(QLineEdit::Password);
  return e;
}

// Makes a check box with an object name, like NewEdit.
QCheckBox* NewCheck(const QString& text, const char* name, QWidget* parent) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(QLatin1String(name));
  return c;
}

}  // namespace

// Builds the General page: identity labels, a button to rename the server, a read-only list of
// bind IPs and the update check box. Only the check box is passed to Watch; a rename is flagged by
// ChangeServerName itself.
QWidget* TFormOptions::BuildGeneralPage() {
  auto* page = new QWidget(this);
  auto* box = new QGroupBox(QStringLiteral("Server information"), page);
  auto* grid = new QGridLayout(box);
  lblServerName_ = new QLabel(box);
  lblServerName_->setObjectName(QStringLiteral("lblServerName"));
  lblServerSoftware_ = new QLabel(box);
  lblServerSoftware_->setObjectName(QStringLiteral("lblServerSoftware"));
  lblServerVersion_ = new QLabel(box);
  lblServerVersion_->setObjectName(QStringLiteral("lblServerVersion"));
  btnChangeServerName_ = new QPushButton(QStringLiteral("Change"), box);
  btnChangeServerName_->setObjectName(QStringLiteral("btnChangeServerName"));
  btnChangeServerName_->setAutoDefault(false);
  mmBindIPs_ = new QPlainTextEdit(box);
  mmBindIPs_->setObjectName(QStringLiteral("mmBindIPs"));
  mmBindIPs_->setReadOnly(true);
  // A fixed height keeps the bind-IP memo from stretching the group box.
  mmBindIPs_->setFixedHeight(90);
  grid->addWidget(Caption(QStringLiteral("Server Name:"), box), 0, 0);
  grid->addWidget(lblServerName_, 0, 1);
  grid->addWidget(btnChangeServerName_, 0, 2);
  grid->addWidget(Caption(QStringLiteral("Server Software:"), box), 1, 0);
  grid->addWidget(lblServerSoftware_, 1, 1, 1, 2);
  grid->addWidget(Caption(QStringLiteral("Version:"), box), 2, 0);
  grid->addWidget(lblServerVersion_, 2, 1, 1, 2);
  // Qt::AlignTop keeps the caption level with the first line of the taller memo.
  grid->addWidget(Caption(QStringLiteral("Bind IPs:"), box), 3, 0, Qt::AlignTop);
  grid->addWidget(mmBindIPs_, 3, 1, 1, 2);
  // Column 1 takes all spare width, so the value labels grow and the Change button stays at the
  // right edge.
  grid->setColumnStretch(1, 1);
  cbCheckUpdate_ = NewCheck(QStringLiteral("Check new version automatically."), "cbCheckUpdate", page);
  auto* v = new QVBoxLayout(page);
  v->addWidget(box);
  v->addWidget(cbCheckUpdate_);
  v->addStretch();

  ShowServerIdentity(false);
  connect(btnChangeServerName_, &QPushButton::clicked, this, [this] { ChangeServerName(); });
  Watch(cbCheckUpdate_);
  return page;
}

// Opens the rename dialog with the current label text. If it is cancelled, nothing changes and
// nothing is marked.
void TFormOptions::ChangeServerName() {
  TFormChangeServerName dialog(lblServerName_->text(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Only the label changes; Save hands the name to the store and the file.
  lblServerName_->setText(dialog.Name());
  // The name label is not passed to Watch, so the change has to be flagged here by hand.
  MarkChanged();
}

// Builds the SMTP page as its own tab widget with two tabs, General and IP Filter. The tab widget
// itself is returned as the page and kept in smtpPages_.
QWidget* TFormOptions::BuildSmtpPage() {
  smtpPages_ = new QTabWidget(this);
  smtpPages_->setObjectName(QStringLiteral("SMTPPages"));

  auto* general = new QWidget(smtpPages_);
  edtSMTPPort_ = NewNumberBox("edtSMTPPort", general);
  edtSMTPTimeOut_ = NewNumberBox("edtSMTPTimeOut", general);
  edtRcvLogCount_ = NewNumberBox("edtRcvLogCount", general);
  cbSMTPAuth_ = NewCheck(QStringLiteral("Need authentication"), "cbSMTPAuth", general);
  btnAccountManager_ = new QPushButton(QStringLiteral("Account Manager"), general);
  btnAccountManager_->setObjectName(QStringLiteral("btnAccountManager"));
  btnAccountManager_->setAutoDefault(false);
  auto* form = new QGridLayout(general);
  form->addWidget(Caption(QStringLiteral("SMTP Port: "), general, edtSMTPPort_), 0, 0);
  form->addWidget(edtSMTPPort_, 0, 1);
  form->addWidget(Caption(QStringLiteral("Timeout: "), general, edtSMTPTimeOut_), 1, 0);
  form->addWidget(edtSMTPTimeOut_, 1, 1);
  // This unit caption has no buddy; it sits in column 2, to the right of the timeout box.
  form->addWidget(Caption(QStringLiteral("milliseconds"), general), 1, 2);
  form->addWidget(Caption(QStringLiteral("Max line count of Log file:"), general, edtRcvLogCount_), 2, 0);
  form->addWidget(edtRcvLogCount_, 2, 1);
  auto* auth = new QHBoxLayout;
  auth->addWidget(cbSMTPAuth_);
  auth->addWidget(btnAccountManager_);
  auth->addStretch();
  form->addLayout(auth, 3, 0, 1, 3);
  // Column 3 is empty and stretches, so columns 0 to 2 keep their natural widths. In the same way,
  // empty row 4 takes the spare height and holds the rows at the top.
  form->setColumnStretch(3, 1);
  form->setRowStretch(4, 1);

  auto* filter = new QWidget(smtpPages_);
  ipEditor_ = new TIPRangeEditor(filter);
  // The two radios choose what happens while the allowed IP list has no entries.
  auto* empty = new QGroupBox(QStringLiteral("If allowed IP list is empty then"), filter);
  empty->setObjectName(QStringLiteral("rgIfNoAllowIPs"));
  rbBlockAll_ = new QRadioButton(QStringLiteral("Block all IPs except \"Localhost\"."), empty);
  rbBlockAll_->setObjectName(QStringLiteral("rbBlockAll"));
  rbAllowAll_ = new QRadioButton(QStringLiteral("Allow all IPs."), empty);
  rbAllowAll_->setObjectName(QStringLiteral("rbAllowAll"));
  auto* radios = new QVBoxLayout(empty);
  radios->addWidget(rbBlockAll_);
  radios->addWidget(rbAllowAll_);
  auto* fv = new QVBoxLayout(filter);
  fv->addWidget(ipEditor_, 1);
  fv->addWidget(empty);

  smtpPages_->addTab(general, QStringLiteral("General"));
  smtpPages_->addTab(filter, QStringLiteral("IP Filter"));

  // Of the two radios, only rbBlockAll_ is passed to Watch. Both radios have the group box as
  // parent, so they are auto-exclusive: checking rbAllowAll_ also toggles rbBlockAll_ off.
  for (QWidget* w : std::initializer_list<QWidget*>{edtSMTPPort_, edtSMTPTimeOut_, edtRcvLogCount_, cbSMTPAuth_,
                                                    rbBlockAll_})
    Watch(w);
  // Besides Watch, each toggle of the authentication box runs ApplyStates again.
  connect(cbSMTPAuth_, &QCheckBox::toggled, this, [this] { ApplyStates(); });
  // The IP editor is not passed to Watch; its linesChanged signal marks the dialog changed
  // directly.
  connect(ipEditor_, &TIPRangeEditor::linesChanged, this, [this] { MarkChanged(); });
  connect(btnAccountManager_, &QPushButton::clicked, this, [this] {
    // The account manager opens through an optional hook. If no hook is set, the button does
    // nothing.
    if (hooks_.showAccountManager) hooks_.showAccountManager();
  });
  return smtpPages_;
}

// Builds the Signature page: memos for the plain-text and HTML signatures, and a preview pane that
// stays hidden until the first preview.
QWidget* TFormOptions::BuildSignaturePage() {
  auto* page = new QWidget(this);
  cbInsertSignature_ =
      NewCheck(QStringLiteral("Insert signature at the bottom of mail content."), "cbInsertSignature", page);
  mmTextSign_ = new QPlainTextEdit(page);
  mmTextSign_->setObjectName(QStringLiteral("mmTextSign"));
  // No wrapping, so each line on screen is a real line of the plain-text signature.
  mmTextSign_->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmTextSign_->setFixedHeight(80);
  lblTextSign_ = Caption(QStringLiteral("Define signature for plain text format email:"), page, mmTextSign_);
  mmHTMLSign_ = new QPlainTextEdit(page);
  mmHTMLSign_->setObjectName(QStringLiteral("mmHTMLSign"));
  mmHTMLSign_->setFixedHeight(80);
  lblHTMLSign_ = Caption(QStringLiteral("Define signature for HTML format email (Support HTML tag):"), page, mmHTMLSign_);
  btnPreview_ = new QPushButton(QStringLiteral("Preview"), page);
  btnPreview_->setObjectName(QStringLiteral("btnPreview"));
  btnPreview_->setAutoDefault(false);
  wbPreview_ = new QTextBrowser(page);
  wbPreview_->setObjectName(QStringLiteral("wbPreview"));
  // Links in the preview are not followed, so a click on one leaves the pane showing the
  // signature.
  wbPreview_->setOpenLinks(false);
  wbPreview_->setFixedHeight(90);
  wbPreview_->setVisible(false);

  auto* v = new QVBoxLayout(page);
  v->addWidget(cbInsertSignature_);
  v->addWidget(lblTextSign_);
  v->addWidget(mmTextSign_);
  auto* htmlCaption = new QHBoxLayout;
  htmlCaption->addWidget(lblHTMLSign_);
  htmlCaption->addStretch();
  htmlCaption->addWidget(btnPreview_);
  v->addLayout(htmlCaption);
  v->addWidget(mmHTMLSign_);
  v->addWidget(wbPreview_);
  v->addStretch();

  // The preview pane and its button are not watched. Only the check box and the two memos count as
  // settings.
  for (QWidget* w : std::initializer_list<QWidget*>{cbInsertSignature_, mmTextSign_, mmHTMLSign_}) Watch(w);
  connect(cbInsertSignature_, &QCheckBox::toggled, this, [this] { ApplyStates(); });
  connect(btnPreview_, &QPushButton::clicked, this, [this] { PreviewSignature(); });
  return page;
}

// Writes the HTML memo to a file in a temporary folder and shows that file in the browser pane.
// The folder is made on the first preview and reused by later ones.
void TFormOptions::PreviewSignature() {
  // A folder of the dialog's own: a fixed name in a shared temporary folder
  // could be planted by another user of the machine.
  if (!previewFolder_) {
    previewFolder_ = std::make_unique<QTemporaryDir>();
    if (!previewFolder_->isValid()) {
      ShowError(QStringLiteral("Cannot create a folder for the preview: %1").arg(previewFolder_->errorString()), this);
      // After a failed creation the pointer is set back to null, so the next Preview click tries
      // to make the folder again.
      previewFolder_.reset();
      return;
    }
  }
  // Every preview writes over the same file name in the folder.
  const QString file = previewFolder_->filePath(QStringLiteral("HTML.htm"));
  // The memo text is written as UTF-8 bytes.
  const QByteArray html = mmHTMLSign_->toPlainText().toUtf8();
  // Mode 0600 gives read and write access to the file's owner only. If the write fails, an error
  // is shown and the pane keeps its previous state.
  if (!WriteFileDurably(file.toStdString(), std::string_view(html.constData(), size_t(html.size())), 0600)) {
    ShowError(QStringLiteral("Cannot write %1.").arg(file), this);
    return;
  }
  wbPreview_->setVisible(true);
  wbPreview_->clearHistory();
  // Passing an empty source first means the file URL is always a change of source, even when it is
  // the same as the last preview's.
  wbPreview_->setSource(QUrl());
  // Loading it as an HtmlResource renders the memo as HTML rather than showing its tags as text.
  wbPreview_->setSource(QUrl::fromLocalFile(file), QTextDocument::HtmlResource);
}

// Builds the Report Error page: the reply address, the SMTP server and port, and optional
// credentials. Unlike the other captions, the username and password captions are kept as members.
QWidget* TFormOptions::BuildReportErrorPage() {
  auto* page = new QWidget(this);
  edtYourEmail_ = NewEdit("edtYourEmail", page);
  edtErrorSMTP_ = NewEdit("edtErrorSMTP", page);
  edtErrorPort_ = NewNumberBox("edtErrorPort", page);
  cbErrorAuth_ = NewCheck(QStringLiteral("Need authentication"), "cbErrorAuth", page);
  edtErrorUsername_ = NewEdit("edtErrorUsername", page);
  edtErrorPassword_ = NewEdit("edtErrorPassword", page, true);
  lblErrorUsername_ = Caption(QStringLiteral("Username: "), page, edtErrorUsername_);
  lblErrorPassword_ = Caption(QStringLiteral("Password:"), page, edtErrorPassword_);
  auto* grid = new QGridLayout(page);
  grid->addWidget(Caption(QStringLiteral("Your EMail Address: "), page, edtYourEmail_), 0, 0);
  grid->addWidget(edtYourEmail_, 0, 1);
  grid->addWidget(Caption(QStringLiteral("SMTP server:"), page, edtErrorSMTP_), 1, 0);
  grid->addWidget(edtErrorSMTP_, 1, 1);
  grid->addWidget(Caption(QStringLiteral("Port:"), page, edtErrorPort_), 2, 0);
  // Qt::AlignLeft keeps the port box at its own width instead of filling the column.
  grid->addWidget(edtErrorPort_, 2, 1, Qt::AlignLeft);
  grid->addWidget(cbErrorAuth_, 3, 0, 1, 2);
  grid->addWidget(lblErrorUsername_, 4, 0);
  grid->addWidget(edtErrorUsername_, 4, 1);
  grid->addWidget(lblErrorPassword_, 5, 0);
  grid->addWidget(edtErrorPassword_, 5, 1);
  // Empty row 6 takes the spare height, holding the rows at the top.
  grid->setRowStretch(6, 1);
  for (QWidget* w : std::initializer_list<QWidget*>{edtYourEmail_, edtErrorSMTP_, edtErrorPort_, cbErrorAuth_,
                                                    edtErrorUsername_, edtErrorPassword_})
    Watch(w);
  connect(cbErrorAuth_, &QCheckBox::toggled, this, [this] { ApplyStates(); });
  return page;
}

// Builds the Proxy page: the SOCKS switch, version, host, port and optional credentials, with
// captions kept as members.
QWidget* TFormOptions::BuildProxyPage() {
  auto* page = new QWidget(this);
  cbUseProxy_ = NewCheck(QStringLiteral("Use socks proxy"), "cbUseProxy", page);
  cbSocksVersion_ = new QComboBox(page);
  cbSocksVersion_->setObjectName(QStringLiteral("cbSocksVersion"));
  // Items are added in SocksVersions order, so a combo index is the position of that entry in the
  // list.
  for (const std::string& s : SocksVersions()) cbSocksVersion_->addItem(QString::fromStdString(s));
  edtProxyHost_ = NewEdit("edtProxyHost", page);
  edtProxyPort_ = NewNumberBox("edtProxyPort", page);
  cbProxyAuth_ = NewCheck(QStringLiteral("Need authentication"), "cbProxyAuth", page);
  edtProxyUsername_ = NewEdit("edtProxyUsername", page);
  edtProxyPassword_ = NewEdit("edtProxyPassword", page, true);
  lblSocksVersion_ = Caption(QStringLiteral("Socks version:"), page, cbSocksVersion_);
  lblProxyHost_ = Caption(QStringLiteral("Host: "), page, edtProxyHost_);
  lblProxyPort_ = Caption(QStringLiteral("Port: "), page, edtProxyPort_);
  lblProxyUsername_ = Caption(QStringLiteral("Username: "), page, edtProxyUsername_);
  lblProxyPassword_ = Caption(QStringLiteral("Password: "), page, edtProxyPassword_);
  auto* grid = new QGridLayout(page);
  grid->addWidget(cbUseProxy_, 0, 0, 1, 2);
  grid->addWidget(lblSocksVersion_, 1, 0);
  grid->addWidget(cbSocksVersion_, 1, 1, Qt::AlignLeft);
  grid->addWidget(lblProxyHost_, 2, 0);
  grid->addWidget(edtProxyHost_, 2, 1);
  grid->addWidget(lblProxyPort_, 3, 0);
  grid->addWidget(edtProxyPort_, 3, 1, Qt::AlignLeft);
  grid->addWidget(cbProxyAuth_, 4, 0, 1, 2);
  grid->addWidget(lblProxyUsername_, 5, 0);
  grid->addWidget(edtProxyUsername_, 5, 1);
  grid->addWidget(lblProxyPassword_, 6, 0);
  grid->addWidget(edtProxyPassword_, 6, 1);
  grid->setRowStretch(7, 1);
  for (QWidget* w : std::initializer_list<QWidget*>{cbUseProxy_, cbSocksVersion_, edtProxyHost_, edtProxyPort_,
                                                    cbProxyAuth_, edtProxyUsername_, edtProxyPassword_})
    Watch(w);
  // Toggling either the proxy box or its authentication box runs ApplyStates again.
  for (QCheckBox* c : {cbUseProxy_, cbProxyAuth_}) connect(c, &QCheckBox::toggled, this, [this] { ApplyStates(); });
  return page;
}

// Builds the Message Service page: a port and a timeout in milliseconds.
QWidget* TFormOptions::BuildMessageServicePage() {
  auto* page = new QWidget(this);
  edtMessageServicePort_ = NewNumberBox("edtMessageServicePort", page);
  edtMessageServiceTimeout_ = NewNumberBox("edtMessageServiceTimeout", page);
  auto* grid = new QGridLayout(page);
  grid->addWidget(Caption(QStringLiteral("Port: "), page, edtMessageServicePort_), 0, 0);
  grid->addWidget(edtMessageServicePort_, 0, 1);
  grid->addWidget(Caption(QStringLiteral("Timeout:"), page, edtMessageServiceTimeout_), 1, 0);
  grid->addWidget(edtMessageServiceTimeout_, 1, 1);
  grid->addWidget(Caption(QStringLiteral("milliseconds"), page), 1, 2);
  // Empty column 3 and row 2 stretch, so the boxes keep their natural size at the top left.
  grid->setColumnStretch(3, 1);
  grid->setRowStretch(2, 1);
  Watch(edtMessageServicePort_);
  Watch(edtMessageServiceTimeout_);
  return page;
}

}  // namespace kovra::monitor
