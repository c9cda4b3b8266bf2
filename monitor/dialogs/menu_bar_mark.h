// The small mark at the right end of the main window's menu bar: a hand
// cursor over it, and a click opens the maker's web site.
#pragma once

#include <QLabel>

namespace kovra::monitor {

class MenuBarMark : public QLabel {
  Q_OBJECT
 public:
  static constexpr int kWidth = 100;
  explicit MenuBarMark(QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace kovra::monitor
