// The two notify-mail template editors: "Customize general notify-mail"
// (NagMail.txt, with the retry-info line) and "Customize retry-finished
// notify-mail" (NagMailAR.txt). Both work on the server's files directly
// when applied.
#pragma once

#include <QDialog>

#include "monitor/core/template_tokens.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolBar;

namespace kovra::monitor {

class MonitorSettings;
class TCodeEditor;

class TFormCustNagMail : public QDialog {
  Q_OBJECT
 public:
  TFormCustNagMail(MonitorSettings& settings, NagTemplateKind kind, QWidget* parent = nullptr);

  TCodeEditor* Editor() const { return NagMessage_; }
  QMenu* TagMenu() const { return tagMenu_; }
  QPlainTextEdit* PreviewPane() const { return preview_; }

  // The toolbar's buttons.
  bool LoadFromFile(const QString& path);  // false (and a warning) when it does not exist
  bool Apply();
  void Clear();
  void LoadDefault();
  void InsertTag(const QString& token);
  void Preview();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyTagStates();

  MonitorSettings& settings_;
  NagTemplateKind kind_;
  NagFocus lastFocus_ = NagFocus::Other;
  TCodeEditor* NagMessage_;
  QLineEdit* Subject_;
  QCheckBox* IncludeSubject_;
  QLineEdit* edtRetryInfo_ = nullptr;
  QToolBar* toolBar_;
  QMenu* tagMenu_;
  QSplitter* splitter_;
  QPlainTextEdit* preview_;
};

}  // namespace kovra::monitor
