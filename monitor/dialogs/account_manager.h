// "SMTP Accounts Manager": the accounts of User.dat as the window read them
// when it opened, with add, edit, delete, lock and unlock sent to the server
// at once through the account commands. The server owns User.dat; this
// window only writes each account's iplist.txt and moves a deleted
// account's folder to the trash when asked.
#pragma once

#include <QDialog>

#include "monitor/core/account_model.h"

class QAction;
class QMenu;
class QSortFilterProxyModel;
class QTreeView;

namespace kovra::monitor {

class AccountCommands;
class MonitorSettings;

class TFormSMTPAccount : public QDialog {
  Q_OBJECT

 public:
  // `settings` and `commands` must outlive the window.
  TFormSMTPAccount(const MonitorSettings& settings, AccountCommands& commands, QWidget* parent = nullptr);

  AccountListModel* Model() const { return model_; }
  QTreeView* View() const { return lvAccounts_; }
  QSortFilterProxyModel* Proxy() const { return proxy_; }
  AccountButtons ButtonStates() const;
  enum class Command { Add, Edit, Delete, Lock, Unlock };
  QAction* ToolbarAction(Command c) const;
  QMenu* PopupMenu() const { return popup_; }

  // The toolbar's and the pop-up menu's actions.
  void AddAccounts();
  void EditAccount();
  void DeleteAccounts();
  void LockAccounts(bool lock);

 signals:
  // An account dialog is about to run (tests answer it through this).
  void accountDialogOpened(class TFormAddAccount* dialog);

 protected:
  void done(int result) override;

 private:
  void UpdateButtons();
  // Selected accounts' rows in the model, in the list's order.
  QList<int> SelectedRows() const;
  // The user's folder and iplist.txt, written as the dialog left them.
  void SaveUserIPList(const std::string& login, const QStringList& lines);
  void SortByColumn(int column);

  const MonitorSettings& settings_;
  AccountCommands& commands_;
  AccountListModel* model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
  QTreeView* lvAccounts_ = nullptr;
  QMenu* popup_ = nullptr;
  QAction* actions_[5] = {};
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

}  // namespace kovra::monitor
