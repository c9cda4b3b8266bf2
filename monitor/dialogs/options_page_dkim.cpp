// Server Properties: the DKIM page. The switch is a Settings.ini key like any
// other; the signing domains are only listed, since keys are made on the
// server's machine with kovra-server itself.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "monitor/core/dkim_model.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/options_dialog.h"

namespace kovra::monitor {

QWidget* TFormOptions::BuildDkimPage() {
  auto* page = new QWidget(this);
  cbDkimEnabled_ = new QCheckBox(QStringLiteral("Sign outgoing mail with DKIM"), page);
  cbDkimEnabled_->setObjectName(QStringLiteral("cbDkimEnabled"));

  // The model is owned by the dialog, not the page. The view only sees it through a sort proxy, so
  // view rows are in proxy order; code that turns a view index into a model row must map it
  // through the proxy.
  dkimModel_ = new DkimDomainModel(this);
  auto* proxy = new QSortFilterProxyModel(this);
  proxy->setSourceModel(dkimModel_);
  // Sorting uses the model's SortKeyRole, not the shown text, and ignores case, so the column's
  // order follows whatever key the model puts in that role.
  proxy->setSortRole(DkimDomainModel::SortKeyRole);
  proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
  lvDkimDomains_ = new QTreeView(page);
  lvDkimDomains_->setObjectName(QStringLiteral("lvDkimDomains"));
  lvDkimDomains_->setModel(proxy);
  lvDkimDomains_->setRootIsDecorated(false);
  lvDkimDomains_->setUniformRowHeights(true);
  lvDkimDomains_->setAllColumnsShowFocus(true);
  lvDkimDomains_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The table is display-only: no edit triggers, and whole rows are selected.
  lvDkimDomains_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvDkimDomains_->setSortingEnabled(true);
  // The table opens sorted ascending by domain. Clicking a header sorts again through the proxy.
  lvDkimDomains_->sortByColumn(DkimDomainModel::colDomain, Qt::AscendingOrder);
  lvDkimDomains_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // These are starting widths in pixels for the three columns; the user can still drag them.
  lvDkimDomains_->header()->resizeSection(DkimDomainModel::colDomain, 170);
  lvDkimDomains_->header()->resizeSection(DkimDomainModel::colSelector, 100);
  lvDkimDomains_->header()->resizeSection(DkimDomainModel::colKeyFile, 210);

  auto* caption = new QLabel(QStringLiteral("Signing domains (dkim.txt):"), page);
  caption->setBuddy(lvDkimDomains_);
  btnDkimReload_ = new QPushButton(QStringLiteral("Read Again"), page);
  btnDkimReload_->setObjectName(QStringLiteral("btnDkimReload"));
  // With auto-default off, pressing Enter in the dialog does not press this button.
  btnDkimReload_->setAutoDefault(false);
  // No word wrap on this page: a label that wraps would make the tab widget
  // size the dialog by this page alone.
  lblDkimProblems_ = new QLabel(page);
  lblDkimProblems_->setObjectName(QStringLiteral("lblDkimProblems"));
  // An Ignored horizontal policy makes the label's width follow the layout rather than its text,
  // so a long problem list cannot widen the page.
  lblDkimProblems_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lblDkimProblems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* hint = new QLabel(DkimAddKeyHint(), page);
  hint->setObjectName(QStringLiteral("lblDkimHint"));
  hint->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* captionRow = new QHBoxLayout;
  captionRow->addWidget(caption);
  captionRow->addStretch();
  captionRow->addWidget(btnDkimReload_);
  auto* v = new QVBoxLayout(page);
  v->addWidget(cbDkimEnabled_);
  v->addSpacing(6);
  v->addLayout(captionRow);
  v->addWidget(lvDkimDomains_, 1);
  v->addWidget(lblDkimProblems_);
  v->addSpacing(6);
  v->addWidget(hint);

  Watch(cbDkimEnabled_);
  // Read Again calls the same LoadDkimTable as elsewhere. Reloading does not call MarkChanged, so
  // it never counts as an edit.
  connect(btnDkimReload_, &QPushButton::clicked, this, &TFormOptions::LoadDkimTable);
  return page;
}

void TFormOptions::LoadDkimTable() {
  // The domain list is read from under the settings root folder into the model.
  dkimModel_->Load(settings_.paths.root);
  // DkimProblemsText builds a report from the model's parsed lines. An empty result means nothing
  // is wrong, and the label is then hidden so it takes no room.
  const QString problems = DkimProblemsText(dkimModel_->Lines());
  lblDkimProblems_->setText(problems);
  lblDkimProblems_->setVisible(!problems.isEmpty());
}

}  // namespace kovra::monitor
