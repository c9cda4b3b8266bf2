// The address check and the reading rules behind the monitor's IP list
// editors (the allowed list ip.txt and each user's iplist.txt). The server
// gives the lines their meaning; these only decide what may be added.
#pragma once

#include <array>

#include <QString>
#include <QStringList>

namespace kovra::monitor {

// True when the first four "."-separated parts of the trimmed text are each
// "*" or a decimal number from 0 to 255. Text after a fourth "." is not
// looked at, so 1.2.3.4.5 passes; 10.128.3 does not (a part is missing).
bool IsIPPattern(const QString& text);

// The four parts of an address box as typed.
using AddressParts = std::array<QString, 4>;

// The text of an address box: empty when all four parts are empty, else the
// parts joined by ".", each number without its leading zeros (010 -> 10),
// an empty part left empty and "*" left as "*".
QString AddressText(const AddressParts& parts);

// The characters a part may hold: digits, and "*" where wildcards are allowed.
QString FilterPartText(const QString& typed, bool wildcard);

// What a part box makes of text typed or pasted into it: the text split at
// "." into the parts from this one on (each filtered, at most three
// characters); parts beyond the fourth are dropped.
QStringList SplitTypedAddress(const QString& text, bool wildcard);

// The four kinds of line the IP range editor writes.
enum class IPRangeType { Standard = 0, Single = 1, Wide = 2, Special = 3 };

// The line added for a range type from the texts of its boxes (first and
// second box; the second is used by Standard and Special only).
QString IPRangeLine(IPRangeType type, const QString& first, const QString& second);
// Whether "Add" may be pressed for those box texts.
bool CanAddIPRange(IPRangeType type, const QString& first, const QString& second);

}  // namespace kovra::monitor
