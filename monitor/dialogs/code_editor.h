// The template text editor: a plain-text editor in a fixed-pitch font with
// the line numbers in a gutter on its left and an undo history of its own
// that keeps the last ten steps (typing in one run counts as one step).
#pragma once

#include <QList>
#include <QPlainTextEdit>

namespace kovra::monitor {

class TCodeEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kUndoSteps = 10;

  explicit TCodeEditor(QWidget* parent = nullptr);

  // Replaces the text and forgets the history (opening a template).
  void SetText(const QString& text);
  // Replaces the text as one step that can be undone (Clear, Load Default,
  // Load from file).
  void ReplaceText(const QString& text);

  int AvailableUndoSteps() const { return int(undo_.size()); }
  int AvailableRedoSteps() const { return int(redo_.size()); }
  void Undo();
  void Redo();

  int LineNumberAreaWidth() const;
  void PaintLineNumbers(QPaintEvent* event);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct Snapshot {
    QString text;
    int cursor = 0;
  };
  void Recorded(int position, int removed, int added);
  void Restore(const Snapshot& s);

  QWidget* lineNumbers_;
  QList<Snapshot> undo_, redo_;
  QString before_;        // the text as it was before the latest change
  int typingEnd_ = -1;    // where a run of typing would continue; -1: no run
  bool restoring_ = false;
};

}  // namespace kovra::monitor
