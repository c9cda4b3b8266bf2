/*
 * Builds the logo label at the right end of the menu bar: an 18 by 18 picture right-aligned in a
 * fixed width, a pointing cursor, and the web site address as its tooltip.
 */
#include "monitor/dialogs/menu_bar_mark.h"

#include <QMouseEvent>

#include "monitor/core/maker_pages.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/shell.h"

namespace kovra::monitor {

MenuBarMark::MenuBarMark(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("MenuBarMark"));
  setPixmap(RenderPicture(LogoResource(), QSize(18, 18)));
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setFixedWidth(kWidth);
  setContentsMargins(0, 0, 6, 0);
  setCursor(Qt::PointingHandCursor);
  setToolTip(MakerPageAddress(MakerPage::WebSite));
}

void MenuBarMark::mouseReleaseEvent(QMouseEvent* event) {
  // The site opens only when the left button is released inside the label, so pressing and then
  // dragging off the label opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    OpenDocument(MakerPageAddress(MakerPage::WebSite));
  QLabel::mouseReleaseEvent(event);
}

}  // namespace kovra::monitor
