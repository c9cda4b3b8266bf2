#include "monitor/dialogs/list_windows.h"

#include <memory>

#include <QPointer>

#include "monitor/core/communication.h"
#include "monitor/core/monitor_commands.h"
#include "monitor/dialogs/account_manager.h"
#include "monitor/dialogs/first_use_wizard.h"
#include "monitor/dialogs/mail_list_window.h"

namespace kovra::monitor {

namespace {

// The commands of one window, alive as long as the window is.
std::shared_ptr<CommunicationCommands> CommandsFor(TModuleCommunication& comm, QWidget* mainWindow) {
  QPointer<QWidget> main(mainWindow);
  return std::make_shared<CommunicationCommands>(comm, [main] {
    auto* form = qobject_cast<TFormMain*>(main.data());
    return form && form->Connected();
  });
}

}  // namespace

void PlugListWindows(MainWindowSeams& seams, MonitorSettings& settings, TModuleCommunication& comm) {
  seams.showMailList = [&settings, &comm](QWidget* mainWindow) {
    auto commands = CommandsFor(comm, mainWindow);
    // Its own top-level window, closed with the main window.
    auto* window = new TFormMailList(settings, *commands, mainWindow);
    window->setWindowFlag(Qt::Window);
    QObject::connect(window, &QObject::destroyed, [commands] {});
    window->show();
  };
  // `over` is the window it opens over; the connected flag is the main window's.
  auto showAccounts = [&settings, &comm](QWidget* over, QWidget* mainWindow) {
    auto commands = CommandsFor(comm, mainWindow);
    TFormSMTPAccount manager(settings, *commands, over);
    manager.exec();
  };
  seams.showAccountManager = [showAccounts](QWidget* mainWindow) { showAccounts(mainWindow, mainWindow); };
  seams.firstUseWizard = [&settings, &comm, showAccounts](QWidget* parent) {
    TFormFirstUseWizard wizard(
        settings, [&comm](const QString& password) { comm.SetRememberedPassword(password); },
        [showAccounts, parent](QWidget* over) { showAccounts(over, parent); }, parent);
    return wizard.exec() == QDialog::Accepted;
  };
}

}  // namespace kovra::monitor
