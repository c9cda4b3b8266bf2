/*
 * Builds the IP range editor. A combo of four range types switches a stacked widget whose pages
 * hold that type's address boxes. The combo index is cast straight to IPRangeType, so the item
 * order, the page order and the enum must match. Every box edit, type switch and list selection
 * change calls UpdateButtons, which asks CanAddIPRange about the current page's boxes. AddLine
 * turns those boxes into one list line through IPRangeLine, and RemoveSelected deletes the chosen
 * rows; both emit linesChanged, while SetLines does not.
 */
#include "monitor/dialogs/ip_range_editor.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "monitor/dialogs/ip_address_edit.h"

namespace kovra::monitor {

namespace {

// Only the Wide page passes true here, so only its box accepts "*".
TIPAddressEdit* NewBox(QWidget* parent, const char* name, bool wildcard = false) {
  auto* box = new TIPAddressEdit(parent);
  box->setObjectName(QLatin1String(name));
  box->setWildcardAllowed(wildcard);
  return box;
}

// One page: each box under its "IP address:" or "Subnet mask:" caption,
// with the separator character between two boxes.
QWidget* NewPage(QWidget* parent, const char* name, const QList<QPair<QString, TIPAddressEdit*>>& boxes,
                 const QString& separator = {}) {
  auto* page = new QWidget(parent);
  page->setObjectName(QLatin1String(name));
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(0, 0, 0, 0);
  int column = 0;
  // Boxes and separators share row 1 and take columns in turn, so two boxes sit in columns 0 and 2
  // with the separator in column 1, and each caption is in row 0 above its box.
  for (int n = 0; n < boxes.size(); ++n) {
    if (n > 0) {
      auto* sep = new QLabel(separator, page);
      QFont bold = sep->font();
      bold.setBold(true);
      sep->setFont(bold);
      grid->addWidget(sep, 1, column++, Qt::AlignCenter);
    }
    auto* caption = new QLabel(boxes[n].first, page);
    caption->setBuddy(boxes[n].second);
    grid->addWidget(caption, 0, column);
    // The boxes are created as children of the editor and are moved onto the page that shows them.
    boxes[n].second->setParent(page);
    grid->addWidget(boxes[n].second, 1, column++);
  }
  // An empty stretching column after the last box and a stretching third row keep the boxes packed
  // at the top left.
  grid->setColumnStretch(column, 1);
  grid->setRowStretch(2, 1);
  return page;
}

}  // namespace

TIPRangeEditor::TIPRangeEditor(QWidget* parent) : QWidget(parent) {
  cbIPRangeType_ = new QComboBox(this);
  cbIPRangeType_->setObjectName(QStringLiteral("cbIPRangeType"));
  cbIPRangeType_->addItems({QStringLiteral("Standard IP range (Like 10.128.0.0:255.255.0.0)"),
                            QStringLiteral("Single IP (Like 10.128.3.24)"),
                            QStringLiteral("Wide IP range (Like 10.128.*.*)"),
                            QStringLiteral("Special IP range (Like 10.128.1.1-10.128.3.50)")});

  edtIPAddress_ = NewBox(this, "edtIPAddress");
  edtIPAddressMask_ = NewBox(this, "edtIPAddressMask");
  edtSingleAddress_ = NewBox(this, "edtSingleAddress");
  edtWideAddress_ = NewBox(this, "edtWideAddress", true);
  edtIPStart_ = NewBox(this, "edtIPStart");
  edtIPEnd_ = NewBox(this, "edtIPEnd");
  const QString address = QStringLiteral("IP address:");

  nbIPFilter_ = new QStackedWidget(this);
  nbIPFilter_->setObjectName(QStringLiteral("nbIPFilter"));
  // Pages go in at the same indexes as the combo items: 0 Standard, 1 Single, 2 Wide, 3 Special.
  nbIPFilter_->addWidget(NewPage(nbIPFilter_, "Standard",
                                 {{address, edtIPAddress_}, {QStringLiteral("Subnet mask:"), edtIPAddressMask_}},
                                 QStringLiteral(":")));
  nbIPFilter_->addWidget(NewPage(nbIPFilter_, "Single", {{address, edtSingleAddress_}}));
  nbIPFilter_->addWidget(NewPage(nbIPFilter_, "Wide", {{address, edtWideAddress_}}));
  nbIPFilter_->addWidget(
      NewPage(nbIPFilter_, "Special", {{address, edtIPStart_}, {address, edtIPEnd_}}, QStringLiteral("-")));

  btnIPAdd_ = new QPushButton(QStringLiteral("Add"), this);
  btnIPAdd_->setObjectName(QStringLiteral("btnIPAdd"));
  btnIPRemove_ = new QPushButton(QStringLiteral("Remove"), this);
  btnIPRemove_->setObjectName(QStringLiteral("btnIPRemove"));
  IPFilterList_ = new QListWidget(this);
  IPFilterList_->setObjectName(QStringLiteral("IPFilterList"));
  IPFilterList_->setSelectionMode(QAbstractItemView::ExtendedSelection);

  auto* typeRow = new QHBoxLayout;
  auto* typeLabel = new QLabel(QStringLiteral("IP range type: "), this);
  typeLabel->setBuddy(cbIPRangeType_);
  typeRow->addWidget(typeLabel);
  typeRow->addWidget(cbIPRangeType_, 1);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(btnIPAdd_);
  buttons->addWidget(btnIPRemove_);
  buttons->addStretch();
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(IPFilterList_, 1);
  listRow->addLayout(buttons);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(typeRow);
  column->addWidget(nbIPFilter_);
  column->addLayout(listRow, 1);
  // The page keeps its own height, so any extra height goes to the list row, which has stretch 1.
  nbIPFilter_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  // A type switch shows the matching page and checks Add again, because the boxes being read
  // change with it.
  connect(cbIPRangeType_, &QComboBox::currentIndexChanged, this, [this](int index) {
    nbIPFilter_->setCurrentIndex(index);
    UpdateButtons();
  });
  for (TIPAddressEdit* box :
       {edtIPAddress_, edtIPAddressMask_, edtSingleAddress_, edtWideAddress_, edtIPStart_, edtIPEnd_})
  {
    connect(box, &TIPAddressEdit::textChanged, this, &TIPRangeEditor::UpdateButtons);
    // Enter in a box runs AddLine, which reads the boxes of the current page.
    connect(box, &TIPAddressEdit::returnPressed, this, &TIPRangeEditor::AddLine);
  }
  connect(IPFilterList_, &QListWidget::itemSelectionChanged, this, &TIPRangeEditor::UpdateButtons);
  connect(btnIPAdd_, &QPushButton::clicked, this, &TIPRangeEditor::AddLine);
  connect(btnIPRemove_, &QPushButton::clicked, this, &TIPRangeEditor::RemoveSelected);

  // The combo already stands at index 0 after addItems, so selecting Standard emits no change
  // signal; SetRangeType therefore sets the page itself.
  SetRangeType(IPRangeType::Standard);
  UpdateButtons();
}

QStringList TIPRangeEditor::Lines() const {
  QStringList out;
  for (int n = 0; n < IPFilterList_->count(); ++n) out << IPFilterList_->item(n)->text();
  return out;
}

void TIPRangeEditor::SetLines(const QStringList& lines) {
  IPFilterList_->clear();
  IPFilterList_->addItems(lines);
  // The buttons are checked again, but linesChanged is not emitted for lines set from outside.
  UpdateButtons();
}

// Relies on the combo items being in IPRangeType order.
IPRangeType TIPRangeEditor::RangeType() const { return static_cast<IPRangeType>(cbIPRangeType_->currentIndex()); }

void TIPRangeEditor::SetRangeType(IPRangeType type) {
  cbIPRangeType_->setCurrentIndex(static_cast<int>(type));
  nbIPFilter_->setCurrentIndex(static_cast<int>(type));
  UpdateButtons();
}

TIPAddressEdit* TIPRangeEditor::FirstBox() const {
  switch (RangeType()) {
    case IPRangeType::Standard: return edtIPAddress_;
    case IPRangeType::Single: return edtSingleAddress_;
    case IPRangeType::Wide: return edtWideAddress_;
    case IPRangeType::Special: return edtIPStart_;
  }
  // Reached only for an index outside the four types, such as -1; the Standard address box is then
  // used.
  return edtIPAddress_;
}

TIPAddressEdit* TIPRangeEditor::SecondBox() const {
  switch (RangeType()) {
    case IPRangeType::Standard: return edtIPAddressMask_;
    case IPRangeType::Special: return edtIPEnd_;
    default: return nullptr;
  }
}

void TIPRangeEditor::UpdateButtons() {
  TIPAddressEdit* second = SecondBox();
  // Pages with one box pass an empty QString as the second text.
  btnIPAdd_->setEnabled(CanAddIPRange(RangeType(), FirstBox()->text(), second ? second->text() : QString()));
  btnIPRemove_->setEnabled(!IPFilterList_->selectedItems().isEmpty());
}

// Whatever passes the check is added as typed: duplicates, reversed ranges
// and odd masks are the administrator's business, and the server reads them
// as its matching rules say.
void TIPRangeEditor::AddLine() {
  TIPAddressEdit* first = FirstBox();
  TIPAddressEdit* second = SecondBox();
  // This check runs again because Enter in a box reaches here even while Add is disabled.
  if (!CanAddIPRange(RangeType(), first->text(), second ? second->text() : QString())) return;
  IPFilterList_->addItem(IPRangeLine(RangeType(), first->text(), second ? second->text() : QString()));
  // After adding, the boxes are emptied and the cursor goes back to the first part of the first
  // box for the next entry.
  first->clear();
  if (second) second->clear();
  first->focusFirstPart();
  UpdateButtons();
  emit linesChanged();
}

void TIPRangeEditor::RemoveSelected() {
  const auto selected = IPFilterList_->selectedItems();
  if (selected.isEmpty()) return;
  // Each row is looked up again per item because earlier removals shift the rows; takeItem hands
  // the item back to the caller, so it is deleted here.
  for (QListWidgetItem* item : selected) delete IPFilterList_->takeItem(IPFilterList_->row(item));
  UpdateButtons();
  emit linesChanged();
}

}  // namespace kovra::monitor
