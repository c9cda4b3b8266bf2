// "Show Logs": the server's send logs, the general one and each account's,
// and its receive and status logs. The names on the left come from
// User.dat; each click reads the chosen log afresh from the data folder.
// A log opens at its newest line and is followed as the server writes it
// (like tail -f) until "Pause" is ticked; a find box looks back from the
// chosen line for a text.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include "common/server_settings.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QTimer;

namespace kovra::monitor {

// The line between "General" and the accounts: 52 dashes.
QString LogNameSeparator();
// "General", the separator, then every login name of the user table in
// table order. A missing or unreadable table gives no account names.
QStringList LogNames(const QString& userTablePath);
// The names the main window shows: "General", the receive and the status
// log (names with a space, which no login name has), then LogNames' rest.
QString ReceiveLogName();
QString StatusLogName();
QStringList LogNamesWithServerLogs(const QString& userTablePath);

// The row of the nearest line before `from` (wrapping round past the top)
// holding `text` without regard to case; -1 when none does.
int FindLogLineBackwards(const QStringList& lines, const QString& text, int from);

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
  // Reads the chosen log again when it changed (the follow timer's tick).
  void FollowTick();
  // The find box's action: selects the next older line holding its text.
  bool FindOlder();
  void SetFollowInterval(int ms);
  QListWidget* Lines() const { return lstLines_; }
  QCheckBox* PauseBox() const { return cbPause_; }
  QLineEdit* FindBox() const { return edtFind_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowSelectedLog();
  void ShowView(const LogView& view, bool keepPlace);
  void SaveAs();

  DataPaths data_;
  QListWidget* lstNames_;
  QListWidget* lstLines_;
  QCheckBox* cbPause_;
  QLineEdit* edtFind_;
  QTimer* followTimer_;
  bool firstShow_ = true;
};

}  // namespace kovra::monitor
