// The main window's traffic picture: mails received, sent and failed per
// minute over the last hour (left scale) and the queue length (right
// scale), drawn from the counters the window polls anyway.
#pragma once

#include <QtCharts/QChartView>
#include <vector>

#include "monitor/core/traffic_history.h"

QT_BEGIN_NAMESPACE
class QLineSeries;
class QDateTimeAxis;
class QValueAxis;
QT_END_NAMESPACE

namespace kovra::monitor {

class TrafficChart : public QChartView {
  Q_OBJECT
 public:
  explicit TrafficChart(QWidget* parent = nullptr);

  // Redraws from the last hour's minutes (oldest first).
  void ShowMinutes(const std::vector<TrafficMinute>& minutes);

  QLineSeries* Received() const { return received_; }
  QLineSeries* Sent() const { return sent_; }
  QLineSeries* Failed() const { return failed_; }
  QLineSeries* Queue() const { return queue_; }

 private:
  QLineSeries* received_;
  QLineSeries* sent_;
  QLineSeries* failed_;
  QLineSeries* queue_;
  QDateTimeAxis* time_;
  QValueAxis* rate_;
  QValueAxis* queueAxis_;
};

}  // namespace kovra::monitor
