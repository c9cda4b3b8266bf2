// TServiceKovraDelivery: starts and stops the delivery engine and answers its
// events from the queue, the accounts and the settings.
#include "server/delivery/delivery_service.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <map>
#include <set>
#include <string>


#include "common/durable_file.h"
#include "common/greeting_name.h"
#include "common/routines.h"
#include "common/status_log.h"
#include "platform/ini_file.h"
#include "server/delivery/failure_notice.h"
#include "server/delivery/hosted_relay_list.h"
#include "server/delivery/user_routing.h"
#include "server/engine/dkim_signer.h"
#include "server/store/database_module.h"

namespace kovra {
namespace {

using namespace delivery;

// The longest a reported mail is held back waiting for its result to show in
// the queue (a bound for the unlikely case that it is requeued unseen).
constexpr std::chrono::seconds kHoldLimit{30};

std::chrono::milliseconds EnvMs(const char* name, std::chrono::milliseconds def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  return (end && *end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : def;
}

class TServiceKovraDelivery : public platform::Service {
 public:
  TServiceKovraDelivery(ServerContext& ctx, DeliveryServiceOptions options)
      : ctx_(ctx), notifier_(ctx, [this] {
          // A new notify-mail waits in the queue.
          if (deliveryRunning_) InternalDeliveryEngine_->WakeUp();
        }) {
    // The engine is a part of the service: it lives as long as the service
    // and is only switched on and off by start and stop.
    InternalDeliveryEngine_ =
        std::make_unique<TInternalDeliveryEngine>(ctx.mainLoop, MakeEvents(), options.engineTimings);
  }
  ~TServiceKovraDelivery() override {
    OnStop();
    notifier_.Drain();
    InternalDeliveryEngine_.reset();
  }

  std::string Name() const override { return kServiceKovraDeliveryName; }
  std::string DisplayName() const override { return kServiceKovraDeliveryDisplayName; }

  bool OnStart() override {
    Log("Starting Delivery Service...");
    Log("Starting delivery engine.");
    StartEngine();
    Log("Delivery engine started.");
    Log("Delivery service started.");
    return true;
  }

  bool OnStop() override {
    std::lock_guard startStop(startStopMu_);
    if (!deliveryRunning_.exchange(false)) return true;
    ctx_.hooks.SetWakeDeliveryEngine(nullptr);
    ctx_.hooks.SetApplyDeliverySettings(nullptr);
    TInternalDeliveryEngine& engine = *InternalDeliveryEngine_;

    std::set<int64_t> putBack;
    for (const std::string& id : engine.MailIDListInSending()) putBack.insert(std::stoll(id));
    // Waits for the task and send threads; those waiting on the main loop
    // give up, so this never depends on the main loop turning.
    engine.SetActive(false);
    // The notices of failures already reported are written and queued.
    notifier_.Drain();
    for (const std::string& id : engine.MailIDListInSending()) putBack.insert(std::stoll(id));
    if (ctx_.db) {
      for (const TMailList& m : ctx_.db->LiveMailSnapshot())
        if (m.stat == msSending) putBack.insert(m.id);
      std::set<int64_t> taken;
      {
        std::lock_guard l(trackMu_);
        taken = taken_;
        putBack.insert(taken_.begin(), taken_.end());
        // A mail whose result was reported may still show state 1 until its
        // update is applied; putting it back would deliver it twice.
        for (int64_t id : reported_) putBack.erase(id);
      }
      for (int64_t id : putBack) {
        std::optional<TMailList> m = ctx_.db->FindMail(id);
        if (!m) continue;
        m->stat = msQueued;
        ctx_.db->QueueMailChange(id, *m, opUpdate);
        // It was counted out when the engine took it; it is waiting again.
        if (taken.count(id)) ctx_.db->Counters().QueuedCount++;
      }
    }
    engine.ClearMailIDListInSending();
    sendServerRunning_ = false;
    return true;
  }

  DeliveryServiceStatus Status() const {
    DeliveryServiceStatus st;
    st.running = sendServerRunning_;
    {
      std::lock_guard l(trackMu_);
      st.startTime = startTime_;
    }
    st.inSending = static_cast<int>(InternalDeliveryEngine_->MailIDListInSending().size());
    for (const auto& [key, until] : InternalDeliveryEngine_->PausedDestinations()) st.pausedDestinations.push_back(key);
    return st;
  }

 private:
  void Log(const std::string& text) {
    if (ctx_.db) ctx_.db->AddStatusLog(StatusLine(ServiceTag::Delivery, text));
  }

  void StartEngine() {
    std::lock_guard startStop(startStopMu_);
    if (deliveryRunning_) return;
    auto settings = ctx_.settings.Get();
    TInternalDeliveryEngine& engine = *InternalDeliveryEngine_;
    deliveryRunning_ = true;
    {
      std::lock_guard l(trackMu_);
      taken_.clear();
      reported_.clear();
      heldBack_.clear();
      waitingForPause_.clear();
    }
    engine.ClearMailIDListInSending();
    TDeliveryEngineProperties props = EnginePropertiesForStart(*settings, engine.Properties());
    // Looked up once per start: /etc/hosts or DNS may be slow to answer.
    props.ComputerFqdn = GetLocalFqdn();
    engine.SetProperties(props);
    Log("Greeting name in use: " + GreetingNameInUse(props.HeloChoice, props.HeloName, props.ComputerFqdn));
    LoadDkimKeys(*settings);
    ctx_.hooks.SetWakeDeliveryEngine([this] {
      // Called right after the queue applied changes: the best moment to see
      // which held mails now show their result.
      ReleaseHeldBack();
      InternalDeliveryEngine_->WakeUp();
    });
    ctx_.hooks.SetApplyDeliverySettings([this] { ApplyRuntimeSettings(); });
    engine.SetActive(true);
    sendServerRunning_ = true;
    std::lock_guard l(trackMu_);
    startTime_ = std::chrono::system_clock::now();
  }

  void ApplyRuntimeSettings() {
    auto settings = ctx_.settings.Get();
    TInternalDeliveryEngine& engine = *InternalDeliveryEngine_;
    engine.SetProperties(EnginePropertiesForReload(*settings, engine.Properties()));
    LoadDkimKeys(*settings);
  }

  // dkim.txt and its keys, read at every start and settings reload.
  void LoadDkimKeys(const ServerSettings& s) {
    auto keys = std::make_shared<engine::DkimKeyTable>();
    if (s.DkimEnabled) {
      std::vector<std::string> problems;
      *keys = engine::DkimKeyTable::Load(s.paths.root, problems);
      for (const auto& p : problems) Log("DKIM: " + p);
      Log("DKIM: " + std::to_string(keys->Size()) + " signing domain(s).");
    }
    std::lock_guard l(dkimMu_);
    dkimKeys_ = std::move(keys);
  }

  std::shared_ptr<const engine::DkimKeyTable> DkimKeys() const {
    std::lock_guard l(dkimMu_);
    return dkimKeys_;
  }

  // The queue shows a change only once it is applied, and the engine takes a
  // mail out of MailIDListInSending before it reports the result. Until the
  // record shows the result (or at least "sending"), it still reads as the
  // queued mail the engine took, and the next scheduling step would send it
  // again; such a mail is held back from the scheduling.
  void Reported(const TMailList& mail) {
    std::lock_guard l(trackMu_);
    taken_.erase(mail.id);
    reported_.insert(mail.id);
    heldBack_[mail.id] = HeldMail{mail.retry, std::chrono::steady_clock::now()};
  }

  // Drops the held mails whose record changed since they were taken.
  void ReleaseHeldBack() {
    std::lock_guard l(trackMu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = heldBack_.begin(); it != heldBack_.end();) {
      std::optional<TMailList> m = ctx_.db ? ctx_.db->FindMail(it->first) : std::nullopt;
      bool stale = m && m->stat == msQueued && m->retry == it->second.retry && now - it->second.since < kHoldLimit;
      it = stale ? std::next(it) : heldBack_.erase(it);
    }
  }

  // Mails waiting for a paused destination; each leaves the set once none of
  // its destinations is paused any more.
  std::set<int64_t> WaitingForPause() {
    std::lock_guard l(trackMu_);
    std::set<int64_t> ids;
    for (auto it = waitingForPause_.begin(); it != waitingForPause_.end();) {
      const auto& keys = it->second;
      bool paused = std::any_of(keys.begin(), keys.end(),
                                [&](const std::string& k) { return InternalDeliveryEngine_->IsPaused(k); });
      if (paused) ids.insert((it++)->first);
      else it = waitingForPause_.erase(it);
    }
    return ids;
  }

  std::set<int64_t> HeldBack() {
    ReleaseHeldBack();
    std::lock_guard l(trackMu_);
    std::set<int64_t> ids;
    for (const auto& [id, held] : heldBack_) ids.insert(id);
    return ids;
  }

  TDeliveryEngineEvents MakeEvents() {
    TDeliveryEngineEvents e;
    e.OnGetMaxThreadCount = [this](int& max) { max = ctx_.settings.Get()->Threads; };
    e.OnGetQueuedMailID = [this](int64_t& id, bool& got) {
      std::set<int64_t> held = HeldBack();
      std::set<int64_t> waiting = WaitingForPause();
      auto next = ctx_.db->NextQueuedMail([&](int64_t m) {
        return InternalDeliveryEngine_->IsInSending(m) || held.count(m) > 0 || waiting.count(m) > 0;
      });
      got = next.has_value();
      if (got) id = lastOffered_ = next->id;
    };
    e.OnGetMail = [this](int64_t id, TMailList& record, bool& got, std::string& error) {
      got = false;
      if (ctx_.db->MailCount() == 0) {
        error = "Mail database is empty.";
        return;
      }
      auto m = ctx_.db->FindMail(id);
      if (!m) {
        error = "Mail " + std::to_string(id) + " not found.";
        return;
      }
      record = std::move(*m);
      got = true;
    };
    e.OnGetGeneralDNS = [this](TGetWhat what, std::vector<std::string>& list) {
      if (what != gwDNS) return;
      const auto& dns = ctx_.settings.Get()->DnsServerList;
      list.insert(list.end(), dns.begin(), dns.end());
    };
    e.OnGetGeneralRule = [this](TGetWhat what, std::vector<std::string>& list) {
      if (what != gwRule) return;
      const auto& rules = ctx_.settings.Get()->GlobalRuleList;
      list.insert(list.end(), rules.begin(), rules.end());
    };
    e.OnGetGeneralDeliveryEngine = [this](std::vector<TSMTPList>& routes) {
      for (const TSMTPList& r : ctx_.db->RelayAccounts())
        if (r.enabled) routes.push_back(r);
    };
    e.OnGetUsersDNS = [this](const std::string& user, TGetWhat what, std::string& file) {
      if (what != gwDNS || user.empty()) return;
      file = UserDnsFile(*ctx_.db, *ctx_.settings.Get(), user);
    };
    e.OnGetUsersRule = [this](const std::string& user, TGetWhat what, std::string& file) {
      if (what != gwRule || user.empty()) return;
      file = UserRuleFile(*ctx_.db, *ctx_.settings.Get(), user);
    };
    e.OnGetUsersDeliveryEngine = [this](const std::string& user, std::vector<TSMTPList>& routes) {
      auto own = UserRoutes(*ctx_.db, *ctx_.settings.Get(), user);
      routes.insert(routes.end(), own.begin(), own.end());
    };
    e.OnGetProxy = [this](TProxyServer& proxy, bool& useProxy) {
      auto s = ctx_.settings.Get();
      proxy = ProxyFromSettings(*s);
      useProxy = s->UseProxy;
    };
    e.OnNewLog = [this](const std::string& user, const std::string& line) {
      if (ctx_.db) ctx_.db->AddSendLog(user, line);
    };
    e.OnStatusLog = [this](const std::string& line) { Log(line); };
    // Told right after the task for the mail just offered was started.
    e.OnAddNewTaskThread = [this] {
      ctx_.db->Counters().QueuedCount--;
      std::lock_guard l(trackMu_);
      taken_.insert(lastOffered_);
      reported_.erase(lastOffered_);
    };
    e.OnMailSendStart = [this](const TMailList& mail) {
      ctx_.metrics.AttemptStarted(mail.id);
      ctx_.db->QueueMailChange(mail.id, mail, opUpdate);
    };
    e.OnMailSendOK = [this](const TMailList& mail) { MailSent(mail); };
    e.OnMailSendFail = [this](const TMailList& mail, const std::vector<std::string>& errors,
                              const std::vector<std::string>& log) {
      Reported(mail);
      ctx_.metrics.MailFailed(mail);
      notifier_.MailFailed(mail, errors, log);
    };
    e.OnMailSendDeferred = [this](const TMailList& mail, const std::vector<std::string>& keys) {
      {
        std::lock_guard l(trackMu_);
        taken_.erase(mail.id);
        reported_.insert(mail.id);
        waitingForPause_[mail.id] = keys;
      }
      ctx_.db->QueueMailChange(mail.id, mail, opUpdate);
      // It waits in the queue again; no try failed.
      ctx_.db->Counters().QueuedCount++;
    };
    e.OnReleaseMemory = [this] {
      if (ctx_.db) ctx_.db->TrimWorkingSet();
    };
    e.OnGetSignature = [this](const std::string&, bool& add) { add = ctx_.settings.Get()->InsertSignature; };
    e.OnDkimSign = [this](const std::string& from, const engine::MessageSource& message, std::string& header) {
      if (!ctx_.settings.Get()->DkimEnabled) return;
      auto keys = DkimKeys();
      const engine::DkimKey* key = keys ? engine::ChooseDkimKey(*keys, message, from) : nullptr;
      if (!key) return;
      header = engine::DkimSign(*key, message, static_cast<long long>(std::time(nullptr)));
    };
    e.OnGetTessalineSet = [this](std::vector<std::string>& hosts, bool& got) {
      auto s = ctx_.settings.Get();
      auto list = hostedList_.Fetch(s->HostedRelayListUrl, s->paths.root + kHostedRelayListFile);
      got = list.has_value();
      if (got) hosts = std::move(*list);
    };
    e.OnSaveRefreshToken = [this](const std::string& user, const TSMTPList& route, const std::string& fresh) {
      std::lock_guard l(refreshMu_);
      std::string file = StoreRefreshToken(*ctx_.db, *ctx_.settings.Get(), user, route, fresh);
      if (file == ctx_.settings.Get()->paths.smtpsDat) ctx_.db->LoadRelayAccounts();
    };
    e.OnSaveTessalineHost = [this](const std::string& host, int port) {
      // Send threads may find a host at the same moment; one write at a time.
      std::lock_guard l(iniMu_);
      platform::IniFile ini(ctx_.settings.Get()->paths.settingsIni);
      ini.WriteString("General", "TessalineIP", host);
      ini.WriteInteger("General", "TessalinePort", port);
    };
    return e;
  }

  void MailSent(const TMailList& mail) {
    Reported(mail);
    ctx_.metrics.MailDelivered(mail);
    auto s = ctx_.settings.Get();
    TMailList sent = mail;
    sent.stat = msSent;
    // The copy is queued before a delete, whose apply removes the message file.
    if (s->KeepMailCopy) ctx_.db->QueueMailCopy(sent.id, sent, opAdd);
    ctx_.db->QueueMailChange(sent.id, sent, s->MailKeepDay != 0 ? opUpdate : opDelete);
    ctx_.db->Counters().SentCount++;
  }

  ServerContext& ctx_;
  HostedRelayList hostedList_;
  std::unique_ptr<TInternalDeliveryEngine> InternalDeliveryEngine_;

  std::mutex startStopMu_;
  std::mutex iniMu_;
  std::mutex refreshMu_;  // one SMTPs.dat rewrite at a time
  mutable std::mutex dkimMu_;
  std::shared_ptr<const engine::DkimKeyTable> dkimKeys_;
  std::atomic<bool> deliveryRunning_{false};
  std::atomic<bool> sendServerRunning_{false};
  mutable std::mutex trackMu_;
  std::chrono::system_clock::time_point startTime_;
  // Mails the engine took in this run and has not reported, and those
  // reported since they were last taken.
  std::set<int64_t> taken_;
  std::set<int64_t> reported_;
  int64_t lastOffered_ = 0;  // main thread only
  struct HeldMail {
    int retry;  // the record's retry count when the engine took it
    std::chrono::steady_clock::time_point since;
  };
  std::map<int64_t, HeldMail> heldBack_;
  std::map<int64_t, std::vector<std::string>> waitingForPause_;
  // Last, so that it is gone before anything its thread may touch.
  FailureNotifier notifier_;
};

}  // namespace

TDeliveryEngineTimings EngineTimingsFromEnvironment() {
  TDeliveryEngineTimings t;
  t.TickInterval = EnvMs("KOVRA_ENGINE_TICK_MS", t.TickInterval);
  t.HandOutInterval = EnvMs("KOVRA_ENGINE_HANDOUT_MS", t.HandOutInterval);
  t.DnsTimeout = EnvMs("KOVRA_ENGINE_DNS_TIMEOUT_MS", t.DnsTimeout);
  t.SignatureRetryDelay = EnvMs("KOVRA_ENGINE_SIGNATURE_RETRY_MS", t.SignatureRetryDelay);
  t.HostedListConnectTimeout = EnvMs("KOVRA_ENGINE_HOSTED_CONNECT_MS", t.HostedListConnectTimeout);
  return t;
}

std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx) {
  return MakeDeliveryService(ctx, DeliveryServiceOptions{});
}

std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx, DeliveryServiceOptions options) {
  return std::make_unique<TServiceKovraDelivery>(ctx, std::move(options));
}

std::optional<DeliveryServiceStatus> QueryDeliveryStatus(const platform::Service& service) {
  auto* d = dynamic_cast<const TServiceKovraDelivery*>(&service);
  if (!d) return std::nullopt;
  return d->Status();
}

}  // namespace kovra
