#include "server/control/message_service.h"

#include <arpa/inet.h>

#include <sstream>

#include "common/control_client.h"
#include "common/routines.h"
#include "common/status_log.h"
#include "platform/registry.h"
#include "server/control/control_service.h"
#include "server/control/control_text.h"
#include "server/store/database_module.h"

namespace kovra {

std::unique_ptr<platform::Service> MakeMessageService(ServerContext& ctx, MessageServiceOptions options) {
  return std::make_unique<control::TServiceKovraControlMessage>(ctx, std::move(options));
}

namespace control {
namespace {

// BindAddress: addresses separated by commas or blanks.
std::vector<std::string> BindAddresses(const std::string& setting) {
  std::string text = setting;
  for (char& ch : text) {
    if (ch == ',' || ch == ';') ch = ' ';
  }
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string a; in >> a;) out.push_back(a);
  return out;
}

bool IsLoopbackAddress(const std::string& a) {
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return a == "::1";
}

}  // namespace

TServiceKovraControlMessage::TServiceKovraControlMessage(ServerContext& ctx,
                                                         MessageServiceOptions options)
    : ctx_(ctx), options_(std::move(options)) {}

TServiceKovraControlMessage::~TServiceKovraControlMessage() {
  std::lock_guard lock(mu_);
  server_.reset();
}

bool TServiceKovraControlMessage::OnStart() {
  std::lock_guard lock(mu_);
  ServiceLogLine("Starting Message Service...");
  ServiceLogLine("Starting Message Server engine.");
  auto server = std::make_unique<TKOVRAMessageServer>(*this, options_.commandDelay, ctx_.loginThrottle);
  auto settings = ctx_.settings.Get();
  int port = settings->MessageServicePort;
  std::vector<std::string> addresses = BindAddresses(settings->MessageServiceBindAddress);
  std::string error;
  if (!server->Activate(addresses, port, MessageSocketPath(settings->paths.root), error)) {
    ServiceLogLine("Message Server engine cannot listen on port " + std::to_string(port) + ": " + error);
    return false;
  }
  std::string bound;
  for (const std::string& b : server->Bound()) bound += (bound.empty() ? "" : ", ") + b;
  ServiceLogLine("Message Server engine listens on " + bound + ".");
  for (const std::string& a : addresses) {
    if (!IsLoopbackAddress(a)) {
      ServiceLogLine("Warning: the control port is open to other machines (BindAddress " + a +
                     "); the control protocol has no TLS, so the administrator password crosses the network "
                     "readable by anyone on the way.");
      break;
    }
  }
  server_ = std::move(server);
  ServiceLogLine("Message Service started.");
  return true;
}

bool TServiceKovraControlMessage::OnStop() {
  std::lock_guard lock(mu_);
  ServiceLogLine("Stopping Message Service...");
  ServiceLogLine("Stopping Message Server engine");
  server_.reset();  // closes the listener and every open connection
  ServiceLogLine("Message Service stopped.");
  return true;
}

void TServiceKovraControlMessage::ServiceLogLine(const std::string& text) {
  ctx_.db->AddStatusLog(StatusLine(ServiceTag::Message, text));
}

void TServiceKovraControlMessage::ControlLogLine(const std::string& peer, const std::string& text) {
  // Names and command lines come from the client: a CR or LF in them would
  // start a forged line of its own in the status log, other control bytes
  // (a NUL) would spoil it for its readers.
  std::string line = "[" + peer + "]" + text;
  for (char& ch : line) {
    if (HasControlCharacters(std::string_view(&ch, 1))) ch = ' ';
  }
  ctx_.db->AddStatusLog(StatusLine(ServiceTag::Message, line));
}

void TServiceKovraControlMessage::BeforeCommandHandler(const std::string& peer, const std::string& line) {
  ControlLogLine(peer, "Command: [" + line + "]");
}

ControlLimits TServiceKovraControlMessage::Limits() {
  // Read each time, so LDST's reload takes effect for the next connection.
  auto s = ctx_.settings.Get();
  return {s->MessageServiceMaxConnections, s->MessageServiceMaxConnectionsPerAddress,
          std::chrono::seconds(s->MessageServiceLoginTimeOut)};
}

// --- Login and the administrator password -----------------------------------

bool TServiceKovraControlMessage::CheckUser(const std::string& peer, const std::string& username,
                                            const std::string& password) {
  if (TrimControl(password).empty()) return false;
  // The user name is not checked: the administrator has no name of its own.
  bool accepted = password == ctx_.db->LoadAdminPassword();
  ControlLogLine(peer, "User [" + username + (accepted ? "] accept." : "] not accept."));
  return accepted;
}

bool TServiceKovraControlMessage::CheckClientUser(const std::string& peer, const std::string& username,
                                                  const std::string& password, std::string& rightStr) {
  rightStr = "00000";
  std::vector<TUsersList> users = ctx_.db->UserListSnapshot();
  if (users.empty()) return false;
  bool accepted = false;
  for (const TUsersList& u : users) {
    if (u.loginname != username) continue;
    // Only the first account of that name is tried. A locked account may not
    // use its client either: it could otherwise still change its own routes.
    if (u.password == password && !u.locked) {
      accepted = true;
      const bool rights[5] = {u.custdns, u.custsmtp, u.custrule, u.hisowncomputer, u.supervisor};
      for (int i = 0; i < 5; ++i) {
        if (rights[i]) rightStr[static_cast<size_t>(i)] = '1';
      }
    }
    break;
  }
  ControlLogLine(peer, "User [" + username + (accepted ? "] logged in." : "] didn't not log in."));
  return accepted;
}

bool TServiceKovraControlMessage::ChangeAdminPassword(const std::string& peer, const std::string& oldPassword,
                                                      const std::string& newPassword) {
  // Only an administrator connection gets here, so "-" (the monitor's "no
  // old password") needs no further proof. A blank new password could never
  // be used to log in, so it is not stored.
  bool changed = false;
  if (!TrimControl(newPassword).empty() &&
      (oldPassword == "-" || oldPassword == ctx_.db->LoadAdminPassword())) {
    changed = ctx_.db->SaveAdminPassword(newPassword);
    if (!changed) ServiceLogLine("Can not save the administrator password in " + ctx_.registry.Path() + ".");
  }
  ControlLogLine(peer, changed ? "Admin password changed." : "Admin password not changed.");
  return changed;
}

// --- Accounts -------------------------------------------------------------------

bool TServiceKovraControlMessage::CommandADDU(const std::string& peer, const TUsersList& user) {
  // The login name becomes a folder name; anything else is not an account.
  if (!IsPlainName(user.loginname)) return false;
  if (auto twin = ctx_.db->FindUser(user.loginname, /*ignoreCase=*/true)) {
    ControlLogLine(peer, "User [" + user.loginname + "] not added: an account named [" + twin->loginname +
                             "] exists (login names may not differ only in case).");
    return false;
  }
  ctx_.db->QueueUserChange(user.loginname, user, opAdd);
  ControlLogLine(peer, "User [" + user.loginname + "] added.");
  return true;
}

bool TServiceKovraControlMessage::CommandEDTU(const std::string& peer, const TUsersList& user) {
  ctx_.db->QueueUserChange(user.loginname, user, opUpdate);
  ControlLogLine(peer, "User [" + user.loginname + "] changed.");
  return true;
}

bool TServiceKovraControlMessage::CommandLIMT(const std::string& peer, const std::string& login, int perHour,
                                              int perDay) {
  if (!ctx_.db->FindUser(login)) return false;
  ctx_.db->SetUserLimits(login, perHour, perDay);
  ControlLogLine(peer, "User [" + login + "] sending limits changed.");
  return true;
}

bool TServiceKovraControlMessage::CommandDELU(const std::string& peer, const TUsersList& user) {
  ctx_.db->QueueUserChange(user.loginname, user, opDelete);
  ControlLogLine(peer, "User [" + user.loginname + "] deleted.");
  return true;
}

}  // namespace control
}  // namespace kovra
