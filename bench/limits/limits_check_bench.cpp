// What one sending-limit check costs at RCPT: SendingLimits::Check for one
// client address from 1 and from 10 threads at once (10 sessions of one
// office PC), and for 1,000 addresses in turn, with limits too high to refuse.
// Prints nanoseconds per check; the relay spends about 0.5 ms of CPU per mail.
//   limits_check_bench [CHECKS_PER_THREAD]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/sending_limits.h"

using namespace kovra;
using Clock = std::chrono::steady_clock;

double Run(int threads, long perThread, int addresses) {
  SendingLimits limits;
  const LimitPair high{1000000000, 1000000000};
  std::vector<std::string> names;
  for (int i = 0; i < addresses; ++i) names.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (long i = 0; i < perThread; ++i)
        limits.Check(LimitKind::Address, names[(i + t) % addresses], high, "recipient@far.example", std::chrono::minutes(0));
    });
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds * 1e9 / (static_cast<double>(perThread) * threads);
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::printf("checks per thread=%ld (wall-clock ns per check, all threads together)\n", n);
  std::printf("one address, 1 thread:     %.0f ns per check\n", Run(1, n, 1));
  std::printf("one address, 10 threads:   %.0f ns per check\n", Run(10, n, 1));
  std::printf("1000 addresses, 10 threads: %.0f ns per check\n", Run(10, n, 1000));
  return 0;
}
