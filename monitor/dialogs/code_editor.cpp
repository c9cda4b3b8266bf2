/*
 * Keeps its own undo and redo stacks of whole-text snapshots in place of the document's disabled
 * history: every content change reaches Recorded, which pushes the text before the change unless
 * the change continues a run of typing. Undo and Redo swap snapshots between the two stacks and
 * Restore sets the text back with recording suppressed. A gutter widget beside the viewport paints
 * line numbers, its width following the block count.
 */
#include "monitor/dialogs/code_editor.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QTextBlock>

namespace kovra::monitor {
namespace {

// The gutter is a child of the editor that asks the editor for its width and its painting.
class LineNumberArea : public QWidget {
 public:
  explicit LineNumberArea(TCodeEditor* editor) : QWidget(editor), editor_(editor) {}
  QSize sizeHint() const override { return {editor_->LineNumberAreaWidth(), 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override { editor_->PaintLineNumbers(event); }

 private:
  TCodeEditor* editor_;
};

}  // namespace

TCodeEditor::TCodeEditor(QWidget* parent) : QPlainTextEdit(parent), lineNumbers_(new LineNumberArea(this)) {
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setLineWrapMode(QPlainTextEdit::NoWrap);
  // The document's own history cannot be limited, so this editor keeps one.
  document()->setUndoRedoEnabled(false);
  // The left margin is recomputed when the line count changes, because the gutter widens with each
  // extra digit.
  connect(this, &QPlainTextEdit::blockCountChanged, this,
          [this] { setViewportMargins(LineNumberAreaWidth(), 0, 0, 0); });
  // A scroll moves the gutter by the same dy; any other update repaints only the gutter strip
  // beside the changed rectangle.
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
    if (dy)
      lineNumbers_->scroll(0, dy);
    else
      lineNumbers_->update(0, rect.y(), lineNumbers_->width(), rect.height());
  });
  connect(document(), &QTextDocument::contentsChange, this, &TCodeEditor::Recorded);
  setViewportMargins(LineNumberAreaWidth(), 0, 0, 0);
}

int TCodeEditor::LineNumberAreaWidth() const {
  int digits = 2;
  // At least two digits, one more for each factor of ten past 99; for example 1234 lines go 1234
  // to 123 to 12, giving four digits.
  for (int max = std::max(1, blockCount()); max >= 100; max /= 10) ++digits;
  return 8 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits;
}

void TCodeEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect cr = contentsRect();
  lineNumbers_->setGeometry(QRect(cr.left(), cr.top(), LineNumberAreaWidth(), cr.height()));
}

void TCodeEditor::PaintLineNumbers(QPaintEvent* event) {
  QPainter painter(lineNumbers_);
  painter.fillRect(event->rect(), palette().color(QPalette::Window));
  painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
  QTextBlock block = firstVisibleBlock();
  int number = block.blockNumber();
  int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
  int bottom = top + qRound(blockBoundingRect(block).height());
  // Walks down from the first visible block until past the damaged area; blockNumber counts from
  // zero, hence number + 1.
  while (block.isValid() && top <= event->rect().bottom()) {
    if (block.isVisible() && bottom >= event->rect().top())
      painter.drawText(0, top, lineNumbers_->width() - 4, fontMetrics().height(), Qt::AlignRight,
                       QString::number(number + 1));
    block = block.next();
    top = bottom;
    bottom = top + qRound(blockBoundingRect(block).height());
    ++number;
  }
}

void TCodeEditor::SetText(const QString& text) {
  // restoring_ keeps Recorded from recording the load; the history is then cleared and before_
  // becomes the new baseline.
  restoring_ = true;
  setPlainText(text);
  restoring_ = false;
  undo_.clear();
  redo_.clear();
  before_ = toPlainText();
  typingEnd_ = -1;
}

// Selecting the whole document and inserting makes the replacement one content change; clearing
// typingEnd_ before and after keeps it from joining a typing run on either side.
void TCodeEditor::ReplaceText(const QString& text) {
  QTextCursor c(document());
  c.select(QTextCursor::Document);
  typingEnd_ = -1;
  c.insertText(text);
  typingEnd_ = -1;
}

void TCodeEditor::Recorded(int position, int removed, int added) {
  if (restoring_) return;
  const QString now = toPlainText();
  // Changes that leave the plain text as it was, such as formatting only, are not recorded.
  if (now == before_) return;
  // One character typed right after the previous one continues its step.
  const bool typing = removed == 0 && added == 1 && now.at(position) != QLatin1Char('\n');
  // Typing "abc" at position 0 pushes one snapshot for "a" and sets typingEnd_ to 1; "b" at 1 and
  // "c" at 2 match it and push nothing, so one Undo removes all three. A newline or any deletion
  // starts a new step.
  if (!(typing && position == typingEnd_)) {
    undo_.append({before_, position});
    while (undo_.size() > kUndoSteps) undo_.removeFirst();
  }
  redo_.clear();
  typingEnd_ = typing ? position + 1 : -1;
  before_ = now;
}

void TCodeEditor::Restore(const Snapshot& s) {
  restoring_ = true;
  setPlainText(s.text);
  restoring_ = false;
  before_ = toPlainText();
  typingEnd_ = -1;
  QTextCursor c = textCursor();
  // The saved cursor is clamped to the restored text's length.
  c.setPosition(std::min<int>(s.cursor, int(s.text.size())));
  setTextCursor(c);
}

void TCodeEditor::Undo() {
  if (undo_.isEmpty()) return;
  // The current text and cursor go onto the other stack before restoring, so Redo can return to
  // them.
  redo_.append({toPlainText(), textCursor().position()});
  Restore(undo_.takeLast());
}

void TCodeEditor::Redo() {
  if (redo_.isEmpty()) return;
  undo_.append({toPlainText(), textCursor().position()});
  Restore(redo_.takeLast());
}

void TCodeEditor::keyPressEvent(QKeyEvent* event) {
  // Undo and Redo shortcuts are caught before the base class sees them.
  if (event->matches(QKeySequence::Undo)) {
    Undo();
    return;
  }
  if (event->matches(QKeySequence::Redo)) {
    Redo();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

// The standard Undo and Redo entries are rewired to this editor's stacks and enabled by their
// sizes; the menu is deleted after it closes because createStandardContextMenu hands it to the
// caller.
void TCodeEditor::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu(event->pos());
  // The standard entries speak to the document's history, which is off.
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String("edit-undo")) {
      a->disconnect();
      a->setEnabled(!undo_.isEmpty());
      connect(a, &QAction::triggered, this, &TCodeEditor::Undo);
    } else if (a->objectName() == QLatin1String("edit-redo")) {
      a->disconnect();
      a->setEnabled(!redo_.isEmpty());
      connect(a, &QAction::triggered, this, &TCodeEditor::Redo);
    }
  }
  menu->exec(event->globalPos());
  delete menu;
}

}  // namespace kovra::monitor
