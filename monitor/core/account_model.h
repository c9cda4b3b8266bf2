// The account manager's data: the accounts of the server's User.dat, read
// with the shared table reader, as a table model for a sorting proxy; and
// the rules of the account dialog and the manager's toolbar.
#pragma once

#include <chrono>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include "common/records.h"
#include "common/sending_limits.h"

namespace kovra::monitor {

// The rows of a user table file in table order; empty when it is missing or
// unreadable.
std::vector<TUsersList> ReadUserTable(const std::string& path);

// "Save" of the account dialog: a login name without any space and not blank,
// a password not blank and of six characters or more, and a confirmation
// equal to it.
bool AccountSaveEnabled(const QString& login, const QString& password, const QString& confirm);
// The rule shown under the account dialog's fields, and why Save is grey
// right now (empty when AccountSaveEnabled holds).
QString AccountRuleText();
QString AccountSaveProblem(const QString& login, const QString& password, const QString& confirm);

// Why a login name cannot be used (it names the account's folder on both
// sides); empty when it can.
QString LoginNameProblem(const QString& login);

// The date and time an account was added or changed: the short date, a
// space and the long time, as the server writes its own dates.
std::string AccountDateText(std::chrono::system_clock::time_point when);

// The manager's toolbar by selection.
struct AccountButtons {
  bool edit = false, del = false, lock = false, unlock = false;
  bool operator==(const AccountButtons&) const = default;
};
// `firstLocked` matters only with exactly one account selected.
AccountButtons AccountButtonStates(int selectedCount, bool firstLocked);

// An account's own sending limit as its box shows it: "Server's limit" for
// 0, "No limit" for -1, else the number; and back (-2 for other text).
QString AccountLimitText(int value);
int AccountLimitValue(const QString& text);

// The user's own address list (iplist.txt in the user's folder).
QStringList ReadIPList(const std::string& path);
bool WriteIPList(const std::string& path, const QStringList& lines);

class AccountListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    colLock, colLogin, colDescription, colFullName, colDepartment, colSupervisor, colAddPic, colMaxMailSize,
    colDns, colDeliveryEngine, colRules, colAcceptSelf, colAddDate, colMailSent, colLastMail, colMaxLog,
    colLastIP, colLastHour, colLastDay, colCount
  };
  enum Role {
    SortKeyRole = Qt::UserRole + 1,  // numbers or texts; invalid for picture columns
    FlagRole,                        // the boolean a picture column shows
  };

  explicit AccountListModel(QObject* parent = nullptr);

  // Picture columns show a flag and are not sorted.
  static bool IsPictureColumn(int column);

  // The accounts of User.dat with their recipients of the last hour and
  // day from Limits.dat (both as the server last saved them).
  void Load(const std::string& userTablePath, const std::string& limitTablePath = {});
  void SetUsage(const std::vector<LimitUsage>& usage);
  // Recipients of the account in the last hour and day.
  std::pair<int64_t, int64_t> UsageOf(const std::string& login) const;
  void SetAccounts(std::vector<TUsersList> accounts);
  const std::vector<TUsersList>& Accounts() const { return accounts_; }
  const TUsersList& Account(int row) const { return accounts_[static_cast<size_t>(row)]; }
  int RowOfLogin(const std::string& login) const;  // exact match; -1 when none
  // An account whose name differs from `login` only in case; -1 when none.
  int RowOfCaseTwin(const std::string& login) const;
  void Append(const TUsersList& account);
  void Replace(int row, const TUsersList& account);
  void Remove(int row);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<TUsersList> accounts_;
  std::map<std::string, std::pair<int64_t, int64_t>> usage_;  // login: last hour, last day
};

}  // namespace kovra::monitor
