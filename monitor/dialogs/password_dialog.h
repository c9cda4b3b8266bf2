// "Change Passowrd": the administrator's new password, typed twice. The main
// window sends it with ChangeAdminPassword after exec() returned Accepted.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kovra::monitor {

// Save is offered while both boxes hold more than blanks, they are equal, the
// new password has at least 7 characters after trimming and does not start
// with a space.
bool PasswordSaveEnabled(const QString& newPassword, const QString& confirmation);
// The rule shown under the boxes, and why Save is grey right now (empty
// when PasswordSaveEnabled holds).
QString PasswordRuleText();
QString PasswordSaveProblem(const QString& newPassword, const QString& confirmation);

// The old password as the server expects it: "-" stands for none.
QString OldPasswordForServer(const QString& typed);

class TFormChangePassowrd : public QDialog {
  Q_OBJECT
 public:
  explicit TFormChangePassowrd(QWidget* parent = nullptr);

  QString OldPassword() const;  // as typed
  QString NewPassword() const;

 private:
  void UpdateSave();

  QLineEdit* edtOldPassword_;
  QLineEdit* edtNewPassword_;
  QLineEdit* edtConfirmPassword_;
  QPushButton* btnSave_;
  QPushButton* btnCancel_;
  QLabel* lblRule_;
};

}  // namespace kovra::monitor
