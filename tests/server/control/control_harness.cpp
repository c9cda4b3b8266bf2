/*
 * Implements the pieces the control-port tests drive: a fake service host, a blocking TCP client
 * that turns received bytes into CR LF lines under deadlines, a Base64 encoder for AUTH, and a
 * harness that runs a message service over a database module in a temporary folder. The fake host
 * keeps states in a map behind a mutex. The harness writes Settings.ini before reloading settings
 * and starts the asio loop thread before the service. Its destructor undoes this in reverse: it
 * stops the service, shuts the database down on the loop, stops and joins the loop, then deletes
 * the folder.
 */
#include "control_harness.h"

#include "tests/support/free_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "common/durable_file.h"

namespace kovra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- FakeServiceControl ---------------------------------------------------------

platform::ServiceState FakeServiceControl::Query(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(name);
  // A name the test never set reads as Stopped.
  return it == states_.end() ? platform::ServiceState::Stopped : it->second;
}
bool FakeServiceControl::Start(const std::string& name, std::string&) {
  Set(name, platform::ServiceState::Running);
  return true;
}
bool FakeServiceControl::Stop(const std::string& name, std::string&) {
  Set(name, platform::ServiceState::Stopped);
  return true;
}
void FakeServiceControl::Set(const std::string& name, platform::ServiceState s) {
  std::lock_guard lock(mu_);
  states_[name] = s;
}

// --- ControlClient ----------------------------------------------------------------

ControlClient::ControlClient(int port) : ControlClient(port, "", "127.0.0.1") {}

// On any bind or connect failure fd_ becomes -1, which Connected() reports as false.
ControlClient::ControlClient(int port, const std::string& source, const std::string& destination) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, destination.c_str(), &addr.sin_addr);
  bool bound = true;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  }
  if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

void ControlClient::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE. The loop gives up on the
    // first error, so a send after the server closed is lost and the next Line reports "<closed>".
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void ControlClient::Send(const std::string& line) { SendRaw(line + "\r\n"); }

// Each call does one poll and at most one recv. It returns false on timeout or end of stream, and
// eof_ tells these apart; once eof_ is set it never reads again.
bool ControlClient::Fill(std::chrono::milliseconds wait) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Complete buffered lines are returned before any eof check, so replies sent just before a close
// are still seen. For example, a buffer of "250 A\r\n25" yields "250 A" and keeps "25".
std::string ControlClient::Line(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    size_t lf = buffer_.find("\r\n");
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 2);
      return line;
    }
    // The remaining time is recomputed on each pass, so several partial reads together never wait
    // longer than `wait`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    if (!Fill(left)) {
      if (eof_) return "<closed>";
      if (std::chrono::steady_clock::now() >= deadline) return "<timeout>";
    }
  }
}

std::optional<std::string> ControlClient::UntilClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Fill(left);
  }
  // A moved-from string is only valid, not necessarily empty, so clear() restores the empty
  // buffer.
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool ControlClient::Quiet(std::chrono::milliseconds wait) {
  // Replies come in the order of the commands, so a reply to anything sent
  // earlier would come before the marker's answer.
  Send("RQST H");
  // The expected answer depends on admin_, which only a successful LOGIN sets.
  return Line(wait) == (admin_ ? "250 Courvane Ruzuveraza" : "530 Authentication required");
}

std::string ControlClient::Auth(const std::string& mechanism, const std::string& user,
                                const std::string& password) {
  Send("AUTH " + mechanism);
  std::string prompt = Line();
  // rfind with position 0 tests for a prefix. Any prompt other than 334 is returned at once, so
  // the caller sees the refusal.
  if (prompt.rfind("334 ", 0) != 0) return prompt;
  Send(B64(user));
  prompt = Line();
  if (prompt.rfind("334 ", 0) != 0) return prompt;
  Send(B64(password));
  std::string reply = Line(std::chrono::seconds(30));
  // Only the LOGIN mechanism, in either case, with a 235 reply marks the client as administrator;
  // CLIENTLOGIN logins leave admin_ false.
  admin_ = (mechanism == "LOGIN" || mechanism == "login") && reply.rfind("235 ", 0) == 0;
  return reply;
}

// Each full 3-byte group yields four characters. One leftover byte gives two characters and "==",
// two give three and "=". Example: "ab" packs to 0x616200, giving "YWI=".
std::string B64(const std::string& text) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Writing i + 2 < size avoids the unsigned underflow that size - 2 would cause for short inputs.
  for (; i + 2 < text.size(); i += 3) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    uint32_t v = uint8_t(text[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int FreeLoopbackPort() {
  return kovra::testing::FreeListenPort();
}

// --- ControlHarness ------------------------------------------------------------------

namespace {

fs::path MakeRoot() {
  char tmpl[] = "/tmp/kovra-control-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory, so each harness gets its own
  // data folder.
  return fs::path(::mkdtemp(tmpl));
}

// Points the data folder, resolv.conf and registry into the temporary root.
SettingsEnvironment EnvFor(const fs::path& root) {
  SettingsEnvironment env;
  env.dataDir = root.string();
  env.resolvConf = (root / "resolv.conf").string();
  env.registryFile = (root / "registry.ini").string();
  return env;
}

// Short ticks make queued changes apply within milliseconds, so WaitFor loops end quickly.
StoreTimings FastTimings() {
  StoreTimings t;
  t.applyTick = 2ms;
  t.saveInterval = 200ms;
  t.userTick = 10ms;
  return t;
}

}  // namespace

// Members are initialised in their declaration order in the header. guard_ keeps loop_.run() from
// returning while no work is queued.
ControlHarness::ControlHarness(HarnessOptions options)
    : root_(MakeRoot()),
      port_(FreeLoopbackPort()),
      settingsHolder_(EnvFor(root_)),
      guard_(asio::make_work_guard(loop_)) {
  std::ofstream(root_ / "resolv.conf") << "nameserver 127.0.0.1\n";
  // The port line comes first and options.settingsIni is appended after it, so the extra settings
  // fall under [MessageService].
  std::ofstream(root_ / "Settings.ini") << "[MessageService]\nMessageServicePort=" << port_ << "\n"
                                         << options.settingsIni;
  settingsHolder_.Reload();
  registry_ = std::make_unique<platform::RegistryStore>((root_ / "registry.ini").string());
  // The database module needs the context, so ctx_->db is filled in only after the module exists.
  ctx_.reset(new ServerContext{settingsHolder_, *registry_, loop_, nullptr, nullptr, {}, {}});
  ctx_->services = &services_;
  ctx_->loginThrottle.Configure(options.throttle);
  db_ = std::make_unique<DatabaseModule>(*ctx_, FastTimings());
  ctx_->db = db_.get();
  db_->SaveAdminPassword(kAdminPassword);
  loopThread_ = std::thread([this] { loop_.run(); });

  MessageServiceOptions mo;
  mo.commandDelay = options.commandDelay;
  // The getters copy under statusMu_, so a concurrent SetReceiveStatus or SetDeliveryStatus never
  // tears the value.
  mo.status.receive = [this]() -> std::optional<ReceiveStatus> {
    std::lock_guard lock(statusMu_);
    return receive_;
  };
  mo.status.delivery = [this]() -> std::optional<DeliveryServiceStatus> {
    std::lock_guard lock(statusMu_);
    return delivery_;
  };
  service_ = MakeMessageService(*ctx_, std::move(mo));
  StartService();
}

ControlHarness::~ControlHarness() {
  StopService();
  service_.reset();
  // Shutdown goes through OnLoop, which needs the loop still running, so it comes before
  // guard_.reset() and loop_.stop().
  OnLoop([this] { db_->Shutdown(); });
  guard_.reset();
  loop_.stop();
  loopThread_.join();
  // The db pointer is cleared before db_ is destroyed, so the context never points at a freed
  // module.
  ctx_->db = nullptr;
  db_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool ControlHarness::StartService() {
  running_ = service_->OnStart();
  return running_;
}

void ControlHarness::StopService() {
  // Because running_ is checked, a test may call StopService and the destructor can call it again
  // without a second OnStop.
  if (running_) service_->OnStop();
  running_ = false;
}

void ControlHarness::SetReceiveStatus(std::optional<ReceiveStatus> s) {
  std::lock_guard lock(statusMu_);
  receive_ = std::move(s);
}

void ControlHarness::SetDeliveryStatus(std::optional<DeliveryServiceStatus> s) {
  std::lock_guard lock(statusMu_);
  delivery_ = std::move(s);
}

std::unique_ptr<ControlClient> ControlHarness::Connect() {
  auto c = std::make_unique<ControlClient>(port_);
  std::string greeting = c->Line();
  if (greeting != "220 Welcome to the Courvane Ruzuveraza SMTP Server") {
    // A wrong greeting is recorded as a failure, but the client is still returned so the test can
    // go on.
    ADD_FAILURE_AT(__FILE__, __LINE__) << "greeting: " << greeting;
  }
  return c;
}

std::unique_ptr<ControlClient> ControlHarness::Admin() {
  auto c = Connect();
  std::string reply = c->Auth("LOGIN", "Mailmaster", kAdminPassword);
  if (reply != "235 Welcome Mailmaster") ADD_FAILURE_AT(__FILE__, __LINE__) << "admin login: " << reply;
  return c;
}

std::unique_ptr<ControlClient> ControlHarness::User(const std::string& login, const std::string& password) {
  auto c = Connect();
  std::string reply = c->Auth("CLIENTLOGIN", login, password);
  if (reply.rfind("235 ", 0) != 0) ADD_FAILURE_AT(__FILE__, __LINE__) << "user login: " << reply;
  return c;
}

int64_t ControlHarness::AddMail(TMailList mail) {
  int64_t id = db_->QueueMailAdd(mail);
  // QueueMailAdd only queues the mail, so this polls FindMail until the loop has applied it.
  if (!WaitFor([&] { return db_->FindMail(id).has_value(); })) ADD_FAILURE() << "mail " << id << " never applied";
  return id;
}

void ControlHarness::AddUser(const TUsersList& user) {
  // Success is detected by the user list growing. An add the database refuses therefore times out
  // and records a failure.
  size_t before = db_->UserListSnapshot().size();
  db_->QueueUserChange(user.loginname, user, opAdd);
  if (!WaitFor([&] { return db_->UserListSnapshot().size() > before; })) ADD_FAILURE() << "user never applied";
}

bool ControlHarness::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition that already holds returns at once;
  // polling runs every 5 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The whole file is reread on each poll. If the needle never appears, the last contents are
// returned, so the caller's find fails instead of hanging.
std::string ControlHarness::StatusLogWith(const std::string& needle) {
  std::string log;
  WaitFor([&] {
    log.clear();
    ReadWholeFile(settings().paths.statusLog, log);
    return log.find(needle) != std::string::npos;
  });
  return log;
}

void ControlHarness::OnLoop(const std::function<void()>& f) {
  std::promise<void> done;
  // The lambda captures by reference, and those references stay valid because the caller blocks on
  // the future until done is set. Calling OnLoop from the loop thread itself would wait forever.
  asio::post(loop_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kovra::testing
