// TFormMain's value rows: the once-a-second poll of the server's state and
// counters over the status connection, the start times (fetched once per
// run of a service) and the elapsed-time rows.
#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <utility>

#include "monitor/core/communication.h"
#include "monitor/core/format_elapsed.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/traffic_chart.h"

namespace kovra::monitor {
namespace {

// The names of the value rows that a service's start time depends on, plus the request line that
// fetches that start time.
struct StartTimeRows {
  const char* status;
  const char* startTime;
  const char* elapsed;
  const char* request;
};
// The tables are function statics, built on first use. Any service other than Receive gets the
// delivery rows.
const StartTimeRows& RowsOf(MonitoredService s) {
  static const StartTimeRows receive{"ReceiveServiceStatus", "ReceiveServiceStartTime",
                                     "ReceiveServiceElapsedTime", "RQST 2"};
  static const StartTimeRows delivery{"DeliveryServiceStatus", "DeliveryServiceStartTime",
                                      "DeliveryServiceElapsedTime", "RQST @"};
  return s == MonitoredService::Receive ? receive : delivery;
}

// The counters at the end of each run, and the rows they fill.
const std::pair<const char*, const char*> kCounters[] = {
    {"RQST M", "Queued"},         {"RQST A", "EMailSent"},       {"RQST D", "EMailFail"},
    {"RQST E", "EmailInSending"}, {"RQST F", "DeliveryThreads"}, {"RQST G", "ReceiveThreads"},
};

}  // namespace

// One step of a value poll: sends the lines, and hands the replies on only
// when every one of them came back while the window is still connected.
class TFormMain::PollStep {
 public:
  using Next = std::function<void(const QList<ControlReply>&)>;
  // n is the number of lines sent. A reply list of another length, any reply with ok false, or a
  // lost connection ends the whole run through EndValuePoll. Because of this, next always receives
  // one successful reply per line and may index the replies directly.
  static void Run(TFormMain* w, const QStringList& lines, Next next) {
    w->comm_.PollAsync(lines, w, [w, n = lines.size(), next = std::move(next)](QList<ControlReply> replies) {
      bool ok = w->connected_ && replies.size() == n;
      for (const ControlReply& r : replies) ok = ok && r.ok;
      if (!ok) {
        w->EndValuePoll();
        return;
      }
      next(replies);
    });
  }
};

// Every name passed must be a key of values_; at() gives no null fallback.
QLabel* TFormMain::Value(const char* name) const { return values_.at(QLatin1String(name)); }

// Arms the poll timer only between runs. It stays off while the window is closing, before the
// loops have started, while a run is in flight, or when a poll is already pending.
void TFormMain::ScheduleValuePoll() {
  if (!closing_ && loopsStarted_ && !refreshBusy_ && !valueTimer_->isActive()) valueTimer_->start();
}

// Every run ends here, whether it succeeded or failed. This frees refreshBusy_ and arms the next
// poll; a run that skipped this call would stop polling for good.
void TFormMain::EndValuePoll() {
  refreshBusy_ = false;
  emit serverValuesRefreshed();
  ScheduleValuePoll();
}

// The steps run one after another, each started from the previous step's reply callback: the user
// count, bind addresses and receive status; the receive start time; the delivery status; the
// delivery start time; then the counters. When disconnected, it only re-arms the timer so that
// polling resumes after reconnecting.
void TFormMain::RefreshServerValues() {
  if (closing_ || refreshBusy_) return;
  if (!connected_) {
    ScheduleValuePoll();
    return;
  }
  refreshBusy_ = true;
  PollStep::Run(this, {"RQST C", "RQST B", "RQST 1"}, [this](const QList<ControlReply>& r) {
    Value("CurrentUserCount")->setText(r[0].text);
    Value("BindIPs")->setText(r[1].text);
    // The bind addresses are also kept in the settings, where the options dialog shows them as
    // identity rows.
    settings_.bindingIPs = r[1].text.toStdString();
    Value("ReceiveServiceStatus")->setText(r[2].text);
    PollStartTime(MonitoredService::Receive, [this] {
      PollStep::Run(this, {"RQST !"}, [this](const QList<ControlReply>& r) {
        Value("DeliveryServiceStatus")->setText(r[0].text);
        PollStartTime(MonitoredService::Delivery, [this] {
          QStringList lines;
          for (const auto& c : kCounters) lines << QLatin1String(c.first);
          PollStep::Run(this, lines, [this](const QList<ControlReply>& r) {
            for (int i = 0; i < r.size(); ++i) Value(kCounters[i].second)->setText(r[i].text);
            CounterSample sample;
            sample.at = QDateTime::currentDateTime();
            // The first four counters feed the chart by their position in kCounters. A reply that
            // is not a number reads as 0.
            sample.queued = r[0].text.trimmed().toLongLong();
            sample.sent = r[1].text.trimmed().toLongLong();
            sample.failed = r[2].text.trimmed().toLongLong();
            sample.sending = r[3].text.trimmed().toLongLong();
            AddTrafficSample(sample);
            EndValuePoll();
          });
        });
      });
    });
  });
}

// Decides from the status whether the start time is kept, cleared or fetched, then calls next.
// next runs on every path except a failed or unreadable answer, which ends the run instead.
void TFormMain::PollStartTime(MonitoredService s, std::function<void()> next) {
  const StartTimeRows& rows = RowsOf(s);
  QLabel* startLabel = Value(rows.startTime);
  const int which = s == MonitoredService::Receive ? 0 : 1;
  const QString status = Value(rows.status)->text();
  // A restart asked from here may finish between two polls, so the status
  // never shows the stop; the request's end marks the time stale instead.
  const QString previous = std::exchange(startTimeStale_[which], false) ? QString() : lastStatus_[which];
  // The current status is remembered for the next poll's comparison, whichever step follows.
  lastStatus_[which] = status;
  switch (StartTimeStepFor(!startLabel->text().isEmpty(), previous, status)) {
    case StartTimeStep::Keep:
      next();
      return;
    case StartTimeStep::Clear:
      startLabel->clear();
      next();
      return;
    case StartTimeStep::Fetch:
      break;
  }
  PollStep::Run(this, {QLatin1String(rows.request)}, [this, s, startLabel, next](const QList<ControlReply>& r) {
    // NONE means the service has no start time: the row is cleared and the run goes on.
    if (r[0].text == QLatin1String("NONE")) {
      startLabel->clear();
      next();
      return;
    }
    const std::optional<QDateTime> start = DayNumberToDateTime(r[0].text);
    if (!start) {  // not a time: the run ends as on any other bad answer
      EndValuePoll();
      return;
    }
    (s == MonitoredService::Receive ? receiveStart_ : deliveryStart_) = *start;
    startLabel->setText(QLocale::system().toString(*start, QLocale::ShortFormat));
    QTimer* timer = s == MonitoredService::Receive ? receiveElapsedTimer_ : deliveryElapsedTimer_;
    // The elapsed timer is started only if it is idle. The immediate tick fills the elapsed row
    // without waiting for the first timeout.
    if (!timer->isActive()) {
      timer->start();
      ElapsedTick(s);
    }
    next();
  });
}

// Runs on the elapsed timer. It shows the time since start while the status lets the timer
// continue and a start time is known. Otherwise it stops the timer and empties the row, and only a
// later fetch in PollStartTime starts the timer again.
void TFormMain::ElapsedTick(MonitoredService s) {
  const StartTimeRows& rows = RowsOf(s);
  QTimer* timer = s == MonitoredService::Receive ? receiveElapsedTimer_ : deliveryElapsedTimer_;
  const std::optional<QDateTime>& start = s == MonitoredService::Receive ? receiveStart_ : deliveryStart_;
  if (ElapsedTimerContinues(Value(rows.status)->text()) && start) {
    Value(rows.elapsed)->setText(FormatElapsed(*start, QDateTime::currentDateTime()));
  } else {
    timer->stop();
    Value(rows.elapsed)->clear();
  }
}

void TFormMain::AddTrafficSample(const CounterSample& sample) {
  // traffic_ decides which notices this sample starts. The chart is redrawn with the hour that
  // ends at the sample's time.
  const TrafficEvents ev = traffic_.AddSample(sample);
  chart_->ShowMinutes(traffic_.LastHour(sample.at));
  auto notice = [this](const QString& title, const QString& text) {
    // The balloon appears only while a tray icon is visible and lasts 15 seconds. The signal is
    // emitted either way.
    if (tray_ && tray_->isVisible()) tray_->showMessage(title, text, QSystemTrayIcon::Warning, 15000);
    emit trafficNotice(title, text);
  };
  if (ev.failingStarted)
    notice(QStringLiteral("Mails are failing"),
           QStringLiteral("%1 mail(s) failed just now. The Mail List shows which, and why.").arg(ev.failedNow));
  if (ev.queueGrowing)
    notice(QStringLiteral("The queue keeps growing"),
           QStringLiteral("The queue has grown for ten minutes without shrinking: %1 mail(s) wait now. Is the "
                          "Delivery Service running and can it reach the next server?")
               .arg(ev.queueNow));
}

void TFormMain::ClearValues() {
  // The next reading may come from a restarted server with other totals.
  traffic_.Reset();
  for (auto& [name, label] : values_) label->clear();
  // With no remembered status and no start times, the next poll compares against nothing earlier.
  lastStatus_ = {};
  receiveStart_.reset();
  deliveryStart_.reset();
}

}  // namespace kovra::monitor
