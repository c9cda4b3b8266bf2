// The notify-mail templates as the template editors see them: the eleven
// tokens, the built-in texts (the same the server falls back to), where the
// tokens sit in a line for highlighting, which tokens the Insert TAG menu
// offers, the preview with sample values, and Apply's writes.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace kovra::monitor {

class MonitorSettings;

enum class NagTemplateKind { General, AfterRetry };

// All eleven tokens, in the Insert TAG menu's order.
QStringList NagTokens();
// The menu's entries for a kind (the after-retry editor has no %RETRYINFO).
QStringList NagMenuTokens(NagTemplateKind kind);

// Which control last had the focus in the editor.
enum class NagFocus { Template, RetryInfo, Other };
// Whether the menu entry `token` is enabled for that focus (general editor;
// the after-retry editor enables every entry).
bool NagTokenEnabled(NagTemplateKind kind, const QString& token, NagFocus focus);

QStringList BuiltInNagTemplate(NagTemplateKind kind);
QString DefaultRetryInfo();

// Where tokens stand in one line: start and length of each occurrence.
struct TokenSpan {
  int start = 0, length = 0;
  bool operator==(const TokenSpan&) const = default;
};
std::vector<TokenSpan> TokenSpans(const QString& line);

// The preview's sample values.
struct NagSamples {
  QString from = QStringLiteral("john.smith@sample-office.example");
  QString date = QStringLiteral("Wed, 13 Nov 2002 15:15:49 +0800");
  QString subject = QStringLiteral("Notify-mail test");
  QString retryCount = QStringLiteral("10");
  QString retryTotalCount = QStringLiteral("10");
  QString retryInterval = QStringLiteral("30 minutes");
  QString failAddresses = QStringLiteral("nobody@unknown-domain.example");
  QStringList errorLog;
  QStringList message;
};
NagSamples DefaultNagSamples();

// The template's lines with the first occurrence of each token replaced in
// each line; `retryInfo` is the general editor's retry-info line.
QString PreviewNagTemplate(NagTemplateKind kind, const QStringList& lines, const QString& serverName,
                           const QString& retryInfo, const NagSamples& samples = DefaultNagSamples());

// Apply: the template file and the Settings.ini keys of the kind, and the
// values in the settings store. False (with nothing in the store changed)
// when the template file cannot be written.
struct NagApply {
  QString text, subject, retryInfo;
  bool includeSubject = true;
};
bool ApplyNagTemplate(MonitorSettings& settings, NagTemplateKind kind, const NagApply& values);

// The template file's text when it exists, else the built-in lines.
QString LoadNagTemplateText(const MonitorSettings& settings, NagTemplateKind kind);

}  // namespace kovra::monitor
