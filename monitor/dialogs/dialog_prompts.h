// The control connection's prompts as the administrator sees them: message
// boxes titled with the application title and the "Login to Server" dialog.
#pragma once

#include <QPointer>
#include <QWidget>

#include "monitor/core/user_prompts.h"

namespace kovra::monitor {

class DialogPrompts : public UserPrompts {
 public:
  // Boxes and the login dialog belong to `window` while it exists, else to
  // whatever window is active.
  explicit DialogPrompts(QWidget* window = nullptr) : window_(window) {}
  void SetWindow(QWidget* window) { window_ = window; }

  void ShowWarning(const QString& text) override;
  void ShowError(const QString& text) override;
  void ShowInformation(const QString& text) override;
  std::optional<QString> AskPassword() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace kovra::monitor
