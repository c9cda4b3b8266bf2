/*
 * Forwards each prompt to the shared message-box functions or the login dialog with the stored
 * window as parent; the QPointer empties itself if that window is destroyed, and a cancelled login
 * yields no password.
 */
#include "monitor/dialogs/dialog_prompts.h"

#include "monitor/dialogs/login_dialog.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

void DialogPrompts::ShowWarning(const QString& text) { monitor::ShowWarning(text, window_); }
void DialogPrompts::ShowError(const QString& text) { monitor::ShowError(text, window_); }
void DialogPrompts::ShowInformation(const QString& text) {
  monitor::ShowInformation(text, window_);
}

std::optional<QString> DialogPrompts::AskPassword() {
  TFormLogin dialog(window_);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Password();
}

}  // namespace kovra::monitor
