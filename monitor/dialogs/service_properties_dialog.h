// The hosted relay service's account: "Add Tessaline Service" and "Edit
// Tessaline Service" (the caller sets the title).
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace kovra::monitor {

// Where "About Tessaline Service" leads.
QString HostedServicePageAddress();
// OK is usable while both fields hold more than spaces.
bool HostedServiceOkEnabled(const QString& account, const QString& password);

class TFormTessalineProperties : public QDialog {
  Q_OBJECT
 public:
  explicit TFormTessalineProperties(QWidget* parent = nullptr);

  void SetAccount(const QString& account, const QString& password);
  QString Account() const;
  QString Password() const;

 private:
  void Lower(QLineEdit* box);
  QLineEdit* edtAccount_;
  QLineEdit* edtPassword_;
  QPushButton* btnOK_;
};

}  // namespace kovra::monitor
