#include "monitor/dialogs/help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEngineCore>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>

#include "monitor/core/window_placement.h"
#include "monitor/dialogs/help_window.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

namespace {

const QString kNamespace = QStringLiteral("org.kovra.monitor");
const QString kFolder = QStringLiteral("doc");

QString& CollectionOverride() {
  static QString path;
  return path;
}

// The one help window of the process; it lives as a child of the window that
// last asked for help, so that window's modality does not block it.
QPointer<HelpWindow>& OpenHelpWindow() {
  static QPointer<HelpWindow> window;
  return window;
}

// The help window writes its search index beside the collection it opens.
// It opens a copy in the user's cache, so the program's folder (by default
// also the data folder) gets no files of it and the installed collection is
// never changed.
QString CollectionForWindow(const QString& file) {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (cache.isEmpty() || !QDir().mkpath(cache + QStringLiteral("/help"))) return file;
  const QString copy = cache + QStringLiteral("/help/kovra.qhc");
  QFile::remove(copy);
  QHelpEngineCore engine(file);
  if (engine.setupData() && engine.copyCollectionFile(copy)) return copy;
  return file;
}

}  // namespace

QString HelpCollectionFile() {
  if (!CollectionOverride().isEmpty()) return CollectionOverride();
  return QCoreApplication::applicationDirPath() + QStringLiteral("/kovra.qhc");
}

void SetHelpCollectionFile(const QString& path) {
  CollectionOverride() = path;
  delete OpenHelpWindow().data();
}

QUrl HelpTopicUrl(const QString& topic) {
  QString page = topic;
  if (page.startsWith(QStringLiteral("::"))) page.remove(0, 2);
  while (page.startsWith(QLatin1Char('/'))) page.remove(0, 1);
  QUrl url;
  url.setScheme(QStringLiteral("qthelp"));
  url.setHost(kNamespace);
  url.setPath(QLatin1Char('/') + kFolder + QLatin1Char('/') + page);
  return url;
}

QString HelpCollectionProblem(const QString& collectionFile) {
  const QFileInfo info(collectionFile);
  if (!info.isFile() || !info.isReadable())
    return QStringLiteral("Help system not installed!\n HTMLHELP cannot displayed!");
  QHelpEngineCore engine(collectionFile);
  engine.setReadOnly(true);
  if (!engine.setupData() || !engine.registeredDocumentations().contains(kNamespace) ||
      !QFileInfo::exists(engine.documentationFileName(kNamespace)))
    return QStringLiteral("Function HTMLHELP cannot loaded!");
  return {};
}

// The help window opens over its owner but always wholly on the screen the
// owner is on, shrunk when that screen is small.
static void FitHelpWindow(QWidget* help, QWidget* owner) {
  QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect inner = ClientArea(screen->availableGeometry());
  const QRect owned = owner && owner->isVisible() ? owner->geometry() : QRect();
  help->setGeometry(CentredOn(owned, help->size().boundedTo(inner.size()), inner));
}

void ShowHelpTopic(QWidget* window, const QString& topic) {
  QWidget* owner = window ? window->window() : nullptr;
  QPointer<HelpWindow>& help = OpenHelpWindow();
  if (!help) {
    const QString problem = HelpCollectionProblem(HelpCollectionFile());
    if (!problem.isEmpty()) {
      ShowError(problem, window);
      return;
    }
    help = new HelpWindow(CollectionForWindow(HelpCollectionFile()), owner);
    if (!help->Ready()) {
      delete help.data();
      ShowError(QStringLiteral("Function HTMLHELP cannot loaded!"), window);
      return;
    }
  } else if (help->parentWidget() != owner) {
    const QRect geometry = help->geometry();
    help->setParent(owner, Qt::Window);
    help->setGeometry(geometry);
  }
  help->ShowPage(HelpTopicUrl(topic));
  if (!help->isVisible()) FitHelpWindow(help, owner);
  help->show();
  help->raise();
  help->activateWindow();
}

}  // namespace kovra::monitor
