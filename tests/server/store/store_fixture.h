// A data module on a fresh data folder with short timer intervals, driven by
// running its event loop for a while.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/server_settings.h"
#include "platform/registry.h"
#include "server/store/database_module.h"

namespace kovra::testing {

using namespace std::chrono_literals;

// Reports the services named in `running` as running.
class FakeServices : public platform::ServiceControl {
 public:
  std::set<std::string> running;
  platform::ServiceState Query(const std::string& name) const override {
    return running.count(name) ? platform::ServiceState::Running : platform::ServiceState::Stopped;
  }
  bool Start(const std::string&, std::string&) override { return false; }
  bool Stop(const std::string&, std::string&) override { return false; }
};

// Every interval is in milliseconds so the module's timers fire many times within one RunUntil
// limit of 3000 ms; releaseMemory, at 1000 ms, is the longest of them.
inline StoreTimings FastTimings() {
  StoreTimings t;
  t.applyTick = 1ms;
  t.saveInterval = 40ms;
  t.userTick = 5ms;
  t.expiryInterval = 10ms;
  t.releaseMemory = 1000ms;
  t.retryOverride = 10ms;
  return t;
}

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-store-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX of the template in place, which is why it gets
  // tmpl.data(). The returned path ends in '/', so callers append file names directly, as in dir +
  // "registry.ini".
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl + "/";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    ServerSettings s;
    s.paths = DataPaths::ForRoot(dir);
    // The data folders exist before any module starts; create_directories also makes missing
    // parents.
    for (const auto& f : {s.paths.mailbox, s.paths.mailsFolder, s.paths.copiesFolder,
                          s.paths.usersFolder})
      std::filesystem::create_directories(f);
    settings.Set(s);
    registry = std::make_unique<platform::RegistryStore>(dir + "registry.ini");
    ctx = std::make_unique<ServerContext>(settings, *registry, loop);
    ctx->services = &services;
    // The wake hook only counts its calls in `wakes`, so a test can check how often the module
    // fired it.
    ctx->hooks.SetWakeDeliveryEngine([this] { ++wakes; });
  }
  void TearDown() override {
    // The module is destroyed first, while its data folder still exists.
    db.reset();
    std::filesystem::remove_all(dir);
  }

  const DataPaths& Paths() const { return settings.Get()->paths; }
  // Edits a copy of the current settings and publishes the whole copy through Set.
  void ChangeSettings(const std::function<void(ServerSettings&)>& f) {
    ServerSettings s = *settings.Get();
    f(s);
    settings.Set(s);
  }

  void Start(StoreTimings t = FastTimings()) {
    // Each Start builds a new module over the same context and data folder, so whatever it loads
    // while being constructed is what earlier runs left on disk.
    db = std::make_unique<DatabaseModule>(*ctx, t);
    ctx->db = db.get();
  }
  // A crash: the module goes away without its graceful stop. (Its journal
  // writer still finishes, as the kernel would keep written data.)
  void Crash() {
    db.reset();
    // restart clears the stopped state that an earlier run or run_for left behind; without it poll
    // would return at once. poll then runs only the handlers that are already ready, without
    // waiting.
    loop.restart();
    loop.poll();
  }
  void Restart(StoreTimings t = FastTimings()) {
    Crash();
    Start(t);
  }
  void RunFor(std::chrono::milliseconds d) {
    loop.restart();
    loop.run_for(d);
  }
  // done is checked before each 2 ms slice and once more after the limit, so a condition that
  // turns true during the last slice still counts as met.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      RunFor(2ms);
    }
    return done();
  }
  // Runs until every queued request is applied.
  void Settle() {
    // A failed ASSERT here returns from Settle only; the calling test carries on unless it checks
    // for a fatal failure.
    ASSERT_TRUE(RunUntil([&] { return db->PendingRequests() == 0; }));
  }

  // A message file in Mails/ and a queued mail record for it.
  TMailList NewMail(const std::string& name, std::vector<std::string> to = {"bob@example.com?0"},
                    int stat = msQueued) {
    TMailList m;
    m.from = "alice@example.com";
    m.to = std::move(to);
    // When `to` is empty, to1 is taken from an empty string.
    m.to1 = RecipientLineAddress(m.to.empty() ? std::string() : m.to.front());
    m.subject = "Subject " + name;
    m.date = "Sun, 13 Dec 2026 10:00:00 +0100";
    m.stat = stat;
    // For example, name "40000001" gives mailsFolder + "40000001.eml". The file is written before
    // the record is returned, so it exists before the mail is queued.
    m.filename = Paths().mailsFolder + name + ".eml";
    m.size = 123;
    m.priority = 3;
    m.sender = "alice";
    m.senderip = "127.0.0.1";
    WriteFileDurably(m.filename, "Subject: " + name + "\r\n\r\nbody\r\n");
    return m;
  }

  std::string ReadFile(const std::string& path) {
    std::string s;
    ReadWholeFile(path, s);
    return s;
  }

  std::string dir;
  SettingsHolder settings{SettingsEnvironment{}};
  std::unique_ptr<platform::RegistryStore> registry;
  asio::io_context loop;
  FakeServices services;
  std::unique_ptr<ServerContext> ctx;
  std::unique_ptr<DatabaseModule> db;
  // Number of wake hook calls since SetUp.
  int wakes = 0;
};

}  // namespace kovra::testing
