// The monitor's help: a Qt Help collection (kovra.qhc with kovra.qch) built
// from the pages in help/ and installed beside the executable, shown in one
// help window with contents, index and search.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace kovra::monitor {

// Opens the help window at `topic`, a page name such as "::/ShowLogs.htm",
// in front of `window` (and usable while `window` is modal). When the
// collection cannot be used the user gets an error box instead.
void ShowHelpTopic(QWidget* window, const QString& topic);

// The collection in use: "kovra.qhc" beside the executable unless set.
QString HelpCollectionFile();
void SetHelpCollectionFile(const QString& path);

// "::/ShowLogs.htm" -> qthelp://org.kovra.monitor/doc/ShowLogs.htm
QUrl HelpTopicUrl(const QString& topic);

// Why the collection cannot show help, as the user is told; empty when it
// can. A missing collection and one without our documentation differ.
QString HelpCollectionProblem(const QString& collectionFile);

}  // namespace kovra::monitor
