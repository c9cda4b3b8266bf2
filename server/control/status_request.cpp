// RQST: one status value per letter.
#include <array>
#include <cstdio>
#include <ctime>

#include "common/routines.h"
#include "server/control/control_service.h"
#include "server/store/database_module.h"

namespace kovra::control {
namespace {

using Clock = std::chrono::system_clock;

// Everything a letter may report, gathered once per request.
struct StatusView {
  ReceiveView receive;
  DeliveryView delivery;
  // Held by reference: the settings refer to the snapshot that CommandRQST keeps in scope while
  // the view is read, so a view must not outlive that call.
  const MailCounters& counters;
  const ServerSettings& settings;
  Clock::time_point now;
};

// Gives whole seconds from `since` to `now`, or "NONE" when no start time is known. A start later
// than now, as when the clock is set back, reports 0 rather than a negative count.
std::string Elapsed(const std::optional<Clock::time_point>& since, Clock::time_point now) {
  if (!since) return "NONE";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

std::string Since(const std::optional<Clock::time_point>& since) {
  return since ? DayNumberText(*since) : "NONE";
}

// Joins with ';' and no trailing separator: {"a","b"} gives "a;b", one item gives itself and none
// gives an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

struct StatusLetter {
  char letter;
  const char* label;  // logged before the value
  std::string (*value)(const StatusView&);
};

// Letters are matched exactly, so they are case-sensitive. The captureless lambdas convert to the
// plain function pointers that StatusLetter holds. Most service letters report NONE, Not available
// or an empty string while their service is not running.
const std::array<StatusLetter, 17> kStatusLetters = {{
    {'!', "Snd Server status: ",
     [](const StatusView& v) -> std::string { return v.delivery.running ? "Running" : "Stopped"; }},
    {'#', "Snd Server elapsed time: ",
     [](const StatusView& v) { return v.delivery.running ? Elapsed(v.delivery.startedAt, v.now) : "NONE"; }},
    {'@', "Snd Server start time: ",
     [](const StatusView& v) -> std::string { return v.delivery.running ? Since(v.delivery.startedAt) : "NONE"; }},
    {'1', "Rcv server status: ",
     [](const StatusView& v) -> std::string { return v.receive.active ? "Running" : "Stopped"; }},
    {'2', "Rcv server start time: ",
     [](const StatusView& v) -> std::string { return v.receive.active ? Since(v.receive.activatedAt) : "NONE"; }},
    {'3', "Rcv Server elapsed time: ",
     [](const StatusView& v) { return v.receive.active ? Elapsed(v.receive.activatedAt, v.now) : "NONE"; }},
    {'A', "Mail sent count: ",
     [](const StatusView& v) { return std::to_string(v.counters.SentCount.load()); }},
    {'B', "Binding IPs: ",
     [](const StatusView& v) -> std::string { return v.receive.active ? Join(v.receive.bindings) : "Not available"; }},
    {'C', "Current user count: ",
     [](const StatusView& v) -> std::string {
       return v.receive.active ? std::to_string(v.receive.connections) : "Not available";
     }},
    {'D', "Mail sent fail count: ",
     [](const StatusView& v) { return std::to_string(v.counters.FailedCount.load()); }},
    // The Delivery Service object lives as long as the process, so the
    // "no service object" case of these two never arises.
    {'E', "Mail insending count: ", [](const StatusView& v) { return std::to_string(v.delivery.inSending); }},
    {'F', "Delivery thread count: ",
     [](const StatusView& v) -> std::string { return v.delivery.running ? std::to_string(v.delivery.inSending) : ""; }},
    {'G', "Receive thread count: ",
     [](const StatusView& v) -> std::string { return v.receive.active ? std::to_string(v.receive.connections) : ""; }},
    {'H', "Server software name: ", [](const StatusView&) -> std::string { return "Courvane Ruzuveraza"; }},
    {'M', "Queued count: ",
     [](const StatusView& v) { return std::to_string(v.counters.QueuedCount.load()); }},
    {'S', "Server Name is: ", [](const StatusView& v) { return v.settings.ServerName; }},
    {'V', "Server software version: ",
     [](const StatusView& v) { return v.settings.versionText.empty() ? GetFileVersionText(1) : v.settings.versionText; }},
}};

// Counts days from 1970-01-01 for a Gregorian date, using 400-year eras of 146097 days and years
// that start in March so that the leap day falls last. DaysFromCivil(1970, 1, 1) is 0 and
// DaysFromCivil(1899, 12, 30) is -25569.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last two months of the previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string DayNumberText(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  auto fraction = t - Clock::from_time_t(secs);
  // Example: a time 10.7 s past a whole second that is rounded up to 11 gives a fraction of -0.3
  // s. This becomes 10 and 0.7 s, so the date and time below stay right.
  if (fraction.count() < 0) {  // to_time_t may round up
    --secs;
    fraction += std::chrono::seconds(1);
  }
  std::tm local{};
  localtime_r(&secs, &local);
  // Counts whole local days since 1899-12-30 and adds the time of day as a fraction of 86400
  // seconds. Local noon on 1970-01-01 gives 25569 + 43200/86400 = 25569.5.
  double days = static_cast<double>(DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
                                    DaysFromCivil(1899, 12, 30));
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                   std::chrono::duration<double>(fraction).count();
  char text[64];
  // %.15g keeps fifteen significant digits, which leaves about ten decimal places of a day beside
  // a five-digit day count.
  std::snprintf(text, sizeof text, "%.15g", days + seconds / 86400.0);
  return text;
}

// With no source set, or one that gives nothing, only the running flag is filled, from the host's
// state for kServiceKovraSMTPName; the other fields keep their defaults.
ReceiveView TServiceKovraControlMessage::ReceiveState() const {
  ReceiveView v;
  std::optional<ReceiveStatus> s;
  if (options_.status.receive) s = options_.status.receive();
  if (s) {
    v.active = s->running;
    v.activatedAt = s->startTime;
    v.bindings = s->bindingIPs;
    v.connections = s->connections;
  } else {
    v.active = ctx_.services && ctx_.services->IsRunning(kServiceKovraSMTPName);
  }
  return v;
}

// Same fallback as ReceiveState, using the host's state for kServiceKovraDeliveryName.
DeliveryView TServiceKovraControlMessage::DeliveryState() const {
  DeliveryView v;
  std::optional<DeliveryServiceStatus> s;
  if (options_.status.delivery) s = options_.status.delivery();
  if (s) {
    v.running = s->running;
    v.startedAt = s->startTime;
    v.inSending = s->inSending;
  } else {
    v.running = ctx_.services && ctx_.services->IsRunning(kServiceKovraDeliveryName);
  }
  return v;
}

// Letters are scanned in table order and the first match wins. The settings snapshot, both service
// states and the time are gathered only after a match, so an unknown letter queries neither status
// source.
std::string TServiceKovraControlMessage::CommandRQST(const std::string& peer, char request) {
  for (const StatusLetter& l : kStatusLetters) {
    if (l.letter != request) continue;
    auto settings = ctx_.settings.Get();
    StatusView view{ReceiveState(), DeliveryState(), ctx_.db->Counters(), *settings, Clock::now()};
    std::string value = l.value(view);
    ControlLogLine(peer, l.label + value);
    return value;
  }
  return "";  // a letter without a meaning: empty value, no log line
}

}  // namespace kovra::control
