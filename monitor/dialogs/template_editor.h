// The two notify-mail template editors: "Customize general notify-mail"
// (NagMail.txt, with the retry-info line) and "Customize retry-finished
// notify-mail" (NagMailAR.txt). Both work on the server's files directly
// when applied. Apply says "Applied"; OK applies and closes; closing with
// edits not applied asks first, as Server Properties does.
#pragma once

#include <QDialog>

#include "monitor/core/template_tokens.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QLabel;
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

  // Whether the texts differ from what was last opened or applied.
  bool Modified() const;
  QLabel* AppliedMark() const { return lblApplied_; }
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyTagStates();
  struct Values {
    QString text, subject, retryInfo;
    bool includeSubject = false;
    bool operator==(const Values&) const = default;
  };
  Values Current() const;
  // Asks before edits that were not applied are dropped; false keeps the
  // editor open.
  bool MayClose();

  MonitorSettings& settings_;
  NagTemplateKind kind_;
  // Where Insert TAG types: the template text at its caret unless the
  // retry-info line had the focus last; a click in the subject keeps it.
  NagFocus lastFocus_ = NagFocus::Template;
  Values applied_;
  QLabel* lblApplied_ = nullptr;
  QAction* appliedMark_ = nullptr;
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
