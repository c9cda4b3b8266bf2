#include <QAction>

#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/options_dialog.h"

namespace kovra::monitor {

void ShowServerProperties(MonitorSettings& settings, QWidget* mainWindow) {
  auto* form = qobject_cast<TFormMain*>(mainWindow);
  OptionsDialogHooks hooks;
  if (form) {
    hooks.reloadServerSettings = [form] { return form->ReloadServerSettings(); };
    // The main window's own action, so the manager opens as it does from
    // the main window's menu.
    if (auto* manager = form->findChild<QAction*>(QStringLiteral("AccountManager")))
      hooks.showAccountManager = [manager] { manager->trigger(); };
  }
  TFormOptions dialog(settings, std::move(hooks), mainWindow);
  dialog.ShowServerIdentity(form && form->Connected());
  dialog.exec();
}

}  // namespace kovra::monitor
