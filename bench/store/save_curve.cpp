// What a save of Mails.dat costs as the record grows. Usage:
//   save_curve DIR RECORDS...
// For each count: Mails.dat with that many sent mails on record (written as
// a table), the store started on it (load time, resident memory), then 1,000
// mails added and applied and the durable save that follows timed: it
// writes the 1,000 rows, not the table.
#include <sys/resource.h>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/server_settings.h"
#include "common/table.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "server/store/database_module.h"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of this process so far (all threads), in seconds.
double CpuNow() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TMailList Mail(const DataPaths& p, long n, int stat, const std::string& date) {
  TMailList m;
  m.id = n;
  m.from = "employee" + std::to_string(n % 300) + "@office.example";
  m.to = {"recipient" + std::to_string(n) + "@partner.example?" + (stat == msSent ? "1" : "0")};
  m.to1 = "recipient" + std::to_string(n) + "@partner.example";
  m.subject = "Quarterly figures for the regional office, revision " + std::to_string(n % 97);
  m.date = date;
  m.stat = stat;
  m.filename = p.mailsFolder + std::to_string(100000000 + n) + ".eml";
  m.size = 4096;
  m.priority = 3;
  m.sender = "employee" + std::to_string(n % 300);
  m.senderip = "192.168.10." + std::to_string(n % 250);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: save_curve DIR RECORDS...\n");
    return 2;
  }
  time_t now = ::time(nullptr);
  char today[64];
  std::strftime(today, sizeof today, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&now));
  std::printf("| mails on record | load at start (s; CPU s) | RSS after load (MB) | save of 1,000 new rows (ms) | save with nothing changed (ms) | Mails.dat (MB) |\n|---|---|---|---|---|---|\n");
  for (int a = 2; a < argc; ++a) {
    const long records = std::atol(argv[a]);
    const std::string dir = std::string(argv[1]) + "/curve-" + std::to_string(records) + "/";
    std::filesystem::remove_all(dir);
    ServerSettings s;
    s.paths = DataPaths::ForRoot(dir);
    for (const auto& f : {s.paths.mailbox, s.paths.mailsFolder, s.paths.usersFolder})
      std::filesystem::create_directories(f);
    {
      TableWriter w(MailTableSchema());
      for (long n = 0; n < records; ++n) w.AddRow(MailToRow(Mail(s.paths, n, msSent, today)));
      w.SaveToFile(s.paths.mailsDat);
    }
    SettingsHolder settings{SettingsEnvironment{}};
    settings.Set(s);
    platform::RegistryStore registry(dir + "registry.ini");
    asio::io_context loop;
    ServerContext ctx(settings, registry, loop);
    StoreTimings t;
    t.saveInterval = std::chrono::hours(1);  // the saves below are timed on their own
    t.commitInterval = std::chrono::hours(1);
    // The first start converts a table written whole; the second is the
    // start of every day after.
    { DatabaseModule first(ctx, t); first.Shutdown(); }
    double load, loadCpu, save, idleSave;
    long rss;
    {
      auto t0 = Clock::now();
      const double c0 = CpuNow();
      DatabaseModule db(ctx, t);
      load = Seconds(t0, Clock::now());
      loadCpu = CpuNow() - c0;
      platform::TrimProcessMemory();
      rss = RssKb();
      for (long n = 0; n < 1000; ++n) db.QueueMailAdd(Mail(s.paths, records + n, msQueued, today));
      while (db.PendingMailChanges() > 0) loop.run_for(std::chrono::milliseconds(5));
      auto t2 = Clock::now();
      db.Shutdown();  // applies nothing more: this is the synced save of the 1,000 rows
      save = Seconds(t2, Clock::now());
    }
    {
      DatabaseModule again(ctx, t);
      auto t4 = Clock::now();
      again.Shutdown();
      idleSave = Seconds(t4, Clock::now());
    }
    std::printf("| %ld | %.2f (%.2f) | %.1f | %.1f | %.1f | %.1f |\n", records, load, loadCpu, rss / 1024.0, 1000 * save,
                1000 * idleSave, std::filesystem::file_size(s.paths.mailsDat) / 1048576.0);
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
  }
  return 0;
}
