#include "server/engine/send_thread.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/engine/dns_resolver.h"
#include "server/engine/net_io.h"
#include "server/engine/routing.h"
#include "server/engine/signature.h"
#include "server/engine/smtp_client.h"

namespace kovra::engine {
namespace {

// Recipient states this thread writes.
constexpr int kPending = rsReady;
constexpr int kDelivered = rsSent;
constexpr int kNoConnection = rsServerDown;
constexpr int kRefused = rsInvalidUser;
constexpr int kFailedAfterConnect = rsSendFailed;

std::string TrimText(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool IsRetryCandidate(int state) {
  return state == kPending || state == kNoConnection || state == kFailedAfterConnect;
}

// Waits `ms` unless the cancel signal fires first; false when it fired.
bool SleepCancellable(const CancelSignal& cancel, std::chrono::milliseconds ms) {
  pollfd p{cancel.Fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(ms.count())) == 0;
}

// The whole delivery of one group; one object per send thread run.
class Delivery {
 public:
  Delivery(SendJob& job, std::stop_token st, const CancelSignal& cancel)
      : job_(job), p_(job.props), st_(st), cancel_(cancel), addrs_(job.group.addresses),
        computerName_(ComputerName()), own_(OwnAddresses()) {}

  std::optional<GroupOutcome> Run() {
    try {
      return RunRoutes();
    } catch (const StoppedError&) {
      Log("User stopped.");
      return std::nullopt;
    }
  }

 private:
  enum class Attempt { NotConnected, CommandFailed, LostDuringRcpt, DataOk, DataFailed };

  std::optional<GroupOutcome> RunRoutes() {
    TakeProxy();
    Log("Processing Mail...");
    Log("Processing Recipients Group...");
    if (!LoadMessage()) return FailWhole("File \"" + job_.filename + "\" not found.", false);
    if (!SignatureStep()) return FailWhole("Can not open the mail file \"" + job_.filename + "\"", true);

    std::vector<TSMTPList> routes = *job_.routes;
    if (p_.UseRule && !job_.rules->empty() && routes.size() >= 2)
      ApplyRouteRules(routes, *job_.rules, job_.group.domain, job_.from, job_.size);

    failed_ = {"<first route>"};  // placeholder: the first route is always tried
    for (const auto& route : routes) {
      if (failed_.empty() || Stopped()) break;
      failed_.clear();
      for (auto& a : addrs_)
        if (a.state == kNoConnection || a.state == kRefused || a.state == kFailedAfterConnect) a.state = kPending;
      Log("Send via SMTP Server: [" + route.host + "]");
      if (route.host == kHostedRelayService) DeliverHosted(route);
      else if (route.host == kInternalDeliveryEngine) DeliverDirect();
      else DeliverRelay(route);
    }
    if (Stopped()) throw StoppedError();
    return Outcome(lastTransferred_ && failed_.empty());
  }

  // ---- small helpers -------------------------------------------------------
  bool Stopped() const { return st_.stop_requested(); }
  void Log(const std::string& text) { Emit("[" + std::to_string(job_.sendId) + "]* " + text); }
  void Status(const std::string& text) { Emit("[" + std::to_string(job_.sendId) + "]" + text); }
  void Emit(const std::string& line) {
    lines_.push_back(line);
    if (job_.log) job_.log(line);
  }
  void AddFailed(const std::string& a) {
    if (std::find(failed_.begin(), failed_.end(), a) == failed_.end()) failed_.push_back(a);
  }
  void RemoveFailed(const std::string& a) { std::erase(failed_, a); }
  void MarkPending(const std::vector<TToAddress*>& unit, int state) {
    for (auto* a : unit)
      if (a->state == kPending) {
        a->state = state;
        if (state == kDelivered) RemoveFailed(a->address);
        else AddFailed(a->address);
      }
  }
  std::vector<TToAddress*> All() {
    std::vector<TToAddress*> v;
    for (auto& a : addrs_) v.push_back(&a);
    return v;
  }
  GroupOutcome Outcome(bool delivered) {
    GroupOutcome o;
    o.group = job_.group;
    o.delivered = delivered;
    o.mayBeRetried = mayRetry_;
    o.log = lines_;
    if (failed_.size() == 1 && failed_[0] == "<first route>") failed_.clear();
    o.failed = failed_;
    return o;
  }
  // The group cannot be tried at all (no file, no signature).
  GroupOutcome FailWhole(const std::string& error, bool mayRetry) {
    Log(error);
    failed_.clear();
    MarkPending(All(), kFailedAfterConnect);
    mayRetry_ = mayRetry;
    return Outcome(false);
  }

  void TakeProxy() {
    TProxyServer proxy;
    bool use = false;
    try {
      if (job_.events->OnGetProxy) job_.events->OnGetProxy(proxy, use);
    } catch (...) {
      use = false;
    }
    if (use && !TrimText(proxy.host).empty() && proxy.version != svNone) {
      proxy.host = TrimText(proxy.host);
      proxy_ = proxy;
    }
  }

  bool LoadMessage() {
    std::ifstream f(job_.filename, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    original_ = ss.str();
    message_ = original_;
    return true;
  }

  bool SignatureStep() {
    for (int attempt = 0; attempt < job_.timings.SignatureAttempts; ++attempt) {
      if (attempt > 0 && !SleepCancellable(cancel_, job_.timings.SignatureRetryDelay)) throw StoppedError();
      try {
        bool add = true;
        if (job_.events->OnGetSignature) job_.events->OnGetSignature(job_.sender, add);
        if (!add) return true;
        message_ = AddSignature(original_, p_.SignatureFolder, computerName_);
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

  std::vector<std::string> DnsServers() const {
    std::vector<std::string> out;
    const auto& src = job_.dnsServers->empty() ? p_.FallbackDnsServers : *job_.dnsServers;
    for (const auto& s : src)
      if (!TrimText(s).empty()) out.push_back(TrimText(s));
    return out;
  }

  // Addresses of a host name, asked of the mail's DNS servers in order.
  std::vector<std::string> ResolveHost(const std::string& host) {
    SocketAddress lit;
    if (ParseIpLiteral(host, 0, lit)) return {AddressText(lit)};
    if (host == "localhost") return {"127.0.0.1"};
    DnsResolver dns(&cancel_, job_.timings.DnsTimeout);
    for (const auto& s : DnsServers()) {
      try {
        auto a = dns.QueryA(s, host);
        if (!a.empty()) return a;
      } catch (const DnsError&) {
      }
    }
    throw NetError("Host not found: " + host);
  }

  SmtpClient NewClient() {
    return SmtpClient(&cancel_, [this](const std::string& h) { return ResolveHost(h); },
                      [this](const std::string& s) { Status(s); });
  }

  std::string LocalName() const { return computerName_.empty() ? "Localhost" : computerName_; }

  // ---- the data step, shared by every route kind ---------------------------
  bool DataStep(SmtpClient& c, const std::vector<TToAddress*>& unit, bool hosted) {
    Log("Ready to transfering mail data...");
    try {
      c.Data(
          message_, [&] { Log(hosted ? "Transferring..." : "Transfering..."); },
          [&] {
            if (Stopped()) throw StoppedError();
          });
      c.Drop();
      Log("Send successfully.");
      MarkPending(unit, kDelivered);
      lastTransferred_ = true;
      return true;
    } catch (const StoppedError&) {
      c.Drop();
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(hosted ? std::string(e.what()) : std::string("Failed - ") + e.what());
      if (Stopped()) throw StoppedError();
      MarkPending(unit, kFailedAfterConnect);
      mayRetry_ = true;
      return false;
    }
  }

  // ---- relay account -------------------------------------------------------
  void DeliverRelay(const TSMTPList& route) {
    lastTransferred_ = false;
    SmtpClient c = NewClient();
    SmtpClientOptions o;
    o.host = route.host;
    o.port = route.port;
    o.connectTimeoutMs = o.readTimeoutMs = p_.SendTimeOut;
    o.useEhlo = route.auth;
    o.heloName = LocalName();
    o.mailAgent = p_.MailAgent;
    Log("Connect to " + route.host);
    try {
      c.Connect(o);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      Log(std::string("Connect fail - ") + e.what());
      MarkPending(All(), kNoConnection);
      return;
    }
    Log("Connected [" + route.host + "].");
    Log("Send Command...");
    try {
      c.Rset();
      if (route.auth) c.AuthLogin(route.username, route.password);
      c.MailFrom(job_.from);
      for (auto& a : addrs_)
        if (IsRetryCandidate(a.state)) c.RcptTo(a.address);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(std::string("Send Command Fail - ") + e.what());
      MarkPending(All(), kFailedAfterConnect);
      return;
    }
    DataStep(c, All(), false);
  }

  // ---- hosted relay service ------------------------------------------------
  void DeliverHosted(const TSMTPList& route) {
    lastTransferred_ = false;
    for (auto& a : addrs_)
      if (a.state != rsDnsFailed) a.state = kPending;
    Log("Delivery Use Group and Group By Mail Server");
    SmtpClient c = NewClient();
    SmtpClientOptions o;
    o.host = p_.TessalineIP;
    o.port = p_.TessalinePort;
    o.connectTimeoutMs = o.readTimeoutMs = p_.TessalineTimeOut;
    o.useEhlo = true;
    o.heloName = LocalName();
    o.mailAgent = "Tessaline Service";
    bool connected = false;
    if (!TrimText(o.host).empty()) connected = TryConnect(c, o);
    if (!connected) {
      std::vector<std::string> list;
      bool got = false;
      try {
        if (job_.events->OnGetTessalineSet) job_.events->OnGetTessalineSet(list, got);
      } catch (...) {
        got = false;
      }
      for (const auto& raw : got ? list : std::vector<std::string>{}) {
        std::string line = TrimText(raw);
        auto colon = line.rfind(':');
        if (line.empty() || colon == std::string::npos) continue;
        std::string host = line.substr(0, colon);
        int port = std::atoi(line.c_str() + colon + 1);
        Log("Connect to [" + host + ":" + std::to_string(port) + "]");
        o.host = host;
        o.port = port;
        o.connectTimeoutMs = static_cast<int>(job_.timings.HostedListConnectTimeout.count());
        if (TryConnect(c, o)) {
          connected = true;
          try {
            if (job_.events->OnSaveTessalineHost) job_.events->OnSaveTessalineHost(host, port);
          } catch (...) {
          }
          break;
        }
      }
    }
    if (!connected) {
      MarkPending(All(), kNoConnection);
      return;
    }
    try {
      c.Rset();
      if (route.auth) c.AuthLogin(route.username, route.password);
      c.MailFrom(job_.from);
      for (auto& a : addrs_)
        if (IsRetryCandidate(a.state)) c.RcptTo(a.address);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(e.what());
      MarkPending(All(), kFailedAfterConnect);
      return;
    }
    DataStep(c, All(), true);
  }

  bool TryConnect(SmtpClient& c, const SmtpClientOptions& o) {
    try {
      c.Connect(o);
      return true;
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // ---- direct delivery -----------------------------------------------------
  std::vector<std::string> ResolveMx(const std::string& domain) {
    Log("Resolving address: " + domain);
    DnsResolver dns(&cancel_, job_.timings.DnsTimeout);
    for (const auto& server : DnsServers()) {
      if (Stopped()) throw StoppedError();
      Log("Via DNS: " + server + " >>>");
      try {
        auto mx = dns.QueryMx(server, domain);
        if (mx.empty()) continue;
        Log("Resolve succeed.");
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

  std::string HeloFor(const std::string& host) const {
    switch (p_.HeloChoice) {
      case 1: return host;
      case 2: return p_.HeloName;
      default: return LocalName();
    }
  }

  bool IsOwnAddress(const std::string& a) const {
    return a == "127.0.0.1" || std::find(own_.begin(), own_.end(), a) != own_.end();
  }

  bool ConnectDirect(SmtpClient& c, const std::string& host, const std::string& domain) {
    std::string target = IsOwnAddress(host) ? domain : host;
    SmtpClientOptions o;
    o.host = target;
    o.port = p_.DefaultPort;
    o.connectTimeoutMs = o.readTimeoutMs = p_.SendTimeOut;
    o.useEhlo = false;
    o.heloName = HeloFor(host);
    o.mailAgent = p_.MailAgent;
    if (proxy_) {
      o.useProxy = true;
      o.proxy = *proxy_;
    }
    Log("Connect to " + target);
    try {
      c.Connect(o);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      Log(std::string("Connect fail - ") + e.what());
      return false;
    }
    if (IsOwnAddress(c.RemoteAddress())) {
      c.Drop();
      Log("Disallow connect to yourself! []");
      return false;
    }
    Log("Connected [" + target + "].");
    return true;
  }

  void NotConnected(const std::vector<TToAddress*>& unit) {
    if (Stopped()) throw StoppedError();
    for (auto* a : unit) {
      a->state = kNoConnection;
      AddFailed(a->address);
    }
    mayRetry_ = true;
  }

  Attempt AttemptGroup(const std::string& host, const std::string& domain) {
    lastTransferred_ = false;
    auto unit = All();
    for (auto* a : unit)
      if (a->state != rsDnsFailed) a->state = kPending;
    SmtpClient c = NewClient();
    if (!ConnectDirect(c, host, domain)) {
      NotConnected(unit);
      return Attempt::NotConnected;
    }
    for (auto* a : unit) RemoveFailed(a->address);
    Log("Send Command...");
    try {
      c.Rset();
      c.MailFrom(job_.from);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(std::string("Send Command Fail - ") + e.what());
      MarkPending(unit, kFailedAfterConnect);
      return Attempt::CommandFailed;
    }
    for (auto* a : unit) {
      if (!IsRetryCandidate(a->state)) continue;
      try {
        c.RcptTo(a->address);
      } catch (const SmtpReplyError& e) {
        Log(std::string("Send Command Fail - ") + e.what());
        a->state = kRefused;
        AddFailed(a->address);
      } catch (const NetError& e) {
        Log(std::string("Send Command Fail - ") + e.what());
        c.Drop();
        return Attempt::LostDuringRcpt;
      }
      if (!c.Connected()) return Attempt::LostDuringRcpt;
    }
    return DataStep(c, unit, false) ? Attempt::DataOk : Attempt::DataFailed;
  }

  bool AttemptAddress(TToAddress& a, const std::string& host, const std::string& domain) {
    lastTransferred_ = false;
    if (a.state != rsDnsFailed) a.state = kPending;
    std::vector<TToAddress*> unit{&a};
    SmtpClient c = NewClient();
    if (!ConnectDirect(c, host, domain)) {
      NotConnected(unit);
      return false;
    }
    RemoveFailed(a.address);
    Log("Send Command...");
    try {
      c.Rset();
      c.MailFrom(job_.from);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(std::string("Send Command Fail - ") + e.what());
      MarkPending(unit, kFailedAfterConnect);
      return false;
    }
    Log("To: " + a.address);
    try {
      c.RcptTo(a.address);
    } catch (const StoppedError&) {
      throw;
    } catch (const std::runtime_error& e) {
      c.Drop();
      Log(std::string("Send Command Fail - ") + e.what());
      // A refusal is final for this address; a lost connection is not.
      a.state = dynamic_cast<const SmtpReplyError*>(&e) ? kRefused : kFailedAfterConnect;
      AddFailed(a.address);
      return false;
    }
    return DataStep(c, unit, false);
  }

  void DeliverDirect() {
    bool perAddress = !p_.UseGroup;
    if (!perAddress) {
      Log("Delivery Use Group and Group By Mail Server");
      const int maxRuns = std::max<int>(1, static_cast<int>(addrs_.size()));
      bool reachedData = false;
      for (int run = 0; run < maxRuns && !reachedData && !perAddress; ++run) {
        if (Stopped()) throw StoppedError();
        for (const auto& host : ResolveMx(job_.group.domain)) {
          Attempt r = AttemptGroup(host, job_.group.domain);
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
      if (a.state == rsDnsFailed || a.state == kDelivered) continue;
      std::string domain = DomainOf(a.address);
      for (const auto& host : ResolveMx(domain))
        if (AttemptAddress(a, host, domain)) break;
    }
  }

  SendJob& job_;
  const TDeliveryEngineProperties& p_;
  std::stop_token st_;
  const CancelSignal& cancel_;
  std::vector<TToAddress>& addrs_;
  std::string computerName_;
  std::vector<std::string> own_;
  std::optional<TProxyServer> proxy_;
  std::string original_, message_, lastSignatureError_;
  std::vector<std::string> failed_, lines_;
  bool mayRetry_ = false;
  bool lastTransferred_ = false;
};

}  // namespace

TSendThread::TSendThread(SendJob job, EndFn onEnd) : job_(std::move(job)), onEnd_(std::move(onEnd)) {}

TSendThread::~TSendThread() {
  RequestStop();
  Join();
}

void TSendThread::Start() {
  thread_ = std::jthread([this](std::stop_token st) {
    std::optional<GroupOutcome> outcome;
    {
      CancelSignal cancel;
      std::stop_callback onStop(st, [&cancel] { cancel.Trigger(); });
      Delivery d(job_, st, cancel);
      outcome = d.Run();
    }
    onEnd_(job_.sendId, std::move(outcome));
  });
}

}  // namespace kovra::engine
