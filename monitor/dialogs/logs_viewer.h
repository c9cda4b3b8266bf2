// "Show Logs": the server's send logs, the general one and each account's.
// The names on the left come from User.dat; each click reads the chosen log
// afresh from the data folder (the viewer never refreshes by itself).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QListWidget;

namespace kovra::monitor {

// Where the send logs live: <mailbox>/relay.txt and <users>/<login>/relay.txt.
struct LogFolders {
  QString mailboxFolder;
  QString usersFolder;
};

// The line between "General" and the accounts: 52 dashes.
QString LogNameSeparator();
// "General", the separator, then every login name of the user table in
// table order. A missing or unreadable table gives no account names.
QStringList LogNames(const QString& userTablePath);

// What the right-hand side shows for a selection (names in list order).
struct LogView {
  enum class Shade { Text, Grey, ButtonFace };
  QString caption;
  QStringList lines;
  Shade shade = Shade::Text;
};
LogView ChooseLog(const QStringList& selectedNames, const LogFolders& folders);

// Writes the lines as a text file (CR LF line ends, as the logs themselves).
bool SaveLogLines(const QStringList& lines, const QString& path);

class TFormShowLogs : public QDialog {
  Q_OBJECT
 public:
  TFormShowLogs(const LogFolders& folders, const QStringList& names, QWidget* parent = nullptr);

  // The caption and the right-hand lines as shown (for callers and tests).
  QStringList ShownLines() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowSelectedLog();
  void SaveAs();

  LogFolders folders_;
  QListWidget* lstNames_;
  QListWidget* lstLines_;
  bool firstShow_ = true;
};

}  // namespace kovra::monitor
