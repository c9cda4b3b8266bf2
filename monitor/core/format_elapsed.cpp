/*
 * Builds the elapsed-time text from whole seconds, and converts the server's day-number start
 * times into local date-times.
 */
#include "monitor/core/format_elapsed.h"

#include <cmath>

namespace kovra::monitor {

QString FormatElapsed(const QDateTime& start, const QDateTime& now) {
  const qint64 s = start.secsTo(now);
  if (s <= 0) return QStringLiteral("0:00:00:00");
  // For example, 90061 s is 1 day with 3661 s left over, shown as 1:01:01:01.
  const qint64 days = s / 86400;
  const qint64 rest = s % 86400;
  return QStringLiteral("%1:%2:%3:%4")
      .arg(days)
      .arg(rest / 3600, 2, 10, QLatin1Char('0'))
      .arg(rest % 3600 / 60, 2, 10, QLatin1Char('0'))
      .arg(rest % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QDateTime> DayNumberToDateTime(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  const double whole = std::floor(value);
  // Rounded to the millisecond so that 0.5 s written as 5.787e-06 days
  // comes back as 500 ms and not 499.
  qint64 ms = std::llround((value - whole) * 86400000.0);
  qint64 days = static_cast<qint64>(whole);
  // Rounding a fraction just below 1 can reach a full day; that day is carried into the day count
  // so the time of day stays below 24 hours.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  // Day 0 is 1899-12-30; a day count too far out gives an invalid date and no result.
  const QDate date = QDate(1899, 12, 30).addDays(days);
  if (!date.isValid()) return std::nullopt;
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

}  // namespace kovra::monitor
