// Delivery engine benchmark: N queued mails of 4 KB delivered through the
// engine alone to a local sink, once through one relay route and once by
// direct delivery (MX records served by dnsmasq), with Threads 5 and 50.
// Prints mails per second and the peak memory of the engine's process.
//
// With --politeness: N mails to one domain by direct delivery through a sink
// that allows 5 connections at once, MaxConnectionsPerDomain 5, with
// connection reuse on (MailsPerConnection 20) and off (1); prints mails per
// second, the engine's CPU per mail and the connections the sink saw.
//
// Run it inside a private network namespace, for example:
//   unshare -n -- sh -c 'ip link set lo up && build-X/bench/engine/engine_bench --mails 5000'
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/fast_sink.h"
#include "bench/support/process_cpu.h"
#include "server/engine/delivery_engine.h"

// Passed to posix_spawn so that every child gets this process's environment.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace kovra;

constexpr const char* kSinkAddress = "127.0.0.2";
constexpr int kSinkPort = 2625;
constexpr const char* kDnsAddress = "127.0.0.53";
constexpr int kDnsPort = 5353;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts argv[0] by its exact path (posix_spawn does no PATH search) with stdout written to a
// truncated file out and stderr copied onto it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The dup2 has to follow the open, because it copies descriptor 1, which only refers to the file
  // after the open action has run.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls up to 500 times at 20 ms intervals, about 10 seconds, and rereads the whole file on each
// attempt.
bool WaitFor(const std::string& file, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Does nothing for pid <= 0; otherwise it sends SIGTERM and reaps the child, so a later sink does
// not start while the old one still holds the port.
void StopPid(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

// VmHWM is this process's peak resident size in kB; atol skips the spaces after the 6-character
// "VmHWM:" prefix, and 0 is returned when the line is missing.
long PeakRssKb() {
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Each body line is 69 bytes and lines are added while the size is under 4032, so the message
// length always falls between 4032 and 4100 bytes.
std::string FourKbMessage(int n) {
  std::string m = "From: bench@origin.test\r\nTo: rcpt@bench.test\r\nSubject: bench " + std::to_string(n) +
                  "\r\nMessage-ID: <" + std::to_string(n) + "@origin.test>\r\n\r\n";
  while (m.size() < 4096 - 64) m += "Benchmark body text line, repeated to make the mail four kilobytes.\r\n";
  return m;
}

// One configuration in this process: prints "mails failed seconds peak_kb cpu_seconds".
int RunOne(const std::string& mode, int threads, int mails, int perDomain = 10, int perConnection = 20) {
  // A directory per process id, so that one child run does not share message files with another.
  std::string dir = (fs::temp_directory_path() / ("kovra-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  // Mail i gets id i + 1, which lets every callback find its record as queue[id - 1].
  std::vector<TMailList> queue(mails);
  for (int i = 0; i < mails; ++i) {
    auto& m = queue[i];
    m.id = i + 1;
    m.from = "bench@origin.test";
    // Recipients rotate over seven addresses (i % 7), all in the one domain bench.test.
    m.to = {"rcpt" + std::to_string(i % 7) + "@bench.test?0"};
    m.filename = dir + "/" + std::to_string(m.id) + ".eml";
    std::string text = FourKbMessage(i);
    std::ofstream(m.filename, std::ios::binary) << text;
    m.size = static_cast<int64_t>(text.size());
    m.sender = "bench";
  }

  // The work guard stops io.run from returning while the engine has nothing pending; mainThread
  // runs the engine's asynchronous work.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread mainThread([&] { io.run(); });

  std::mutex mu;
  std::condition_variable cv;
  size_t cursor = 0;  // every mail before it has been taken
  int done = 0, failed = 0;
  TInternalDeliveryEngine* engine = nullptr;

  TDeliveryEngineEvents ev;
  ev.OnGetMaxThreadCount = [&](int& n) { n = threads; };
  // Under mu, it first moves the cursor past the prefix that is no longer queued and then returns
  // the first queued mail the engine is not already sending; got stays false when there is none.
  ev.OnGetQueuedMailID = [&](int64_t& id, bool& got) {
    std::lock_guard l(mu);
    while (cursor < queue.size() && queue[cursor].stat != msQueued) ++cursor;
    for (size_t i = cursor; i < queue.size(); ++i)
      if (queue[i].stat == msQueued && !engine->IsInSending(queue[i].id)) {
        id = queue[i].id;
        got = true;
        return;
      }
    got = false;
  };
  // Copies the record while holding the same lock the status updates take, so a half-written
  // record is never handed out.
  ev.OnGetMail = [&](int64_t id, TMailList& rec, bool& got, std::string&) {
    std::lock_guard l(mu);
    rec = queue[id - 1];
    got = true;
  };
  // Marking the mail as sending lets the cursor in OnGetQueuedMailID skip past it.
  ev.OnMailSendStart = [&](const TMailList& m) {
    std::lock_guard l(mu);
    queue[m.id - 1].stat = msSending;
  };
  // Writes the engine's final record back, counts it as done (and as failed when ok is false), and
  // wakes the waiter below, which compares done with mails.
  auto finish = [&](const TMailList& m, bool ok) {
    std::lock_guard l(mu);
    queue[m.id - 1] = m;
    ++done;
    if (!ok) ++failed;
    cv.notify_all();
  };
  ev.OnMailSendOK = [&](const TMailList& m) { finish(m, true); };
  // The log is printed only while no failure has been counted yet, so a broken setup shows the
  // first failures in detail instead of one log per mail.
  ev.OnMailSendFail = [&](const TMailList& m, const std::vector<std::string>&, const std::vector<std::string>& log) {
    if (failed == 0)
      for (const auto& l : log) std::fprintf(stderr, "%s\n", l.c_str());
    finish(m, false);
  };
  // Relay mode sends every mail through one route to the sink; direct mode asks the dnsmasq
  // instance, which answers the MX lookup for bench.test with the sink's address.
  if (mode == "relay") {
    ev.OnGetGeneralDeliveryEngine = [](std::vector<TSMTPList>& out) {
      TSMTPList r;
      r.host = kSinkAddress;
      r.port = kSinkPort;
      out.push_back(r);
    };
  } else {
    ev.OnGetGeneralDNS = [](TGetWhat, std::vector<std::string>& out) {
      out.push_back(std::string(kDnsAddress) + ":" + std::to_string(kDnsPort));
    };
  }

  TDeliveryEngineProperties p;
  p.UseGroup = true;
  p.SendTimeOut = 50000;
  p.DefaultPort = kSinkPort;
  p.MailAgent = "Courvane Ruzuveraza 1.0";
  // perDomain and perConnection come from the six-argument --run form; the plain benchmark uses
  // the defaults of 10 and 20.
  p.MaxConnectionsPerDomain = perDomain;
  p.MailsPerConnection = perConnection;
  // The CPU baseline is taken before the engine is built, so its construction and all of this
  // process's threads count toward the figure.
  const double cpu0 = bench::CpuSeconds(getpid());
  TInternalDeliveryEngine eng(io, ev);  // the product's intervals
  engine = &eng;
  eng.SetProperties(p);
  auto t0 = std::chrono::steady_clock::now();
  eng.SetActive(true);
  {
    std::unique_lock l(mu);
    // Returns only when every mail has finished, whether it succeeded or failed.
    cv.wait(l, [&] { return done >= mails; });
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::CpuSeconds(getpid()) - cpu0;
  // Teardown order: stop the engine, release the guard, stop io, and join the thread, all before
  // eng goes out of scope at the end of the function.
  eng.SetActive(false);
  work.reset();
  io.stop();
  mainThread.join();
  fs::remove_all(dir);
  // The parent reads this line back from the output file as the last line of the child's output.
  std::printf("%d %d %.3f %ld %.3f\n", mails, failed, secs, PeakRssKb(), cpu);
  return 0;
}

struct RunResult {
  int mails = 0, failed = 0;
  double secs = 0, cpu = 0;
  long kb = 0;
};

// Re-runs this binary with --run and args, waits for it, and parses the final line. rfind starts
// at size - 2 to skip the trailing newline: for "x\n1 0 2.5 300 0.4\n" it finds the newline after
// x.
RunResult RunChild(const std::string& self, const std::vector<std::string>& args) {
  std::string out = fs::temp_directory_path().string() + "/kovra-bench-run.txt";
  std::vector<std::string> argv{self, "--run"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t child = Spawn(argv, out);
  int st = 0;
  waitpid(child, &st, 0);
  RunResult r;
  std::string text = ReadFile(out);
  auto last = text.rfind('\n', text.size() - 2);
  std::sscanf(text.c_str() + (last == std::string::npos ? 0 : last + 1), "%d %d %lf %ld %lf", &r.mails, &r.failed,
              &r.secs, &r.kb, &r.cpu);
  return r;
}

// The sink's last "CONN total open refused" line and the most open at once.
void SinkFigures(const std::string& log, int& total, int& refused, int& peak) {
  // Every CONN line carries running totals, so the last one supplies total and refused, while peak
  // is the largest open count seen across all lines.
  std::istringstream in(ReadFile(log));
  std::string line;
  total = refused = peak = 0;
  while (std::getline(in, line)) {
    int t = 0, o = 0, r = 0;
    if (std::sscanf(line.c_str(), "CONN %d %d %d", &t, &o, &r) == 3) {
      total = t;
      refused = r;
      peak = std::max(peak, o);
    }
  }
}

// Starts dnsmasq once, then for reuse 20 and 1 starts a fresh sink capped at 5 connections, so
// each round begins with zeroed counters and a new log.
int Politeness(const std::string& self, int mails) {
  const std::string tmp = fs::temp_directory_path().string();
  // dnsmasq answers bench.test with the MX host mx.bench.test at preference 10, and that host
  // resolves to the sink's address.
  pid_t dns = Spawn({"/bin/sh", std::string(KOVRA_BENCH_SOURCE_DIR) + "/tests/peers/dnsmasq.sh", kDnsAddress,
                     std::to_string(kDnsPort), "--mx-host=bench.test,mx.bench.test,10",
                     "--host-record=mx.bench.test," + std::string(kSinkAddress)},
                    tmp + "/kovra-bench-dns.log");
  if (!WaitFor(tmp + "/kovra-bench-dns.log", "started")) {
    std::fprintf(stderr, "dnsmasq did not start (run inside unshare -n with lo up)\n");
    StopPid(dns);
    return 1;
  }
  std::printf("%d mails to one domain, direct delivery, Threads 50, a sink allowing 5 connections, "
              "MaxConnectionsPerDomain 5\n", mails);
  std::printf("%-9s %6s %7s %9s %10s %13s %12s %14s %9s\n", "reuse", "mails", "failed", "seconds", "mails/s",
              "CPU ms/mail", "connections", "mails/conn", "refused");
  for (int perConnection : {20, 1}) {
    const std::string sinkLog = tmp + "/kovra-bench-sink.log";
    pid_t sink = Spawn({self, "--sink", kSinkAddress, std::to_string(kSinkPort), "5"}, sinkLog);
    if (!WaitFor(sinkLog, "READY")) {
      StopPid(sink);
      StopPid(dns);
      return 1;
    }
    RunResult r = RunChild(self, {"direct", "50", std::to_string(mails), "5", std::to_string(perConnection)});
    StopPid(sink);
    int total = 0, refused = 0, peak = 0;
    SinkFigures(sinkLog, total, refused, peak);
    // Mails per connection counts only the connections that were accepted: 5000 mails over 260
    // accepted connections gives 19.2; with no accepted connection it prints 0.
    std::printf("%-9s %6d %7d %9.2f %10.0f %13.3f %12d %14.1f %9d\n", perConnection > 1 ? "on (20)" : "off", r.mails,
                r.failed, r.secs, r.secs > 0 ? r.mails / r.secs : 0.0, r.mails ? 1000.0 * r.cpu / r.mails : 0.0,
                total, total - refused > 0 ? static_cast<double>(r.mails) / (total - refused) : 0.0, refused);
    std::printf("          (most connections open at once at the sink: %d)\n", peak);
    std::fflush(stdout);
  }
  StopPid(dns);
  return 0;
}

}  // namespace

// --sink and --run are the child modes this program spawns of itself; any other arguments select a
// benchmark.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--sink") return kovra::bench::RunFastSink(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 4 && args[0] == "--sink")
    return kovra::bench::RunFastSink(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  if (args.size() == 4 && args[0] == "--run") return RunOne(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  if (args.size() == 6 && args[0] == "--run")
    return RunOne(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()), std::atoi(args[4].c_str()),
                  std::atoi(args[5].c_str()));
  int mails = 5000;
  bool politeness = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // --mails without a following value is ignored, as is any unknown argument.
    if (args[i] == "--mails" && i + 1 < args.size()) mails = std::atoi(args[i + 1].c_str());
    if (args[i] == "--politeness") politeness = true;
  }

  // The resolved path of this binary, used to start the sink and run children from the same build.
  std::string self = fs::canonical("/proc/self/exe").string();
  if (politeness) return Politeness(self, mails);
  std::string tmp = fs::temp_directory_path().string();
  // The throughput benchmark's sink has no connection cap (maxConnections defaults to 0).
  pid_t sink = Spawn({self, "--sink", kSinkAddress, std::to_string(kSinkPort)}, tmp + "/kovra-bench-sink.log");
  pid_t dns = Spawn({"/bin/sh", std::string(KOVRA_BENCH_SOURCE_DIR) + "/tests/peers/dnsmasq.sh", kDnsAddress,
                     std::to_string(kDnsPort), "--mx-host=bench.test,mx.bench.test,10",
                     "--host-record=mx.bench.test," + std::string(kSinkAddress)},
                    tmp + "/kovra-bench-dns.log");
  if (!WaitFor(tmp + "/kovra-bench-sink.log", "READY") || !WaitFor(tmp + "/kovra-bench-dns.log", "started")) {
    std::fprintf(stderr, "peers did not start (run inside unshare -n with lo up)\n");
    StopPid(sink);
    StopPid(dns);
    return 1;
  }
  std::printf("%-7s %7s %6s %7s %9s %10s %12s\n", "route", "Threads", "mails", "failed", "seconds", "mails/s",
              "peak RSS MB");
  // Each of the four configurations runs in a fresh process, so its VmHWM reflects that run alone.
  for (const char* mode : {"relay", "direct"}) {
    for (int threads : {5, 50}) {
      std::string out = tmp + "/kovra-bench-run.txt";
      pid_t child = Spawn({self, "--run", mode, std::to_string(threads), std::to_string(mails)}, out);
      int st = 0;
      waitpid(child, &st, 0);
      int n = 0, failed = 0;
      double secs = 0;
      long kb = 0;
      std::string text = ReadFile(out);
      // Uses the same last-line parsing as RunChild and ignores the trailing CPU field.
      auto last = text.rfind('\n', text.size() - 2);
      std::sscanf(text.c_str() + (last == std::string::npos ? 0 : last + 1), "%d %d %lf %ld", &n, &failed, &secs, &kb);
      std::printf("%-7s %7d %6d %7d %9.2f %10.0f %12.1f\n", mode, threads, n, failed, secs, secs > 0 ? n / secs : 0.0,
                  kb / 1024.0);
      std::fflush(stdout);
    }
  }
  StopPid(sink);
  StopPid(dns);
  return 0;
}
