// "SMTP server": one relay route of the delivery engine list. Opened empty
// by "Add" (port 25) and filled by "Edit", where the host stays as it is.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace kovra::monitor {

class TNumberBox;

// The box shown when Save is pressed with no host.
QString EmptyHostMessage();

class TFormSMTP : public QDialog {
  Q_OBJECT
 public:
  explicit TFormSMTP(QWidget* parent = nullptr);

  // For "Edit": the row's values, the host read-only.
  void SetRoute(const QString& host, int port, bool auth, const QString& username, const QString& password);

  QString Host() const;
  int Port() const;
  bool Auth() const;
  QString Username() const;
  QString Password() const;

 private:
  void ApplyAuthState();
  void TrySave();

  QLineEdit* edtHost_;
  TNumberBox* edtPort_;
  QCheckBox* cbAuth_;
  QLineEdit* edtUsername_;
  QLineEdit* edtPassword_;
  QPushButton* btnSave_;
};

}  // namespace kovra::monitor
