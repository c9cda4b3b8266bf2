/*
 * Shows the accounts in a list that sorts through a proxy model, with a toolbar and a matching
 * pop-up menu whose five actions add, edit, delete, lock and unlock accounts. Each action changes
 * the list model first and then sends the change through the account commands; add and edit also
 * write the user's iplist.txt. Each selection change and each pop-up recomputes which actions are
 * enabled from the selected rows, which SelectedRows maps from the sorted view back to model rows.
 * The window's geometry and column widths are read from the user store when it opens and written
 * back in done.
 */
#include "monitor/dialogs/account_manager.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/window_placement.h"
#include "monitor/dialogs/account_dialog.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/list_icons.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/shell.h"
#include "common/routines.h"
#include "platform/registry.h"

namespace kovra::monitor {

namespace {

// Where the window's size and position are kept between runs: the monitor's
// key in the user store, beside "Firstuse".
constexpr const char* kPlacementValue = "AccountManagerPlacement";
// The column widths as one comma-separated list of numbers, written in done and read back by the
// constructor.
constexpr const char* kColumnsValue = "AccountManagerColumns";

// Picture columns: a lock for the account, a check mark for each flag.
class AccountCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The standard cell is painted first so selection and focus backgrounds stay, then picture
  // columns get a 16x16 icon centred in the cell; for example a 28-pixel lock column in a 20-pixel
  // row puts the icon at left + 6, top + 2.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (!AccountListModel::IsPictureColumn(index.column())) return;
    const bool flag = index.data(AccountListModel::FlagRole).toBool();
    const ListIcon icon = index.column() == AccountListModel::colLock
                              ? (flag ? ListIcon::Locked : ListIcon::Unlocked)
                              : (flag ? ListIcon::CheckYes : ListIcon::CheckNo);
    const QRect r(option.rect.left() + (option.rect.width() - 16) / 2,
                  option.rect.top() + (option.rect.height() - 16) / 2, 16, 16);
    ListPicture(icon).paint(painter, r);
  }
  // Rows are at least 20 pixels high so the 16-pixel pictures fit with room above and below.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QStyledItemDelegate::sizeHint(option, index).expandedTo(QSize(0, 20));
  }
};

// Seventeen columns do not fit a 1280-pixel screen with one-line headers:
// captions of several words ("Add PIC in Email") take two lines, so each
// column is only as wide as half its caption (or its widest word, or its
// contents).
class WrappingHeader : public QHeaderView {
 public:
  explicit WrappingHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

 protected:
  // The width is the larger of the widest single word and half the caption plus one space, and the
  // wrapped caption's height replaces one line of the natural height. For example a 120-pixel
  // caption with a 4-pixel space and a widest word of 50 gets (120 + 1) / 2 + 4 = 64 pixels of
  // text plus the natural margins.
  QSize sectionSizeFromContents(int logical) const override {
    const QSize natural = QHeaderView::sectionSizeFromContents(logical);
    const QString text = Caption(logical);
    // Sections without a caption keep the size the base header computes.
    if (text.isEmpty()) return natural;
    const QFontMetrics fm(font());
    const int room = natural.width() - fm.horizontalAdvance(text);  // margins and the sort arrow
    int widest = 0;
    for (const QString& word : text.split(QLatin1Char(' '))) widest = std::max(widest, fm.horizontalAdvance(word));
    const int width = std::max(widest, (fm.horizontalAdvance(text) + 1) / 2 + fm.horizontalAdvance(QLatin1Char(' ')));
    // The 1000-pixel height only bounds the measuring rectangle, so any number of wrapped lines
    // fits.
    const QRect lines = fm.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, text);
    return {width + room, std::max(natural.height(), natural.height() - fm.height() + lines.height())};
  }


 private:
  // Without a model there is no caption, so sectionSizeFromContents falls back to the natural
  // size.
  QString Caption(int logical) const {
    return model() ? model()->headerData(logical, orientation(), Qt::DisplayRole).toString() : QString();
  }
};

}  // namespace

// Builds the model, proxy, view, toolbar and pop-up menu, loads the account files, then sizes
// columns and window before the first UpdateButtons.
TFormSMTPAccount::TFormSMTPAccount(const MonitorSettings& settings, AccountCommands& commands, QWidget* parent)
    : QDialog(parent), settings_(settings), commands_(commands) {
  setObjectName(QStringLiteral("FormSMTPAccount"));
  setWindowTitle(QStringLiteral("SMTP Accounts Manager"));
  setWindowIcon(Icon(MonitorIcon::Accounts));
  setSizeGripEnabled(true);

  model_ = new AccountListModel(this);
  proxy_ = new QSortFilterProxyModel(this);
  proxy_->setSourceModel(model_);
  // The proxy sorts on the model's sort key role rather than the displayed text.
  proxy_->setSortRole(AccountListModel::SortKeyRole);
  proxy_->setSortCaseSensitivity(Qt::CaseInsensitive);

  lvAccounts_ = new QTreeView(this);
  lvAccounts_->setObjectName(QStringLiteral("lvAccounts"));
  lvAccounts_->setModel(proxy_);
  lvAccounts_->setRootIsDecorated(false);
  lvAccounts_->setUniformRowHeights(true);
  lvAccounts_->setAllColumnsShowFocus(true);
  lvAccounts_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvAccounts_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvAccounts_->setItemDelegate(new AccountCellDelegate(lvAccounts_));
  lvAccounts_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The wrapping header replaces the view's default one first, so every header setting below
  // applies to it.
  lvAccounts_->setHeader(new WrappingHeader(lvAccounts_));
  lvAccounts_->header()->setSectionsClickable(true);
  lvAccounts_->header()->setStretchLastSection(false);
  // The style draws the captions wrapped, whole (never cut to "Add PI...").
  lvAccounts_->header()->setDefaultAlignment(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap));
  lvAccounts_->header()->setTextElideMode(Qt::ElideNone);
  // The lock column starts 28 pixels wide; the other picture columns start at zero and are sized
  // to their contents after loading.
  for (int c = 0; c < AccountListModel::colCount; ++c) {
    if (AccountListModel::IsPictureColumn(c)) {
      lvAccounts_->header()->resizeSection(c, c == AccountListModel::colLock ? 28 : 0);
    }
  }
  lvAccounts_->header()->setMinimumSectionSize(24);
  // The view's own sorting is not turned on; header clicks go to SortByColumn, which decides what
  // sorts.
  connect(lvAccounts_->header(), &QHeaderView::sectionClicked, this, &TFormSMTPAccount::SortByColumn);

  auto* bar = new QToolBar(this);
  bar->setObjectName(QStringLiteral("ToolBar"));
  bar->setIconSize(QSize(24, 24));
  struct ButtonDef {
    Command command;
    ListIcon icon;
    const char* name;
    const char* hint;
    const char* menu;
  } defs[] = {
      {Command::Add, ListIcon::AccountAdd, "btnAdd", "Add new account", "Add Account..."},
      {Command::Edit, ListIcon::AccountEdit, "btnEdit", "Edit selected account", "Edit Account..."},
      {Command::Delete, ListIcon::AccountDelete, "btnDelete", "Delete selected accounts", "Delete Account..."},
      {Command::Lock, ListIcon::AccountLock, "btnLock", "Disable selected account", "Lock Account..."},
      {Command::Unlock, ListIcon::AccountUnlock, "btnUnlock", "Enable selected accounts", "Unlock Account..."},
  };
  popup_ = new QMenu(this);
  for (const ButtonDef& d : defs) {
    QAction* a = bar->addAction(ListPicture(d.icon), QString::fromLatin1(d.hint));
    a->setObjectName(QLatin1String(d.name));
    a->setToolTip(QString::fromLatin1(d.hint));
    // actions_ is indexed by the Command value, and the five entries of defs fill its five slots.
    actions_[static_cast<int>(d.command)] = a;
    // The pop-up items run the same actions and share their states.
    QAction* item = popup_->addAction(QString::fromLatin1(d.menu));
    // d.name + 3 skips the "btn" prefix, so "btnAdd" becomes "miAdd".
    item->setObjectName(QStringLiteral("mi") + QLatin1String(d.name + 3));
    // QAction::changed fires when the toolbar action's enabled state changes, so the menu item
    // follows it.
    connect(a, &QAction::changed, item, [a, item] { item->setEnabled(a->isEnabled()); });
    connect(item, &QAction::triggered, a, &QAction::trigger);
  }
  connect(actions_[int(Command::Add)], &QAction::triggered, this, &TFormSMTPAccount::AddAccounts);
  connect(actions_[int(Command::Edit)], &QAction::triggered, this, &TFormSMTPAccount::EditAccount);
  connect(actions_[int(Command::Delete)], &QAction::triggered, this, &TFormSMTPAccount::DeleteAccounts);
  connect(actions_[int(Command::Lock)], &QAction::triggered, this, [this] { LockAccounts(true); });
  connect(actions_[int(Command::Unlock)], &QAction::triggered, this, [this] { LockAccounts(false); });
  bar->addSeparator();
  QAction* exit = bar->addAction(ListPicture(ListIcon::Exit), QStringLiteral("Exit"));
  exit->setObjectName(QStringLiteral("btnExit"));
  exit->setToolTip(QStringLiteral("Exit"));
  // Exit accepts the dialog, which goes through done and saves the placement.
  connect(exit, &QAction::triggered, this, &QDialog::accept);
  QAction* help = bar->addAction(Icon(MonitorIcon::Help), QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("btnHelp"));
  help->setToolTip(QStringLiteral("Help"));
  connect(help, &QAction::triggered, this,
          [this] { ShowHelpTopic(this, QStringLiteral("::/SMTPAccountsManager.htm")); });

  // Button states are refreshed before the menu shows; the point comes in viewport coordinates,
  // hence the viewport's mapToGlobal.
  connect(lvAccounts_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    UpdateButtons();
    popup_->popup(lvAccounts_->viewport()->mapToGlobal(at));
  });
  connect(lvAccounts_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TFormSMTPAccount::UpdateButtons);
  // A double click edits only when the Edit action is enabled for the current selection.
  connect(lvAccounts_, &QAbstractItemView::doubleClicked, this, [this] {
    if (actions_[int(Command::Edit)]->isEnabled()) EditAccount();
  });

  // Changes made while disconnected change only this window's list; the
  // server would never hear of them, so the window says so up front.
  auto* offline = new QLabel(
      QStringLiteral("Not connected to the server: changes made here are not sent to it. Connect from the main "
                     "window first."),
      this);
  offline->setObjectName(QStringLiteral("lblNotConnected"));
  offline->setWordWrap(true);
  offline->setContentsMargins(8, 6, 8, 6);
  offline->setStyleSheet(QStringLiteral("background: #fff3cd; color: #5c4500;"));
  // The banner's visibility is decided once, from whether commands can be sent when the window
  // opens.
  offline->setVisible(!commands_.CanSend());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(bar);
  column->addWidget(offline);
  column->addWidget(lvAccounts_, 1);

  // Columns can only be sized to their contents once the accounts are loaded.
  model_->Load(settings_.paths.userDat, settings_.paths.limitsDat);
  for (int c = 0; c < AccountListModel::colCount; ++c)
    if (!AccountListModel::IsPictureColumn(c)) lvAccounts_->resizeColumnToContents(c);
  for (int c = 0; c < AccountListModel::colCount; ++c)
    if (AccountListModel::IsPictureColumn(c) && c != AccountListModel::colLock)
      lvAccounts_->resizeColumnToContents(c);

  // Every column in view: the window as wide as the columns need, as far as
  // the screen allows; widths the administrator chose come back next time.
  const QByteArray columns = ReadPlacement(settings_.userRegistryPath, kColumnsValue);
  // Kept as the plain list of widths: another build with other columns
  // simply starts from the contents again.
  const QList<QByteArray> widths = columns.split(',');
  // Saved widths are used only when their count matches the column count; each width must parse
  // and lie in 0 to 3999, otherwise that column keeps its content width.
  if (widths.size() == AccountListModel::colCount) {
    for (int c = 0; c < AccountListModel::colCount; ++c) {
      bool ok = false;
      const int w = widths[c].toInt(&ok);
      if (ok && w >= 0 && w < 4000) lvAccounts_->header()->resizeSection(c, w);
    }
  }
  // The wanted width is the sum of all sections plus both frame borders and 24 pixels.
  int width = lvAccounts_->frameWidth() * 2 + 24;
  for (int c = 0; c < AccountListModel::colCount; ++c) width += lvAccounts_->header()->sectionSize(c);
  const QRect area = screen() ? ClientArea(screen()->availableGeometry()) : QRect();
  // The window is at least 600 by 420 and is then cut down to the screen's client area; for
  // example columns summing to 1500 on a 1280-wide area give the area's width.
  QSize size(std::max(width, 600), 420);
  if (area.isValid()) size = size.boundedTo(area.size());
  resize(size);
  const QByteArray placement = ReadPlacement(settings_.userRegistryPath, kPlacementValue);
  if (!placement.isEmpty()) restoreGeometry(placement);
  if (area.isValid()) {
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    // With no saved placement the window is centred on the visible owner window, or on an empty
    // rectangle otherwise; a restored geometry is pulled back inside the area.
    setGeometry(placement.isEmpty()
                    ? CentredOn(owner && owner->isVisible() ? owner->geometry() : QRect(), size, area)
                    : FitInside(geometry(), area));
  }
  UpdateButtons();
}

// Every way of closing the dialog passes through done, so placement and column widths are saved on
// accept and reject alike.
void TFormSMTPAccount::done(int result) {
  WritePlacement(settings_.userRegistryPath, kPlacementValue, saveGeometry());
  QByteArrayList widths;
  // Widths are written in column order so the constructor can read them back by position.
  for (int c = 0; c < AccountListModel::colCount; ++c) widths << QByteArray::number(lvAccounts_->header()->sectionSize(c));
  WritePlacement(settings_.userRegistryPath, kColumnsValue, widths.join(','));
  QDialog::done(result);
}

QAction* TFormSMTPAccount::ToolbarAction(Command c) const { return actions_[static_cast<int>(c)]; }

// Picture columns keep the list as it is; the others sort, a second click
// on the same column reversing the order.
void TFormSMTPAccount::SortByColumn(int column) {
  if (AccountListModel::IsPictureColumn(column)) {
    // The header moved its arrow to the clicked column; put it back.
    if (sortColumn_ >= 0) lvAccounts_->header()->setSortIndicator(sortColumn_, sortOrder_);
    return;
  }
  // A second click on the ascending column turns it descending; any other click, including a third
  // on the same column, sorts ascending.
  sortOrder_ = (column == sortColumn_ && sortOrder_ == Qt::AscendingOrder) ? Qt::DescendingOrder
                                                                             : Qt::AscendingOrder;
  sortColumn_ = column;
  proxy_->sort(column, sortOrder_);
  lvAccounts_->header()->setSortIndicatorShown(true);
  lvAccounts_->header()->setSortIndicator(column, sortOrder_);
}

// Walks the proxy's rows in view order and maps each selected one to its source row, so the rows
// returned index the model, not the view.
QList<int> TFormSMTPAccount::SelectedRows() const {
  QList<int> rows;
  for (int r = 0; r < proxy_->rowCount(); ++r)
    if (lvAccounts_->selectionModel()->isRowSelected(r, {})) rows << proxy_->mapToSource(proxy_->index(r, 0)).row();
  return rows;
}

AccountButtons TFormSMTPAccount::ButtonStates() const {
  const QList<int> rows = SelectedRows();
  // The locked state comes from the first selected account only.
  return AccountButtonStates(static_cast<int>(rows.size()), !rows.isEmpty() && model_->Account(rows.first()).locked);
}

void TFormSMTPAccount::UpdateButtons() {
  const AccountButtons b = ButtonStates();
  actions_[int(Command::Edit)]->setEnabled(b.edit);
  actions_[int(Command::Delete)]->setEnabled(b.del);
  actions_[int(Command::Lock)]->setEnabled(b.lock);
  actions_[int(Command::Unlock)]->setEnabled(b.unlock);
}

void TFormSMTPAccount::SaveUserIPList(const std::string& login, const QStringList& lines) {
  // The folder is created if needed before iplist.txt is written into it; a failed write shows an
  // error and changes nothing else.
  const std::string folder = settings_.paths.UserFolder(login);
  EnsureFolder(folder, [](const std::string& message) { ShowError(QString::fromStdString(message)); });
  if (!WriteIPList(folder + "iplist.txt", lines))
    ShowError(QStringLiteral("Cannot write %1.").arg(QString::fromStdString(folder + "iplist.txt")), this);
}

// The add dialog reopens after each added account and after each refused login name, until the
// administrator cancels it.
void TFormSMTPAccount::AddAccounts() {
  TFormAddAccount dialog(TFormAddAccount::Mode::Add, this);
  dialog.SetIPList({});
  for (;;) {
    emit accountDialogOpened(&dialog);
    if (dialog.exec() != QDialog::Accepted) break;
    TUsersList account = dialog.Values();
    // An exact duplicate login is refused and the dialog runs again with what was entered.
    if (model_->RowOfLogin(account.loginname) >= 0) {
      ShowError(QStringLiteral("This Login Name has already exist, please enter another Login Name."), this);
      continue;
    }
    // The SMTP login could not tell the two apart.
    if (int twin = model_->RowOfCaseTwin(account.loginname); twin >= 0) {
      ShowError(QStringLiteral("An account named %1 exists already; login names may not differ only in case.")
                    .arg(QString::fromStdString(model_->Account(twin).loginname)),
                this);
      continue;
    }
    // A new account starts with no picture code, no sent mail, no last mail or IP, no mail copy,
    // and today's add date.
    account.piccode.clear();
    account.addpicinemail = false;
    account.adddate = AccountDateText(std::chrono::system_clock::now());
    account.sendmails = 0;
    account.lastmail.clear();
    account.lastip.clear();
    account.keepmailcopy = false;
    // The list is changed before the command is sent, so the window shows the account even if it
    // never reaches the server.
    model_->Append(account);
    SaveUserIPList(account.loginname, dialog.IPList());
    commands_.AddAccount(account);
    // Limits are sent separately and only when at least one of the two is nonzero.
    if (account.rcptperhour != 0 || account.rcptperday != 0) commands_.SetAccountLimits(account);
    dialog.ClearLoginAndPasswords();
  }
  UpdateButtons();
}

// Edits only the first selected account.
void TFormSMTPAccount::EditAccount() {
  const QList<int> rows = SelectedRows();
  if (rows.isEmpty()) return;
  const int row = rows.first();
  const TUsersList current = model_->Account(row);
  TFormAddAccount dialog(TFormAddAccount::Mode::Edit, this);
  dialog.SetAccount(current);
  const std::string folder = settings_.paths.UserFolder(current.loginname);
  // The IP list is read from the user's folder only for plain names; other names open with the
  // dialog's empty list.
  if (IsPlainName(current.loginname)) dialog.SetIPList(ReadIPList(folder + "iplist.txt"));
  emit accountDialogOpened(&dialog);
  if (dialog.exec() != QDialog::Accepted) return;
  TUsersList account = dialog.Values(current);
  // The login name is always kept from the current account, so an edit never renames it.
  account.loginname = current.loginname;
  account.piccode.clear();
  account.addpicinemail = false;
  // The add date is reset to the time of the edit.
  account.adddate = AccountDateText(std::chrono::system_clock::now());
  model_->Replace(row, account);
  if (IsPlainName(account.loginname)) SaveUserIPList(account.loginname, dialog.IPList());
  commands_.EditAccount(account);
  // The edit keeps the account's limits on the server; they travel on their own.
  if (account.rcptperhour != current.rcptperhour || account.rcptperday != current.rcptperday)
    commands_.SetAccountLimits(account);
  UpdateButtons();
}

// Two questions: the first confirms the delete, the second only decides whether user folders go to
// the recycle bin as well.
void TFormSMTPAccount::DeleteAccounts() {
  if (!AskOkCancel(QStringLiteral("Are you sure you want to delete selected accounts?"), this)) return;
  QList<int> rows = SelectedRows();
  if (rows.isEmpty()) return;
  const bool deleteFolders =
      AskOkCancel(QStringLiteral("Do you want to delete the folder and files of selected user(s)?"), this);
  // The accounts are copied out first because each removal shifts the later model rows; each one
  // is found again by its login name.
  std::vector<TUsersList> victims;
  for (int row : rows) victims.push_back(model_->Account(row));
  for (const TUsersList& account : victims) {
    // A name that is not a plain name never had a folder of its own.
    if (deleteFolders && IsPlainName(account.loginname)) {
      const std::string folder = settings_.paths.UserFolder(account.loginname);
      std::error_code ec;
      // The error_code overload does not throw; a missing folder is skipped.
      if (std::filesystem::is_directory(folder, ec))
        DeleteToRecycleBin(QString::fromStdString(std::filesystem::path(folder).parent_path().string()));
    }
    // The delete is sent whether or not a folder was moved.
    commands_.DeleteAccount(account);
    const int row = model_->RowOfLogin(account.loginname);
    if (row >= 0) model_->Remove(row);
  }
  UpdateButtons();
}

// The selected rows are taken once; Replace keeps row positions, so each later row still points at
// the account it did.
void TFormSMTPAccount::LockAccounts(bool lock) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (int row : SelectedRows()) {
    TUsersList account = model_->Account(row);
    account.locked = lock;
    model_->Replace(row, account);
    // The lock state travels as a full account edit.
    commands_.EditAccount(account);
  }
  QApplication::restoreOverrideCursor();
  UpdateButtons();
}

}  // namespace kovra::monitor
