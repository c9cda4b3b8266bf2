/*
 * Builds the "IP List" dialog around a range editor filled from the given lines. OK and Cancel
 * only close the dialog, and Lines() reads the editor's list back, so the caller decides from the
 * exec() result whether to keep it.
 */
#include "monitor/dialogs/ip_list_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/dialogs/ip_range_editor.h"

namespace kovra::monitor {

TFormUserIPList::TFormUserIPList(const QStringList& lines, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormUserIPList"));
  setWindowTitle(QStringLiteral("IP List"));
  editor_ = new TIPRangeEditor(this);
  editor_->SetLines(lines);

  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("btnOk"));
  // Neither button is auto-default, so no button is the one that Enter presses.
  ok->setAutoDefault(false);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  cancel->setAutoDefault(false);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* column = new QVBoxLayout(this);
  column->addWidget(editor_, 1);
  column->addLayout(buttons);
  // The size is fixed at 520 by 340, or larger where the layout's size hint asks for more.
  setFixedSize(QSize(520, 340).expandedTo(sizeHint()));
}

QStringList TFormUserIPList::Lines() const { return editor_->Lines(); }

}  // namespace kovra::monitor
