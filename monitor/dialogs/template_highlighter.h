// Shows the notify-mail tokens (%FROM, %QUOTES ...) of a template as
// keywords: bold and coloured where they stand.
#pragma once

#include <QSyntaxHighlighter>
#include <QTextCharFormat>

namespace kovra::monitor {

class TTemplateHighlighter : public QSyntaxHighlighter {
  Q_OBJECT
 public:
  explicit TTemplateHighlighter(QTextDocument* document);
  static QTextCharFormat TokenFormat();

 protected:
  void highlightBlock(const QString& text) override;
};

}  // namespace kovra::monitor
