// Mail store benchmark. Usage: store_bench [DIR] [RECORDS]
// Prints: durable adds per second with 1, 10 and 50 concurrent producers;
// for RECORDS (default 100000) mails of realistic size: time to apply the
// queued adds, time to save Mails.dat, time to load it at start (in a fresh
// process) and the resident memory after the load.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "common/server_settings.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "server/store/database_module.h"

// Declared here so that posix_spawn below hands the child this process's own environment.
extern char** environ;

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Scans /proc/self/status for the line that starts with key and returns the number after it, in
// the kB that file uses; atol skips the blanks and stops at " kB". Returns -1 when the key is
// absent. LoadChild also reads the peak with "VmHWM:".
long RssKb(const char* key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// A mail as the Receive Service would queue it.
TMailList RealisticMail(const DataPaths& p, int n, bool withFile) {
  // The recipient count cycles 1, 2, 3 with n. For n = 5 that gives three addresses,
  // recipient35@partner0 to recipient37@partner2, each with "?0". to1 is the first one without
  // that suffix. The size field is 4000 + (n*37) % 60000, so n = 2000 gives 18000. It does not
  // depend on the file written when withFile is set.
  TMailList m;
  m.from = "employee" + std::to_string(n % 300) + "@office.example.com";
  int rcpts = 1 + n % 3;
  for (int r = 0; r < rcpts; ++r)
    m.to.push_back("recipient" + std::to_string(n * 7 + r) + "@partner" + std::to_string(r) +
                   ".example.org?0");
  m.to1 = m.to.front().substr(0, m.to.front().find('?'));
  m.subject = "Quarterly figures for the regional office, revision " + std::to_string(n % 97);
  m.date = "Sun, 13 Dec 2026 10:00:00 +0100";
  m.stat = msQueued;
  m.filename = p.mailsFolder + std::to_string(1000000000 + n) + ".eml";
  m.size = 4000 + (n * 37) % 60000;
  m.priority = 3;
  m.sender = "employee" + std::to_string(n % 300);
  m.senderip = "192.168.10." + std::to_string(n % 250);
  if (withFile) std::ofstream(m.filename, std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
  return m;
}

// ctx is built last, from settings, registry and loop. Members are destroyed in reverse order, so
// ctx goes before the three it was built from.
struct Env {
  explicit Env(const std::string& dir) : settings(SettingsEnvironment{}) {
    ServerSettings s;
    s.paths = DataPaths::ForRoot(dir);
    for (const auto& f : {s.paths.mailbox, s.paths.mailsFolder, s.paths.usersFolder})
      std::filesystem::create_directories(f);
    settings.Set(s);
    registry = std::make_unique<platform::RegistryStore>(dir + "/registry.ini");
    ctx = std::make_unique<ServerContext>(settings, *registry, loop);
  }
  SettingsHolder settings;
  std::unique_ptr<platform::RegistryStore> registry;
  asio::io_context loop;
  std::unique_ptr<ServerContext> ctx;
};

// With the one-hour interval no periodic save falls inside a timed step. Every other timing keeps
// its default.
StoreTimings BenchTimings() {
  StoreTimings t;
  t.saveInterval = std::chrono::hours(1);  // saves are timed on their own
  return t;
}

// The loop runs on its own thread, and the work guard keeps run() from returning while it is idle.
// The clock stops when every producer has returned from QueueMailAdd. "ms per add" divides by
// perProducer, so it is the time one producer spent per add. For 10 producers of 300 that is 3000
// adds.
void DurableAdds(const std::string& dir, int producers, int perProducer) {
  std::filesystem::remove_all(dir);
  Env env(dir);
  DatabaseModule db(*env.ctx, BenchTimings());
  std::vector<std::vector<TMailList>> mails(producers);
  for (int p = 0; p < producers; ++p)
    for (int i = 0; i < perProducer; ++i)
      mails[p].push_back(RealisticMail(env.settings.Get()->paths, p * perProducer + i, true));
  ::sync();  // the message files are on disk before the clock starts, as after a receive
  std::atomic<int> done{0};
  auto work = asio::make_work_guard(env.loop);
  std::thread loopThread([&] { env.loop.run(); });
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (const auto& m : mails[p]) {
        db.QueueMailAdd(m);
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  auto t1 = Clock::now();
  int total = producers * perProducer;
  std::printf("durable adds, %2d producer(s): %6d adds in %6.2f s = %8.0f adds/s (%.2f ms per add)\n",
              producers, total, Seconds(t0, t1), total / Seconds(t0, t1),
              1000.0 * Seconds(t0, t1) / perProducer);
  // Order matters here: drop the guard, stop and join the loop, then restart it. restart clears
  // the stopped state, so env.loop can run again once Shutdown runs after it.
  work.reset();
  env.loop.stop();
  loopThread.join();
  env.loop.restart();
  db.Shutdown();
}

// Runs in a fresh process, so the memory figures hold only this load, not the parent's earlier
// work. "before" is read before Env exists. The peak includes whatever the load used only for a
// moment.
int LoadChild(const std::string& dir) {
  long before = RssKb();
  Env env(dir);
  auto t0 = Clock::now();
  DatabaseModule db(*env.ctx, BenchTimings());
  auto t1 = Clock::now();
  std::printf("load Mails.dat at start (%zu records): %.3f s\n", db.MailCount(), Seconds(t0, t1));
  platform::TrimProcessMemory();
  std::printf("resident memory after load: %.1f MB (process before load %.1f MB, peak %.1f MB)\n",
              RssKb() / 1024.0, before / 1024.0, RssKb("VmHWM:") / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Entry used by the posix_spawn in main, which passes the queue folder.
  if (argc >= 3 && std::string(argv[1]) == "--load") return LoadChild(argv[2]);
  std::string base = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kovra-store-bench").string();
  int records = argc > 2 ? std::atoi(argv[2]) : 100000;
  std::filesystem::create_directories(base);
  std::printf("machine: %u cores; load average at start: ", std::thread::hardware_concurrency());
  std::fflush(stdout);
  // The shell command writes straight to stdout. The fflush above keeps it after the printed
  // prefix.
  std::system("cut -d' ' -f1-3 /proc/loadavg");

  // Three runs: 300, 3000 and 5000 adds in total.
  DurableAdds(base + "/adds1", 1, 300);
  DurableAdds(base + "/adds10", 10, 300);
  DurableAdds(base + "/adds50", 50, 100);

  std::string dir = base + "/queue";
  std::filesystem::remove_all(dir);
  {
    Env env(dir);
    DatabaseModule db(*env.ctx, BenchTimings());
    const DataPaths& p = env.settings.Get()->paths;
    // Queue the adds while the main loop stands still (they are journaled
    // and synced by the producers), then time the loop applying them.
    constexpr int kProducers = 50;
    auto tq = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t)
      threads.emplace_back([&, t] {
        // Producer t takes i = t, t+50, t+100 and so on, so every index up to records is queued
        // exactly once. At 100000 records that is 2000 per producer. The loop is not running yet,
        // so every add stays pending until the loop below runs.
        for (int i = t; i < records; i += kProducers) db.QueueMailAdd(RealisticMail(p, i, false));
      });
    for (auto& t : threads) t.join();
    auto t0 = Clock::now();
    std::printf("queued %d durable adds with %d producers in %.2f s\n", records, kProducers,
                Seconds(tq, t0));
    while (db.PendingMailChanges() > 0) env.loop.run_for(std::chrono::milliseconds(5));
    auto t1 = Clock::now();
    std::printf("apply %zu queued adds: %.3f s\n", db.MailCount(), Seconds(t0, t1));
    std::printf("resident memory with %zu records after the adds: %.1f MB\n", db.MailCount(),
                RssKb() / 1024.0);
    auto t2 = Clock::now();
    db.Shutdown();  // nothing else waits: this is the save of Mails.dat
    auto t3 = Clock::now();
    std::printf("save Mails.dat (%.1f MB): %.3f s\n",
                std::filesystem::file_size(p.mailsDat) / 1048576.0, Seconds(t2, t3));
    platform::TrimProcessMemory();
    std::printf("resident memory with %zu records after the save: %.1f MB\n", db.MailCount(),
                RssKb() / 1024.0);
  }
  // /proc/self/exe runs this same binary whatever argv[0] says. The flush lets the parent's
  // buffered lines come out before the child's.
  std::string self = "/proc/self/exe";
  char* args[] = {argv[0], const_cast<char*>("--load"), dir.data(), nullptr};
  pid_t pid;
  std::fflush(stdout);
  // If the spawn fails, the load step is skipped without a message. The child's exit status is not
  // checked.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::printf("load average at end: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  // Removes every folder the runs made under base, including the queue folder the child loaded.
  std::filesystem::remove_all(base);
  return 0;
}
