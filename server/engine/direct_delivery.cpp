// Direct delivery: the mail exchangers of the recipients' domain, found
// through the mail's DNS servers, optionally reached through a SOCKS proxy.
#include <algorithm>
#include <utility>

#include "common/routines.h"
#include "server/engine/dns_resolver.h"
#include "server/engine/group_delivery.h"
#include "server/engine/routing.h"

namespace kovra::engine {

// Tries each DNS server of the mail in turn and returns the exchangers of the first one that gives
// a non-empty MX answer, lowest preference first. An empty answer or a DnsError moves on to the
// next server; when none answers, the domain itself is the only host.
std::vector<std::string> GroupDelivery::ResolveMx(const std::string& domain) {
  Log("Resolving address: " + domain);
  // The resolver watches cancel_, so a stop also ends a query that is waiting.
  DnsResolver dns(&cancel_, job_.timings.DnsTimeout);
  for (const auto& server : DnsServers()) {
    if (Stopped()) throw StoppedError();
    Log("Via DNS: " + server + " >>>");
    try {
      auto mx = dns.QueryMx(server, domain);
      if (mx.empty()) continue;
      Log("Resolve succeed.");
      // Stable, so equal preferences keep the server's order: 20 a, 10 b, 10 c gives b, c, a.
      std::stable_sort(mx.begin(), mx.end(),
                       [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
      std::vector<std::string> hosts;
      for (const auto& r : mx) hosts.push_back(r.host);
      return hosts;
    } catch (const DnsError& e) {
      Log(std::string("Resolve fail. ") + e.what());
    }
  }
  Log("Use address: " + domain);
  return {domain};
}

std::string GroupDelivery::HeloFor(const std::string& host) const {
  // 1 greets with the exchanger's name, 2 with the configured name when it is not blank after
  // trimming, anything else with the local name.
  switch (p_.HeloChoice) {
    case 1: return host;
    case 2: return TrimText(p_.HeloName).empty() ? LocalName() : TrimText(p_.HeloName);
    default: return LocalName();
  }
}

bool GroupDelivery::IsOwnAddress(const std::string& a) const {
  return a == "127.0.0.1" || std::find(own_.begin(), own_.end(), a) != own_.end();
}

bool GroupDelivery::ConnectDirect(SmtpClient& c, const std::string& host, const std::string& domain) {
  // An exchanger named by one of the server's own addresses is replaced by the domain itself; the
  // HELO name still comes from the exchanger.
  std::string target = IsOwnAddress(host) ? domain : host;
  SmtpClientOptions o;
  o.host = target;
  o.port = p_.DefaultPort;
  o.connectTimeoutMs = o.readTimeoutMs = p_.SendTimeOut;
  o.useEhlo = false;
  o.heloName = HeloFor(host);
  o.mailAgent = p_.MailAgent;
  o.useTls = p_.UseTLS;
  if (proxy_) {
    o.useProxy = true;
    o.proxy = *proxy_;
  }
  Log("Connect to " + target);
  // A stop passes through untouched; any other error is logged, noted for a possible pause of the
  // domain and reported as false.
  try {
    c.Connect(o);
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error& e) {
    Log(std::string("Connect fail - ") + e.what());
    NotePause(e, DomainKey(domain));
    return false;
  }
  // The address actually reached is checked too, since a name can resolve to this machine; such a
  // session is ended with QUIT.
  if (IsOwnAddress(c.RemoteAddress())) {
    c.Quit();
    Log("Disallow connect to yourself! []");
    return false;
  }
  Log("Connected [" + target + "].");
  return true;
}

void GroupDelivery::NotConnected(const std::vector<TToAddress*>& unit) {
  // The slot is freed before the stop check; every address of the unit is then marked
  // kNoConnection and listed as failed.
  slot_.Free();
  if (Stopped()) throw StoppedError();
  for (auto* a : unit) {
    a->state = kNoConnection;
    AddFailed(a->address);
  }
  mayRetry_ = true;
}

GroupDelivery::Attempt GroupDelivery::OpenDirect(std::unique_ptr<SmtpClient>& c, std::vector<TToAddress*>& unit,
                                                 const std::string& host, const std::string& domain) {
  // Marks the unit pending (addresses whose DNS failed keep that state), takes a kept conversation
  // or connects, and sends MAIL FROM; DataOk here only means the session is ready for RCPT.
  lastTransferred_ = false;
  for (auto* a : unit)
    if (a->state != rsDnsFailed) a->state = kPending;
  const std::string key = DomainKey(domain);
  // A kept conversation serves only a mail whose own DNS servers led to the
  // same exchanger: users' DNS settings may route a domain differently.
  const bool reused = TakeSlot(c, key, ToLower(host));
  if (!reused && !ConnectDirect(*c, host, domain)) {
    NotConnected(unit);
    return Attempt::NotConnected;
  }
  for (auto* a : unit) RemoveFailed(a->address);
  Log("Send Command...");
  try {
    if (!reused) c->Rset();
    c->MailFrom(job_.from);
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error& e) {
    // A failed RSET or MAIL FROM hangs up, notes the error for a pause and as a temporary failure,
    // and leaves the unit pending as kFailedAfterConnect.
    Hangup(*c, e);
    Log(std::string("Send Command Fail - ") + e.what());
    NotePause(e, key);
    TemporaryFailure(e);
    MarkPending(unit, kFailedAfterConnect);
    return Attempt::CommandFailed;
  }
  return Attempt::DataOk;  // the session is open
}

GroupDelivery::Attempt GroupDelivery::AttemptGroup(const std::string& host, const std::string& domain) {
  auto unit = All();
  std::unique_ptr<SmtpClient> c = NewClient();
  if (Attempt opened = OpenDirect(c, unit, host, domain); opened != Attempt::DataOk) return opened;
  for (auto* a : unit) {
    // A refusal of one address lets the others go on; a network error ends the group.
    if (!IsRetryCandidate(a->state)) continue;
    try {
      c->RcptTo(a->address);
    } catch (const SmtpReplyError& e) {
      Log(std::string("Send Command Fail - ") + e.what());
      NotePause(e, DomainKey(domain));
      a->state = RefusedState(e);
      AddFailed(a->address);
    } catch (const NetError& e) {
      Log(std::string("Send Command Fail - ") + e.what());
      c->Drop();
      slot_.Free();
      // std::exchange clears reusedNow_, so only the attempt that actually used a kept
      // conversation retries, and freshOnly_ is set before the new try.
      if (std::exchange(reusedNow_, false) && !PausedThisAttempt(DomainKey(domain))) {
        // A kept conversation the server had given up: once more on a new one.
        Log("The kept connection was closed by the server; trying a new one.");
        freshOnly_ = true;
        return AttemptGroup(host, domain);
      }
      return Attempt::LostDuringRcpt;
    }
    if (!c->Connected()) {
      slot_.Free();
      return Attempt::LostDuringRcpt;
    }
  }
  return DataStep(c, unit, false) ? Attempt::DataOk : Attempt::DataFailed;
}

// The single-address counterpart of AttemptGroup, used when grouping is off or the group was
// split.
bool GroupDelivery::AttemptAddress(TToAddress& a, const std::string& host, const std::string& domain) {
  std::vector<TToAddress*> unit{&a};
  std::unique_ptr<SmtpClient> c = NewClient();
  if (OpenDirect(c, unit, host, domain) != Attempt::DataOk) return false;
  // againOnNew_ is set only before the retry below, so the address is logged once: the first try
  // logs To:, and the retry skips it and clears the flag.
  if (!std::exchange(againOnNew_, false)) Log("To: " + a.address);
  try {
    c->RcptTo(a.address);
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error& e) {
    Hangup(*c, e);
    Log(std::string("Send Command Fail - ") + e.what());
    // Only a network error on a kept conversation, in a domain not paused now, retries; a reply
    // error never does.
    if (dynamic_cast<const NetError*>(&e) && std::exchange(reusedNow_, false) &&
        !PausedThisAttempt(DomainKey(domain))) {
      // A kept conversation the server had given up: once more on a new one.
      Log("The kept connection was closed by the server; trying a new one.");
      freshOnly_ = againOnNew_ = true;
      return AttemptAddress(a, host, domain);
    }
    NotePause(e, DomainKey(domain));
    // A permanent refusal is final for this address; a lost connection is not.
    auto* reply = dynamic_cast<const SmtpReplyError*>(&e);
    a.state = reply ? RefusedState(*reply) : kFailedAfterConnect;
    AddFailed(a.address);
    return false;
  }
  return DataStep(c, unit, false);
}

void GroupDelivery::DeliverDirect() {
  bool perAddress = !p_.UseGroup;
  if (!perAddress) {
    Log("Delivery Use Group and Group By Mail Server");
    // One run per address, at least one: 3 addresses allow 3 runs, and none still allows 1.
    const int maxRuns = std::max<int>(1, static_cast<int>(addrs_.size()));
    bool reachedData = false;
    const std::string key = DomainKey(job_.group.domain);
    // A paused domain is not queried at all: the whole group waits as kNoConnection.
    if (Paused(key)) {
      MarkPending(All(), kNoConnection);
      return;
    }
    for (int run = 0; run < maxRuns && !reachedData && !perAddress && !PausedThisAttempt(key); ++run) {
      if (Stopped()) throw StoppedError();
      for (const auto& host : ResolveMx(job_.group.domain)) {
        Attempt r = AttemptGroup(host, job_.group.domain);
        // The domain asked for a pause: its other exchangers are left alone too.
        if (PausedThisAttempt(key)) break;
        // DataFailed ends further runs but lets this run try the remaining exchangers; only DataOk
        // stops at once.
        if (r == Attempt::DataOk || r == Attempt::DataFailed) reachedData = true;
        if (r == Attempt::DataOk) break;
        if (r == Attempt::LostDuringRcpt) {
          // The server hangs up on the group: try the addresses one by one.
          perAddress = true;
          break;
        }
      }
    }
  }
  if (!perAddress) return;
  for (auto& a : addrs_) {
    if (Stopped()) throw StoppedError();
    // Addresses already delivered or without DNS are left alone. Each other address goes to its
    // own domain's exchangers until one takes it or the domain pauses.
    if (a.state == rsDnsFailed || a.state == kDelivered) continue;
    std::string domain = DomainOf(a.address);
    if (Paused(DomainKey(domain))) {
      std::vector<TToAddress*> unit{&a};
      MarkPending(unit, kNoConnection);
      continue;
    }
    for (const auto& host : ResolveMx(domain))
      if (AttemptAddress(a, host, domain) || PausedThisAttempt(DomainKey(domain))) break;
  }
}

}  // namespace kovra::engine
