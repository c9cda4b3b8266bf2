// The windows TFormMain opens: logs, password, About and help.
#include "monitor/core/communication.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/about_dialog.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/logs_viewer.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/password_dialog.h"

namespace kovra::monitor {

void TFormMain::ShowTopic(const QString& topic) { ShowHelpTopic(this, topic); }

void TFormMain::ShowLogs() {
  // The modal log viewer gets the configured paths and a list of log names that includes the
  // server's logs, built from the userDat path.
  TFormShowLogs logs(settings_.paths, LogNamesWithServerLogs(QString::fromStdString(settings_.paths.userDat)), this);
  logs.exec();
}

void TFormMain::ChangePassword() {
  TFormChangePassowrd dialog(this);
  // Nothing happens unless the dialog is accepted.
  if (dialog.exec() != QDialog::Accepted) return;
  QString outText;
  // The old password is passed through OldPasswordForServer before the change is sent. On failure,
  // the text returned in outText is shown as an error.
  if (!ChangeAdminPassword(OldPasswordForServer(dialog.OldPassword()), dialog.NewPassword(), outText))
    ShowError(outText, this);
}

void TFormMain::ShowAbout() {
  TFormAbout about(this, QString::fromStdString(settings_.versionText));
  about.exec();
}

}  // namespace kovra::monitor
