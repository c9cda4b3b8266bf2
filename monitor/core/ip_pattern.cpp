/*
 * Checks and tidies the text of the IP list editors' address boxes. IsIPPattern decides whether a
 * line may be added, the part helpers filter and split what is typed, and the range functions
 * build the line for each range type and decide whether it may be added.
 */
#include "monitor/core/ip_pattern.h"

namespace kovra::monitor {

namespace {

bool IsOctetOrStar(const QString& part) {
  if (part == QLatin1String("*")) return true;
  if (part.isEmpty()) return false;
  for (QChar c : part)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  // Leading zeros are fine ("010"); a very long run of digits is not a number
  // that fits, whatever its value.
  if (part.size() > 10) return false;
  // Allowing ten digits at most keeps toLongLong within range, so 99999999999 fails on its length
  // rather than on its value.
  return part.toLongLong() <= 255;
}

constexpr int kPartLength = 3;

}  // namespace

bool IsIPPattern(const QString& text) {
  const QString s = text.trimmed();
  qsizetype pos = 0;
  for (int n = 0; n < 4; ++n) {
    QString part;
    // Once the text runs out, pos is past its end and the remaining parts stay empty, so a missing
    // part fails: "10.128.3" gives an empty fourth part.
    if (pos <= s.size()) {
      const qsizetype dot = s.indexOf(QLatin1Char('.'), pos);
      if (dot < 0) {
        part = s.mid(pos);
        // size()+1 marks that the last part has been taken; a trailing "." instead leaves pos at
        // size() and yields one more empty part.
        pos = s.size() + 1;
      } else {
        part = s.mid(pos, dot - pos);
        pos = dot + 1;
      }
    }
    if (!IsOctetOrStar(part)) return false;
  }
  return true;
}

QString AddressText(const AddressParts& parts) {
  bool allEmpty = true;
  for (const QString& p : parts) allEmpty = allEmpty && p.isEmpty();
  if (allEmpty) return {};
  QStringList out;
  for (const QString& p : parts) {
    bool isNumber = false;
    const qlonglong v = p.toLongLong(&isNumber);
    // Only a part that parses as a number loses its leading zeros; "*", an empty part and anything
    // else stay exactly as typed.
    out << (isNumber && !p.contains(QLatin1Char('*')) ? QString::number(v) : p);
  }
  return out.join(QLatin1Char('.'));
}

QString FilterPartText(const QString& typed, bool wildcard) {
  QString out;
  for (QChar c : typed) {
    if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (wildcard && c == QLatin1Char('*'))) out += c;
  }
  return out;
}

QStringList SplitTypedAddress(const QString& text, bool wildcard) {
  QStringList parts = text.trimmed().split(QLatin1Char('.'));
  QStringList out;
  for (const QString& p : parts) {
    if (out.size() == 4) break;
    // Each part is filtered and then cut to kPartLength characters: "1234.5" gives "123" and "5".
    out << FilterPartText(p, wildcard).left(kPartLength);
  }
  return out;
}

QString IPRangeLine(IPRangeType type, const QString& first, const QString& second) {
  switch (type) {
    case IPRangeType::Standard: return first + QLatin1Char(':') + second;
    case IPRangeType::Special: return first + QLatin1Char('-') + second;
    case IPRangeType::Single:
    case IPRangeType::Wide: return first;
  }
  return first;
}

bool CanAddIPRange(IPRangeType type, const QString& first, const QString& second) {
  switch (type) {
    case IPRangeType::Standard:
    case IPRangeType::Special: return IsIPPattern(first) && IsIPPattern(second);
    case IPRangeType::Single:
    case IPRangeType::Wide: return IsIPPattern(first);
  }
  return false;
}

}  // namespace kovra::monitor
