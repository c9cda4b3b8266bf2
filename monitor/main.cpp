// kovra-control: the administrator's monitor. Loads its settings, creates the
// communication module and the main window (whose creation shows the splash,
// hands over to the first-use wizard and checks for a newer version), then
// lives in the tray until the administrator closes it.
#include <QApplication>
#include <QSystemTrayIcon>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "monitor/core/communication.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/service_client.h"
#include "monitor/core/single_instance.h"
#include "monitor/dialogs/dialog_prompts.h"
#include "monitor/dialogs/list_windows.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/options_dialog.h"
#include "platform/system.h"

using namespace kovra::monitor;

namespace {

// The monitor reads and writes the server's own files, so it must run as
// the user the data folder belongs to; say so plainly instead of showing
// empty rows.
bool DataFolderUsable(const std::string& folder) {
  if (::access(folder.c_str(), F_OK) != 0) return true;  // created by the settings load
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) == 0) return true;
  ShowError(QStringLiteral("The monitor cannot use the data folder %1 (%2). Start it as the same user as "
                           "the server.")
                .arg(QString::fromStdString(folder), QString::fromLocal8Bit(std::strerror(errno))));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kovra-control"));

  std::vector<std::string> rest;
  const MonitorEnvironment env =
      ParseMonitorEnvironment(std::vector<std::string>(argv + 1, argv + argc), &rest);
  if (!env.error.empty()) {
    ShowError(QString::fromStdString(env.error));
    return 2;
  }
  if (!DataFolderUsable(env.dataDir.empty() ? kovra::platform::ExecutableFolder() : env.dataDir)) return 1;

  MonitorSettings settings;
  settings.LoadMonitorSettings(env, [](const std::string& message) { ShowError(QString::fromStdString(message)); });
  QApplication::setApplicationVersion(QString::fromStdString(settings.versionText));

  // One monitor per data folder: a second start brings the first forward.
  SingleInstance instance(QString::fromStdString(settings.ProgramFolder()));
  if (!instance.Claim()) return 0;

  // The window lives hidden in the tray; closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  DialogPrompts prompts;
  TModuleCommunication comm(settings, prompts);
  ServiceClient services(settings.ProgramFolder(), settings.machineRegistryPath, env.serverExecutable,
                         env.resolvConf);

  // The windows of the mail list, the server properties, the account
  // manager and the first-use wizard plug in here as they are written.
  MainWindowSeams seams;
  PlugListWindows(seams, settings, comm);
  seams.showServerProperties = [&settings](QWidget* window) { ShowServerProperties(settings, window); };
  TFormMain form(settings, comm, services, std::move(seams));
  prompts.SetWindow(&form);
  QObject::connect(&instance, &SingleInstance::activationRequested, &form, [&form] {
    if (!form.Shown()) form.ToggleShown();
    if (form.isMinimized()) form.showNormal();
    form.raise();
    form.activateWindow();
  });
  if (!form.RunCreationSteps()) return 0;

  // Without a notification area the window is the only way in, so it shows.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    form.TrayIcon()->show();
  else
    form.ToggleShown();
  return app.exec();
}
