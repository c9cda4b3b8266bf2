// "IP List": a user's own address list, edited on a copy that the caller
// takes back only when the dialog closes with OK.
#pragma once

#include <QDialog>
#include <QStringList>

namespace kovra::monitor {

class TIPRangeEditor;

class TFormUserIPList : public QDialog {
  Q_OBJECT

 public:
  explicit TFormUserIPList(const QStringList& lines, QWidget* parent = nullptr);

  QStringList Lines() const;
  TIPRangeEditor* Editor() const { return editor_; }

 private:
  TIPRangeEditor* editor_ = nullptr;
};

}  // namespace kovra::monitor
