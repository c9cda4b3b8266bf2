/*
 * Maps each Help-menu page to the web address that is opened; a value outside the enum gives an
 * empty string.
 */
#include "monitor/core/maker_pages.h"

namespace kovra::monitor {

QString MakerPageAddress(MakerPage page) {
  switch (page) {
    case MakerPage::WebSite: return QStringLiteral("https://www.courvane.example/");
    case MakerPage::Forum: return QStringLiteral("https://forum.courvane.example/");
    case MakerPage::Support: return QStringLiteral("https://www.courvane.example/support/");
  }
  return {};
}

}  // namespace kovra::monitor
