/*
 * A fixed-size splash whose only drawn content is the status line. SetStatus stores the text,
 * repaints at once and processes pending events, so the new line shows even while start-up work
 * keeps the event loop busy.
 */
#include "monitor/dialogs/splash.h"

#include <QApplication>
#include <QPainter>

#include "monitor/dialogs/icons.h"

namespace kovra::monitor {

TFormFlash::TFormFlash()
    : QSplashScreen(RenderPicture(SplashResource(), kSize), Qt::WindowStaysOnTopHint) {
  setFixedSize(kSize);
}

void TFormFlash::SetStatus(const QString& text) {
  status_ = text;
  repaint();
  QApplication::processEvents();
}

void TFormFlash::drawContents(QPainter* painter) {
  painter->setPen(Qt::black);
  painter->drawText(kStatusRect, Qt::AlignLeft | Qt::AlignVCenter, status_);
}

}  // namespace kovra::monitor
