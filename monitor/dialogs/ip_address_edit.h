// An IPv4 address box: four small parts of at most three characters joined by
// dots, digits only (and "*" where wildcards are allowed). Typing "." or
// filling a part moves to the next one, Backspace at the start of a part goes
// back, and pasting a whole address anywhere spreads it over the parts.
#pragma once

#include <array>

#include <QFrame>
#include <QString>

#include "monitor/core/ip_pattern.h"

class QLineEdit;

namespace kovra::monitor {

class TIPAddressEdit : public QFrame {
  Q_OBJECT

 public:
  explicit TIPAddressEdit(QWidget* parent = nullptr);

  // The text as the editors read it (see AddressText): "" when empty.
  QString text() const;
  // Fills the parts from a dotted text (unknown characters dropped).
  void setText(const QString& text);
  void clear();
  AddressParts parts() const;

  void setWildcardAllowed(bool allowed);
  bool wildcardAllowed() const { return wildcard_; }

  // Puts the focus in the first part.
  void focusFirstPart();
  QLineEdit* part(int n) const { return parts_[static_cast<size_t>(n)]; }

 signals:
  void textChanged();
  // Enter in a box holding text: the editor adds the line. The key then goes
  // no further, so it does not also press the window's default button.
  void returnPressed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PartEdited(int n, const QString& typed);
  void FocusPart(int n, bool atEnd);

  std::array<QLineEdit*, 4> parts_{};
  bool wildcard_ = false;
  bool updating_ = false;
};

}  // namespace kovra::monitor
