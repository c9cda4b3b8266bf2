// TServiceKovraSMTP: starts and stops the SMTP server and answers its events:
// who may connect, who may authenticate, and how an accepted message becomes
// a message file and a queued mail record.
#include "server/receive/receive_service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stop_token>

#include "common/routines.h"
#include "common/status_log.h"
#include "server/receive/incoming_mail.h"
#include "server/receive/limit_notices.h"
#include "server/receive/smtp_server.h"
#include "server/receive/smtp_words.h"
#include "server/tls/tls.h"
#include "server/store/database_module.h"

namespace kovra {
namespace {

constexpr int kDefaultMaxConnections = 10;
constexpr int kDefaultTimeOutMs = 20000;
constexpr int64_t kDefaultMaxMessageSize = 52428800;

class TServiceKovraSMTP : public platform::Service, public SmtpEvents {
 public:
  explicit TServiceKovraSMTP(ServerContext& ctx)
      : ctx_(ctx), SMTPServer_(*this), rng_(std::random_device{}()) {
    SMTPServer_.SetNotice([this](const std::string& text) { StatusLog(text); });
  }
  ~TServiceKovraSMTP() override { OnStop(); }

  std::string Name() const override { return kServiceKovraSMTPName; }
  std::string DisplayName() const override { return kServiceKovraSMTPDisplayName; }

  bool OnStart() override {
    StatusLog("Start Receive Server");
    StartServer();
    return true;
  }

  bool OnStop() override {
    ctx_.hooks.SetApplyReceiveSettings(nullptr);
    {
      std::lock_guard l(mu_);
      stop_.request_stop();
    }
    SMTPServer_.Deactivate();
    std::shared_ptr<PreparedFiles> prepared;
    {
      std::lock_guard l(mu_);
      prepared.swap(prepared_);
    }
    prepared.reset();  // its unused files go (or go with the last mail still using it)
    running_ = false;
    connections_ = 0;
    return true;
  }

  ReceiveStatus Status() const {
    ReceiveStatus st;
    st.running = running_ && SMTPServer_.Active();
    st.connections = connections_;
    std::lock_guard l(mu_);
    st.startTime = startTime_;
    st.bindingIPs = bindingIPs_;
    return st;
  }

  // --- SMTP server events (connection threads) ----------------------------

  std::string Connect(const SmtpSessionState& s) override {
    ReceiveLog(s, "Connection is opened.");
    ++connections_;
    ++ctx_.metrics.smtpSessions;
    auto settings = ctx_.settings.Get();
    if (ConnectionAllowed(s.peerIP, settings->AllowedIPList, settings->IfNoAllowIPs, BindingIPs())) {
      return {};
    }
    std::string line = std::string(smtp::kIPRefusedHead) + s.peerIP + std::string(smtp::kIPRefusedTail);
    ReceiveLog(s, line);
    return line;
  }

  bool AddressAllowed(const std::string& ip) override {
    auto settings = ctx_.settings.Get();
    if (ConnectionAllowed(ip, settings->AllowedIPList, settings->IfNoAllowIPs, BindingIPs())) return true;
    SmtpSessionState s;
    s.peerIP = ip;
    s.threadId = static_cast<long>(::gettid());
    ReceiveLog(s, std::string(smtp::kIPRefusedHead) + ip + std::string(smtp::kIPRefusedTail));
    return false;
  }

  void Disconnect(const SmtpSessionState& s) override {
    ReceiveLog(s, "Connection is closed.");
    --connections_;
    ctx_.db->TrimWorkingSet();
  }

  AuthVerdict CheckUser(const SmtpSessionState& s, const std::string& user,
                        const std::string& password) override {
    auto settings = ctx_.settings.Get();
    if (!settings->SMTPAuth) return {{}, user};
    AuthVerdict verdict;
    bool accepted = ctx_.loginThrottle.Attempt(
        s.peerIP, user, [&] { return (verdict = CheckAccount(*settings, s, user, password)).refusal.empty(); },
        Stopping());
    // Refused without a check: the service is stopping.
    if (!accepted && verdict.refusal.empty()) verdict.refusal = smtp::kAuthFailed;
    if (!verdict.refusal.empty()) ++ctx_.metrics.smtpAuthFailures;
    return verdict;
  }

  bool CommandMail(const SmtpSessionState& s, const std::string& address) override {
    // The sender becomes a recipient line ("address?state") of a failure notice.
    if (!ValidAddressText(address)) {
      ReceiveLog(s, "Invalid email address: " + address);
      return false;
    }
    ReceiveLog(s, "Mail From: " + address);
    return true;
  }

  bool CommandRcpt(const SmtpSessionState& s, const std::string& address) override {
    if (address.find('@') != std::string::npos && ValidAddressText(address)) {
      ReceiveLog(s, "Mail To: " + address);
      return true;
    }
    ReceiveLog(s, "Invalid email address: " + address);
    return false;
  }

  std::string RcptLimit(const SmtpSessionState& s, const std::string& address) override;
  std::unique_ptr<MessageSink> OpenMessage(const SmtpSessionState& s) override;
  std::string ReceiveRaw(const SmtpSessionState& s, const ReceivedMessage& msg,
                         MessageSink& sink) override;

  bool AuthRequired() const override { return authRequired_; }

  int64_t MaxMessageSize() const override {
    int64_t cap = ctx_.settings.Get()->MaxMessageSize;
    return cap > 0 ? cap : kDefaultMaxMessageSize;
  }

 private:
  void StartServer();
  // (Re)reads the certificate and key and hands them to the server; false
  // (with a status line when some were named) leaves STARTTLS off.
  bool LoadTls(const ServerSettings& settings);
  AuthVerdict CheckAccount(const ServerSettings& settings, const SmtpSessionState& s,
                           const std::string& user, const std::string& password);
  // A recipient line is the address, "?" and the state digit, so an address
  // holding "?" would be read back as another address and state.
  static bool ValidAddressText(const std::string& address) { return address.find('?') == std::string::npos; }
  std::stop_token Stopping() const {
    std::lock_guard l(mu_);
    return stop_.get_token();
  }
  bool OwnComputer(const ServerSettings& settings, const std::string& login, const std::string& ip);

  void StatusLog(const std::string& text) { ctx_.db->AddStatusLog(StatusLine(ServiceTag::Receive, text)); }
  void ReceiveLog(const SmtpSessionState& s, const std::string& text) {
    ctx_.db->AddReceiveLog("[" + s.authUser + "][" + std::to_string(s.threadId) + "]- " + text);
  }
  std::vector<std::string> BindingIPs() const {
    std::lock_guard l(mu_);
    return bindingIPs_;
  }

  ServerContext& ctx_;
  SmtpServer SMTPServer_;
  std::atomic<bool> running_{false};
  std::atomic<bool> authRequired_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;  // guards the values below
  std::vector<std::string> bindingIPs_;
  std::chrono::system_clock::time_point startTime_;
  std::mt19937 rng_;
  std::shared_ptr<PreparedFiles> prepared_;  // while running: message files made ahead
  std::stop_source stop_;  // ends the login throttle's waits when the service stops
  std::string computerName_ = GetLocalComputerName();
};

void TServiceKovraSMTP::StartServer() {
  auto settings = ctx_.settings.Get();
  {
    std::lock_guard l(mu_);
    stop_ = std::stop_source();
    if (!prepared_) prepared_ = std::make_shared<PreparedFiles>(settings->paths.mailsFolder);
  }
  StatusLog("Set the bind IPs of SMTP server.");
  std::vector<std::string> addresses = LocalIPv4Addresses();
  {
    std::lock_guard l(mu_);
    bindingIPs_ = addresses;
  }
  const int port = settings->SMTPPort;
  const bool haveTls = LoadTls(*settings);
  // The implicit-TLS port is opened only with a certificate to talk on it.
  const int tlsPort = haveTls && settings->SMTPSPort > 0 ? settings->SMTPSPort : 0;
  if (settings->SMTPSPort > 0 && !haveTls) StatusLog("No TLS certificate: SMTPSPort is not opened.");
  bool allBound = true;
  size_t wanted = 0;
  for (const auto& a : addresses) {
    if (a.empty() || a == "0.0.0.0") continue;
    allBound = allBound && SMTPServer_.HasBinding(a, port);
    if (tlsPort) allBound = allBound && SMTPServer_.HasBinding(a, tlsPort, true);
    wanted += tlsPort ? 2 : 1;
  }
  if (!allBound || SMTPServer_.BindingCount() != wanted) {
    SMTPServer_.Deactivate();
    SMTPServer_.ClearBindings();
    for (const auto& a : addresses) {
      if (a.empty() || a == "0.0.0.0") continue;
      std::string error;
      if (!SMTPServer_.AddBinding(a, port, error)) StatusLog("Can not bind IPs - " + error);
      if (tlsPort && !SMTPServer_.AddBinding(a, tlsPort, error, true)) StatusLog("Can not bind IPs - " + error);
    }
  }
  StatusLog("IPs binded. Bind count is: " + std::to_string(SMTPServer_.BindingCount()));

  int timeOut = settings->TimeOut > 0 ? settings->TimeOut : kDefaultTimeOutMs;
  SMTPServer_.SetLineTimeoutMs(timeOut);
  int maxConnections = settings->MaxConnections > 0 ? settings->MaxConnections : kDefaultMaxConnections;
  SMTPServer_.SetMaxConnections(maxConnections);
  SMTPServer_.SetMaxConnectionsPerAddress(settings->SMTPMaxConnectionsPerAddress);
  if (SMTPServer_.BindingCount() > 0) {
    for (const auto& error : SMTPServer_.Activate()) StatusLog("Can not bind IPs - " + error);
  }

  authRequired_ = settings->SMTPAuth;
  ctx_.hooks.SetApplyReceiveSettings([this] {
    auto now = ctx_.settings.Get();
    authRequired_ = now->SMTPAuth;
    LoadTls(*now);
  });
  StatusLog("Max connections of SMTP server is: " + std::to_string(maxConnections));

  running_ = true;
  connections_ = 0;
  {
    std::lock_guard l(mu_);
    startTime_ = std::chrono::system_clock::now();
  }
  StatusLog("Receive server started");
}

bool TServiceKovraSMTP::LoadTls(const ServerSettings& settings) {
  std::shared_ptr<const tls::ServerContext> loaded;
  const std::string cert = Trim(settings.TLSCertFile), key = Trim(settings.TLSKeyFile);
  if (!cert.empty() || !key.empty()) {
    std::string error;
    if (cert.empty() || key.empty()) {
      error = "both TLSCertFile and TLSKeyFile must be set";
    } else {
      loaded = tls::ServerContext::Load(cert, key, error);
    }
    StatusLog(loaded ? std::string("TLS certificate loaded: STARTTLS is offered.")
                     : "Can not load the TLS certificate - " + error + "; STARTTLS is not offered.");
  }
  const bool have = loaded != nullptr;
  SMTPServer_.SetTls(std::move(loaded), settings.RequireTLSForAuth);
  return have;
}

AuthVerdict TServiceKovraSMTP::CheckAccount(const ServerSettings& settings, const SmtpSessionState& s,
                                            const std::string& user, const std::string& password) {
  // One account answers for a name: the one of exactly that name, else the
  // first that matches ignoring case. The session then goes by that account's
  // own name, so the size limit, the statistics, the user's folder and the
  // send log are all that account's.
  std::optional<TUsersList> account = ctx_.db->FindUser(user, /*ignoreCase=*/true);
  // The password is compared exactly: ignoring its case would weaken every password.
  if (!account || account->password != password) return {std::string(smtp::kAuthFailed), {}};
  if (account->locked) {
    ReceiveLog(s, std::string(smtp::kAccountLocked));
    return {std::string(smtp::kAccountLocked), {}};
  }
  if (account->hisowncomputer && !OwnComputer(settings, account->loginname, s.peerIP)) {
    std::string text = std::string(smtp::kNotOwnIP) + s.peerIP + std::string(smtp::kNotOwnIPTail);
    ReceiveLog(s, text);
    return {text, {}};
  }
  return {{}, account->loginname};
}

bool TServiceKovraSMTP::OwnComputer(const ServerSettings& settings, const std::string& login,
                                    const std::string& ip) {
  // Only a plain login name names a folder; for any other the user's list
  // cannot be read, so the restriction cannot be proven met.
  if (!IsPlainName(login)) return false;
  return UserIPAllowed(login, ip, settings.paths.UserFolder(login) + "iplist.txt", BindingIPs());
}

std::string TServiceKovraSMTP::RcptLimit(const SmtpSessionState& s, const std::string& address) {
  auto settings = ctx_.settings.Get();
  // An authenticated session counts against its account; any other against
  // the address it comes from (with SMTPAuth off, AUTH proves nothing).
  const bool byAccount = settings->SMTPAuth && s.authenticated;
  const LimitKind kind = byAccount ? LimitKind::Account : LimitKind::Address;
  const std::string& name = byAccount ? s.authUser : s.peerIP;
  LimitPair limits = AddressLimits(*settings);
  if (byAccount) {
    std::optional<TUsersList> account = ctx_.db->FindUser(name);
    limits = account ? AccountLimits(*settings, *account)
                     : LimitPair{settings->AccountRecipientsPerHour, settings->AccountRecipientsPerDay};
  }
  if (limits.Off()) return {};
  const int lockMinutes = byAccount && settings->AutoLock ? settings->AutoLockMinutes : 0;
  LimitVerdict v = ctx_.sendingLimits.Check(kind, name, limits, address, std::chrono::minutes(lockMinutes));
  if (v.allowed) return {};

  ++ctx_.metrics.limitRefusals[byAccount ? 0 : 1];
  // Once an hour, not once per refused recipient: a spamming client sends thousands.
  if (v.notify) {
    const std::string line = LimitLogLine(kind, name, v);
    ReceiveLog(s, line);
    StatusLog(line);
    if (ctx_.sendAlarm) {
      LimitNotice alarm = LimitAlarm(settings->ServerName, kind, name, v);
      ctx_.sendAlarm(alarm.subject, alarm.body);
    }
  }
  if (v.lock) {
    ctx_.db->LockUser(name);
    StatusLog(LockLogLine(name, lockMinutes));
    if (ctx_.sendAlarm) {
      LimitNotice alarm = LockAlarm(settings->ServerName, name, lockMinutes, v);
      ctx_.sendAlarm(alarm.subject, alarm.body);
    }
  }
  return std::string(smtp::kLimitReached) + name + std::string(smtp::kLimitReachedTail);
}

std::unique_ptr<MessageSink> TServiceKovraSMTP::OpenMessage(const SmtpSessionState& s) {
  auto settings = ctx_.settings.Get();
  // The trace line names the client's greeting, HELO or EHLO alike.
  auto prefix = [this, helo = s.heloName.empty() ? s.ehloName : s.heloName, ip = s.peerIP,
                 version = s.tlsVersion, cipher = s.tlsCipher](bool messageIdSeen, bool dateSeen) {
    const auto now = std::chrono::system_clock::now();
    std::string head = ReceivedHeader(helo, ip, computerName_, now, version, cipher) + "\r\n";
    if (!messageIdSeen) {
      std::lock_guard l(mu_);
      head.append("Message-ID: ").append(NewMessageId(now, rng_, computerName_)).append("\r\n");
    }
    // Many receivers refuse a message without one.
    if (!dateSeen) head.append("Date: ").append(InternetDateText(now)).append("\r\n");
    return head;
  };
  std::shared_ptr<PreparedFiles> prepared;
  {
    std::lock_guard l(mu_);
    prepared = prepared_;
  }
  return std::make_unique<MessageFile>(
      settings->paths.mailsFolder, std::move(prefix),
      [this] {
        std::lock_guard l(mu_);
        return static_cast<uint32_t>(rng_());
      },
      std::move(prepared));
}

std::string TServiceKovraSMTP::ReceiveRaw(const SmtpSessionState& s, const ReceivedMessage& msg,
                                          MessageSink& sink) {
  auto settings = ctx_.settings.Get();
  const auto now = std::chrono::system_clock::now();
  const int64_t size = msg.size;

  if (settings->SMTPAuth) {
    std::optional<TUsersList> account = ctx_.db->FindUser(s.authUser);
    if (account && size > static_cast<int64_t>(account->maxmailsize) * 1000) {
      return std::string(smtp::kMailTooBig);
    }
  }

  ctx_.db->TrimWorkingSet();
  std::string path = sink.Commit();
  if (path.empty()) {
    ctx_.db->ReportDiskWrite(DatabaseModule::DiskWrite::MessageFile, false,
                             sink.Error() ? std::strerror(sink.Error()) : "");
    return std::string(smtp::kLocalError);
  }
  ctx_.db->ReportDiskWrite(DatabaseModule::DiskWrite::MessageFile, true);
  ctx_.db->AddReceiveLog("DataMail has been received ( " + std::to_string(size) + " bytes).");

  TMailList mail;
  mail.from = s.mailFrom;
  for (const auto& r : s.recipients) mail.to.push_back(r + "?0");
  mail.to1 = s.recipients.empty() ? std::string() : s.recipients.front();
  std::string subject = Trim(msg.subject);
  try {
    mail.subject = DecodeMimeHeader(subject);
  } catch (const UUCodeError&) {
    mail.subject = subject;
  }
  mail.date = msg.date;
  mail.stat = msQueued;
  mail.filename = path;
  mail.size = size;
  mail.priority = 3;
  // Without authentication the HELO name stands for the sender, and the send
  // log files it under Users/<sender>/: only a plain host name may name a folder.
  mail.sender = settings->SMTPAuth ? s.authUser : IsPlainHostName(s.heloName) ? s.heloName : std::string();
  mail.senderip = [&] {
    auto local = BindingIPs();
    return std::find(local.begin(), local.end(), s.peerIP) != local.end() ? std::string("Localhost")
                                                                          : s.peerIP;
  }();
  try {
    ctx_.db->QueueMailAdd(mail, sink.NameSynced());
  } catch (const std::exception& e) {
    // The queue could not record the mail: the client must not hear 250.
    ::unlink(path.c_str());
    // Logged once for the whole time the disk refuses, not for every mail.
    ctx_.db->ReportDiskWrite(DatabaseModule::DiskWrite::Journal, false, e.what());
    return std::string(smtp::kLocalError);
  }
  ++ctx_.db->Counters().QueuedCount;
  ++ctx_.metrics.mailsReceived;

  if (settings->SMTPAuth) {
    if (std::optional<TUsersList> account = ctx_.db->FindUser(mail.sender))
      ctx_.db->CountUserMail(account->loginname, ShortDateText(now) + " " + LongTimeText(now), s.peerIP);
  }
  ctx_.hooks.WakeDeliveryEngine();
  return std::string(smtp::kOk);
}

}  // namespace

std::unique_ptr<platform::Service> MakeReceiveService(ServerContext& ctx) {
  return std::make_unique<TServiceKovraSMTP>(ctx);
}

std::optional<ReceiveStatus> QueryReceiveStatus(const platform::Service& service) {
  if (auto* s = dynamic_cast<const TServiceKovraSMTP*>(&service)) return s->Status();
  return std::nullopt;
}

}  // namespace kovra
