/*
 * Gives each test a fresh folder under the temp directory and runs a real Receive Service against
 * it. Start builds the pieces in dependency order: settings, registry, asio loop, context, data
 * module, a loop thread kept alive by a work guard, and then the service. Stop takes them down in
 * the reverse order, and TearDown keeps the folder when the test failed. The helpers poll on the
 * test thread with short sleeps while the loop thread does the work.
 */
#include "receive_fixture.h"

#include <filesystem>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kovra::testing {

namespace fs = std::filesystem;

// A missing folder sets ec and the loop runs zero times, giving 0. An entry whose size cannot be
// read sets fe and is not counted.
size_t ReceiveFixture::MessageFilesWithText() const {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "Mailbox/Mails", ec)) {
    std::error_code fe;
    if (e.file_size(fe) > 0 && !fe) ++n;
  }
  return n;
}

// An unopened or missing file yields an empty string, so LogHas simply keeps waiting.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ReceiveFixture::SetUp() {
  // Gives two SetUps in one process different folders, for example kovra-receive-4211-0 and then
  // kovra-receive-4211-1.
  static int serial = 0;
  dir_ = (fs::temp_directory_path() /
          ("kovra-receive-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
             .string() + "/";
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(dir_ + "resolv.conf") << "nameserver 127.0.0.1\n";
  port_ = FreeLoopbackPort();
}

void ReceiveFixture::Start(const std::function<void(ServerSettings&)>& adjust) {
  SettingsEnvironment env{dir_, dir_ + "resolv.conf", dir_ + "registry.ini"};
  settings_ = std::make_unique<SettingsHolder>(env);
  ServerSettings s = LoadServerSettings(env);
  s.SMTPPort = port_;
  s.FallbackDnsServers.clear();
  // adjust runs after the port and fallback servers are set, so a test can override either of
  // them.
  if (adjust) adjust(s);
  settings_->Set(s);
  registry_ = std::make_unique<platform::RegistryStore>(dir_ + "registry.ini");
  loop_ = std::make_unique<asio::io_context>();
  ctx_ = std::make_unique<ServerContext>(*settings_, *registry_, *loop_);
  // Applied before the service starts, so every session sees the test's throttle.
  ctx_->loginThrottle.Configure(throttle_);
  StoreTimings timings;
  timings.userTick = std::chrono::milliseconds(10);
  db_ = std::make_unique<DatabaseModule>(*ctx_, timings);
  ctx_->db = db_.get();
  // Without the guard, run() would return as soon as the queue emptied and the loop thread would
  // end early.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      loop_->get_executor());
  loopThread_ = std::thread([this] { loop_->run(); });
  service_ = MakeReceiveService(*ctx_);
  // A failed ASSERT returns only from Start; the test is marked failed but its body goes on.
  ASSERT_TRUE(service_->OnStart());
}

void ReceiveFixture::Stop() {
  if (service_) service_->OnStop();
  service_.reset();
  // The joinable check lets a second Stop (TearDown after the test's own Stop) skip the loop
  // shutdown. The service is stopped before the loop it posts to.
  if (loopThread_.joinable()) {
    work_.reset();
    loop_->stop();
    loopThread_.join();
  }
  if (db_) db_->Shutdown();
  db_.reset();
}

void ReceiveFixture::TearDown() {
  Stop();
  if (!HasFailure()) fs::remove_all(dir_);
}

void ReceiveFixture::AddUser(const TUsersList& user) {
  db_->QueueUserChange(user.loginname, user, opAdd);
  // Up to 3000 tries 10 ms apart, about 30 s in all.
  for (int i = 0; i < 3000 && !db_->FindUser(user.loginname); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(db_->FindUser(user.loginname));
}

std::vector<TMailList> ReceiveFixture::WaitForMails(size_t n) {
  for (int i = 0; i < 3000 && db_->MailCount() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Returns the snapshot even after a timeout, so the caller must check its size.
  return db_->MailListSnapshot();
}

bool ReceiveFixture::LogHas(const std::string& path, const std::string& text, int timeoutMs) {
  // timeoutMs 0 returns false without reading; the default of 30000 allows up to 1500 reads.
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (ReadFileText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<SmtpTestClient> ReceiveFixture::Connected(const std::string& sourceIP) {
  auto c = std::make_unique<SmtpTestClient>();
  // EXPECT rather than ASSERT: the client is returned even when the connect or the greeting fails.
  EXPECT_TRUE(c->Connect(port_, sourceIP));
  EXPECT_EQ(c->Reply(), "220 Welcome to the Courvane SMTP Server");
  return c;
}

}  // namespace kovra::testing
