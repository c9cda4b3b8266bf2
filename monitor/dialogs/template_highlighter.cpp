/*
 * Marks every span that TokenSpans finds in a block as a bold, dark-blue keyword.
 * QSyntaxHighlighter calls highlightBlock once per text block, so a token is recognised only
 * within one line.
 */
#include "monitor/dialogs/template_highlighter.h"

#include "monitor/core/template_tokens.h"

namespace kovra::monitor {

TTemplateHighlighter::TTemplateHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

QTextCharFormat TTemplateHighlighter::TokenFormat() {
  QTextCharFormat f;
  f.setFontWeight(QFont::Bold);
  f.setForeground(QColor(0x00, 0x00, 0xa0));
  return f;
}

void TTemplateHighlighter::highlightBlock(const QString& text) {
  for (const TokenSpan& span : TokenSpans(text)) setFormat(span.start, span.length, TokenFormat());
}

}  // namespace kovra::monitor
