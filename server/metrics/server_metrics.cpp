/*
 * Keeps the relay's counters and the two latency histograms, and renders them with live gauges as
 * OpenMetrics text. Histograms use relaxed atomics per bucket and combine them into cumulative
 * counts only when read. Delivery attempts are timed by AttemptStarted storing a start under a
 * mutex, and MailDelivered or MailFailed ending it. RenderOpenMetrics writes each family as TYPE
 * and HELP lines followed by its samples, and ends with "# EOF".
 */
#include "server/metrics/server_metrics.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace kovra {

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// A value equal to a bound counts in that bound's bucket: with bounds {1, 5, 15}, 5 lands in index
// 1 (le="5") and 20 in index 3 (+Inf). Negative times count as 0.
void Histogram::Observe(double seconds) {
  if (seconds < 0) seconds = 0;
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds, truncated: 0.0123456 s adds 12345.
  sumMicros_.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets are loaded one at a time without a lock, so a scrape during Observe may miss part of one
// observation; the sum is loaded after the buckets.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so the two always agree in one scrape.
  s.count = running;
  s.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

// The first recipient whose state is one of the four listed decides; a mail with none of them is
// Other.
FailureReason ClassifyFailure(const TMailList& mail) {
  for (const auto& line : mail.to) {
    switch (RecipientLineState(line)) {
      case rsDnsFailed: return FailureReason::Dns;
      case rsServerDown: return FailureReason::Connect;
      case rsInvalidUser: return FailureReason::Refused;
      case rsSendFailed: return FailureReason::Transfer;
      default: break;
    }
  }
  return FailureReason::Other;
}

// Bounds are in seconds: latency from 1 s up to a day, one attempt from 50 ms up to two minutes.
ServerMetrics::ServerMetrics()
    : acceptToDelivery({1, 5, 15, 60, 300, 900, 3600, 14400, 86400}),
      attemptDuration({0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120}) {}

void ServerMetrics::AttemptStarted(int64_t mailId) {
  std::lock_guard l(attemptsMu_);
  attempts_[mailId] = std::chrono::steady_clock::now();
}

// Without a recorded start, for example a second report for the same mail, nothing is observed.
// The lock is released before Observe, which needs none.
void ServerMetrics::AttemptEnded(int64_t mailId) {
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard l(attemptsMu_);
    auto it = attempts_.find(mailId);
    if (it == attempts_.end()) return;
    start = it->second;
    attempts_.erase(it);
  }
  attemptDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The delivery is counted even when the attempt has no start or the file cannot be stat'ed; in
// those cases only the histograms are skipped.
void ServerMetrics::MailDelivered(const TMailList& mail) {
  mailsDelivered.fetch_add(1, std::memory_order_relaxed);
  AttemptEnded(mail.id);
  // The message file was last written when the relay accepted the mail.
  struct stat st {};
  if (!mail.filename.empty() && ::stat(mail.filename.c_str(), &st) == 0) {
    // Wall-clock time, since a file's mtime is not on the steady clock; a clock set back gives a
    // negative span, which Observe counts as 0.
    auto accepted = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    acceptToDelivery.Observe(std::chrono::duration<double>(std::chrono::system_clock::now() - accepted).count());
  }
}

void ServerMetrics::MailFailed(const TMailList& mail) {
  mailsFailed[static_cast<size_t>(ClassifyFailure(mail))].fetch_add(1, std::memory_order_relaxed);
  AttemptEnded(mail.id);
}

// std::atoi skips the whitespace after "Threads:" (8 characters); an unreadable file or a missing
// line gives 0.
int ProcessThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

namespace {

// Always shows a decimal point or an exponent: 5 gives "5.0", 0.05 stays "0.05" and 1e+20 stays
// "1e+20".
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# TYPE ") + name + " " + type + "\n# HELP " + name + " " + help + "\n";
}

// The sample name gets the "_total" suffix, while the family keeps the bare name.
void Counter(std::string& out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "counter", help);
  out += std::string(name) + "_total " + std::to_string(value) + "\n";
}

// One bucket line per bound and then "+Inf" with the full count; _count equals the +Inf bucket
// because both come from one snapshot.
void HistogramText(std::string& out, const char* name, const char* help, const Histogram& h) {
  Family(out, name, "histogram", help);
  Histogram::Snapshot s = h.Read();
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    std::string le = i < s.bounds.size() ? Number(s.bounds[i]) : "+Inf";
    out += std::string(name) + "_bucket{le=\"" + le + "\"} " + std::to_string(s.cumulative[i]) + "\n";
  }
  out += std::string(name) + "_count " + std::to_string(s.count) + "\n";
  out += std::string(name) + "_sum " + Number(s.sum) + "\n";
}

}  // namespace

std::string RenderOpenMetrics(const ServerMetrics& m, const MetricGauges& g) {
  std::string out;
  Counter(out, "kovra_mails_received", "Mails accepted over SMTP and queued.", m.mailsReceived.load());
  Counter(out, "kovra_mails_delivered", "Mails the delivery engine reported sent.",
          m.mailsDelivered.load());
  Family(out, "kovra_mails_failed", "counter",
         "Delivery attempts that ended failed, by the first failed recipient's state: dns (name resolution), "
         "connect (mail server wrong or down), refused (invalid user), transfer (failure during sending).");
  // Index i of mailsFailed is FailureReason i, so this loop keeps the names and counters aligned
  // in enum order.
  for (size_t i = 0; i < kFailureReasonNames.size(); ++i)
    out += std::string("kovra_mails_failed_total{reason=\"") + kFailureReasonNames[i] + "\"} " +
           std::to_string(m.mailsFailed[i].load()) + "\n";
  Counter(out, "kovra_notify_mails_sent", "Failure notifications (notify-mails) queued for the senders of failed mail.",
          m.notifyMails.load());
  Counter(out, "kovra_smtp_sessions", "SMTP connections accepted.", m.smtpSessions.load());
  Counter(out, "kovra_smtp_auth_failures", "Refused SMTP AUTH attempts.", m.smtpAuthFailures.load());
  Family(out, "kovra_limit_refusals", "counter",
         "Recipients refused at a sending limit, by whose limit: account (authenticated) or address (client address).");
  // Index 0 holds account refusals and index 1 client-address refusals, as in the header.
  out += "kovra_limit_refusals_total{kind=\"account\"} " + std::to_string(m.limitRefusals[0].load()) + "\n";
  out += "kovra_limit_refusals_total{kind=\"address\"} " + std::to_string(m.limitRefusals[1].load()) + "\n";

  Family(out, "kovra_queue_mails", "gauge",
         "Mails by state as the status counters give them (queued, sent, failed) and mails in sending.");
  for (auto [state, value] : {std::pair{"queued", g.queued}, std::pair{"sending", g.sending},
                              std::pair{"sent", g.sent}, std::pair{"failed", g.failed}})
    out += std::string("kovra_queue_mails{state=\"") + state + "\"} " + std::to_string(value) + "\n";
  Family(out, "kovra_smtp_connections", "gauge", "Open SMTP connections.");
  out += "kovra_smtp_connections " + std::to_string(g.smtpConnections) + "\n";
  Family(out, "kovra_threads", "gauge", "Threads of the kovra-server process.");
  out += "kovra_threads " + std::to_string(g.threads) + "\n";
  Family(out, "kovra_paused_destinations", "gauge", "Destinations whose deliveries are paused (421 or 4.7.x).");
  out += "kovra_paused_destinations " + std::to_string(g.pausedDestinations.size()) + "\n";
  Family(out, "kovra_destination_paused", "gauge", "1 for each destination paused now.");
  for (const auto& d : g.pausedDestinations) {
    // A backslash or quote gets a backslash before it and a newline becomes \n, so a"b is written
    // as a\"b.
    std::string label;  // the name comes from a recipient address
    for (char ch : d) {
      if (ch == '\\' || ch == '"') label += '\\';
      if (ch == '\n') label += "\\n";
      else label += ch;
    }
    out += "kovra_destination_paused{destination=\"" + label + "\"} 1\n";
  }
  Family(out, "kovra_service_up", "gauge", "1 while the service runs.");
  for (const auto& [name, running] : g.services)
    out += "kovra_service_up{service=\"" + name + "\"} " + (running ? "1" : "0") + "\n";

  HistogramText(out, "kovra_delivery_latency_seconds",
                "Time from the relay accepting a mail to its delivery.", m.acceptToDelivery);
  HistogramText(out, "kovra_delivery_attempt_seconds",
                "Duration of one delivery attempt, from the engine taking the mail to its result.",
                m.attemptDuration);
  // The exposition has to end with this line.
  out += "# EOF\n";
  return out;
}

}  // namespace kovra
