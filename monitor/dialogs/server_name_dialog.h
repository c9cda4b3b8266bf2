// "Server Name": edits the name the server announces. The Options dialog
// pre-fills it and takes Name() on Accepted; the name reaches the server only
// when the Options dialog is saved.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace kovra::monitor {

// At most this many characters are accepted.
constexpr int kServerNameMaxLength = 16;

// Save waits for the first change of the text; from then on any text,
// empty included, may be saved.
bool ServerNameSaveEnabled(bool changedSinceOpened);

class TFormChangeServerName : public QDialog {
  Q_OBJECT
 public:
  explicit TFormChangeServerName(const QString& currentName, QWidget* parent = nullptr);

  QString Name() const;

 private:
  QLineEdit* edtServerName_;
  QPushButton* btnSave_;
  QPushButton* btnCancel_;
};

}  // namespace kovra::monitor
