/*
 * Builds the About dialog in its constructor: a banner, the product name in a larger bold font,
 * the version line, a two-column grid of captioned links and an OK button. The layout fixes the
 * dialog to the size of its contents. Activating a link hands its address to OpenDocument.
 */
#include "monitor/dialogs/about_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/routines.h"
#include "monitor/core/maker_pages.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/shell.h"

namespace kovra::monitor {

QString AboutVersionLine(const QString& versionText) {
  return QStringLiteral("v1.0 (") + versionText + QStringLiteral(")");
}

namespace {

// The maker's technical mail address; the web pages are the Help menu's.
const QString kTechnologyMail = QStringLiteral("technology@courvane.example");

QLabel* LinkLabel(const char* name, const QString& text, const QString& url, QWidget* parent) {
  // The address and the caption are both HTML-escaped, so characters such as & or < show as
  // written and cannot break the anchor markup.
  auto* label = new QLabel(
      QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped()), parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setToolTip(url);
  // The label is the connection's context object, so the handler is disconnected when the label is
  // destroyed.
  QObject::connect(label, &QLabel::linkActivated, label,
                   [](const QString& link) { OpenDocument(link); });
  return label;
}

}  // namespace

TFormAbout::TFormAbout(QWidget* parent, const QString& versionText) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormAbout"));
  setWindowTitle(QStringLiteral("About Courvane Ruzuveraza Client Monitor"));
  // A fixed dialog: title and close button only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* banner = new QLabel(this);
  banner->setObjectName(QStringLiteral("imgBanner"));
  banner->setPixmap(RenderPicture(BannerResource(), QSize(400, 90)));

  auto* name = new QLabel(QStringLiteral("Courvane Ruzuveraza Control Monitor"), this);
  name->setObjectName(QStringLiteral("lblName"));
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  name->setFont(bold);
  const QString version =
      versionText.isNull() ? QString::fromStdString(GetFileVersionText(1)) : versionText;
  auto* versionLine = new QLabel(AboutVersionLine(version), this);
  versionLine->setObjectName(QStringLiteral("lblVersion"));

  const QString site = MakerPageAddress(MakerPage::WebSite);
  const QString forum = MakerPageAddress(MakerPage::Forum);
  auto* links = new QGridLayout;
  // Column 1 takes all the spare width, so the captions stay narrow and the links line up.
  links->setColumnStretch(1, 1);
  const struct {
    const char* caption;
    QLabel* link;
  } rows[] = {
      {"More info:", LinkLabel("lnkSite", site, site, this)},
      {"Forum:", LinkLabel("lnkForum", forum, forum, this)},
      {"Technology:",
       LinkLabel("lnkTechnology", kTechnologyMail, QStringLiteral("mailto:") + kTechnologyMail, this)},
      {"Customer Support:", LinkLabel("lnkSupport", QStringLiteral("Technical Support Team"),
                                      MakerPageAddress(MakerPage::Support), this)},
  };
  int row = 0;
  // Each row puts its caption in column 0 and its link in column 1, in the table's order.
  for (const auto& r : rows) {
    links->addWidget(new QLabel(QLatin1String(r.caption), this), row, 0);
    links->addWidget(r.link, row, 1);
    ++row;
  }

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("btnOK"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 8, 16, 12);
  body->addWidget(name);
  body->addWidget(versionLine);
  body->addSpacing(8);
  body->addLayout(links);
  body->addSpacing(8);
  body->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  // The outer layout has no margins, so the banner runs edge to edge while the body keeps its own
  // margins.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(banner);
  layout->addLayout(body);
  // SetFixedSize sizes the dialog to its layout and stops the user from resizing it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace kovra::monitor
