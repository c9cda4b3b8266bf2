// The help window behind ShowHelpTopic: contents, index and search on the
// left, the page on the right.
#pragma once

#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

class QHelpEngine;

namespace kovra::monitor {

// Shows pages stored in the help collection (qthelp:// addresses); other
// links open in the desktop's browser.
class HelpBrowser : public QTextBrowser {
  Q_OBJECT
 public:
  HelpBrowser(QHelpEngine* engine, QWidget* parent);
  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  void doSetSource(const QUrl& name, QTextDocument::ResourceType type) override;

 private:
  QHelpEngine* engine_;
};

class HelpWindow : public QWidget {
  Q_OBJECT
 public:
  // False from Ready() when the collection could not be set up.
  HelpWindow(const QString& collectionFile, QWidget* parent);
  bool Ready() const { return ready_; }

  // Shows the page; false (and the start page) when the collection lacks it.
  bool ShowPage(const QUrl& url);
  QUrl CurrentPage() const;
  QString CurrentTitle() const;

 private:
  QHelpEngine* engine_;
  HelpBrowser* browser_;
  bool ready_ = false;
};

}  // namespace kovra::monitor
