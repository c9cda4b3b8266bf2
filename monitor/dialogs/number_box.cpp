/*
 * Spin boxes that are limited to a range. validate lets through only an optional minus sign and at
 * most ten digits, and fixup turns a number outside the range, or text that does not parse, into a
 * number the box will take.
 */
#include "monitor/dialogs/number_box.h"

namespace kovra::monitor {

TNumberBox::TNumberBox(NumberRange range, QWidget* parent) : QSpinBox(parent) {
  setRange(range.minimum, range.maximum);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setAccelerated(true);
}

TNumberBox* NewNumberBox(const char* objectName, QWidget* parent) {
  auto* box = new TNumberBox(RangeOf(objectName), parent);
  box->setObjectName(QLatin1String(objectName));
  box->setMinimumWidth(90);
  return box;
}

QValidator::State TNumberBox::validate(QString& input, int& pos) const {
  Q_UNUSED(pos);
  if (input.isEmpty()) return QValidator::Intermediate;
  int digitsFrom = 0;
  // A minus sign only where the range goes below zero (days: -1 keeps mail).
  if (minimum() < 0 && input.startsWith(QLatin1Char('-'))) digitsFrom = 1;
  // A lone minus sign, like an empty box, is still allowed as a start toward a number.
  if (input.size() == digitsFrom) return QValidator::Intermediate;
  for (int i = digitsFrom; i < input.size(); ++i)
    if (!input[i].isDigit()) return QValidator::Invalid;
  if (input.size() - digitsFrom > 10) return QValidator::Invalid;
  bool ok = false;
  const qlonglong v = input.toLongLong(&ok);
  if (!ok) return QValidator::Invalid;
  // An out-of-range number is Intermediate, not Invalid, so the user can type it on the way to a
  // valid one. For example, typing 5 on the way to 50 in a 10 to 100 box is allowed. fixup clamps
  // the number when the user leaves the box.
  return v < minimum() || v > maximum() ? QValidator::Intermediate : QValidator::Acceptable;
}

void TNumberBox::fixup(QString& input) const {
  bool ok = false;
  const qlonglong v = input.toLongLong(&ok);
  // For example, 500 in a 1 to 100 box becomes 100. Text that does not parse falls back to the
  // box's current value.
  const long long clamped = ok ? ClampToRange(v, {minimum(), maximum()}) : value();
  input = QString::number(clamped);
}

}  // namespace kovra::monitor
