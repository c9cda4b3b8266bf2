// The relay's counters for monitoring: cheap atomic hooks in the receive and
// delivery paths, and the OpenMetrics text a scrape of /metrics returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/records.h"

namespace kovra {

// Observations in seconds, counted into fixed buckets.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double seconds);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumMicros_{0};
};

// Why a delivery failed, from its first failed recipient's state.
enum class FailureReason { Dns, Connect, Refused, Transfer, Other };
inline constexpr std::array<const char*, 5> kFailureReasonNames = {"dns", "connect", "refused", "transfer", "other"};
FailureReason ClassifyFailure(const TMailList& mail);

class ServerMetrics {
 public:
  ServerMetrics();

  std::atomic<uint64_t> mailsReceived{0};
  std::atomic<uint64_t> mailsDelivered{0};
  std::array<std::atomic<uint64_t>, kFailureReasonNames.size()> mailsFailed{};
  std::atomic<uint64_t> notifyMails{0};
  std::atomic<uint64_t> smtpSessions{0};
  std::atomic<uint64_t> smtpAuthFailures{0};
  // Recipients refused at a sending limit: [0] accounts, [1] client addresses.
  std::array<std::atomic<uint64_t>, 2> limitRefusals{};
  Histogram acceptToDelivery;  // message file written .. delivered
  Histogram attemptDuration;   // engine took the mail .. result

  void AttemptStarted(int64_t mailId);
  void MailDelivered(const TMailList& mail);
  void MailFailed(const TMailList& mail);

 private:
  void AttemptEnded(int64_t mailId);
  std::mutex attemptsMu_;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> attempts_;
};

// The values a scrape reads from the running services at that moment.
struct MetricGauges {
  int64_t queued = 0, sending = 0, sent = 0, failed = 0;  // the status counters
  int smtpConnections = 0;
  int threads = 0;
  std::vector<std::pair<std::string, bool>> services;  // name, running
  std::vector<std::string> pausedDestinations;  // recipient domains / relay hosts whose deliveries wait
};

// The process's thread count (/proc/self/status), 0 when unknown.
int ProcessThreadCount();

// The whole exposition, ending with "# EOF".
std::string RenderOpenMetrics(const ServerMetrics& m, const MetricGauges& g);

}  // namespace kovra
