// The About box: banner, product name, the monitor's version and the links
// to the maker's pages.
#pragma once

#include <QDialog>
#include <QString>

namespace kovra::monitor {

// "v1.0 (<version>)", the monitor's version being its four-part file version.
QString AboutVersionLine(const QString& versionText);

class TFormAbout : public QDialog {
  Q_OBJECT
 public:
  // `versionText` defaults to the monitor's own file version.
  explicit TFormAbout(QWidget* parent = nullptr, const QString& versionText = QString());
};

}  // namespace kovra::monitor
