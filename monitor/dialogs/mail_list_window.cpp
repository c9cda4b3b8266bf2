#include "monitor/dialogs/mail_list_window.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/list_icons.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

namespace {

constexpr int kPicture = 16;

// Draws the two pictures of the first column (state, then priority) and
// shows a cell's full text as a tooltip only when the cell cuts it off.
class MailCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() != MailListModel::colStatus) return;
    const int status = index.data(MailListModel::StatusRole).toInt();
    const int second = index.data(MailListModel::PriorityPictureRole).toInt();
    const int top = option.rect.top() + (option.rect.height() - kPicture) / 2;
    QRect r(option.rect.left() + 4, top, kPicture, kPicture);
    ListPicture(MailStateIcon(status)).paint(painter, r);
    r.translate(kPicture + 4, 0);
    ListPicture(second == 1 ? ListIcon::PriorityNotice : ListIcon::PriorityNormal).paint(painter, r);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    return s.expandedTo(QSize(0, kPicture + 4));
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = index.data(Qt::DisplayRole).toString();
    const int room = option.rect.width() - 8;
    if (text.isEmpty() || view->fontMetrics().horizontalAdvance(text) <= room) {
      QToolTip::hideText();
      return true;
    }
    QToolTip::showText(event->globalPos(), text, view);
    return true;
  }
};

}  // namespace

TFormMailList::TFormMailList(const MonitorSettings& settings, MailCommands& commands, QWidget* parent)
    : QMainWindow(parent), settings_(settings), commands_(commands) {
  setObjectName(QStringLiteral("FormMailList"));
  setWindowTitle(QStringLiteral("Mail List"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(Icon(MonitorIcon::MailList));

  model_ = new MailListModel(this);
  proxy_ = new QSortFilterProxyModel(this);
  proxy_->setSourceModel(model_);
  proxy_->setSortRole(MailListModel::SortKeyRole);
  proxy_->setSortCaseSensitivity(Qt::CaseInsensitive);

  lvMails_ = new QTreeView(this);
  lvMails_->setObjectName(QStringLiteral("lvMails"));
  lvMails_->setModel(proxy_);
  lvMails_->setRootIsDecorated(false);
  lvMails_->setUniformRowHeights(true);
  lvMails_->setAllColumnsShowFocus(true);
  lvMails_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvMails_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvMails_->setItemDelegate(new MailCellDelegate(lvMails_));
  lvMails_->setSortingEnabled(true);
  lvMails_->header()->setSortIndicatorShown(false);
  lvMails_->header()->setStretchLastSection(false);
  const int widths[MailListModel::colCount] = {45, 60, 150, 150, 150, 150, 100, 150, 150};
  for (int c = 0; c < MailListModel::colCount; ++c) lvMails_->setColumnWidth(c, widths[c]);
  lvMails_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The list starts in file order; a header click sorts from then on.
  proxy_->sort(-1);
  setCentralWidget(lvMails_);
  connect(lvMails_->header(), &QHeaderView::sortIndicatorChanged, this,
          [this] { lvMails_->header()->setSortIndicatorShown(true); });
  connect(lvMails_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TFormMailList::UpdateButtons);

  BuildToolbar();
  resize(1000, 420);
  LoadMailList();
}

void TFormMailList::BuildToolbar() {
  auto* bar = addToolBar(QStringLiteral("Mail List"));
  bar->setObjectName(QStringLiteral("ToolBar"));
  bar->setMovable(false);
  bar->setIconSize(QSize(24, 24));

  QAction* reload = bar->addAction(ListPicture(ListIcon::Reload), QStringLiteral("Reload"));
  reload->setObjectName(QStringLiteral("btnReload"));
  reload->setToolTip(QStringLiteral("Reload Mail List"));
  connect(reload, &QAction::triggered, this, &TFormMailList::LoadMailList);
  bar->addSeparator();

  auto addButton = [&](Action action, const char* name, const QString& hint, ListIcon icon,
                       const QList<QPair<QString, MailGroup>>& entries) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QLatin1String(name));
    button->setIcon(ListPicture(icon));
    button->setToolTip(hint);
    button->setPopupMode(QToolButton::MenuButtonPopup);
    auto* menu = new QMenu(button);
    for (const auto& [caption, group] : entries) {
      QAction* item = menu->addAction(caption);
      item->setObjectName(QStringLiteral("%1%2").arg(QLatin1String(name)).arg(static_cast<int>(group)));
      const MailGroup g = group;
      connect(item, &QAction::triggered, this, [this, action, g] { RunAction(action, g); });
      items_.push_back({action, group, item});
    }
    menu->setDefaultAction(menu->actions().first());
    button->setMenu(menu);
    // A click on the button itself runs its "Selected" item.
    connect(button, &QToolButton::clicked, this, [this, action] {
      if (MenuItem(action, MailGroup::Selected)->isEnabled()) RunAction(action, MailGroup::Selected);
    });
    bar->addWidget(button);
    return button;
  };
  // "&&" shows as one "&" in a menu.
  const QString selected = QStringLiteral("Selected");
  const QString sent = QStringLiteral("All Sent");
  const QString failed = QStringLiteral("All Failed");
  const QString both = QStringLiteral("All Sent && Failed");
  btnResend_ = addButton(Action::Resend, "btnResend", QStringLiteral("Resend"), ListIcon::Resend,
                         {{selected, MailGroup::Selected},
                          {sent, MailGroup::AllSent},
                          {failed, MailGroup::AllFailed},
                          {both, MailGroup::AllSentAndFailed}});
  btnRetry_ = addButton(Action::Retry, "btnRetry", QStringLiteral("Retry"), ListIcon::Retry,
                        {{selected, MailGroup::Selected}, {failed, MailGroup::AllFailed}});
  btnDelete_ = addButton(Action::Delete, "btnDelete", QStringLiteral("Delete"), ListIcon::Delete,
                         {{selected, MailGroup::Selected},
                          {sent, MailGroup::AllSent},
                          {failed, MailGroup::AllFailed},
                          {both, MailGroup::AllSentAndFailed}});
  bar->addSeparator();
  QAction* help = bar->addAction(Icon(MonitorIcon::Help), QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("btnHelp"));
  help->setToolTip(QStringLiteral("Help"));
  connect(help, &QAction::triggered, this,
          [this] { ShowHelpTopic(this, QStringLiteral("::/Showmailmessage.htm")); });

  auto* spacer = new QWidget(bar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(spacer);
  auto* mark = new QLabel(bar);
  mark->setObjectName(QStringLiteral("imgMark"));
  mark->setPixmap(RenderPicture(LogoResource(), QSize(28, 28)));
  mark->setContentsMargins(0, 0, 6, 0);
  bar->addWidget(mark);
}

void TFormMailList::LoadMailList() {
  EnsureFolder(settings_.paths.mailbox, [](const std::string& message) {
    ShowError(QString::fromStdString(message));
  });
  model_->Load(settings_.paths.mailsDat);
  UpdateButtons();
}

QAction* TFormMailList::MenuItem(Action action, MailGroup group) const {
  for (const Item& i : items_)
    if (i.action == action && i.group == group) return i.item;
  return nullptr;
}

QToolButton* TFormMailList::Button(Action action) const {
  switch (action) {
    case Action::Resend: return btnResend_;
    case Action::Retry: return btnRetry_;
    case Action::Delete: return btnDelete_;
  }
  return nullptr;
}

MailListButtons TFormMailList::ButtonStates() const {
  std::optional<SelectedMail> first;
  // The first selected entry as the list shows it.
  QModelIndexList rows = lvMails_->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  if (!rows.isEmpty()) {
    const int row = proxy_->mapToSource(rows.first()).row();
    first = SelectedMail{model_->Status(row), model_->Mail(row).canretry};
  }
  return MailListButtonStates(model_->rowCount() == 0, first);
}

void TFormMailList::UpdateButtons() {
  const MailListButtons b = ButtonStates();
  btnResend_->setEnabled(b.resend);
  btnRetry_->setEnabled(b.retry);
  btnDelete_->setEnabled(b.del);
  MenuItem(Action::Resend, MailGroup::Selected)->setEnabled(b.resendSelected);
  MenuItem(Action::Retry, MailGroup::Selected)->setEnabled(b.retrySelected);
  MenuItem(Action::Delete, MailGroup::Selected)->setEnabled(b.deleteSelected);
}

std::vector<long long> TFormMailList::Targets(MailGroup group) const {
  std::vector<long long> ids;
  for (int r = 0; r < proxy_->rowCount(); ++r) {
    const QModelIndex viewIndex = proxy_->index(r, 0);
    if (group == MailGroup::Selected && !lvMails_->selectionModel()->isRowSelected(r, {})) continue;
    const int row = proxy_->mapToSource(viewIndex).row();
    if (InMailGroup(group, model_->Status(row))) ids.push_back(model_->Mail(row).id);
  }
  return ids;
}

// Entries are named by mail number, not by row: a removal moves the rows
// after it, and the number of the next entry is already taken.
void TFormMailList::RunAction(Action action, MailGroup group) {
  const std::vector<long long> ids = Targets(group);
  for (long long id : ids) {
    QString outText;
    bool ok = false;
    switch (action) {
      case Action::Resend: ok = commands_.RequestResend(id, outText); break;
      case Action::Retry: ok = commands_.RequestRetry(id, outText); break;
      case Action::Delete: ok = commands_.RequestDelete(id, outText); break;
    }
    if (!ok) {
      ShowError(outText, this);
      continue;
    }
    const int row = model_->RowOfId(id);
    if (row < 0) continue;
    if (action == Action::Delete) {
      model_->RemoveMail(row);
    } else {
      model_->MarkQueued(row);
    }
  }
  UpdateButtons();
}

}  // namespace kovra::monitor
