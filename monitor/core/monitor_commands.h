// What the mail list and the account manager ask of the server: the main
// window's command routines, seen through the main window's connected flag.
// The windows depend on these interfaces only, so they can be driven by the
// real control connection or, in tests, by a recorder.
#pragma once

#include <functional>

#include <QString>

#include "common/records.h"

namespace kovra::monitor {

class TModuleCommunication;

// Each returns true when the server answered 250; `outText` is the reply's
// first text line, or "Please connect to server first.".
class MailCommands {
 public:
  virtual ~MailCommands() = default;
  virtual bool RequestResend(long long mailId, QString& outText) = 0;
  virtual bool RequestRetry(long long mailId, QString& outText) = 0;
  virtual bool RequestDelete(long long mailId, QString& outText) = 0;
};

// Results are not reported: the account windows go on whatever the server
// said, as the server's own list is what counts.
class AccountCommands {
 public:
  virtual ~AccountCommands() = default;
  // False while the changes cannot reach the server (not connected), so the
  // window can say so instead of letting them look saved.
  virtual bool CanSend() const { return true; }
  virtual void AddAccount(const TUsersList& account) = 0;
  virtual void EditAccount(const TUsersList& account) = 0;
  virtual void DeleteAccount(const TUsersList& account) = 0;
  // The account's own sending limits (rcptperhour, rcptperday).
  virtual void SetAccountLimits(const TUsersList& account) = 0;
};

// Both, over the communication module, asking `connected` before each call.
class CommunicationCommands : public MailCommands, public AccountCommands {
 public:
  CommunicationCommands(TModuleCommunication& comm, std::function<bool()> connected)
      : comm_(comm), connected_(std::move(connected)) {}

  bool RequestResend(long long mailId, QString& outText) override;
  bool RequestRetry(long long mailId, QString& outText) override;
  bool RequestDelete(long long mailId, QString& outText) override;
  void AddAccount(const TUsersList& account) override;
  void EditAccount(const TUsersList& account) override;
  void DeleteAccount(const TUsersList& account) override;
  void SetAccountLimits(const TUsersList& account) override;
  bool CanSend() const override { return Connected(); }

 private:
  bool Connected() const { return connected_ && connected_(); }
  TModuleCommunication& comm_;
  std::function<bool()> connected_;
};

}  // namespace kovra::monitor
