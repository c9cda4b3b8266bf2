// "Login to Server": asks the administrator's password when the monitor
// connects. The user name is fixed; the communication module reads
// Password() after exec() returned Accepted.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace kovra::monitor {

// OK is offered once the password holds something besides blanks.
bool LoginOkEnabled(const QString& password);

class TFormLogin : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLogin(QWidget* parent = nullptr);

  QString Password() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* edtUsername_;
  QLineEdit* edtPassword_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
};

}  // namespace kovra::monitor
