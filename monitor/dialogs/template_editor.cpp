/*
 * A dialog for one of two notify-mail templates, chosen by kind, together with its subject, the
 * include-subject flag and, for the general kind only, a one-line retry-info field. The
 * constructor builds the toolbar, tag menu, highlighted editor, hidden preview pane and fields,
 * fills them from the settings and the stored template, and records that state in applied_.
 * Modified compares the live fields with applied_. Apply writes through ApplyNagTemplate and
 * refreshes applied_, and every closing path asks MayClose first. Focus-in filters track whether
 * the template or the retry line was used last, and that decides where InsertTag types and which
 * tags are enabled.
 */
#include "monitor/dialogs/template_editor.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/durable_file.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/code_editor.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/template_highlighter.h"

namespace kovra::monitor {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TFormCustNagMail::TFormCustNagMail(MonitorSettings& settings, NagTemplateKind kind, QWidget* parent)
    : QDialog(parent), settings_(settings), kind_(kind) {
  // The kind decides the object name, the title, whether the retry-info line exists, which
  // settings fill the fields and which help topic opens.
  const bool general = kind == NagTemplateKind::General;
  setObjectName(general ? QStringLiteral("TFormCustNagMail") : QStringLiteral("TFormCustNagMailAR"));
  setWindowTitle(general ? QStringLiteral("Customize general notify-mail")
                         : QStringLiteral("Customize retry-finished notify-mail"));
  // Removes the title bar's context-help button.
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(720, 560);

  toolBar_ = new QToolBar(this);
  toolBar_->setObjectName(QStringLiteral("ToolBar"));
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QStyle* st = style();
  QAction* load = toolBar_->addAction(st->standardIcon(QStyle::SP_DialogOpenButton), QStringLiteral("Load"));
  load->setToolTip(QStringLiteral("Load from file"));
  load->setObjectName(QStringLiteral("btnLoad"));
  QAction* apply = toolBar_->addAction(st->standardIcon(QStyle::SP_DialogApplyButton), QStringLiteral("Apply"));
  apply->setToolTip(QStringLiteral("Apply"));
  apply->setObjectName(QStringLiteral("btnApply"));
  QAction* clear = toolBar_->addAction(st->standardIcon(QStyle::SP_DialogResetButton), QStringLiteral("Clear"));
  clear->setToolTip(QStringLiteral("Clear"));
  clear->setObjectName(QStringLiteral("btnClear"));
  QAction* defaults = toolBar_->addAction(st->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Default"));
  defaults->setToolTip(QStringLiteral("Load Default"));
  defaults->setObjectName(QStringLiteral("btnDefault"));
  tagMenu_ = new QMenu(this);
  tagMenu_->setObjectName(QStringLiteral("pmTags"));
  for (const QString& token : NagMenuTokens(kind)) {
    QAction* a = tagMenu_->addAction(token);
    a->setObjectName(token);
    // The token is captured by value, so each action inserts its own text; the object name is the
    // token too.
    connect(a, &QAction::triggered, this, [this, token] { InsertTag(token); });
  }
  auto* tagButton = new QToolButton(toolBar_);
  tagButton->setObjectName(QStringLiteral("btnInsertTag"));
  tagButton->setText(QStringLiteral("Insert TAG"));
  tagButton->setToolTip(QStringLiteral("Insert TAG"));
  tagButton->setIcon(st->standardIcon(QStyle::SP_FileDialogDetailedView));
  tagButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // InstantPopup opens the tag menu on a plain click, with no separate arrow to press.
  tagButton->setPopupMode(QToolButton::InstantPopup);
  tagButton->setMenu(tagMenu_);
  // NoFocus keeps the keyboard focus in the field being edited while the tag menu is used.
  tagButton->setFocusPolicy(Qt::NoFocus);
  toolBar_->addWidget(tagButton);
  QAction* preview = toolBar_->addAction(st->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Preview"));
  preview->setToolTip(QStringLiteral("Preview"));
  preview->setObjectName(QStringLiteral("btnPreview"));
  QAction* help = toolBar_->addAction(Icon(MonitorIcon::Help), QStringLiteral("Help"));
  help->setToolTip(QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("btnHelp"));
  lblApplied_ = new QLabel(QStringLiteral("Applied"), toolBar_);
  lblApplied_->setObjectName(QStringLiteral("lblApplied"));
  lblApplied_->setStyleSheet(QStringLiteral("color: #1a7f37; font-weight: bold; padding: 0 8px;"));
  // A toolbar shows and hides its widgets through their actions.
  appliedMark_ = toolBar_->addWidget(lblApplied_);
  // Hidden until an Apply succeeds.
  appliedMark_->setVisible(false);

  NagMessage_ = new TCodeEditor(this);
  NagMessage_->setObjectName(QStringLiteral("NagMessage"));
  // The highlighter is parented to the editor's document, so it lives exactly as long as that
  // document.
  new TTemplateHighlighter(NagMessage_->document());
  preview_ = new QPlainTextEdit(this);
  preview_->setObjectName(QStringLiteral("mmPreview"));
  preview_->setReadOnly(true);
  preview_->setLineWrapMode(QPlainTextEdit::NoWrap);
  preview_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  splitter_ = new QSplitter(Qt::Vertical, this);
  splitter_->setObjectName(QStringLiteral("Splitter"));
  splitter_->addWidget(NagMessage_);
  splitter_->addWidget(preview_);
  // Hidden until Preview is used; Preview also sets the split sizes the first time it shows the
  // pane.
  preview_->setVisible(false);

  Subject_ = new QLineEdit(this);
  Subject_->setObjectName(QStringLiteral("Subject"));
  IncludeSubject_ = new QCheckBox(QStringLiteral("Include original subject"), this);
  IncludeSubject_->setObjectName(QStringLiteral("IncludeSubject"));
  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel(QStringLiteral("Subject: "), this), 0, 0);
  fields->addWidget(Subject_, 0, 1);
  fields->addWidget(IncludeSubject_, 0, 2);
  // Only the general kind has edtRetryInfo_. For the other kind it stays null, and every later use
  // checks it first.
  if (general) {
    // A one-line box: Enter cannot break the line.
    edtRetryInfo_ = new QLineEdit(this);
    edtRetryInfo_->setObjectName(QStringLiteral("edtRetryInfo"));
    edtRetryInfo_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    fields->addWidget(new QLabel(QStringLiteral("Retry Info:"), this), 1, 0);
    fields->addWidget(edtRetryInfo_, 1, 1, 1, 2);
    edtRetryInfo_->installEventFilter(this);
  }
  // All three filters report to this dialog. Only focus-in on the template or the retry line
  // changes lastFocus_; focus in the subject passes through and leaves it as it was.
  NagMessage_->installEventFilter(this);
  Subject_->installEventFilter(this);

  auto* closing = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Close, this);
  closing->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOK"));
  closing->button(QDialogButtonBox::Ok)->setToolTip(QStringLiteral("Apply and close"));
  closing->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("btnClose"));
  // Enter in the template text breaks the line; it never closes the editor.
  for (QAbstractButton* b : closing->buttons())
    if (auto* p = qobject_cast<QPushButton*>(b)) p->setAutoDefault(false);
  // OK closes only when Apply succeeds. On a write error the dialog stays open with the edits
  // intact.
  connect(closing, &QDialogButtonBox::accepted, this, [this] {
    if (Apply()) accept();
  });
  // Close goes through the overridden reject, which asks about edits that were not applied.
  connect(closing, &QDialogButtonBox::rejected, this, &TFormCustNagMail::reject);

  auto* layout = new QVBoxLayout(this);
  // As the menu bar, the toolbar sits above the fields, splitter and buttons.
  layout->setMenuBar(toolBar_);
  layout->addLayout(fields);
  layout->addWidget(splitter_, 1);
  layout->addWidget(closing);

  // Opening: the file or the built-in text, the subject and the flags.
  NagMessage_->SetText(LoadNagTemplateText(settings_, kind));
  const MirroredSettings& v = settings_.values;
  Subject_->setText(Q(general ? v.NagMessageSubject : v.NagMessageSubjectAR));
  IncludeSubject_->setChecked(general ? v.IncludeSubject : v.IncludeSubjectAR);
  if (edtRetryInfo_) {
    edtRetryInfo_->setText(Q(v.RetryInfo));
    // The caret goes to the start, so a long retry line shows its beginning.
    edtRetryInfo_->setCursorPosition(0);
  }
  ApplyTagStates();
  // The baseline is taken after the fields are filled and before the unmark hooks are connected.
  // The opening text therefore neither counts as an edit nor touches the mark.
  applied_ = Current();
  // Any edit after Apply takes the mark away again.
  const auto unmark = [this] { appliedMark_->setVisible(appliedMark_->isVisible() && !Modified()); };
  connect(NagMessage_, &QPlainTextEdit::textChanged, this, unmark);
  connect(Subject_, &QLineEdit::textChanged, this, unmark);
  connect(IncludeSubject_, &QCheckBox::toggled, this, unmark);
  if (edtRetryInfo_) connect(edtRetryInfo_, &QLineEdit::textChanged, this, unmark);

  connect(load, &QAction::triggered, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open File"), QString(),
                                                      QStringLiteral("TXT File (*.txt)"));
    // A name chosen without an extension gets ".txt" added, e.g. "nag" becomes "nag.txt", and that
    // file must then exist.
    if (!path.isEmpty()) LoadFromFile(QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".txt") : path);
  });
  connect(apply, &QAction::triggered, this, [this] { Apply(); });
  connect(clear, &QAction::triggered, this, [this] { Clear(); });
  connect(defaults, &QAction::triggered, this, [this] { LoadDefault(); });
  connect(preview, &QAction::triggered, this, [this] { Preview(); });
  connect(help, &QAction::triggered, this, [this] {
    ShowHelpTopic(this, kind_ == NagTemplateKind::General ? QStringLiteral("::/customizegeneralnotify_mail.htm")
                                                          : QStringLiteral("::/Customizeafter_retrynotify_m.htm"));
  });
  // Tag states are recomputed just before the menu opens, using the latest focus.
  connect(tagMenu_, &QMenu::aboutToShow, this, [this] { ApplyTagStates(); });
}

void TFormCustNagMail::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus is set after the base showEvent, so the subject, not the first child, starts with the
  // focus.
  Subject_->setFocus();
}

bool TFormCustNagMail::eventFilter(QObject* watched, QEvent* event) {
  // RetryInfo can only be recorded when the retry line exists; a focus change to the subject is
  // ignored here.
  if (event->type() == QEvent::FocusIn && (watched == NagMessage_ || (edtRetryInfo_ && watched == edtRetryInfo_))) {
    lastFocus_ = watched == NagMessage_ ? NagFocus::Template : NagFocus::RetryInfo;
    ApplyTagStates();
  }
  // The event is never consumed, so the watched widgets still get their focus normally.
  return QDialog::eventFilter(watched, event);
}

void TFormCustNagMail::ApplyTagStates() {
  // Whether each token is enabled depends on the kind, the token text and the field that had the
  // focus last.
  for (QAction* a : tagMenu_->actions()) a->setEnabled(NagTokenEnabled(kind_, a->text(), lastFocus_));
}

bool TFormCustNagMail::LoadFromFile(const QString& path) {
  std::string text;
  // A missing file and a failed read both give the same warning and leave the editor unchanged.
  if (!QFileInfo::exists(path) || !ReadWholeFile(path.toStdString(), text)) {
    ShowWarning(QStringLiteral("This file is not exist!"), this);
    return false;
  }
  // The file's bytes are decoded as UTF-8, and CRLF pairs become LF so the editor holds no
  // carriage returns.
  QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  NagMessage_->ReplaceText(t);
  return true;
}

bool TFormCustNagMail::Apply() {
  NagApply values;
  values.text = NagMessage_->toPlainText();
  values.subject = Subject_->text();
  values.includeSubject = IncludeSubject_->isChecked();
  // For the retry-finished kind the stored retry info is passed back unchanged.
  values.retryInfo = edtRetryInfo_ ? edtRetryInfo_->text() : Q(settings_.values.RetryInfo);
  if (!ApplyNagTemplate(settings_, kind_, values)) {
    ShowError(QStringLiteral("Cannot write the notify-mail template or Settings.ini in %1.")
                  .arg(Q(settings_.ProgramFolder())),
              this);
    return false;
  }
  // The baseline moves only after a successful write, so a failed Apply still counts as modified.
  applied_ = Current();
  appliedMark_->setVisible(true);
  return true;
}

TFormCustNagMail::Values TFormCustNagMail::Current() const {
  // retryInfo is empty on both sides for the retry-finished kind, so for that kind it never makes
  // Modified true.
  return {NagMessage_->toPlainText(), Subject_->text(), edtRetryInfo_ ? edtRetryInfo_->text() : QString(),
          IncludeSubject_->isChecked()};
}

bool TFormCustNagMail::Modified() const { return !(Current() == applied_); }

bool TFormCustNagMail::MayClose() {
  if (!Modified()) return true;
  switch (AskYesNoCancel(QStringLiteral("Apply changes before closing?"), this)) {
    // Yes closes only if Apply succeeds; No drops the edits; Cancel or any other answer keeps the
    // editor open.
    case kAnswerYes: return Apply();
    case kAnswerNo: return true;
    default: return false;
  }
}

void TFormCustNagMail::reject() {
  if (MayClose()) QDialog::reject();
}

void TFormCustNagMail::closeEvent(QCloseEvent* event) {
  if (MayClose()) {
    event->accept();
    // The base class reject is called, not the override, so MayClose is not asked a second time.
    QDialog::reject();
  } else {
    event->ignore();
  }
}

// Only the template text is cleared; the subject, flag and retry line keep their values.
void TFormCustNagMail::Clear() { NagMessage_->ReplaceText(QString()); }

void TFormCustNagMail::LoadDefault() {
  // Built-in lines are joined with LF. The subject goes back to the stored setting, not to a
  // built-in text.
  NagMessage_->ReplaceText(BuiltInNagTemplate(kind_).join(QLatin1Char('\n')));
  const MirroredSettings& v = settings_.values;
  Subject_->setText(Q(kind_ == NagTemplateKind::General ? v.NagMessageSubject : v.NagMessageSubjectAR));
  // Including the original subject is always switched on by Default.
  IncludeSubject_->setChecked(true);
  if (edtRetryInfo_) edtRetryInfo_->setText(DefaultRetryInfo());
}

void TFormCustNagMail::InsertTag(const QString& token) {
  // The tag goes into the retry line only for the general kind and only when that line had the
  // focus last; otherwise it goes in at the template's caret.
  if (kind_ == NagTemplateKind::General && lastFocus_ == NagFocus::RetryInfo && edtRetryInfo_) {
    edtRetryInfo_->insert(token);
    edtRetryInfo_->setFocus();
    return;
  }
  NagMessage_->insertPlainText(token);
  NagMessage_->setFocus();
}

void TFormCustNagMail::Preview() {
  // On the first Preview the split is even by dialog height, e.g. 560 gives 280 and 280; later
  // previews keep the split the user set.
  if (!preview_->isVisible()) {
    preview_->setVisible(true);
    splitter_->setSizes({height() / 2, height() / 2});
  }
  // The preview uses the editor's current text split into lines, the stored server name and the
  // current retry line (empty for the retry-finished kind), not the applied template.
  preview_->setPlainText(PreviewNagTemplate(kind_, NagMessage_->toPlainText().split(QLatin1Char('\n')),
                                            Q(settings_.serverName),
                                            edtRetryInfo_ ? edtRetryInfo_->text() : QString()));
}

}  // namespace kovra::monitor
