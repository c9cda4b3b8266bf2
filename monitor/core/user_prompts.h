// What the control connection needs to say to, or ask of, the administrator.
// The dialogs library implements it with message boxes titled with the
// application title and with the login dialog; tests record the calls.
#pragma once

#include <optional>

#include <QString>

namespace kovra::monitor {

class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  virtual void ShowWarning(const QString& text) = 0;
  virtual void ShowError(const QString& text) = 0;
  virtual void ShowInformation(const QString& text) = 0;
  // The login dialog ("Login to Server"): the password typed, or nothing
  // when the dialog ends with anything but OK.
  virtual std::optional<QString> AskPassword() = 0;
};

}  // namespace kovra::monitor
