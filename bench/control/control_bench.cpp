// Figures of the control port: what one command costs with the 100 ms wait
// before dispatch, what the monitor's once-a-second poll costs on the wire,
// how many commands the server answers per second without that wait, and
// what an idle connection (one thread each) costs in memory.
//
// Run inside a private network namespace:
//   unshare -n -- sh -c 'ip link set lo up && build-X/bench/control/control_bench'
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/server/control/control_harness.h"

using namespace std::chrono;
using kovra::testing::ControlClient;
using kovra::testing::ControlHarness;
using kovra::testing::HarnessOptions;

namespace {

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

double Seconds(steady_clock::duration d) { return duration<double>(d).count(); }

void WithDelay() {
  HarnessOptions o;
  o.commandDelay = milliseconds(100);
  ControlHarness h(o);
  auto c = h.Admin();
  const int n = 20;
  auto start = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    c->Send("RQST M");
    c->Line();
  }
  std::printf("one RQST with the 100 ms wait: %.1f ms on average over %d\n",
              Seconds(steady_clock::now() - start) * 1000 / n, n);
  const char* poll[] = {"C", "B", "1", "!", "M", "A", "D", "E", "F", "G"};
  start = steady_clock::now();
  for (const char* letter : poll) {
    c->Send(std::string("RQST ") + letter);
    c->Line();
  }
  std::printf("the monitor's poll of 10 letters: %.0f ms\n", Seconds(steady_clock::now() - start) * 1000);
}

void Throughput() {
  HarnessOptions o;
  o.commandDelay = milliseconds(0);
  ControlHarness h(o);
  for (int clients : {1, 8, 32}) {
    std::vector<std::unique_ptr<ControlClient>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(h.Admin());
    const int perClient = 4000 / clients;
    auto start = steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& c : conns) {
      threads.emplace_back([&c, perClient] {
        for (int i = 0; i < perClient; ++i) {
          c->Send("RQST M");
          c->Line();
        }
      });
    }
    for (auto& t : threads) t.join();
    double s = Seconds(steady_clock::now() - start);
    std::printf("RQST without the wait, %2d connections: %.0f commands/s\n", clients,
                perClient * clients / s);
  }
  const int logins = 300;
  auto start = steady_clock::now();
  for (int i = 0; i < logins; ++i) h.Admin();
  std::printf("connect + greeting + AUTH LOGIN + close: %.2f ms each\n",
              Seconds(steady_clock::now() - start) * 1000 / logins);

  long before = RssKiB();
  std::vector<std::unique_ptr<ControlClient>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(h.Connect());
  std::this_thread::sleep_for(milliseconds(200));
  std::printf("200 idle connections: +%ld KiB resident (%.1f KiB each, client side included)\n",
              RssKiB() - before, (RssKiB() - before) / 200.0);
}

}  // namespace

int main() {
  std::printf("machine: %u hardware threads; load average: ", std::thread::hardware_concurrency());
  std::ifstream load("/proc/loadavg");
  std::string l1;
  load >> l1;
  std::printf("%s\n", l1.c_str());
  WithDelay();
  Throughput();
  return 0;
}
