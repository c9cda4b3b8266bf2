/*
 * Shows server and user logs. The names list holds General, the optional server logs, a separator,
 * and each login read from the user table. ChooseLog maps the first selected name to a file and
 * reads it into a LogView holding a caption, lines and a shade, and ShowView puts a view on
 * screen. A one-second timer calls FollowTick, which reads the selection again and redraws only
 * when the lines or caption changed, unless Pause is checked or the window is hidden. Find
 * searches upward from the current row, wrapping around, and checks Pause so the found line stays
 * put.
 */
#include "monitor/dialogs/logs_viewer.h"

#include <algorithm>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QVBoxLayout>

#include "common/routines.h"
#include "common/table.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

namespace {

const QString kGeneral = QStringLiteral("General");
const QString kNone = QStringLiteral("[NONE]");
const QString kCaption = QStringLiteral("Show Logs");

// The placeholder view shows one "[NONE]" line. ButtonFace draws it in the button colour when
// nothing is selected, and Grey is used for the separator or a log that cannot be read.
LogView NoneView(LogView::Shade shade) {
  return {kCaption + QStringLiteral(" - ") + kNone, {kNone}, shade};
}

}  // namespace

// 52 dashes. ChooseLog treats this as a name that can't be chosen, and the dialog uses its width
// to size the names column.
QString LogNameSeparator() { return QString(52, QLatin1Char('-')); }

QStringList LogNames(const QString& userTablePath) {
  QStringList names{kGeneral, LogNameSeparator()};
  const TableSchema& schema = UserTableSchema();
  const int login = schema.IndexOf("loginname");
  ReadTableFile(userTablePath.toStdString(), schema, [&](const TableRow& row) {
    // Logins are added in the order the table file lists them.
    names << QString::fromStdString(AsText(row[login]));
  });
  return names;
}

QString ReceiveLogName() { return QStringLiteral("Receive Log"); }
QString StatusLogName() { return QStringLiteral("Status Log"); }

QStringList LogNamesWithServerLogs(const QString& userTablePath) {
  QStringList names = LogNames(userTablePath);
  // The resulting order is General, Receive Log, Status Log, the separator, then the logins.
  names.insert(1, ReceiveLogName());
  names.insert(2, StatusLogName());
  return names;
}

int FindLogLineBackwards(const QStringList& lines, const QString& text, int from) {
  // An empty search text or an empty log never matches.
  if (text.isEmpty() || lines.isEmpty()) return -1;
  const int n = static_cast<int>(lines.size());
  from = std::clamp(from, 0, n);
  for (int step = 1; step <= n; ++step) {
    // Walks up from the row above `from` and wraps past row 0 to the last row. The n steps visit
    // each row once and end at `from` itself. With n=5 and from=2, the rows are 1, 0, 4, 3, 2;
    // from=5 gives 4, 3, 2, 1, 0.
    const int row = ((from - step) % n + n) % n;
    if (lines[row].contains(text, Qt::CaseInsensitive)) return row;
  }
  return -1;
}

LogView ChooseLog(const QStringList& selectedNames, const DataPaths& data) {
  // With several names selected, only the first one in list order is shown.
  if (selectedNames.isEmpty()) return NoneView(LogView::Shade::ButtonFace);
  const QString& name = selectedNames.front();
  if (name == LogNameSeparator()) return NoneView(LogView::Shade::Grey);

  std::string path;
  if (name == kGeneral) {
    path = data.sendLog;
  } else if (name == ReceiveLogName()) {
    path = data.receiveLog;
  } else if (name == StatusLogName()) {
    path = data.statusLog;
  } else {
    // A login name that is not a plain file name must not lead elsewhere.
    const std::string login = name.toStdString();
    if (!IsPlainName(login)) return NoneView(LogView::Shade::Grey);
    path = data.UserFolder(login) + "relay.txt";
  }
  QFile file(QString::fromStdString(path));
  // A missing or unreadable file gives the grey placeholder, not an error.
  if (!file.open(QIODevice::ReadOnly)) return NoneView(LogView::Shade::Grey);
  const QByteArray content = file.readAll();
  LogView view{kCaption + QStringLiteral(" - ") + name, {}, LogView::Shade::Text};
  for (const std::string& line : SplitLines(std::string_view(content.constData(), content.size())))
    view.lines << QString::fromStdString(line);
  return view;
}

bool SaveLogLines(const QStringList& lines, const QString& path) {
  std::vector<std::string> text;
  text.reserve(lines.size());
  for (const QString& line : lines) text.push_back(line.toStdString());
  std::string data = JoinLines(text);
  // A final "\r\n" ends the last line; an empty list gets none.
  if (!text.empty()) data += "\r\n";
  // QSaveFile writes to a temporary file and replaces the target only on a successful commit, so a
  // failed save leaves any existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(data.data(), qint64(data.size()));
  return file.commit();
}

TFormShowLogs::TFormShowLogs(const DataPaths& data, const QStringList& names, QWidget* parent)
    : QDialog(parent), data_(data) {
  setObjectName(QStringLiteral("TFormShowLogs"));
  setWindowTitle(kCaption);
  // Removes the context help button and adds maximize.
  setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);

  lstNames_ = new QListWidget(this);
  lstNames_->setObjectName(QStringLiteral("lstNames"));
  lstNames_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lstNames_->addItems(names);
  lstLines_ = new QListWidget(this);
  lstLines_->setObjectName(QStringLiteral("lstLines"));
  lstLines_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Log lines are long: show them whole and scroll sideways.
  lstLines_->setTextElideMode(Qt::ElideNone);
  lstLines_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(lstNames_);
  splitter->addWidget(lstLines_);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  // Wide enough for the separator line, so the names need no scroll bar.
  const int namesWidth = lstNames_->fontMetrics().horizontalAdvance(LogNameSeparator()) + 32;
  // The two panes share the 760 pixels that the dialog is first resized to.
  splitter->setSizes({namesWidth, 760 - namesWidth});

  cbPause_ = new QCheckBox(QStringLiteral("Pause"), this);
  cbPause_->setObjectName(QStringLiteral("cbPause"));
  cbPause_->setToolTip(QStringLiteral("Stop following the log while you read it"));
  edtFind_ = new QLineEdit(this);
  edtFind_->setObjectName(QStringLiteral("edtFind"));
  edtFind_->setPlaceholderText(QStringLiteral("Find (Enter looks further back)"));
  edtFind_->setClearButtonEnabled(true);
  auto* btnFind = new QPushButton(QStringLiteral("Find"), this);
  btnFind->setObjectName(QStringLiteral("btnFind"));
  btnFind->setAutoDefault(false);
  auto* findRow = new QHBoxLayout;
  findRow->addWidget(new QLabel(QStringLiteral("Find:"), this));
  findRow->addWidget(edtFind_, 1);
  findRow->addWidget(btnFind);
  findRow->addSpacing(16);
  findRow->addWidget(cbPause_);

  auto* btnSaveAs = new QPushButton(QStringLiteral("Save as"), this);
  btnSaveAs->setObjectName(QStringLiteral("btnSaveAs"));
  auto* btnClose = new QPushButton(QStringLiteral("Close"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  auto* btnHelp = new QPushButton(QStringLiteral("Help"), this);
  btnHelp->setObjectName(QStringLiteral("btnHelp"));
  btnSaveAs->setAutoDefault(false);
  btnHelp->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSaveAs);
  buttons->addWidget(btnClose);
  buttons->addWidget(btnHelp);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(findRow);
  layout->addWidget(splitter, 1);
  layout->addLayout(buttons);
  resize(760, 460);

  followTimer_ = new QTimer(this);
  followTimer_->setInterval(1000);
  connect(followTimer_, &QTimer::timeout, this, &TFormShowLogs::FollowTick);
  // The timer runs from construction; FollowTick ignores ticks while the window is hidden.
  followTimer_->start();
  // Enter in the box would otherwise close the dialog through its default button.
  connect(edtFind_, &QLineEdit::returnPressed, this, &TFormShowLogs::FindOlder);
  connect(btnFind, &QPushButton::clicked, this, &TFormShowLogs::FindOlder);
  connect(cbPause_, &QCheckBox::toggled, this, [this](bool paused) {
    // Unchecking Pause catches up with the log at once instead of waiting for the next tick.
    if (!paused) FollowTick();
  });

  connect(lstNames_, &QListWidget::itemSelectionChanged, this, &TFormShowLogs::ShowSelectedLog);
  // Clicking the name already chosen reads its log again.
  connect(lstNames_, &QListWidget::itemClicked, this, &TFormShowLogs::ShowSelectedLog);
  connect(btnSaveAs, &QPushButton::clicked, this, &TFormShowLogs::SaveAs);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnHelp, &QPushButton::clicked, this,
          [this] { ShowHelpTopic(this, QStringLiteral("::/ShowLogs.htm")); });
}

QStringList TFormShowLogs::ShownLines() const {
  QStringList lines;
  for (int i = 0; i < lstLines_->count(); ++i) lines << lstLines_->item(i)->text();
  return lines;
}

void TFormShowLogs::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show selects row 0 (General); later shows keep the reader's choice.
  if (!firstShow_) return;
  firstShow_ = false;
  lstNames_->clearSelection();
  if (lstNames_->count() > 0) lstNames_->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
  // Called directly so that an empty names list, where no selection signal fires, still shows the
  // placeholder.
  ShowSelectedLog();
}

void TFormShowLogs::ShowSelectedLog() {
  QStringList selected;
  for (int i = 0; i < lstNames_->count(); ++i)
    if (lstNames_->item(i)->isSelected()) selected << lstNames_->item(i)->text();
  // keepPlace is false, so a newly chosen log opens at its bottom.
  ShowView(ChooseLog(selected, data_), false);
}

void TFormShowLogs::SetFollowInterval(int ms) { followTimer_->setInterval(ms); }

void TFormShowLogs::FollowTick() {
  if (cbPause_->isChecked() || !isVisible()) return;
  QStringList selected;
  for (int i = 0; i < lstNames_->count(); ++i)
    if (lstNames_->item(i)->isSelected()) selected << lstNames_->item(i)->text();
  const LogView view = ChooseLog(selected, data_);
  // Skipping an unchanged log keeps the reader's selection and scroll position.
  if (view.lines == ShownLines() && view.caption == windowTitle()) return;
  ShowView(view, true);
}

bool TFormShowLogs::FindOlder() {
  const QStringList lines = ShownLines();
  // With no current row, the search starts below the last line, so the newest match is found
  // first.
  const int from = lstLines_->currentRow() >= 0 ? lstLines_->currentRow() : static_cast<int>(lines.size());
  const int row = FindLogLineBackwards(lines, edtFind_->text(), from);
  if (row < 0) return false;
  // Reading a found line is reading: stop the log moving under it.
  cbPause_->setChecked(true);
  lstLines_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  lstLines_->scrollToItem(lstLines_->item(row), QAbstractItemView::PositionAtCenter);
  return true;
}

// A new log opens at its newest line; a followed one stays at the bottom
// when it was there, else where the reader left it.
void TFormShowLogs::ShowView(const LogView& view, bool keepPlace) {
  QScrollBar* bar = lstLines_->verticalScrollBar();
  // Read before the list is cleared, because clearing resets the scroll bar.
  const bool atBottom = bar->value() >= bar->maximum();
  const int oldValue = bar->value();
  QColor colour;
  switch (view.shade) {
    case LogView::Shade::Text: colour = palette().color(QPalette::Text); break;
    case LogView::Shade::Grey: colour = QColor(Qt::gray); break;
    case LogView::Shade::ButtonFace: colour = palette().color(QPalette::Button); break;
  }
  // Updates are switched off while the list is cleared and refilled, so each step does not
  // repaint.
  lstLines_->setUpdatesEnabled(false);
  lstLines_->clear();
  lstLines_->addItems(view.lines);
  for (int i = 0; i < lstLines_->count(); ++i) lstLines_->item(i)->setForeground(colour);
  // Clearing drops the current row. Restoring the old scroll value clamps it to the new range if
  // the log got shorter.
  if (!keepPlace || atBottom) {
    lstLines_->scrollToBottom();
  } else {
    bar->setValue(oldValue);
  }
  lstLines_->setUpdatesEnabled(true);
  setWindowTitle(view.caption);
}

void TFormShowLogs::SaveAs() {
  QFileDialog dialog(this, QStringLiteral("Save as"), QString(), QStringLiteral("Log file (*.txt)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  // Cancelling the file dialog, or choosing no file, saves nothing.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().front();
  // Saves the lines as shown, which may be older than the file while Pause is on.
  if (!SaveLogLines(ShownLines(), path)) ShowError(QStringLiteral("Cannot write ") + path, this);
}

}  // namespace kovra::monitor
