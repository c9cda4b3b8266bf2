// Server Properties: Sender's Delivery page (the delivery engine list) and
// Rule page (the rule editor and the rule list).
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "monitor/core/rule_lines.h"
#include "monitor/dialogs/list_icons.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/number_box.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/service_properties_dialog.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/smtp_server_dialog.h"

namespace kovra::monitor {
namespace {

// Creates a button carrying an object name, so code holding only the dialog can find the button by
// that name. Turning off auto-default keeps a focused button from becoming the dialog's default,
// so pressing Enter does not click it.
QPushButton* NewButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);
  return b;
}

// Converts to std::vector because EngineButtonStates, Remove, MoveUp and MoveDown take
// std::vector; S hands the engine list std::string copies of the dialogs' QString fields.
std::vector<int> ToStd(const QList<int>& l) { return std::vector<int>(l.begin(), l.end()); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

// Builds the engine page: a three-column tree (enabled icon, ID, Host) with a column of buttons
// beside it. Every engine change made here goes through EnginesChanged. No control on this page is
// passed to Watch.
QWidget* TFormOptions::BuildDeliveryPage() {
  auto* page = new QWidget(this);
  lvEngines_ = new QTreeWidget(page);
  lvEngines_->setObjectName(QStringLiteral("lvEngines"));
  lvEngines_->setHeaderLabels({QString(), QStringLiteral("ID"), QStringLiteral("Host")});
  lvEngines_->setRootIsDecorated(false);
  // Several rows can be selected, so Remove, Active, Deactive and the moves can act on more than
  // one engine.
  lvEngines_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvEngines_->header()->setStretchLastSection(true);
  // Column 0 holds only the check icon, so it is kept narrow.
  lvEngines_->setColumnWidth(0, 28);
  lvEngines_->setColumnWidth(1, 40);
  lvEngines_->setMinimumHeight(200);

  btnEngineAdd_ = NewButton(QStringLiteral("Add"), "btnEngineAdd", page);
  btnEngineAddInternal_ = NewButton(QStringLiteral("Add Internal Delivery Engine"), "btnEngineAddInternal", page);
  btnEngineAddHosted_ = NewButton(QStringLiteral("Add Tessaline Service"), "btnEngineAddHosted", page);
  btnEngineEdit_ = NewButton(QStringLiteral("Edit"), "btnEngineEdit", page);
  btnEngineEditHosted_ = NewButton(QStringLiteral("Edit Tessaline Service"), "btnEngineEditHosted", page);
  btnEngineRemove_ = NewButton(QStringLiteral("Remove"), "btnEngineRemove", page);
  btnEngineUp_ = NewButton(QStringLiteral("Move up"), "btnEngineUp", page);
  btnEngineDown_ = NewButton(QStringLiteral("Move down"), "btnEngineDown", page);
  btnEngineActive_ = NewButton(QStringLiteral("Active"), "btnEngineActive", page);
  btnEngineDeactive_ = NewButton(QStringLiteral("Deactive"), "btnEngineDeactive", page);

  auto* side = new QVBoxLayout;
  for (QPushButton* b : {btnEngineAdd_, btnEngineAddInternal_, btnEngineAddHosted_, btnEngineEdit_,
                         btnEngineEditHosted_, btnEngineRemove_, btnEngineUp_, btnEngineDown_, btnEngineActive_,
                         btnEngineDeactive_})
    side->addWidget(b);
  side->addStretch();
  auto* row = new QHBoxLayout;
  row->addWidget(lvEngines_, 1);
  row->addLayout(side);
  auto* v = new QVBoxLayout(page);
  v->addWidget(new QLabel(QStringLiteral("Delivery Engine List:"), page));
  v->addLayout(row, 1);

  // The enabled buttons depend only on engines_ and the selected rows, so each selection change
  // recomputes them.
  connect(lvEngines_, &QTreeWidget::itemSelectionChanged, this, [this] { ApplyEngineButtons(); });
  connect(btnEngineAdd_, &QPushButton::clicked, this, [this] { AddEngine(); });
  connect(btnEngineAddInternal_, &QPushButton::clicked, this, [this] { AddInternalEngine(); });
  connect(btnEngineAddHosted_, &QPushButton::clicked, this, [this] { AddHostedEngine(); });
  connect(btnEngineEdit_, &QPushButton::clicked, this, [this] { EditEngine(); });
  connect(btnEngineEditHosted_, &QPushButton::clicked, this, [this] { EditHostedEngine(); });
  connect(btnEngineRemove_, &QPushButton::clicked, this, [this] { RemoveEngines(); });
  connect(btnEngineUp_, &QPushButton::clicked, this, [this] { MoveEngine(-1); });
  connect(btnEngineDown_, &QPushButton::clicked, this, [this] { MoveEngine(1); });
  connect(btnEngineActive_, &QPushButton::clicked, this, [this] { SetEnginesEnabled(true); });
  connect(btnEngineDeactive_, &QPushButton::clicked, this, [this] { SetEnginesEnabled(false); });
  return page;
}

// Rebuilds the tree from engines_.Rows() in order, so tree row i is engine i. The select entries
// are row indices to highlight again; indices outside the new row count are skipped. After a
// removal, for example, old indices may no longer exist.
void TFormOptions::FillEngines(const QList<int>& select) {
  selecting_ = true;
  lvEngines_->clear();
  for (const TSMTPList& r : engines_.Rows()) {
    auto* item = new QTreeWidgetItem(lvEngines_);
    item->setIcon(0, ListPicture(r.enabled ? ListIcon::CheckYes : ListIcon::CheckNo));
    item->setToolTip(0, r.enabled ? QStringLiteral("Active") : QStringLiteral("Deactive"));
    item->setText(1, QString::number(r.id));
    item->setText(2, QString::fromStdString(r.host));
  }
  for (int i : select)
    if (i >= 0 && i < lvEngines_->topLevelItemCount()) lvEngines_->topLevelItem(i)->setSelected(true);
  // The first index in select becomes the current item without changing the selection. For select
  // {3,1}, rows 3 and 1 are selected and row 3 is current.
  if (!select.isEmpty() && select.first() >= 0 && select.first() < lvEngines_->topLevelItemCount())
    lvEngines_->setCurrentItem(lvEngines_->topLevelItem(select.first()), 0, QItemSelectionModel::NoUpdate);
  selecting_ = false;
  // Called once after the rebuild, so the buttons match the final selection and not the states
  // seen while the tree was cleared and refilled.
  ApplyEngineButtons();
}

// Returns the selected rows in ascending order, whatever order they were clicked in, so first() is
// the topmost selected row.
QList<int> TFormOptions::SelectedEngines() const {
  QList<int> rows;
  for (int i = 0; i < lvEngines_->topLevelItemCount(); ++i)
    if (lvEngines_->topLevelItem(i)->isSelected()) rows << i;
  return rows;
}

// EngineButtonStates decides every button from the list and the selection; each button takes one
// field of the result.
void TFormOptions::ApplyEngineButtons() {
  const EngineButtons b = EngineButtonStates(engines_, ToStd(SelectedEngines()));
  btnEngineAdd_->setEnabled(b.add);
  btnEngineAddInternal_->setEnabled(b.addInternal);
  btnEngineAddHosted_->setEnabled(b.addHosted);
  btnEngineRemove_->setEnabled(b.remove);
  btnEngineUp_->setEnabled(b.moveUp);
  btnEngineDown_->setEnabled(b.moveDown);
  btnEngineActive_->setEnabled(b.active);
  btnEngineDeactive_->setEnabled(b.deactive);
  btnEngineEdit_->setEnabled(b.edit);
  btnEngineEditHosted_->setEnabled(b.editHosted);
}

// The order matters. The tree is redrawn first, then the rule page's engine box is refilled
// because hosts may have been added, removed or changed, then the dialog is marked modified so
// Save is enabled.
void TFormOptions::EnginesChanged(const QList<int>& select) {
  FillEngines(select);
  FillRuleEngines();
  MarkChanged();
}

// Opens the SMTP route dialog, with test settings read from the settings file. Cancel leaves the
// list untouched. If AddRelay refuses, an error is shown and nothing else happens. On success the
// new route is the last row, so Count() - 1 addresses it for SetLogin. The current selection is
// kept.
void TFormOptions::AddEngine() {
  TFormSMTP dialog(this);
  dialog.SetTestSettings(RouteTestSettingsFrom(settings_.paths.settingsIni));
  if (dialog.exec() != QDialog::Accepted) return;
  const EngineAddRefusal r = engines_.AddRelay(S(dialog.Host()), dialog.Port(), dialog.Auth(), S(dialog.Username()),
                                               S(dialog.Password()));
  if (r != EngineAddRefusal::None) {
    ShowError(QString::fromStdString(EngineRefusalText(r)), this);
    return;
  }
  engines_.SetLogin(engines_.Count() - 1, dialog.Route());
  EnginesChanged(SelectedEngines());
}

// Adds an internal engine without a dialog; a refusal is shown as a warning, not an error.
void TFormOptions::AddInternalEngine() {
  const EngineAddRefusal r = engines_.AddInternal();
  if (r != EngineAddRefusal::None) {
    ShowWarning(QString::fromStdString(EngineRefusalText(r)), this);
    return;
  }
  EnginesChanged(SelectedEngines());
}

void TFormOptions::AddHostedEngine() {
  // The check runs before the dialog opens, so the user is never asked to fill a form the list
  // would refuse.
  if (engines_.CanAddHosted() != EngineAddRefusal::None) {
    ShowWarning(QString::fromStdString(EngineRefusalText(engines_.CanAddHosted())), this);
    return;
  }
  TFormTessalineProperties dialog(this);
  dialog.setWindowTitle(QStringLiteral("Add Tessaline Service"));
  if (dialog.exec() != QDialog::Accepted) return;
  engines_.AddHosted(S(dialog.Account()), S(dialog.Password()));
  EnginesChanged(SelectedEngines());
}

// Edits only the topmost selected row, even when several are selected. The row is copied by value
// before the dialog runs. EditRelay receives the port, auth, username and password but no host.
// The same selection is restored afterwards.
void TFormOptions::EditEngine() {
  const QList<int> selected = SelectedEngines();
  if (selected.isEmpty()) return;
  const TSMTPList row = engines_.Rows()[size_t(selected.first())];
  TFormSMTP dialog(this);
  dialog.SetRoute(QString::fromStdString(row.host), row.port, row.auth, QString::fromStdString(row.username),
                  QString::fromStdString(row.password));
  dialog.SetLogin(row);
  dialog.SetTestSettings(RouteTestSettingsFrom(settings_.paths.settingsIni));
  if (dialog.exec() != QDialog::Accepted) return;
  engines_.EditRelay(selected.first(), dialog.Port(), dialog.Auth(), S(dialog.Username()), S(dialog.Password()));
  engines_.SetLogin(selected.first(), dialog.Route());
  EnginesChanged(selected);
}

// The hosted service's account and password are kept in the row's username and password fields;
// they are shown in the dialog and written back with EditHosted.
void TFormOptions::EditHostedEngine() {
  const QList<int> selected = SelectedEngines();
  if (selected.isEmpty()) return;
  const TSMTPList row = engines_.Rows()[size_t(selected.first())];
  TFormTessalineProperties dialog(this);
  dialog.setWindowTitle(QStringLiteral("Edit Tessaline Service"));
  dialog.SetAccount(QString::fromStdString(row.username), QString::fromStdString(row.password));
  if (dialog.exec() != QDialog::Accepted) return;
  engines_.EditHosted(selected.first(), S(dialog.Account()), S(dialog.Password()));
  EnginesChanged(selected);
}

// Asks for confirmation first. Afterwards the selection is cleared, because the old indices would
// now point at different engines.
void TFormOptions::RemoveEngines() {
  const QList<int> selected = SelectedEngines();
  if (selected.isEmpty()) return;
  if (!AskOkCancel(QStringLiteral("Are you sure you want to delete selected SMTP servers?"), this)) return;
  engines_.Remove(ToStd(selected));
  EnginesChanged({});
}

// MoveUp or MoveDown returns the moved row's new index; a negative result ends here without
// marking any change.
void TFormOptions::MoveEngine(int step) {
  const std::vector<int> selected = ToStd(SelectedEngines());
  const int moved = step < 0 ? engines_.MoveUp(selected) : engines_.MoveDown(selected);
  if (moved < 0) return;
  // The moved row stays selected at its new place; the others keep theirs.
  QList<int> select;
  // This rebuilds the selection: drop the smallest selected index, remove the moved index, then
  // put it first so it becomes current. For selected {2,5}, if MoveUp returns 1: the result is
  // {5}, then {5}, then {1,5}. For MoveDown returning 3: the result is {3,5}.
  for (int i : selected)
    if (i != *std::min_element(selected.begin(), selected.end())) select << i;
  select.removeAll(moved);
  select.prepend(moved);
  EnginesChanged(select);
}

// Sets every selected engine active or inactive and keeps the selection; FillEngines redraws the
// check icons.
void TFormOptions::SetEnginesEnabled(bool enabled) {
  const QList<int> selected = SelectedEngines();
  engines_.SetEnabled(ToStd(selected), enabled);
  EnginesChanged(selected);
}

// ---- Rules ------------------------------------------------------------------

QWidget* TFormOptions::BuildRulePage() {
  auto* page = new QWidget(this);
  // Of this page's controls, only this box is passed to Watch. The editor fields change nothing by
  // themselves; Add and Change call MarkChanged.
  cbUseRule_ = new QCheckBox(QStringLiteral("Use delivery rule."), page);
  cbUseRule_->setObjectName(QStringLiteral("cbUseRule"));

  auto* editor = new QGroupBox(page);
  cbRuleOption_ = new QComboBox(editor);
  cbRuleOption_->setObjectName(QStringLiteral("cbRuleOption"));
  cbRuleOption_->addItems(RuleOptions());
  // Page 0 holds the text value and page 1 the size. ShowRuleOptionPage and AddOrChangeRule rely
  // on this index order.
  nbRule_ = new QStackedWidget(editor);
  nbRule_->setObjectName(QStringLiteral("nbRule"));
  auto* isPage = new QWidget(nbRule_);
  edtRuleValue_ = new QLineEdit(isPage);
  edtRuleValue_->setObjectName(QStringLiteral("edtRuleValue"));
  auto* ih = new QHBoxLayout(isPage);
  ih->setContentsMargins(0, 0, 0, 0);
  ih->addWidget(new QLabel(QStringLiteral("is:"), isPage));
  ih->addWidget(edtRuleValue_, 1);
  auto* sizePage = new QWidget(nbRule_);
  edtRuleSize_ = NewNumberBox("edtRuleSize", sizePage);
  // Size steps by 10 and starts at 100.
  edtRuleSize_->setSingleStep(10);
  edtRuleSize_->setValue(100);
  cbRuleUnit_ = new QComboBox(sizePage);
  cbRuleUnit_->setObjectName(QStringLiteral("cbRuleUnit"));
  // Unit order is KB then MB. When a unit text is not found, LoadRuleIntoEditor falls back to
  // index 0, which is KB.
  cbRuleUnit_->addItems({QStringLiteral("KB"), QStringLiteral("MB")});
  auto* sh = new QHBoxLayout(sizePage);
  sh->setContentsMargins(0, 0, 0, 0);
  sh->addWidget(new QLabel(QStringLiteral("is larger than:"), sizePage));
  sh->addWidget(edtRuleSize_);
  sh->addWidget(cbRuleUnit_);
  sh->addStretch();
  nbRule_->addWidget(isPage);
  nbRule_->addWidget(sizePage);
  // Filled by FillRuleEngines from the engine hosts, so a rule names its engine by host text.
  cbRuleEngine_ = new QComboBox(editor);
  cbRuleEngine_->setObjectName(QStringLiteral("cbRuleEngine"));
  cbRuleEngine_->setMinimumWidth(220);
  auto* eg = new QGridLayout(editor);
  eg->addWidget(new QLabel(QStringLiteral("If"), editor), 0, 0);
  eg->addWidget(cbRuleOption_, 0, 1);
  eg->addWidget(nbRule_, 0, 2);
  eg->addWidget(new QLabel(QStringLiteral("then try this delivery engine first:"), editor), 1, 0, 1, 2);
  eg->addWidget(cbRuleEngine_, 1, 2);
  eg->setColumnStretch(2, 1);

  btnRuleAdd_ = NewButton(QStringLiteral("Add rule"), "btnRuleAdd", page);
  btnRuleChange_ = NewButton(QStringLiteral("Change rule"), "btnRuleChange", page);
  btnRuleRemove_ = NewButton(QStringLiteral("Remove rule"), "btnRuleRemove", page);
  btnRuleUp_ = NewButton(QStringLiteral("Move up"), "btnRuleUp", page);
  btnRuleDown_ = NewButton(QStringLiteral("Move down"), "btnRuleDown", page);
  lbRules_ = new QListWidget(page);
  lbRules_->setObjectName(QStringLiteral("lbRules"));
  lbRules_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {btnRuleAdd_, btnRuleChange_, btnRuleRemove_, btnRuleUp_, btnRuleDown_}) buttons->addWidget(b);
  buttons->addStretch();

  auto* v = new QVBoxLayout(page);
  v->addWidget(cbUseRule_);
  v->addWidget(editor);
  v->addLayout(buttons);
  v->addWidget(new QLabel(QStringLiteral("Rule list"), page));
  v->addWidget(lbRules_, 1);

  Watch(cbUseRule_);
  connect(cbRuleOption_, &QComboBox::currentIndexChanged, this, [this] { ShowRuleOptionPage(); });
  // Buttons are refreshed on every selection change. The editor is loaded only when exactly one
  // rule is selected and selecting_ is false, so MoveRule's own reselect does not overwrite what
  // the user is editing.
  connect(lbRules_, &QListWidget::itemSelectionChanged, this, [this] {
    ApplyRuleButtons();
    if (!selecting_ && lbRules_->selectedItems().size() == 1) LoadRuleIntoEditor();
  });
  connect(btnRuleAdd_, &QPushButton::clicked, this, [this] { AddOrChangeRule(false); });
  connect(btnRuleChange_, &QPushButton::clicked, this, [this] { AddOrChangeRule(true); });
  connect(btnRuleRemove_, &QPushButton::clicked, this, [this] { RemoveRules(); });
  connect(btnRuleUp_, &QPushButton::clicked, this, [this] { MoveRule(-1); });
  connect(btnRuleDown_, &QPushButton::clicked, this, [this] { MoveRule(1); });
  return page;
}

// Only the kRuleSize option shows the size page; every other option shows the text page.
void TFormOptions::ShowRuleOptionPage() {
  nbRule_->setCurrentIndex(cbRuleOption_->currentText() == kRuleSize ? 1 : 0);
}

// Refills the box from the current hosts and keeps the previous choice by its text if that host
// still exists. Otherwise it picks the first host, or -1 when there are no engines.
void TFormOptions::FillRuleEngines() {
  const QString current = cbRuleEngine_->currentText();
  cbRuleEngine_->clear();
  for (const std::string& host : engines_.Hosts()) cbRuleEngine_->addItem(QString::fromStdString(host));
  const int keep = cbRuleEngine_->findText(current);
  cbRuleEngine_->setCurrentIndex(keep >= 0 ? keep : (cbRuleEngine_->count() > 0 ? 0 : -1));
}

// Ascending row order, like SelectedEngines.
QList<int> TFormOptions::SelectedRules() const {
  QList<int> rows;
  for (int i = 0; i < lbRules_->count(); ++i)
    if (lbRules_->item(i)->isSelected()) rows << i;
  return rows;
}

// Add is not touched here; only Change, Remove and the moves follow the rule count and selection.
void TFormOptions::ApplyRuleButtons() {
  const RuleButtons b = RuleButtonStates(lbRules_->count(), SelectedRules());
  btnRuleChange_->setEnabled(b.change);
  btnRuleRemove_->setEnabled(b.remove);
  btnRuleUp_->setEnabled(b.moveUp);
  btnRuleDown_->setEnabled(b.moveDown);
}

// The text page goes through BuildTextRule. Forbidden characters show an error, return focus to
// the value field, and end without marking a change. EmptyField shows an error but continues;
// since the result carries an error, no rule is added or changed.
void TFormOptions::AddOrChangeRule(bool change) {
  RuleEditResult result;
  if (nbRule_->currentIndex() == 0) {
    result = BuildTextRule(cbRuleOption_->currentText(), edtRuleValue_->text(), cbRuleEngine_->currentText());
    if (result.error == RuleEditError::ForbiddenCharacters) {
      ShowError(RuleEditErrorText(result.error), this);
      edtRuleValue_->setFocus();
      return;
    }
    if (result.error == RuleEditError::EmptyField) ShowError(RuleEditErrorText(result.error), this);
  } else {
    // The box may still hold a number typed below its minimum.
    edtRuleSize_->interpretText();
    result = BuildSizeRule(cbRuleOption_->currentText(), edtRuleSize_->value(), cbRuleUnit_->currentText(),
                           cbRuleEngine_->currentText());
  }
  // Rules are kept only as display strings in lbRules_. Add appends at the end. Change replaces
  // the topmost selected rule's text, and with nothing selected it changes nothing.
  if (result.error == RuleEditError::None) {
    const QString display = EditedRuleDisplay(result.rule);
    const QList<int> selected = SelectedRules();
    if (!change) {
      lbRules_->addItem(display);
    } else if (!selected.isEmpty()) {
      lbRules_->item(selected.first())->setText(display);
    }
  }
  // Runs on every path that reaches here, including an empty field or Change with no selection.
  MarkChanged();
  ApplyRuleButtons();
}

void TFormOptions::RemoveRules() {
  // selectedItems() returns a separate list, so deleting while looping is sound; deleting a
  // QListWidgetItem removes it from its list.
  for (QListWidgetItem* item : lbRules_->selectedItems()) delete item;
  MarkChanged();
  ApplyRuleButtons();
}

// Moves only the topmost selected rule one place by swapping texts with its neighbour; other
// selected rules are deselected. With rules A,B,C and B selected, step -1 gives B,A,C with row 0
// selected. A move past either end returns without change.
void TFormOptions::MoveRule(int step) {
  const QList<int> selected = SelectedRules();
  if (selected.isEmpty()) return;
  const int from = selected.first(), to = from + step;
  if (to < 0 || to >= lbRules_->count()) return;
  const QString moved = lbRules_->item(from)->text();
  lbRules_->item(from)->setText(lbRules_->item(to)->text());
  lbRules_->item(to)->setText(moved);
  // Set while reselecting so the selection handler skips LoadRuleIntoEditor.
  selecting_ = true;
  lbRules_->clearSelection();
  lbRules_->item(to)->setSelected(true);
  // Makes the moved row current without altering the selection just set.
  lbRules_->setCurrentRow(to, QItemSelectionModel::NoUpdate);
  selecting_ = false;
  MarkChanged();
  ApplyRuleButtons();
}

// Parses the selected rule's display text back into option, value and engine. Callers must ensure
// exactly one rule is selected; the selection handler does. An unknown option falls back to the
// first entry, since findText gives -1 and max turns it into 0.
void TFormOptions::LoadRuleIntoEditor() {
  const RuleParts rule = ParseRuleDisplay(lbRules_->selectedItems().first()->text());
  cbRuleOption_->setCurrentIndex(std::max(0, cbRuleOption_->findText(rule.option)));
  if (rule.option == kRuleSize) {
    // A size rule's value is split into a number and a KB or MB unit.
    const SizeValue size = SplitSizeValue(rule.value);
    edtRuleSize_->setValue(size.size);
    cbRuleUnit_->setCurrentIndex(std::max(0, cbRuleUnit_->findText(size.unit)));
  } else {
    edtRuleValue_->setText(rule.value);
  }
  ShowRuleOptionPage();
  // If the rule's engine host is no longer in the list, a warning is shown and the box falls back
  // to the first host, or to none when there are no engines.
  const int engine = cbRuleEngine_->findText(rule.engine);
  if (engine >= 0) {
    cbRuleEngine_->setCurrentIndex(engine);
  } else {
    ShowWarning(QStringLiteral("This delivery engine is not exist!"), this);
    cbRuleEngine_->setCurrentIndex(cbRuleEngine_->count() > 0 ? 0 : -1);
  }
}

}  // namespace kovra::monitor
