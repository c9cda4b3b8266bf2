// The help collection as built from help/: every listed page is in it, its
// links lead to pages that exist, ShowHelpTopic opens the window at the
// topic, and a missing collection gives the two errors the user sees.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QHelpEngine>
#include <QHelpEngineCore>
#include <QHelpSearchEngine>
#include <QSignalSpy>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "monitor/dialogs/help.h"
#include "monitor/dialogs/help_window.h"

using namespace kovra::monitor;

namespace {

// The path comes from KOVRA_BUILD_DIR; if that is unset it starts at "/bin", and initTestCase
// fails with the path as its message.
QString BuiltCollection() { return qEnvironmentVariable("KOVRA_BUILD_DIR") + "/bin/kovra.qhc"; }

// Each line of help/topics.txt that is neither blank nor starting with '#' names a page before its
// first '|'. If the file cannot be read the list is empty, and the check for the three named pages
// fails.
QStringList ListedPages() {
  QFile topics(qEnvironmentVariable("KOVRA_SOURCE_DIR") + "/help/topics.txt");
  if (!topics.open(QIODevice::ReadOnly)) return {};
  QStringList pages;
  for (const QByteArray& line : topics.readAll().split('\n'))
    if (!line.startsWith('#') && !line.trimmed().isEmpty())
      pages << QString::fromUtf8(line.split('|').front());
  return pages;
}

// Runs `show` and returns the text of the error box it raised (closing it).
QString ErrorShownBy(const std::function<void()>& show) {
  QString text;
  // A zero-delay timer fires only once an event loop runs, which here is the error box's own loop
  // started inside show. If show raises no box, text stays empty.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text();
      box->close();
    }
  });
  show();
  return text;
}

// The exact texts the user sees; the tests compare them character for character.
const QString kNotInstalled = QStringLiteral("Help system not installed!\n HTMLHELP cannot displayed!");
const QString kNotLoaded = QStringLiteral("Function HTMLHELP cannot loaded!");

}  // namespace

class HelpTest : public QObject {
  Q_OBJECT
  QTemporaryDir cache_;

 private slots:
  // XDG_CACHE_HOME is set before anything asks for the cache location, so the help window's copy
  // of the collection lands in cache_. SetHelpCollectionFile points every later ShowHelpTopic at
  // the built collection.
  void initTestCase() {
    QVERIFY(cache_.isValid());
    qputenv("XDG_CACHE_HOME", cache_.path().toUtf8());
    QVERIFY2(QFileInfo::exists(BuiltCollection()), qPrintable(BuiltCollection()));
    SetHelpCollectionFile(BuiltCollection());
  }

  // With or without the "::/" prefix, a page name maps to the same qthelp address under the
  // org.kovra.monitor namespace.
  void TopicNamesBecomeHelpAddresses_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("url");
    QTest::newRow("help file form") << "::/ShowLogs.htm" << "qthelp://org.kovra.monitor/doc/ShowLogs.htm";
    QTest::newRow("start page") << "::/AboutKovra.htm" << "qthelp://org.kovra.monitor/doc/AboutKovra.htm";
    QTest::newRow("bare page") << "Troubleshooting2.htm"
                               << "qthelp://org.kovra.monitor/doc/Troubleshooting2.htm";
  }
  void TopicNamesBecomeHelpAddresses() {
    QFETCH(QString, topic);
    QFETCH(QString, url);
    QCOMPARE(HelpTopicUrl(topic), QUrl(url));
  }

  void EveryListedPageIsInTheCollectionWithLiveLinks() {
    QHelpEngineCore engine(BuiltCollection());
    // setupData returns false if the collection cannot be opened, which would make every fileData
    // below empty.
    QVERIFY(engine.setupData());
    const QStringList pages = ListedPages();
    for (const char* named : {"AboutKovra.htm", "Troubleshooting2.htm", "ShowLogs.htm"})
      QVERIFY2(pages.contains(named), named);
    // The target is captured up to a quote, '#' or ':', so an anchor is cut off before the page is
    // looked up.
    static const QRegularExpression href(QStringLiteral("href=\"([^\"#:]+)"));
    static const QRegularExpression title(QStringLiteral("<title>([^<]+)</title>"));
    for (const QString& page : pages) {
      const QUrl url = HelpTopicUrl("::/" + page);
      const QString html = QString::fromUtf8(engine.fileData(url));
      QVERIFY2(!html.isEmpty(), qPrintable(page));
      QVERIFY2(title.match(html).hasMatch(), qPrintable(page));
      // A real page, not a stub: several paragraphs of text.
      QVERIFY2(html.count("<p>") + html.count("<tr>") >= 4, qPrintable(page));
      for (auto it = href.globalMatch(html); it.hasNext();) {
        const QString target = it.next().captured(1);
        // Every link target must resolve to a non-empty page in the same collection.
        QVERIFY2(!engine.fileData(HelpTopicUrl("::/" + target)).isEmpty(),
                 qPrintable(page + " links to missing " + target));
      }
    }
  }

  void ShowHelpTopicOpensTheTopic() {
    QWidget main;
    main.show();
    ShowHelpTopic(&main, "::/ShowLogs.htm");
    // ShowHelpTopic makes the help window a child of the widget passed in, so findChild finds it
    // under main.
    auto* help = main.findChild<HelpWindow*>();
    QVERIFY(help);
    QVERIFY(help->isVisible());
    QCOMPARE(help->CurrentTitle(), QStringLiteral("Show Logs"));
    QCOMPARE(help->CurrentPage().fileName(), QStringLiteral("ShowLogs.htm"));
    // The window works on a copy in the user's cache, not beside the program.
    QVERIFY(QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                              "/help/kovra.qhc"));
    QVERIFY(QStandardPaths::writableLocation(QStandardPaths::CacheLocation).startsWith(cache_.path()));

    // The same window moves to the next topic.
    ShowHelpTopic(&main, "::/Troubleshooting2.htm");
    // A second call reuses the one window rather than opening another.
    QCOMPARE(main.findChildren<HelpWindow*>().size(), 1);
    QCOMPARE(help->CurrentTitle(), QStringLiteral("Troubleshooting"));

    // Asked from a modal dialog, it belongs to that dialog so it can be used.
    QDialog modal(&main);
    modal.setModal(true);
    modal.show();
    ShowHelpTopic(&modal, "::/ChangePassword.htm");
    // Called from a modal dialog, the help window is reparented to that dialog, because a window
    // under main would be blocked by the modal.
    QCOMPARE(help->parentWidget(), &modal);
    QVERIFY(help->isVisible());
    QCOMPARE(help->CurrentPage().fileName(), QStringLiteral("ChangePassword.htm"));
    modal.close();
  }

  // Asked from a window in the screen's bottom right corner, the help window
  // still opens wholly on that screen.
  void HelpWindowOpensOnTheScreen() {
    QWidget main;
    const QRect area = main.screen()->availableGeometry();
    // The main window is placed 250 by 150 pixels in from the bottom right edges and is 240 by
    // 140, so opening the help window at main's position would run past the screen edge.
    main.setGeometry(QRect(area.right() - 250, area.bottom() - 150, 240, 140));
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    ShowHelpTopic(&main, "::/MainWindow.htm");
    auto* help = main.findChild<HelpWindow*>();
    QVERIFY(help && help->isVisible());
    // On failure the message shows the help window's frame and the size of the available area.
    QVERIFY2(area.contains(help->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4 outside %5x%6")
                            .arg(help->frameGeometry().x()).arg(help->frameGeometry().y())
                            .arg(help->frameGeometry().width()).arg(help->frameGeometry().height())
                            .arg(area.width()).arg(area.height())));
    help->close();
  }

  void UnknownTopicShowsTheStartPage() {
    QTemporaryDir dir;
    // Both the .qhc and its .qch are copied; MissingCollection shows that the .qhc alone gives
    // kNotLoaded.
    QVERIFY(QFile::copy(BuiltCollection(), dir.path() + "/kovra.qhc"));
    QVERIFY(QFile::copy(QFileInfo(BuiltCollection()).path() + "/kovra.qch", dir.path() + "/kovra.qch"));
    HelpWindow window(dir.path() + "/kovra.qhc", nullptr);
    QVERIFY(window.Ready());
    // ShowPage returns false for a page not in the collection, yet the window falls back to the
    // start page.
    QVERIFY(!window.ShowPage(HelpTopicUrl("::/NoSuchPage.htm")));
    QCOMPARE(window.CurrentPage().fileName(), QStringLiteral("AboutKovra.htm"));
  }

  void SearchFindsPagesByWord() {
    // A copy, so the search index the engine writes stays in the test's folder.
    QTemporaryDir dir;
    // The engine writes its search index next to the collection, which keeps it inside the
    // temporary copy.
    QVERIFY(QFile::copy(BuiltCollection(), dir.path() + "/kovra.qhc"));
    QVERIFY(QFile::copy(QFileInfo(BuiltCollection()).path() + "/kovra.qch", dir.path() + "/kovra.qch"));
    QHelpEngine engine(dir.path() + "/kovra.qhc");
    QVERIFY(engine.setupData());
    QHelpSearchEngine* search = engine.searchEngine();
    QSignalSpy indexed(search, &QHelpSearchEngine::indexingFinished);
    search->reindexDocumentation();
    // Indexing and searching finish asynchronously; each wait allows up to 20 seconds for the
    // signal.
    QVERIFY(indexed.wait(20000));
    QSignalSpy searched(search, &QHelpSearchEngine::searchingFinished);
    search->search(QStringLiteral("separator"));
    QVERIFY(searched.wait(20000));
    QStringList found;
    for (const QHelpSearchResult& r : search->searchResults(0, search->searchResultCount()))
      found << r.url().fileName();
    QVERIFY2(found.contains("ShowLogs.htm"), qPrintable(found.join(',')));
  }

  void MissingCollection() {
    QTemporaryDir dir;
    // A missing file gives kNotInstalled, and the built collection gives an empty string, meaning
    // no problem.
    QCOMPARE(HelpCollectionProblem(dir.path() + "/kovra.qhc"), kNotInstalled);
    QCOMPARE(HelpCollectionProblem(BuiltCollection()), QString());

    // The collection without the pages it registers.
    QVERIFY(QFile::copy(BuiltCollection(), dir.path() + "/kovra.qhc"));
    QCOMPARE(HelpCollectionProblem(dir.path() + "/kovra.qhc"), kNotLoaded);

    QWidget main;
    main.show();
    SetHelpCollectionFile(dir.path() + "/missing.qhc");
    // A missing collection raises the error box and creates no help window.
    QCOMPARE(ErrorShownBy([&] { ShowHelpTopic(&main, "::/ShowLogs.htm"); }), kNotInstalled);
    QVERIFY(!main.findChild<HelpWindow*>());
    SetHelpCollectionFile(dir.path() + "/kovra.qhc");
    QCOMPARE(ErrorShownBy([&] { ShowHelpTopic(&main, "::/ShowLogs.htm"); }), kNotLoaded);
    // Reset to the built collection so the global help setting is left as initTestCase set it.
    SetHelpCollectionFile(BuiltCollection());
  }
};

QTEST_MAIN(HelpTest)
#include "test_help.moc"
