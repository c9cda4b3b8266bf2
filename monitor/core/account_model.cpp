/*
 * Backs the account manager: it reads the user table into records, checks the account dialog's
 * fields and toolbar, and shows the accounts as a Qt table model. The model keeps two pieces of
 * state. One is the account vector, whose index is the row; the other is a map from login to
 * recipient counts for the last hour and day, filled from the limit table and looked up by login
 * for each row. Load fills both by resetting the model. Append, Replace and Remove send Qt's row
 * signals around each change so that attached views and a sorting proxy stay in step.
 */
#include "monitor/core/account_model.h"

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/table.h"

namespace kovra::monitor {

// A failed read clears any rows the callback already added, so a partly read file gives no
// accounts rather than a shortened list.
std::vector<TUsersList> ReadUserTable(const std::string& path) {
  std::vector<TUsersList> out;
  if (!ReadTableFile(path, UserTableSchema(), [&out](const TableRow& row) { out.push_back(RowToUser(row)); }))
    out.clear();
  return out;
}

// A field made only of whitespace counts as blank. The length is measured on the untrimmed
// password, so six spaces are blank while " abcde" passes. Only the space character is refused in
// a login here; control characters are left to LoginNameProblem.
bool AccountSaveEnabled(const QString& login, const QString& password, const QString& confirm) {
  if (login.trimmed().isEmpty() || login.contains(QLatin1Char(' '))) return false;
  if (password.trimmed().isEmpty() || password.size() < 6) return false;
  return !confirm.trimmed().isEmpty() && confirm == password;
}

QString AccountRuleText() {
  return QStringLiteral("Login name without spaces; password of at least 6 characters, typed the same twice.");
}

// Runs the same checks as AccountSaveEnabled in the same order and returns the first one that
// fails. The message and the Save button agree only while both functions are changed together.
QString AccountSaveProblem(const QString& login, const QString& password, const QString& confirm) {
  if (login.trimmed().isEmpty()) return QStringLiteral("Type a login name.");
  if (login.contains(QLatin1Char(' '))) return QStringLiteral("The login name cannot contain spaces.");
  if (password.trimmed().isEmpty()) return QStringLiteral("Type a password.");
  if (password.size() < 6) return QStringLiteral("The password needs at least 6 characters.");
  if (confirm.trimmed().isEmpty()) return QStringLiteral("Type the password again under Confirm password.");
  if (confirm != password) return QStringLiteral("The two passwords differ.");
  return {};
}

QString LoginNameProblem(const QString& login) {
  // Characters below 0x20, DEL and any Unicode control character are refused before the folder
  // check, so the message names control characters.
  for (QChar c : login) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
      return QStringLiteral("A login name cannot contain control characters.");
  }
  // The name is passed to IsPlainName as UTF-8. The message quotes the name as it was typed.
  if (!IsPlainName(login.toStdString()))
    return QStringLiteral(
        "The login name \"%1\" cannot be used: it names the account's folder, so it cannot contain \"/\" "
        "or \"\\\" and cannot be \".\" or \"..\".")
        .arg(login);
  return {};
}

std::string AccountDateText(std::chrono::system_clock::time_point when) {
  return ShortDateText(when) + " " + LongTimeText(when);
}

// With no selection nothing is enabled. With one account only the opposite of its state is
// offered, so a locked account gets Unlock alone. With several, Lock and Unlock are both enabled
// because the accounts may differ.
AccountButtons AccountButtonStates(int selectedCount, bool firstLocked) {
  AccountButtons b;
  if (selectedCount <= 0) return b;
  b.edit = b.del = true;
  if (selectedCount == 1) {
    b.lock = !firstLocked;
    b.unlock = firstLocked;
  } else {
    b.lock = b.unlock = true;
  }
  return b;
}

// Each text line of the file becomes one entry, converted from UTF-8.
QStringList ReadIPList(const std::string& path) {
  QStringList out;
  for (const auto& line : LoadTextList(path)) out << QString::fromStdString(line);
  return out;
}

// Returns SaveTextList's result, so false means the list was not saved.
bool WriteIPList(const std::string& path, const QStringList& lines) {
  std::vector<std::string> out;
  for (const QString& l : lines) out.push_back(l.toStdString());
  return SaveTextList(path, out);
}

AccountListModel::AccountListModel(QObject* parent) : QAbstractTableModel(parent) {}

// These seven columns are the ones for which data() answers FlagRole with a boolean. They have no
// display text and give no sort key.
bool AccountListModel::IsPictureColumn(int column) {
  switch (column) {
    case colLock:
    case colSupervisor:
    case colAddPic:
    case colDns:
    case colDeliveryEngine:
    case colRules:
    case colAcceptSelf: return true;
    default: return false;
  }
}

// 0 and every negative value map to fixed words, so -5 shows "No limit" and reads back through
// AccountLimitValue as -1.
QString AccountLimitText(int value) {
  if (value == 0) return QStringLiteral("Server's limit");
  if (value < 0) return QStringLiteral("No limit");
  return QString::number(value);
}

// The text is trimmed before it is compared. Text that is not a number, or a number below -1,
// gives -2; for example "abc" and "-3" both give -2, while a typed "-1" is accepted as -1.
int AccountLimitValue(const QString& text) {
  const QString t = text.trimmed();
  if (t == AccountLimitText(0)) return 0;
  if (t == AccountLimitText(-1)) return -1;
  bool ok = false;
  const int v = t.toInt(&ok);
  return ok && v >= -1 ? v : -2;
}

// Usage is read only when a limit table path is given. Otherwise the previous usage map stays, and
// each login without an entry shows zero.
void AccountListModel::Load(const std::string& userTablePath, const std::string& limitTablePath) {
  if (!limitTablePath.empty()) SetUsage(ReadLimitUsage(limitTablePath));
  SetAccounts(ReadUserTable(userTablePath));
}

// Only Account-kind entries are kept, and a later entry for the same name overwrites an earlier
// one. The model is reset because the usage columns of every row may change.
void AccountListModel::SetUsage(const std::vector<LimitUsage>& usage) {
  beginResetModel();
  usage_.clear();
  for (const LimitUsage& u : usage)
    if (u.kind == LimitKind::Account) usage_[u.name] = {u.lastHour, u.lastDay};
  endResetModel();
}

// An account with no usage entry shows zero for both counts.
std::pair<int64_t, int64_t> AccountListModel::UsageOf(const std::string& login) const {
  auto it = usage_.find(login);
  return it == usage_.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
}

void AccountListModel::SetAccounts(std::vector<TUsersList> accounts) {
  beginResetModel();
  accounts_ = std::move(accounts);
  endResetModel();
}

int AccountListModel::RowOfLogin(const std::string& login) const {
  for (size_t n = 0; n < accounts_.size(); ++n)
    if (accounts_[n].loginname == login) return static_cast<int>(n);
  return -1;
}

// Looks for another account whose name differs only in case. The exact name is skipped, so the
// result is -1 when only an exact match exists.
int AccountListModel::RowOfCaseTwin(const std::string& login) const {
  for (size_t n = 0; n < accounts_.size(); ++n)
    if (accounts_[n].loginname != login && EqualsIgnoreCase(accounts_[n].loginname, login)) return static_cast<int>(n);
  return -1;
}

// The insert signals bracket the push_back so that views see the new row appear at the end.
void AccountListModel::Append(const TUsersList& account) {
  const int row = rowCount();
  beginInsertRows({}, row, row);
  accounts_.push_back(account);
  endInsertRows();
}

// Expects a valid row, which is not checked here. The whole row, from the first column to the
// last, is reported as changed.
void AccountListModel::Replace(int row, const TUsersList& account) {
  accounts_[static_cast<size_t>(row)] = account;
  emit dataChanged(index(row, 0), index(row, colCount - 1));
}

// Expects a valid row, which is not checked here.
void AccountListModel::Remove(int row) {
  beginRemoveRows({}, row, row);
  accounts_.erase(accounts_.begin() + row);
  endRemoveRows();
}

int AccountListModel::rowCount(const QModelIndex& parent) const {
  // The model is a flat table: a valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(accounts_.size());
}

int AccountListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant AccountListModel::data(const QModelIndex& index, int role) const {
  // Only the row is checked against the count; columns outside the table fall to the default
  // branches below.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TUsersList& u = accounts_[static_cast<size_t>(index.row())];
  auto text = [](const std::string& s) { return QString::fromStdString(s); };
  // Only picture columns answer FlagRole; every other column gets an invalid value.
  if (role == FlagRole) {
    switch (index.column()) {
      case colLock: return u.locked;
      case colSupervisor: return u.supervisor;
      case colAddPic: return u.addpicinemail;
      case colDns: return u.custdns;
      case colDeliveryEngine: return u.custsmtp;
      case colRules: return u.custrule;
      case colAcceptSelf: return u.hisowncomputer;
      default: return {};
    }
  }
  // Number columns sort by value, so 900 sorts before 1000, which their KB-suffixed display text
  // would not do. The usage columns sort by 64-bit count, other text columns by their display
  // text, and picture columns not at all.
  if (role == SortKeyRole) {
    if (IsPictureColumn(index.column())) return {};
    switch (index.column()) {
      case colMaxMailSize: return u.maxmailsize;
      case colMailSent: return u.sendmails;
      case colMaxLog: return u.maxsndlog;
      case colLastHour: return static_cast<qlonglong>(UsageOf(u.loginname).first);
      case colLastDay: return static_cast<qlonglong>(UsageOf(u.loginname).second);
      default: return data(index, Qt::DisplayRole);
    }
  }
  // Tool tips show the same text as the cell.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case colLogin: return text(u.loginname);
    case colDescription: return text(u.description);
    case colFullName: return text(u.fullname);
    case colDepartment: return text(u.department);
    case colMaxMailSize: return QString::number(u.maxmailsize) + QStringLiteral("KB");
    case colAddDate: return text(u.adddate);
    case colMailSent: return QString::number(u.sendmails);
    case colLastMail: return text(u.lastmail);
    case colMaxLog: return QString::number(u.maxsndlog);
    case colLastIP: return text(u.lastip);
    case colLastHour: return QString::number(UsageOf(u.loginname).first);
    case colLastDay: return QString::number(UsageOf(u.loginname).second);
    default: return {};
  }
}

QVariant AccountListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The order must follow the Column enum. colLock has an empty header because its cells show a
  // picture.
  static const char* const kHeaders[colCount] = {
      "",    "Login Name",      "Description", "Full Name",   "Department", "Supervisor",
      "Add PIC in Email", "Max Mai Size", "DNS", "Delivery Engine", "Rules", "Accept Self",
      "Add Date", "Mail Sent", "Last Mail", "Max Log Count", "Last IP", "Recipients Last Hour",
      "Recipients Last Day"};
  // Sections outside the table give an invalid value.
  return section >= 0 && section < colCount ? QString::fromLatin1(kHeaders[section]) : QVariant();
}

}  // namespace kovra::monitor
