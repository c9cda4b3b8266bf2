/*
 * Supports the editor for the two notice templates, the general one and the one sent after
 * retrying. It covers which tokens the menu offers and when each is enabled, the built-in texts,
 * where tokens sit in a line, and a preview filled from sample values. LoadNagTemplateText reads
 * the template file or falls back to the built-in text. ApplyNagTemplate writes the lines back and
 * stores the subject, the include-subject flag and the retry info in both the mirrored settings
 * and Settings.ini.
 */
#include "monitor/core/template_tokens.h"

#include <algorithm>

#include "common/durable_file.h"
#include "common/settings_keys.h"
#include "monitor/core/monitor_settings.h"
#include "platform/ini_file.h"

namespace kovra::monitor {
namespace {

const QString kRetryTotal = QStringLiteral("%RETRYTOTALCOUNT");
const QString kRetryInterval = QStringLiteral("%RETRYINTERVAL");
const QString kServerName = QStringLiteral("%SERVERNAME");

// Replaces only the first occurrence, so a token used twice in one line is filled only once in the
// preview.
void ReplaceFirst(QString& text, const QString& token, const QString& value) {
  const int at = text.indexOf(token);
  if (at >= 0) text.replace(at, token.size(), value);
}

}  // namespace

// This order is the menu order. TokenSpans re-sorts its own copy by length.
QStringList NagTokens() {
  return {kServerName,
          QStringLiteral("%FROM"),
          QStringLiteral("%DATE"),
          QStringLiteral("%SUBJECT"),
          QStringLiteral("%FAILADDRESSES"),
          QStringLiteral("%RETRYCOUNT"),
          QStringLiteral("%RETRYINFO"),
          kRetryTotal,
          kRetryInterval,
          QStringLiteral("%ERRORLOG"),
          QStringLiteral("%QUOTES")};
}

QStringList NagMenuTokens(NagTemplateKind kind) {
  QStringList t = NagTokens();
  // The after-retry template has no retry info line, so its menu leaves out %RETRYINFO.
  if (kind == NagTemplateKind::AfterRetry) t.removeAll(QStringLiteral("%RETRYINFO"));
  return t;
}

bool NagTokenEnabled(NagTemplateKind kind, const QString& token, NagFocus focus) {
  // For the after-retry kind every token is enabled, whatever has focus. Example for the general
  // kind: %RETRYINTERVAL is enabled only while the retry-info line has focus, and %FROM only while
  // the template text has it. With neither focused, only %SERVERNAME is enabled.
  if (kind == NagTemplateKind::AfterRetry || token == kServerName) return true;
  // The retry-info line knows only its own three tokens; the template text
  // takes everything else.
  const bool retryToken = token == kRetryTotal || token == kRetryInterval;
  if (focus == NagFocus::RetryInfo) return retryToken;
  if (focus == NagFocus::Template) return !retryToken;
  return false;
}

QStringList BuiltInNagTemplate(NagTemplateKind kind) {
  QStringList lines = {QStringLiteral("Hi, This is the %SERVERNAME.")};
  // The general text places %RETRYINFO on its own line. The after-retry text writes the retry
  // count and interval straight into its sentence.
  if (kind == NagTemplateKind::General) {
    lines << QStringLiteral(
                 "I'm afraid I wasn't able to deliver your message to the following addresses. This is a "
                 "permanent error. I've given up. Sorry it didn't work out.")
          << QString() << QStringLiteral("%RETRYINFO");
  } else {
    lines << QStringLiteral(
        "I'm afraid I wasn't able to deliver your message to the following addresses. I have tried for "
        "%RETRYTOTALCOUNT times with interval %RETRYINTERVAL, but still failed. This is a permanent error. "
        "I've given up. Sorry it didn't work out.");
  }
  lines << QString() << QStringLiteral("--- Failed addresses.") << QString() << QStringLiteral("%FAILADDRESSES")
        << QString() << QStringLiteral("--- Message information.") << QStringLiteral("From: %FROM")
        << QStringLiteral("Date: %DATE") << QStringLiteral("Subject: %SUBJECT")
        << QStringLiteral("Retry Count: %RETRYCOUNT") << QString() << QStringLiteral("--- Error Logs.")
        << QStringLiteral("%ERRORLOG") << QString() << QStringLiteral("--- Below this line is a copy of the message.")
        << QString() << QStringLiteral("%QUOTES");
  return lines;
}

QString DefaultRetryInfo() {
  return QStringLiteral(
      "%SERVERNAME has turn on the Retry-delivery, this email will be retried for %RETRYTOTALCOUNT times and "
      "interval is %RETRYINTERVAL.");
}

std::vector<TokenSpan> TokenSpans(const QString& line) {
  // Longer tokens first, so %RETRYCOUNT is not taken for a prefix of
  // anything and %RETRYTOTALCOUNT wins where both could match.
  QStringList tokens = NagTokens();
  std::sort(tokens.begin(), tokens.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
  std::vector<TokenSpan> spans;
  int at = 0;
  // Each "%" is tried against the tokens. A match records a span and skips past the token;
  // otherwise the scan moves one character on. Example: "x %RETRYTOTALCOUNT %Z" gives one span,
  // {2, 16}.
  while ((at = line.indexOf(QLatin1Char('%'), at)) >= 0) {
    int length = 0;
    for (const QString& t : tokens)
      if (line.mid(at, t.size()) == t) {
        length = int(t.size());
        break;
      }
    if (length > 0) {
      spans.push_back({at, length});
      at += length;
    } else {
      ++at;
    }
  }
  return spans;
}

NagSamples DefaultNagSamples() {
  NagSamples s;
  s.errorLog = {
      QStringLiteral("[1][1][1]* Processing Mail..."),
      QStringLiteral("[1][1][1]* Processing Recipients Group..."),
      QStringLiteral("[1][1][1]* Send via SMTP Server: [Internal Delivery Engine]"),
      QStringLiteral("[1][1][1]* Delivery Use Group and Group By Mail Server"),
      QStringLiteral("[1][1][1]* Resolving address: unknown-domain.example"),
      QStringLiteral("[1][1][1]* Via DNS: 192.0.2.53 >>>"),
      QStringLiteral("[1][1][1]* Resolve fail. Name not found"),
      QStringLiteral("[1][1][1]* Use address: unknown-domain.example"),
      QStringLiteral("[1][1][1]* Connect to unknown-domain.example"),
      QStringLiteral("[1][1][1]* Connect fail - Host not found"),
  };
  s.message = {
      QStringLiteral("From: \"John Smith\" <john.smith@sample-office.example>"),
      QStringLiteral("To: <nobody@unknown-domain.example>"),
      QStringLiteral("Subject: Notify-mail test"),
      QStringLiteral("Date: Wed, 13 Nov 2002 15:10:02 +0800"),
      QStringLiteral("MIME-Version: 1.0"),
      QStringLiteral("Content-Type: multipart/alternative; boundary=\"----=_Part_sample\""),
      QString(),
      QStringLiteral("------=_Part_sample"),
      QStringLiteral("Content-Type: text/plain; charset=us-ascii"),
      QString(),
      QStringLiteral("Hello, the offer is attached as promised."),
      QString(),
      QStringLiteral("------=_Part_sample"),
      QStringLiteral("Content-Type: text/html; charset=us-ascii"),
      QString(),
      QStringLiteral("<html><body><p>Hello, the offer is attached as promised.</p></body></html>"),
      QString(),
      QStringLiteral("------=_Part_sample--"),
  };
  return s;
}

QString PreviewNagTemplate(NagTemplateKind kind, const QStringList& lines, const QString& serverName,
                           const QString& retryInfo, const NagSamples& samples) {
  // The retry info line is filled with its own count, interval and server name up front, because
  // for the general kind it is pasted into a line only after that line's server name was already
  // replaced.
  QString info = retryInfo;
  ReplaceFirst(info, kRetryTotal, samples.retryTotalCount);
  ReplaceFirst(info, kRetryInterval, samples.retryInterval);
  ReplaceFirst(info, kServerName, serverName);
  QStringList out;
  for (QString line : lines) {
    ReplaceFirst(line, QStringLiteral("%FROM"), samples.from);
    ReplaceFirst(line, QStringLiteral("%DATE"), samples.date);
    ReplaceFirst(line, QStringLiteral("%SUBJECT"), samples.subject);
    ReplaceFirst(line, QStringLiteral("%RETRYCOUNT"), samples.retryCount);
    ReplaceFirst(line, QStringLiteral("%ERRORLOG"), samples.errorLog.join(QLatin1Char('\n')));
    ReplaceFirst(line, QStringLiteral("%QUOTES"), samples.message.join(QLatin1Char('\n')));
    ReplaceFirst(line, QStringLiteral("%FAILADDRESSES"), samples.failAddresses);
    // Retry tokens in the template text are filled only for the after-retry kind. In the general
    // kind they stay as typed.
    if (kind == NagTemplateKind::AfterRetry) {
      ReplaceFirst(line, kRetryTotal, samples.retryTotalCount);
      ReplaceFirst(line, kRetryInterval, samples.retryInterval);
    }
    ReplaceFirst(line, kServerName, serverName);
    // Inserted last, so the tokens inside the already filled info line are not processed again.
    if (kind == NagTemplateKind::General) ReplaceFirst(line, QStringLiteral("%RETRYINFO"), info);
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

QString LoadNagTemplateText(const MonitorSettings& settings, NagTemplateKind kind) {
  const std::string& path = kind == NagTemplateKind::General ? settings.paths.nagMail : settings.paths.nagMailAR;
  std::string text;
  // A missing or unreadable file yields the built-in template.
  if (!ReadWholeFile(path, text)) return BuiltInNagTemplate(kind).join(QLatin1Char('\n'));
  QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
  // CRLF line ends are turned into LF, and one trailing newline is dropped so the editor shows no
  // empty last line.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (t.endsWith(QLatin1Char('\n'))) t.chop(1);
  return t;
}

bool ApplyNagTemplate(MonitorSettings& settings, NagTemplateKind kind, const NagApply& values) {
  const bool general = kind == NagTemplateKind::General;
  const std::string& path = general ? settings.paths.nagMail : settings.paths.nagMailAR;
  std::vector<std::string> lines;
  for (const QString& l : values.text.split(QLatin1Char('\n'))) lines.push_back(l.toStdString());
  // Splitting empty text gives one empty line. Clearing it saves an empty file instead.
  if (values.text.isEmpty()) lines.clear();
  // If the file cannot be saved, no setting is changed.
  if (!SaveTextList(path, lines)) return false;

  MirroredSettings& v = settings.values;
  if (general) {
    v.NagMessageSubject = values.subject.toStdString();
    v.IncludeSubject = values.includeSubject;
    v.RetryInfo = values.retryInfo.toStdString();
  } else {
    v.NagMessageSubjectAR = values.subject.toStdString();
    v.IncludeSubjectAR = values.includeSubject;
  }
  platform::IniFile ini(settings.paths.settingsIni);
  // Settings.ini is written with owner-only permissions.
  ini.SetFileMode(0600);
  // ok collects every write's result, so one failure makes the call return false while the
  // remaining keys are still written.
  bool ok = true;
  if (general) {
    ok &= ini.WriteString(keys::NagMessageSubject.section, keys::NagMessageSubject.name, v.NagMessageSubject);
  } else {
    ok &= ini.WriteString(keys::NagMessageSubjectAR.section, keys::NagMessageSubjectAR.name, v.NagMessageSubjectAR);
  }
  // One key serves both kinds; the server reads it for both notices.
  ok &= ini.WriteBool(keys::IncludeSubject.section, keys::IncludeSubject.name, v.IncludeSubject);
  ok &= ini.WriteString(keys::RetryInfo.section, keys::RetryInfo.name, v.RetryInfo);
  return ok;
}

}  // namespace kovra::monitor
