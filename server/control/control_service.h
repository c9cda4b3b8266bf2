// The Message Service (TServiceKovraControlMessage) and its command handlers.
// Handlers only read the store and queue changes through its operations.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/control/message_server.h"
#include "server/control/message_service.h"

namespace kovra::control {

// What RQST reports about the Receive Service; the time is unknown when no
// source tells it.
struct ReceiveView {
  bool active = false;
  std::optional<std::chrono::system_clock::time_point> activatedAt;
  std::vector<std::string> bindings;
  int connections = 0;
};

// What RQST reports about the Delivery Service's engine.
struct DeliveryView {
  bool running = false;
  std::optional<std::chrono::system_clock::time_point> startedAt;
  int inSending = 0;
};

class TServiceKovraControlMessage : public platform::Service, public MessageServerEvents {
 public:
  TServiceKovraControlMessage(ServerContext& ctx, MessageServiceOptions options);
  ~TServiceKovraControlMessage() override;

  std::string Name() const override { return kServiceKovraControlMessageName; }
  std::string DisplayName() const override { return kServiceKovraControlMessageDisplayName; }
  bool OnStart() override;  // ServiceStart
  bool OnStop() override;   // ServiceStop

  // Login and password.
  void BeforeCommandHandler(const std::string& peer, const std::string& line) override;
  ControlLimits Limits() override;
  void ServerNotice(const std::string& text) override { ServiceLogLine(text); }
  bool CheckUser(const std::string& peer, const std::string& username,
                 const std::string& password) override;
  bool CheckClientUser(const std::string& peer, const std::string& username,
                       const std::string& password, std::string& rightStr) override;
  bool ChangeAdminPassword(const std::string& peer, const std::string& oldPassword,
                           const std::string& newPassword) override;

  // Status and queue (status_request.cpp, queue_commands.cpp).
  std::string CommandRQST(const std::string& peer, char request) override;
  void CommandLDST(const std::string& peer) override;
  void CommandRESD(const std::string& peer, int32_t mailId) override;
  void CommandRETY(const std::string& peer, int32_t mailId) override;
  void CommandDELE(const std::string& peer, int32_t mailId) override;
  void CommandDELC(const std::string& peer, int32_t mailId) override;
  void CommandTOLT(const std::string& peer, int32_t mailId,
                   const std::vector<std::string>& toList) override;
  std::optional<std::string> CommandGCPY(const std::string& peer) override;
  std::optional<std::string> CommandGMAL(const std::string& peer, const std::string& fileName) override;

  // Accounts (message_service.cpp) and user files (user_commands.cpp).
  bool CommandADDU(const std::string& peer, const TUsersList& user) override;
  bool CommandEDTU(const std::string& peer, const TUsersList& user) override;
  bool CommandDELU(const std::string& peer, const TUsersList& user) override;
  bool CommandLIMT(const std::string& peer, const std::string& login, int perHour, int perDay) override;
  std::optional<std::string> CommandGETM(const std::string& peer, const std::string& user) override;
  std::optional<std::string> CommandGETL(const std::string& peer, const std::string& user) override;
  std::optional<std::string> CommandCLGT(const std::string& peer, const std::string& user,
                                         std::optional<TGetType> type) override;
  std::optional<std::string> CommandUGRS(const std::string& peer, const std::string& user) override;
  bool CommandCLUP(const std::string& peer, const std::string& user, std::optional<TGetType> type,
                   const std::vector<std::string>& lines) override;

 private:
  // ControlLogLine: "-M-[" date and time "]" then "[" peer "]" and the text.
  void ControlLogLine(const std::string& peer, const std::string& text);
  void ServiceLogLine(const std::string& text);
  ReceiveView ReceiveState() const;
  DeliveryView DeliveryState() const;
  // The user's folder, or nothing when the name cannot be a folder name.
  std::optional<std::string> UserFolder(const std::string& user) const;

  ServerContext& ctx_;
  MessageServiceOptions options_;
  std::mutex mu_;  // start and stop
  std::unique_ptr<TKOVRAMessageServer> server_;
};

// The day number of a time: days since 30 December 1899 00:00 local time,
// the fraction giving the time of day, with up to 15 significant digits.
std::string DayNumberText(std::chrono::system_clock::time_point t);

}  // namespace kovra::control
