#include "monitor/dialogs/help_window.h"

#include <QHBoxLayout>
#include <QHelpContentWidget>
#include <QHelpEngine>
#include <QHelpIndexWidget>
#include <QHelpLink>
#include <QHelpSearchEngine>
#include <QHelpSearchQueryWidget>
#include <QHelpSearchResultWidget>
#include <QLineEdit>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "monitor/dialogs/help.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/shell.h"

namespace kovra::monitor {

HelpBrowser::HelpBrowser(QHelpEngine* engine, QWidget* parent)
    : QTextBrowser(parent), engine_(engine) {
  setOpenLinks(true);
  setOpenExternalLinks(false);
}

QVariant HelpBrowser::loadResource(int type, const QUrl& name) {
  // Style sheets and pictures are named relative to the page showing them.
  const QUrl url = name.isRelative() ? source().resolved(name) : name;
  if (url.scheme() == QLatin1String("qthelp")) return engine_->fileData(url);
  return QTextBrowser::loadResource(type, name);
}

void HelpBrowser::doSetSource(const QUrl& name, QTextDocument::ResourceType type) {
  // Links to the web or to mail leave the help window.
  if (name.scheme() != QLatin1String("qthelp") && !name.isRelative()) {
    OpenDocument(name.toString());
    return;
  }
  // Relative links stay in the browser and resolve against the current page.
  QTextBrowser::doSetSource(name, type);
}

HelpWindow::HelpWindow(const QString& collectionFile, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("HelpWindow"));
  // Closing deletes the window, so the QPointer kept in help.cpp turns null and the next help
  // request builds a fresh window.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(ApplicationTitle() + QStringLiteral(" Help"));
  setWindowIcon(Icon(MonitorIcon::Help));

  engine_ = new QHelpEngine(collectionFile, this);
  engine_->setReadOnly(false);  // a copy of our own, see CollectionForWindow
  // The widgets below are built even when setup fails, so the caller can check Ready() and delete
  // a complete object.
  ready_ = engine_->setupData();

  browser_ = new HelpBrowser(engine_, this);
  browser_->setObjectName(QStringLiteral("helpBrowser"));
  // The rich-text viewer ignores <link> style sheets: apply the pages' own.
  browser_->document()->setDefaultStyleSheet(QString::fromUtf8(
      engine_->fileData(HelpTopicUrl(QStringLiteral("::/style.css")))));

  auto* contents = engine_->contentWidget();
  auto* index = engine_->indexWidget();
  auto* indexFilter = new QLineEdit(this);
  indexFilter->setPlaceholderText(QStringLiteral("Type a keyword"));
  auto* indexPage = new QWidget(this);
  auto* indexLayout = new QVBoxLayout(indexPage);
  indexLayout->setContentsMargins(0, 0, 0, 0);
  indexLayout->addWidget(indexFilter);
  indexLayout->addWidget(index);

  QHelpSearchEngine* search = engine_->searchEngine();
  auto* searchPage = new QWidget(this);
  auto* searchLayout = new QVBoxLayout(searchPage);
  searchLayout->setContentsMargins(0, 0, 0, 0);
  searchLayout->addWidget(search->queryWidget());
  searchLayout->addWidget(search->resultWidget(), 1);

  auto* tabs = new QTabWidget(this);
  tabs->addTab(contents, QStringLiteral("Contents"));
  tabs->addTab(indexPage, QStringLiteral("Index"));
  tabs->addTab(searchPage, QStringLiteral("Search"));

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(tabs);
  splitter->addWidget(browser_);
  splitter->setStretchFactor(1, 1);
  // Starts at 260 and 600 pixels; the stretch factor gives any extra width to the page, not the
  // tabs.
  splitter->setSizes({260, 600});
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(splitter);
  resize(860, 560);

  // Contents, index and search all open pages through ShowPage, so each gets the same fallback for
  // a page the collection lacks.
  connect(contents, &QHelpContentWidget::linkActivated, browser_,
          [this](const QUrl& url) { ShowPage(url); });
  connect(index, &QHelpIndexWidget::documentActivated, browser_,
          [this](const QHelpLink& link, const QString&) { ShowPage(link.url); });
  // A keyword with several pages opens the first one without offering a choice.
  connect(index, &QHelpIndexWidget::documentsActivated, browser_,
          [this](const QList<QHelpLink>& links, const QString&) {
            if (!links.isEmpty()) ShowPage(links.front().url);
          });
  connect(indexFilter, &QLineEdit::textChanged, index,
          [index](const QString& text) { index->filterIndices(text); });
  // Return in the filter line opens the entry the filter left current in the index.
  connect(indexFilter, &QLineEdit::returnPressed, index, &QHelpIndexWidget::activateCurrentItem);
  connect(search->queryWidget(), &QHelpSearchQueryWidget::search, search, [search] {
    search->search(search->queryWidget()->searchInput());
  });
  connect(search->resultWidget(), &QHelpSearchResultWidget::requestShowLink, browser_,
          [this](const QUrl& url) { ShowPage(url); });
  // Pages not in the contents, or contents not yet built, give an invalid index and leave the
  // selection as it is.
  const auto markCurrent = [contents](const QUrl& page) {
    const QModelIndex at = contents->indexOf(page);
    if (at.isValid()) contents->setCurrentIndex(at);
  };
  connect(browser_, &QTextBrowser::sourceChanged, contents, markCurrent);
  // The contents are built in the background; open them once they are there.
  connect(engine_->contentModel(), &QHelpContentModel::contentsCreated, contents,
          [this, contents, markCurrent] {
            contents->expandAll();
            markCurrent(browser_->source());
          });
  // The search index is built on first use, beside the collection.
  connect(tabs, &QTabWidget::currentChanged, search,
          [tabs, searchPage, search, indexed = false]() mutable {
    // `indexed` is a mutable capture of this one connection, so only the first switch to the
    // Search tab schedules indexing.
    if (tabs->currentWidget() == searchPage && !indexed) {
      indexed = true;
      search->scheduleIndexDocumentation();
    }
  });
}

bool HelpWindow::ShowPage(const QUrl& url) {
  // A page counts as present only when findFile resolves it and the engine returns non-empty data
  // for it; otherwise the browser moves to AboutKovra.htm instead of staying on a blank page.
  const QUrl found = engine_->findFile(url);
  if (found.isValid() && !engine_->fileData(found).isEmpty()) {
    browser_->setSource(found);
    return true;
  }
  browser_->setSource(HelpTopicUrl(QStringLiteral("::/AboutKovra.htm")));
  return false;
}

// This is the URL findFile produced, which can differ from the one passed to ShowPage.
QUrl HelpWindow::CurrentPage() const { return browser_->source(); }
QString HelpWindow::CurrentTitle() const { return browser_->documentTitle(); }

}  // namespace kovra::monitor
