#include "monitor/dialogs/tray_menu.h"

#include <QLinearGradient>
#include <QPainter>

namespace kovra::monitor {

const QColor TrayMenu::kBandColor(0, 52, 113);
const QString TrayMenu::kBandText = QStringLiteral("Courvane Ruzuveraza");

TrayMenu::TrayMenu(QWidget* parent) : QMenu(parent) {
  // The items move right of the band; the style still draws their own frame.
  const QMargins m = contentsMargins();
  setContentsMargins(m.left() + kBandWidth, m.top(), m.right(), m.bottom());
}

void TrayMenu::paintEvent(QPaintEvent* event) {
  QMenu::paintEvent(event);
  QPainter p(this);
  const QRect band(0, 0, kBandWidth, height());
  QLinearGradient gradient(band.topLeft(), band.bottomLeft());
  gradient.setColorAt(0.0, palette().color(QPalette::Button));
  gradient.setColorAt(1.0, kBandColor);
  p.fillRect(band, gradient);

  QFont font(QStringLiteral("Arial"));
  font.setPointSize(14);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  // Written upwards from the bottom, as a spine label reads.
  p.translate(band.left(), band.bottom());
  p.rotate(-90);
  const QRect text(6, 0, band.height() - 12, kBandWidth);
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, kBandText);
}

}  // namespace kovra::monitor
