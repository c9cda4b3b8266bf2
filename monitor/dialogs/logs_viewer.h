// "Show Logs": the server's send logs, the general one and each account's.
// The names on the left come from User.dat; each click reads the chosen log
// afresh from the data folder (the viewer never refreshes by itself).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include "common/server_settings.h"

class QListWidget;

namespace kovra::monitor {

// The line between "General" and the accounts: 52 dashes.
QString LogNameSeparator();
// "General", the separator, then every login name of the user table in
// table order. A missing or unreadable table gives no account names.
QStringList LogNames(const QString& userTablePath);

// What the right-hand side shows for a selection (names in list order): the
// general send log or an account's, as laid out in the data folder.
struct LogView {
  enum class Shade { Text, Grey, ButtonFace };
  QString caption;
  QStringList lines;
  Shade shade = Shade::Text;
};
LogView ChooseLog(const QStringList& selectedNames, const DataPaths& data);

// Writes the lines as a text file (CR LF line ends, as the logs themselves).
bool SaveLogLines(const QStringList& lines, const QString& path);

class TFormShowLogs : public QDialog {
  Q_OBJECT
 public:
  TFormShowLogs(const DataPaths& data, const QStringList& names, QWidget* parent = nullptr);

  // The right-hand lines as shown.
  QStringList ShownLines() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowSelectedLog();
  void SaveAs();

  DataPaths data_;
  QListWidget* lstNames_;
  QListWidget* lstLines_;
  bool firstShow_ = true;
};

}  // namespace kovra::monitor
