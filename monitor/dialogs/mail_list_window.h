// "Mail List": the server's mail queue read from Mails.dat, with resend,
// retry and delete one mail at a time through the control connection.
// Several can be open at once. The window follows the queue by itself: every
// few seconds it reads the table on a worker thread and folds the changes in
// row by row (selection and scroll position stay); Reload reads at once.
// A search box and a state filter narrow the list; a pane under it shows the
// chosen mail's recipients; a double-click opens the message itself.
#pragma once

#include <QMainWindow>
#include <QThreadPool>

#include "monitor/core/mail_list_model.h"

class QAction;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSortFilterProxyModel;
class QSplitter;
class QTimer;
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
  ~TFormMailList() override;

  // Reads the queue again (the toolbar's Reload).
  void LoadMailList();

  enum class Action { Resend, Retry, Delete };
  // Runs an action over a group, one entry at a time in the list's order.
  void RunAction(Action action, MailGroup group);

  // Starts a background reading of the table (the timer's tick); the
  // result is folded in when it comes back.
  void RefreshInBackground();
  // How often the window reads the table by itself (0 stops it).
  void SetRefreshInterval(int ms);
  // Opens the message view of a mail (the list's double-click).
  void OpenMail(long long id);

  MailListModel* Model() const { return model_; }
  QTreeView* View() const { return lvMails_; }
  QSortFilterProxyModel* Proxy() const { return proxy_; }
  MailFilterProxy* Filter() const { return proxy_; }
  QLineEdit* SearchBox() const { return edtSearch_; }
  QComboBox* StateBox() const { return cbState_; }
  QPlainTextEdit* DetailPane() const { return mmDetail_; }

  MailListButtons ButtonStates() const;
  // The toolbar's drop-down items by action and group, for the states.
  QAction* MenuItem(Action action, MailGroup group) const;
  QToolButton* Button(Action action) const;

 signals:
  // A background reading has been folded in (tests wait for it).
  void refreshed();
  // A message view has opened.
  void mailOpened(QWidget* view);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildToolbar();
  void BuildFilterBar();
  void UpdateButtons();
  void UpdateDetail();
  void PlaceFirstTime();
  // Source rows of the entries an action works on, in the view's order.
  std::vector<long long> Targets(MailGroup group) const;

  const MonitorSettings& settings_;
  MailCommands& commands_;
  MailListModel* model_ = nullptr;
  MailFilterProxy* proxy_ = nullptr;
  QTreeView* lvMails_ = nullptr;
  QLineEdit* edtSearch_ = nullptr;
  QComboBox* cbState_ = nullptr;
  QPlainTextEdit* mmDetail_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QTimer* refreshTimer_ = nullptr;
  bool refreshBusy_ = false;
  bool placed_ = false;
  // Raised by every action and Reload: a background reading begun before
  // it is older than what the window shows, and is dropped.
  int generation_ = 0;
  QThreadPool reader_;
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
