// The splash shown while the main window starts: 350 by 200 pixels, centred,
// on top, with one status line near its bottom edge.
#pragma once

#include <QSplashScreen>
#include <QString>

namespace kovra::monitor {

class TFormFlash : public QSplashScreen {
  Q_OBJECT
 public:
  static constexpr QSize kSize{350, 200};
  static constexpr QRect kStatusRect{12, 180, 329, 16};

  TFormFlash();

  // Sets the status line and lets the splash repaint at once.
  void SetStatus(const QString& text);
  QString Status() const { return status_; }

 protected:
  void drawContents(QPainter* painter) override;

 private:
  QString status_;
};

}  // namespace kovra::monitor
