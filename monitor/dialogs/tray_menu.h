// The tray icon's pop-up menu: a plain menu drawn with a 26-pixel band down
// its left side, a gradient from the button face to dark blue with the
// product's name written upwards in white.
#pragma once

#include <QMenu>

namespace kovra::monitor {

class TrayMenu : public QMenu {
  Q_OBJECT
 public:
  static constexpr int kBandWidth = 26;
  static const QColor kBandColor;  // red 0, green 52, blue 113
  static const QString kBandText;  // "Courvane Ruzuveraza"

  explicit TrayMenu(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kovra::monitor
