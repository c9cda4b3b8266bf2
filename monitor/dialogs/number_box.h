// A number box of the settings dialogs: digits only, and its value kept in
// its range both when it is set and when the user leaves the box (a number
// typed below the minimum becomes the minimum, one above the maximum the
// maximum). A box without bounds keeps any value.
#pragma once

#include <QSpinBox>

#include "monitor/core/options_rules.h"

namespace kovra::monitor {

class TNumberBox : public QSpinBox {
  Q_OBJECT
 public:
  explicit TNumberBox(NumberRange range, QWidget* parent = nullptr);

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
};

// A box of Server Properties named `objectName`, with that box's range.
TNumberBox* NewNumberBox(const char* objectName, QWidget* parent);

}  // namespace kovra::monitor
