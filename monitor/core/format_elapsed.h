// Texts of the main window's time rows: how long a service has run, and the
// server's start times, which it reports as day numbers.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace kovra::monitor {

// "D:HH:MM:SS" for the whole seconds from `start` to `now`; "0:00:00:00" when
// that is zero or less. The days are not padded.
QString FormatElapsed(const QDateTime& start, const QDateTime& now);

// A start time as the server sends it: days since 1899-12-30 in local time,
// the fraction being the time of day. Nothing for text that is no number.
std::optional<QDateTime> DayNumberToDateTime(const QString& text);

}  // namespace kovra::monitor
