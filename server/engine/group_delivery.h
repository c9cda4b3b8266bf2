// The delivery of one recipient group along the mail's routes: the work of a
// send thread. Split over group_delivery.cpp (route loop, shared steps),
// relay_delivery.cpp (relay accounts, hosted relay service) and
// direct_delivery.cpp (mail exchangers found through DNS).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/engine/destinations.h"
#include "server/engine/net_io.h"
#include "server/engine/send_thread.h"
#include "server/engine/smtp_client.h"

namespace kovra::engine {

// Recipient states a send thread writes.
inline constexpr int kPending = rsReady;
inline constexpr int kDelivered = rsSent;
inline constexpr int kNoConnection = rsServerDown;
inline constexpr int kRefused = rsInvalidUser;
inline constexpr int kFailedAfterConnect = rsSendFailed;

std::string TrimText(const std::string& s);
// Offered again in RCPT: pending, no connection, failed after connecting.
inline bool IsRetryCandidate(int state) {
  return state == kPending || state == kNoConnection || state == kFailedAfterConnect;
}

class GroupDelivery {
 public:
  GroupDelivery(SendJob& job, std::stop_token st, const CancelSignal& cancel)
      : job_(job), p_(job.props), st_(st), cancel_(cancel), addrs_(job.group.addresses),
        computerName_(ComputerName()), own_(OwnAddresses()) {}

  // The outcome, or nothing when the engine stopped the thread.
  std::optional<GroupOutcome> Run();

 private:
  enum class Attempt { NotConnected, CommandFailed, LostDuringRcpt, DataOk, DataFailed };

  // group_delivery.cpp
  std::optional<GroupOutcome> RunRoutes();
  void Emit(const std::string& line);
  void AddFailed(const std::string& a);
  // Every address of `unit` still pending takes `state` (and joins or leaves the failed list).
  void MarkPending(const std::vector<TToAddress*>& unit, int state);
  std::vector<TToAddress*> All();
  GroupOutcome Outcome(bool delivered);
  // The group cannot be tried at all (no file, no signature).
  GroupOutcome FailWhole(const std::string& error, bool mayRetry);
  void TakeProxy();
  bool LoadMessage();
  bool SignatureStep();
  enum class Prepared { Ready, NoFile, NoSignature };
  // The message for the wire: loaded, signature text added, DKIM-signed;
  // taken from the mail's other groups when one of them made it already.
  Prepared PrepareMessage();
  // Prepends the DKIM-Signature header when the mail has a signing key.
  void DkimStep();
  std::vector<std::string> DnsServers() const;
  // Addresses of a host name, asked of the mail's DNS servers in order.
  std::vector<std::string> ResolveHost(const std::string& host);
  std::unique_ptr<SmtpClient> NewClient();
  // DATA, the message, "."; shared by every route kind. The conversation is
  // then kept for the destination's next mail or ended.
  bool DataStep(std::unique_ptr<SmtpClient>& c, const std::vector<TToAddress*>& unit, bool hosted);

  // Politeness per destination (destinations.h). Takes a place among the
  // destination's connections, waiting for one; true when a kept
  // conversation (RSET answered) was put into `c`.
  bool TakeSlot(std::unique_ptr<SmtpClient>& c, const std::string& key, const std::string& fit);
  // True (with a send-log line) when the destination is paused: nothing is tried.
  bool Paused(const std::string& key);
  // A 421 or 4.7.x reply pauses the destination.
  void NotePause(const std::exception& e, const std::string& key);
  // The route attempt's destination paused during this attempt.
  bool PausedThisAttempt(const std::string& key) const {
    return std::find(pausedKeys_.begin(), pausedKeys_.end(), key) != pausedKeys_.end();
  }
  // Whether an envelope command's failure was a 4xx reply, a "try again
  // later" (greylisting, a sender domain not resolving yet); such a failure
  // lets the mail be retried.
  bool TemporaryFailure(const std::exception& e);
  // The state of an address whose RCPT was refused with `e`: a temporary
  // refusal leaves it to the retry pass, any other is final.
  int RefusedState(const SmtpReplyError& e);

  // relay_delivery.cpp
  void DeliverRelay(const TSMTPList& route);
  void DeliverHosted(const TSMTPList& route);
  // RSET, AUTH LOGIN when the route asks for it, MAIL FROM and every pending
  // RCPT through a relay; false (the connection dropped, the group's states
  // set, the error logged after failPrefix) when any of them fails.
  bool SendEnvelope(SmtpClient& c, const TSMTPList& route, const std::string& failPrefix, bool reused,
                    const std::string& key);
  bool TryConnect(SmtpClient& c, const SmtpClientOptions& o);
  // The route's login: LOGIN, PLAIN, XOAUTH2 or the best the server offers.
  void Authenticate(SmtpClient& c, const TSMTPList& route);
  // XOAUTH2 with the route's token; a cached token the server refuses with
  // 535 or 454 is replaced once. Throws OAuthTokenError or SmtpReplyError.
  void AuthWithToken(SmtpClient& c, const TSMTPList& route);

  // direct_delivery.cpp
  void DeliverDirect();
  std::vector<std::string> ResolveMx(const std::string& domain);
  std::string HeloFor(const std::string& host) const;
  bool IsOwnAddress(const std::string& a) const;
  bool ConnectDirect(SmtpClient& c, const std::string& host, const std::string& domain);
  void NotConnected(const std::vector<TToAddress*>& unit);
  // Connects to one exchanger and sends RSET and MAIL FROM for the unit;
  // DataOk means the session is open, anything else is the failure (the
  // unit's states already set).
  Attempt OpenDirect(std::unique_ptr<SmtpClient>& c, std::vector<TToAddress*>& unit, const std::string& host,
                     const std::string& domain);
  Attempt AttemptGroup(const std::string& host, const std::string& domain);
  bool AttemptAddress(TToAddress& a, const std::string& host, const std::string& domain);

  bool Stopped() const { return st_.stop_requested(); }
  // Ends a conversation after `e`: QUIT when the server is still talking (it
  // refused something), else the connection is dropped. Its place goes to
  // the next one waiting.
  void Hangup(SmtpClient& c, const std::exception& e) {
    if (dynamic_cast<const SmtpReplyError*>(&e)) c.Quit();
    else c.Drop();
    slot_.Free();
  }
  // Own lines "[send id]* text"; the SMTP client's status lines "[send id]text".
  void Log(const std::string& text) { Emit("[" + std::to_string(job_.sendId) + "]* " + text); }
  void Status(const std::string& text) { Emit("[" + std::to_string(job_.sendId) + "]" + text); }
  void RemoveFailed(const std::string& a) { std::erase(failed_, a); }
  // Empty when the computer has no dotted name: the client then greets with
  // its connection's address literal.
  std::string LocalName() const { return p_.ComputerFqdn; }

  SendJob& job_;
  const TDeliveryEngineProperties& p_;
  std::stop_token st_;
  const CancelSignal& cancel_;
  std::vector<TToAddress>& addrs_;
  std::string computerName_;
  std::vector<std::string> own_;
  std::optional<TProxyServer> proxy_;
  MessageSource message_;  // read in pieces as it is sent
  std::string lastSignatureError_;
  std::vector<std::string> failed_, lines_;
  bool mayRetry_ = false;
  bool lastTransferred_ = false;
  Destinations::Slot slot_;  // the current conversation's place
  std::string slotKey_, slotFit_;
  std::vector<std::string> pausedKeys_;  // destinations paused during the current route
  bool reusedNow_ = false;   // the current conversation was kept from an earlier mail
  bool freshOnly_ = false;   // the next conversation is a new connection
  bool againOnNew_ = false;  // the address is tried again after a kept connection broke
};

}  // namespace kovra::engine
