// "Mail List": the server's mail queue as this window last read it from
// Mails.dat, with resend, retry and delete one mail at a time through the
// control connection. Several can be open at once, each with its own
// snapshot; actions update the snapshot, Reload reads the file again.
#pragma once

#include <QMainWindow>

#include "monitor/core/mail_list_model.h"

class QAction;
class QSortFilterProxyModel;
class QToolButton;
class QTreeView;

namespace kovra::monitor {

class MailCommands;
class MonitorSettings;

class TFormMailList : public QMainWindow {
  Q_OBJECT

 public:
  // `settings` and `commands` must outlive the window.
  TFormMailList(const MonitorSettings& settings, MailCommands& commands, QWidget* parent = nullptr);

  // Reads the queue again (the toolbar's Reload).
  void LoadMailList();

  enum class Action { Resend, Retry, Delete };
  // Runs an action over a group, one entry at a time in the list's order.
  void RunAction(Action action, MailGroup group);

  MailListModel* Model() const { return model_; }
  QTreeView* View() const { return lvMails_; }
  QSortFilterProxyModel* Proxy() const { return proxy_; }
  MailListButtons ButtonStates() const;
  // The toolbar's drop-down items by action and group, for the states.
  QAction* MenuItem(Action action, MailGroup group) const;
  QToolButton* Button(Action action) const;

 private:
  void BuildToolbar();
  void UpdateButtons();
  // Source rows of the entries an action works on, in the view's order.
  std::vector<long long> Targets(MailGroup group) const;

  const MonitorSettings& settings_;
  MailCommands& commands_;
  MailListModel* model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
  QTreeView* lvMails_ = nullptr;
  QToolButton* btnResend_ = nullptr;
  QToolButton* btnRetry_ = nullptr;
  QToolButton* btnDelete_ = nullptr;
  struct Item {
    Action action;
    MailGroup group;
    QAction* item;
  };
  std::vector<Item> items_;
};

}  // namespace kovra::monitor
