/*
 * Runs one recipient group's delivery. The message is prepared once per mail, shared through
 * job_.prepared under its mutex. The mail's routes are then tried in order until no address is
 * left failed or the thread is stopped, and each route goes to the hosted, direct or relay path.
 * The steps shared by those paths live here: host lookup through the mail's DNS servers, taking a
 * per-destination connection place (maybe a kept conversation), noting pauses and temporary
 * failures, and DATA. MarkPending keeps address states and failed_ in step, and Outcome turns them
 * into the GroupOutcome; a stop travels as StoppedError until Run turns it into nothing.
 */
#include "server/engine/group_delivery.h"

#include <poll.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/durable_file.h"
#include "server/engine/dns_resolver.h"
#include "server/engine/routing.h"
#include "server/engine/signature.h"

namespace kovra::engine {
namespace {

// Waits `ms` unless the cancel signal fires first; false when it fired.
bool SleepCancellable(const CancelSignal& cancel, std::chrono::milliseconds ms) {
  // poll returns 0 only when the whole wait passed with the cancel descriptor unreadable; a
  // readable descriptor (or a poll error) gives false.
  pollfd p{cancel.Fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(ms.count())) == 0;
}

}  // namespace

// Strips spaces, tabs, CR and LF from both ends; e.g. " a b\n" gives "a b", and an all-blank
// string gives an empty one.
std::string TrimText(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only StoppedError is caught here; any other exception leaves Run.
std::optional<GroupOutcome> GroupDelivery::Run() {
  try {
    return RunRoutes();
  } catch (const StoppedError&) {
    Log("User stopped.");
    return std::nullopt;
  }
}

std::optional<GroupOutcome> GroupDelivery::RunRoutes() {
  TakeProxy();
  Log("Processing Mail...");
  Log("Processing Recipients Group...");
  switch (PrepareMessage()) {
    case Prepared::NoFile: return FailWhole("File \"" + job_.filename + "\" not found.", false);
    case Prepared::NoSignature: return FailWhole("Can not open the mail file \"" + job_.filename + "\"", true);
    case Prepared::Ready: break;
  }

  // A copy, so the route rules can reorder the mail's routes for this group without touching the
  // list other groups read.
  std::vector<TSMTPList> routes = *job_.routes;
  if (p_.UseRule && !job_.rules->empty() && routes.size() >= 2)
    ApplyRouteRules(routes, *job_.rules, job_.group.domain, job_.from, job_.size);

  // The loop stops once failed_ is empty, so this entry lets the first route run. E.g. routes A
  // and B: A delivers every address, failed_ ends empty, and B is never tried.
  failed_ = {"<first route>"};  // placeholder: the first route is always tried
  for (const auto& route : routes) {
    if (failed_.empty() || Stopped()) break;
    failed_.clear();
    pausedKeys_.clear();
    // Every address not delivered becomes pending again so the next route offers it; delivered
    // ones keep their state.
    for (auto& a : addrs_)
      if (a.state == kNoConnection || a.state == kRefused || a.state == kFailedAfterConnect) a.state = kPending;
    Log("Send via SMTP Server: [" + route.host + "]");
    if (route.host == kHostedRelayService) DeliverHosted(route);
    else if (route.host == kInternalDeliveryEngine) DeliverDirect();
    else DeliverRelay(route);
  }
  // A stop after the loop throws even when addresses were delivered, so Run reports nothing.
  if (Stopped()) throw StoppedError();
  slot_.Free();
  // Delivered means some DATA transfer succeeded and no address is left in failed_.
  return Outcome(lastTransferred_ && failed_.empty());
}

void GroupDelivery::Emit(const std::string& line) {
  // Kept for the outcome's log and forwarded at once when the job has a log callback.
  lines_.push_back(line);
  if (job_.log) job_.log(line);
}

void GroupDelivery::AddFailed(const std::string& a) {
  // The failed list holds each address once.
  if (std::find(failed_.begin(), failed_.end(), a) == failed_.end()) failed_.push_back(a);
}

void GroupDelivery::MarkPending(const std::vector<TToAddress*>& unit, int state) {
  for (auto* a : unit)
    if (a->state == kPending) {
      a->state = state;
      if (state == kDelivered) RemoveFailed(a->address);
      else AddFailed(a->address);
    }
}

std::vector<TToAddress*> GroupDelivery::All() {
  std::vector<TToAddress*> v;
  for (auto& a : addrs_) v.push_back(&a);
  return v;
}

GroupOutcome GroupDelivery::Outcome(bool delivered) {
  GroupOutcome o;
  o.group = job_.group;
  o.delivered = delivered;
  o.mayBeRetried = mayRetry_;
  o.log = lines_;
  // The first route never ran (e.g. stopped at once), so the placeholder must not be reported as
  // an address.
  if (failed_.size() == 1 && failed_[0] == "<first route>") failed_.clear();
  o.failed = failed_;
  // The last route's destination asked for a pause and nobody refused an
  // address for good: the rest waits for the pause to end, no try failed.
  const bool refused = std::any_of(addrs_.begin(), addrs_.end(), [](const TToAddress& a) { return a.state == kRefused; });
  // Deferral works on the outcome's copy of the group: no-connection and failed-after-connect
  // addresses go back to pending there, and no failure is reported.
  if (!delivered && !pausedKeys_.empty() && !refused) {
    o.deferred = true;
    o.pausedKeys = pausedKeys_;
    for (auto& a : o.group.addresses)
      if (a.state == kNoConnection || a.state == kFailedAfterConnect) a.state = kPending;
    o.failed.clear();
  }
  return o;
}

GroupOutcome GroupDelivery::FailWhole(const std::string& error, bool mayRetry) {
  Log(error);
  // Cleared first so that MarkPending adds back exactly the pending addresses.
  failed_.clear();
  MarkPending(All(), kFailedAfterConnect);
  mayRetry_ = mayRetry;
  return Outcome(false);
}

void GroupDelivery::TakeProxy() {
  TProxyServer proxy;
  bool use = false;
  try {
    // A handler error leaves the group without a proxy.
    if (job_.events->OnGetProxy) job_.events->OnGetProxy(proxy, use);
  } catch (...) {
    use = false;
  }
  // A proxy needs a non-blank host and a version other than svNone.
  if (use && !TrimText(proxy.host).empty() && proxy.version != svNone) {
    proxy.host = TrimText(proxy.host);
    proxy_ = proxy;
  }
}

bool GroupDelivery::LoadMessage() { return message_.Open(job_.filename); }

bool GroupDelivery::SignatureStep() {
  // E.g. three attempts: try, wait, try, wait, try; a stop during a wait throws instead of trying
  // again.
  for (int attempt = 0; attempt < job_.timings.SignatureAttempts; ++attempt) {
    if (attempt > 0 && !SleepCancellable(cancel_, job_.timings.SignatureRetryDelay)) throw StoppedError();
    try {
      bool add = true;
      if (job_.events->OnGetSignature) job_.events->OnGetSignature(job_.sender, add);
      // The sender's handler may turn the signature off; the message then stays as loaded.
      if (!add) return true;
      // A failed attempt leaves the text as it was read.
      message_ = AddSignatureToFile(job_.filename, p_.SignatureFolder, computerName_);
      return true;
    } catch (const std::exception& e) {
      lastSignatureError_ = e.what();
    } catch (...) {
      lastSignatureError_ = "unknown error";
    }
  }
  Log(lastSignatureError_);
  return false;
}

GroupDelivery::Prepared GroupDelivery::PrepareMessage() {
  // Left unlocked when the mail has no shared preparation.
  std::unique_lock<std::mutex> lock;
  if (job_.prepared) {
    // The mail's other groups wait here while the first one prepares.
    lock = std::unique_lock(job_.prepared->mu);
    // Checked after the wait, since the lock may be had only after a stop.
    if (Stopped()) throw StoppedError();
    if (job_.prepared->ready) {
      message_ = job_.prepared->message;
      return Prepared::Ready;
    }
  }
  // A failure is not kept: the next group tries again on its own.
  if (!LoadMessage()) return Prepared::NoFile;
  if (!SignatureStep()) return Prepared::NoSignature;
  DkimStep();
  if (job_.prepared) {
    job_.prepared->message = message_;
    job_.prepared->ready = true;
  }
  return Prepared::Ready;
}

void GroupDelivery::DkimStep() {
  // Without a signing handler the message goes as it is.
  if (!job_.events->OnDkimSign) return;
  std::string header;
  try {
    job_.events->OnDkimSign(job_.from, message_, header);
  } catch (const std::exception& e) {
    Log(std::string("DKIM signing failed, the mail goes unsigned: ") + e.what());
    return;
  } catch (...) {
    Log("DKIM signing failed, the mail goes unsigned.");
    return;
  }
  // The header becomes the message's in-memory prefix, sent ahead of the file's text.
  message_.SetPrefix(std::move(header));
}

std::vector<std::string> GroupDelivery::DnsServers() const {
  std::vector<std::string> out;
  // The mail's own list is used when it has any entries; blank entries are dropped and the rest
  // trimmed.
  const auto& src = job_.dnsServers->empty() ? p_.FallbackDnsServers : *job_.dnsServers;
  for (const auto& s : src)
    if (!TrimText(s).empty()) out.push_back(TrimText(s));
  return out;
}

std::vector<std::string> GroupDelivery::ResolveHost(const std::string& host) {
  SocketAddress lit;
  // An IP literal or localhost needs no lookup.
  if (ParseIpLiteral(host, 0, lit)) return {AddressText(lit)};
  if (host == "localhost") return {"127.0.0.1"};
  DnsResolver dns(&cancel_, job_.timings.DnsTimeout);
  // Each server is asked in turn; an error or an empty answer moves on to the next one.
  for (const auto& s : DnsServers()) {
    try {
      auto a = dns.QueryA(s, host);
      if (!a.empty()) return a;
    } catch (const DnsError&) {
    }
  }
  // Thrown only when no server gave an address.
  throw NetError("Host not found: " + host);
}

std::unique_ptr<SmtpClient> GroupDelivery::NewClient() {
  // The client resolves through the mail's DNS servers and writes its status lines into this
  // group's log.
  return std::make_unique<SmtpClient>(&cancel_, [this](const std::string& h) { return ResolveHost(h); },
                                      [this](const std::string& s) { Status(s); });
}

bool GroupDelivery::TakeSlot(std::unique_ptr<SmtpClient>& c, const std::string& key, const std::string& fit) {
  // The previous conversation's place is released before waiting for a new one.
  slot_.Free();
  // Without a destinations table, places are not limited and nothing is kept.
  if (!job_.destinations) return false;
  slot_ = job_.destinations->Acquire(key, fit, st_);
  // Acquire waits for a place; an empty slot means the wait ended by a stop.
  if (!slot_) throw StoppedError();
  slotKey_ = key;
  slotFit_ = fit;
  reusedNow_ = false;
  if (!slot_.reused) return false;
  // freshOnly_ holds for one take only: the kept connection is dropped and a new one is made.
  if (std::exchange(freshOnly_, false)) {
    slot_.reused->Drop();
    slot_.reused.reset();
    slot_.mails = 0;
    return false;
  }
  std::unique_ptr<SmtpClient> kept = std::move(slot_.reused);
  // The kept client is attached to this thread's cancel signal and callbacks.
  kept->Adopt(&cancel_, [this](const std::string& h) { return ResolveHost(h); },
              [this](const std::string& s) { Status(s); });
  if (kept->RsetOk()) {
    c = std::move(kept);
    reusedNow_ = true;
    // E.g. a slot that carried 2 mails logs "mail 3 on it".
    Log("Connection kept from an earlier mail (mail " + std::to_string(slot_.mails + 1) + " on it).");
    return true;
  }
  // The server let it go meanwhile: a new connection takes its place.
  kept->Drop();
  slot_.mails = 0;
  return false;
}

bool GroupDelivery::Paused(const std::string& key) {
  if (!job_.destinations) return false;
  auto until = job_.destinations->PausedUntil(key);
  if (!until) return false;
  // The pause end is logged in local time as HH:MM:SS.
  std::time_t t = std::chrono::system_clock::to_time_t(*until);
  std::tm tm{};
  localtime_r(&t, &tm);
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &tm);
  Log("Deliveries to " + key + " are paused until " + at + "; the mail stays queued.");
  // Each paused key is recorded once per route attempt.
  if (!PausedThisAttempt(key)) pausedKeys_.push_back(key);
  return true;
}

void GroupDelivery::NotePause(const std::exception& e, const std::string& key) {
  auto* reply = dynamic_cast<const SmtpReplyError*>(&e);
  // Only SMTP replies that IsPauseReply accepts pause the destination; other errors are left to
  // the caller.
  if (!reply || !job_.destinations || !IsPauseReply(reply->Code(), reply->what())) return;
  std::chrono::seconds length{};
  std::chrono::system_clock::time_point until;
  const bool starts = job_.destinations->Pause(key, length, until);
  const std::string line = "Deliveries to " + key + " paused for " + std::to_string(length.count()) +
                           " seconds: " + reply->what();
  Log(line + "; the mail stays queued.");
  // The status log is told only when this reply started the pause, so a pause already running is
  // not announced again.
  if (starts && job_.events->OnStatusLog) {
    try {
      job_.events->OnStatusLog(line);
    } catch (...) {
    }
  }
  if (!PausedThisAttempt(key)) pausedKeys_.push_back(key);
}

bool GroupDelivery::TemporaryFailure(const std::exception& e) {
  auto* reply = dynamic_cast<const SmtpReplyError*>(&e);
  auto* token = dynamic_cast<const OAuthTokenError*>(&e);
  // A 4xx reply or a temporary token error counts; e.g. 451 is temporary, 550 is not.
  bool temporary = (reply && reply->Code() / 100 == 4) || (token && token->Temporary());
  if (temporary) mayRetry_ = true;
  return temporary;
}

int GroupDelivery::RefusedState(const SmtpReplyError& e) {
  return TemporaryFailure(e) ? kFailedAfterConnect : kRefused;
}

bool GroupDelivery::DataStep(std::unique_ptr<SmtpClient>& c, const std::vector<TToAddress*>& unit, bool hosted) {
  Log("Ready to transfering mail data...");
  try {
    c->Data(
        message_, [&] { Log(hosted ? "Transferring..." : "Transfering..."); },
        [&] {
          // The progress callback lets a stop break off the transfer.
          if (Stopped()) throw StoppedError();
        });
    if (slot_ && job_.destinations) {
      job_.destinations->Success(slotKey_);
      ++slot_.mails;
      // Kept open for the destination's next mail while it may carry more.
      job_.destinations->Return(slot_, slotFit_, std::move(c));
    } else {
      // Without a place the conversation is ended with QUIT.
      c->Quit();
    }
    Log("Send successfully.");
    MarkPending(unit, kDelivered);
    lastTransferred_ = true;
    return true;
  } catch (const StoppedError&) {
    // After a stop the connection is dropped without QUIT.
    c->Drop();
    throw;
  } catch (const std::runtime_error& e) {
    // Hangup sends QUIT after a refusal, drops the connection otherwise, and frees the place.
    Hangup(*c, e);
    Log(hosted ? std::string(e.what()) : std::string("Failed - ") + e.what());
    if (!slotKey_.empty()) NotePause(e, slotKey_);
    if (Stopped()) throw StoppedError();
    // The unit's pending addresses fail after connecting, and the mail may be retried.
    MarkPending(unit, kFailedAfterConnect);
    mayRetry_ = true;
    return false;
  }
}

}  // namespace kovra::engine
