/*
 * A chart view with three per-minute rate lines on a left value axis and a dashed queue line on a
 * right axis, all sharing one date-time axis along the bottom. The constructor creates the series
 * and axes, attaches each series to its axes, and draws the hour that a fresh TrafficHistory
 * returns. ShowMinutes then replaces every series' points in one pass and resets all three axis
 * ranges from the data.
 */
#include "monitor/dialogs/traffic_chart.h"

#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>

namespace kovra::monitor {

namespace {

QLineSeries* NewSeries(const QString& name, const QColor& colour, QChart* chart) {
  // The series is parented to the chart and added to it, which must happen before any axis is
  // attached.
  auto* s = new QLineSeries(chart);
  s->setName(name);
  QPen pen(colour);
  pen.setWidth(2);
  s->setPen(pen);
  chart->addSeries(s);
  return s;
}

// A scale's top: a round number a little above the highest value, so the
// lines never touch the frame and the labels stay whole numbers.
qreal ScaleTop(qint64 highest) {
  // Traced: 0 to 4 give 5; 37 gives step 10 and a top of 40; 100 gives step 10 and a top of 110,
  // so the highest value is always below the top.
  if (highest < 5) return 5;
  qint64 step = 1;
  while (step * 10 < highest) step *= 10;
  return qreal(((highest / step) + 1) * step);
}

}  // namespace

TrafficChart::TrafficChart(QWidget* parent) : QChartView(parent) {
  setObjectName(QStringLiteral("TrafficChart"));
  auto* chart = new QChart;
  chart->setTitle(QStringLiteral("Mails per minute, last hour"));
  chart->legend()->setAlignment(Qt::AlignBottom);
  chart->setMargins(QMargins(4, 4, 4, 4));
  chart->setBackgroundRoundness(0);
  received_ = NewSeries(QStringLiteral("Received"), QColor(0, 0, 128), chart);
  sent_ = NewSeries(QStringLiteral("Sent"), QColor(26, 127, 55), chart);
  failed_ = NewSeries(QStringLiteral("Failed"), QColor(200, 30, 30), chart);
  queue_ = NewSeries(QStringLiteral("Queue"), QColor(150, 150, 150), chart);
  // The queue line keeps its grey colour and width and only becomes dashed.
  QPen dashed = queue_->pen();
  dashed.setStyle(Qt::DashLine);
  queue_->setPen(dashed);

  time_ = new QDateTimeAxis(chart);
  time_->setFormat(QStringLiteral("HH:mm"));
  time_->setTickCount(7);
  rate_ = new QValueAxis(chart);
  rate_->setLabelFormat(QStringLiteral("%d"));
  rate_->setTitleText(QStringLiteral("per minute"));
  queueAxis_ = new QValueAxis(chart);
  queueAxis_->setLabelFormat(QStringLiteral("%d"));
  queueAxis_->setTitleText(QStringLiteral("queue"));
  // Axes are added to the chart before attachAxis, which needs both the series and the axis
  // already in the chart.
  chart->addAxis(time_, Qt::AlignBottom);
  chart->addAxis(rate_, Qt::AlignLeft);
  chart->addAxis(queueAxis_, Qt::AlignRight);
  for (QLineSeries* s : {received_, sent_, failed_, queue_}) s->attachAxis(time_);
  for (QLineSeries* s : {received_, sent_, failed_}) s->attachAxis(rate_);
  queue_->attachAxis(queueAxis_);
  setChart(chart);
  setRenderHint(QPainter::Antialiasing);
  ShowMinutes(TrafficHistory().LastHour(QDateTime::currentDateTime()));
}

void TrafficChart::ShowMinutes(const std::vector<TrafficMinute>& minutes) {
  QList<QPointF> in, out, bad, queued;
  qint64 top = 0, queueTop = 0;
  for (const TrafficMinute& m : minutes) {
    // QDateTimeAxis places points by milliseconds since the epoch, so x uses that scale.
    const qreal x = qreal(m.minute.toMSecsSinceEpoch());
    in << QPointF(x, qreal(m.received));
    out << QPointF(x, qreal(m.sent));
    bad << QPointF(x, qreal(m.failed));
    // Minutes without a reading (not connected) leave a gap in the queue line.
    if (m.seen) queued << QPointF(x, qreal(m.queue));
    // The left scale fits the largest of the three rates in any minute.
    top = std::max({top, m.received, m.sent, m.failed});
    queueTop = std::max(queueTop, m.queue);
  }
  received_->replace(in);
  sent_->replace(out);
  failed_->replace(bad);
  queue_->replace(queued);
  // With no minutes the time axis keeps its previous range, while both value axes reset to 0..5.
  if (!minutes.empty()) {
    time_->setRange(minutes.front().minute, minutes.back().minute);
  }
  rate_->setRange(0, ScaleTop(top));
  queueAxis_->setRange(0, ScaleTop(queueTop));
}

}  // namespace kovra::monitor
