// The control server (TKOVRAMessageServer): greeting, line framing, verb
// dispatch, the login exchange, the prompted commands and the per-connection
// state. What a command does to the server is left to its event handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/login_throttle.h"
#include "common/records.h"
#include "common/control_words.h"
#include "server/control/line_server.h"
#include "server/control/message_service.h"

namespace kovra::control {

// Limits read from the settings at every accept and every wait for a line.
struct ControlLimits {
  int maxConnections = 50;                     // open at once; more are closed at once
  int maxPerAddress = 5;                       // open at once from one address
  std::chrono::milliseconds loginTimeout{60000};  // silence allowed before a login
};

// The event handlers of the server, run on the connection's thread. `peer`
// is the client's address for the log. A handler that throws ends the
// connection without a reply.
class MessageServerEvents {
 public:
  virtual ~MessageServerEvents() = default;
  virtual void BeforeCommandHandler(const std::string& peer, const std::string& line) = 0;
  virtual ControlLimits Limits() = 0;
  // A line of the server's own for the status log (run on the accept thread).
  virtual void ServerNotice(const std::string& text) = 0;
  virtual bool CheckUser(const std::string& peer, const std::string& username,
                         const std::string& password) = 0;
  virtual bool CheckClientUser(const std::string& peer, const std::string& username,
                               const std::string& password, std::string& rightStr) = 0;
  virtual bool ChangeAdminPassword(const std::string& peer, const std::string& oldPassword,
                                   const std::string& newPassword) = 0;

  virtual std::string CommandRQST(const std::string& peer, char request) = 0;
  virtual void CommandLDST(const std::string& peer) = 0;
  virtual void CommandRESD(const std::string& peer, int32_t mailId) = 0;
  virtual void CommandRETY(const std::string& peer, int32_t mailId) = 0;
  virtual void CommandDELE(const std::string& peer, int32_t mailId) = 0;
  virtual void CommandDELC(const std::string& peer, int32_t mailId) = 0;
  virtual void CommandTOLT(const std::string& peer, int32_t mailId,
                           const std::vector<std::string>& toList) = 0;

  // Account changes: true when the change was queued.
  virtual bool CommandADDU(const std::string& peer, const TUsersList& user) = 0;
  virtual bool CommandEDTU(const std::string& peer, const TUsersList& user) = 0;
  virtual bool CommandDELU(const std::string& peer, const TUsersList& user) = 0;
  // An account's own sending limits (0 the server's, -1 none): true when queued.
  virtual bool CommandLIMT(const std::string&, const std::string&, int, int) { return false; }

  // Content commands: the bytes to send after "334 OK" (nothing: no content).
  virtual std::optional<std::string> CommandGETM(const std::string& peer, const std::string& user) = 0;
  virtual std::optional<std::string> CommandGETL(const std::string& peer, const std::string& user) = 0;
  virtual std::optional<std::string> CommandCLGT(const std::string& peer, const std::string& user,
                                                 std::optional<TGetType> type) = 0;
  virtual std::optional<std::string> CommandUGRS(const std::string& peer, const std::string& user) = 0;
  virtual std::optional<std::string> CommandGCPY(const std::string& peer) = 0;
  // Nothing: the file is not there (or may not be sent).
  virtual std::optional<std::string> CommandGMAL(const std::string& peer, const std::string& fileName) = 0;
  // True when the upload was accepted.
  virtual bool CommandCLUP(const std::string& peer, const std::string& user,
                           std::optional<TGetType> type, const std::vector<std::string>& lines) = 0;
};

class TKOVRAMessageServer {
 public:
  TKOVRAMessageServer(MessageServerEvents& events, std::chrono::milliseconds commandDelay,
                      LoginThrottle& throttle);
  ~TKOVRAMessageServer();

  // Listens on `addresses` (none: the loopback ones) at `port` and on the
  // Unix socket `socketPath` (none when empty).
  bool Activate(const std::vector<std::string>& addresses, int port, const std::string& socketPath,
                std::string& error);
  // What it listens on, for the log.
  std::vector<std::string> Bound() const { return lines_.Bound(); }
  // Closes the listener and every open connection.
  void Deactivate();

  // Waits `d`; false when the server is being deactivated meanwhile.
  bool Pause(std::chrono::milliseconds d);
  MessageServerEvents& Events() { return events_; }
  LoginThrottle& Throttle() { return throttle_; }
  // Requested when the server is being deactivated.
  std::stop_token Stopping() const { return stop_.get_token(); }
  std::chrono::milliseconds CommandDelay() const { return commandDelay_; }

 private:
  MessageServerEvents& events_;
  std::chrono::milliseconds commandDelay_;
  LoginThrottle& throttle_;
  std::stop_source stop_;
  LineServer lines_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace kovra::control
