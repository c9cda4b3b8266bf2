/*
 * Builds the mail queue window: a tree view over a filter proxy over a mail model, a detail pane
 * under it, an action toolbar and a find bar. The constructor reads the table once on the GUI
 * thread, then a timer calls RefreshInBackground, which reads it on the reader_ pool and posts the
 * result back to the GUI thread. generation_, raised by LoadMailList and RunAction, lets a reading
 * begun before such a change be dropped. Selection, filter and model changes all lead to
 * UpdateButtons and UpdateDetail, which recompute enabling and the recipients text from the
 * selection. Actions go through MailCommands mail by mail and then patch the model in place
 * instead of reading the table again.
 */
#include "monitor/dialogs/mail_list_window.h"

#include <QAction>
#include <algorithm>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTimer>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/window_placement.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/list_icons.h"
#include "monitor/dialogs/mail_view_dialog.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

namespace {

// Side in pixels of each of the two status-column pictures; it also sets the smallest row height,
// 16 + 4 = 20, in sizeHint.
constexpr int kPicture = 16;
// Often enough that a resent mail is seen leaving; rarely enough that a
// large queue's table is not read over and over.
constexpr int kRefreshMs = 3000;
// Where the window's place and its columns are kept between starts.
constexpr const char* kPlacementValue = "MailListPlacement";
constexpr const char* kColumnsValue = "MailListColumns";

// Draws the two pictures of the first column (state, then priority) and
// shows a cell's full text as a tooltip only when the cell cuts it off.
class MailCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The base delegate paints first (background, selection, any text), then the two pictures go
  // over it, centred vertically: in a 24-pixel row, top = rect.top + (24 - 16) / 2 = rect.top + 4.
  // The first picture starts 4 px from the left edge, and the second starts 20 px (16 + 4) to its
  // right.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() != MailListModel::colStatus) return;
    const int status = index.data(MailListModel::StatusRole).toInt();
    const int second = index.data(MailListModel::PriorityPictureRole).toInt();
    const int top = option.rect.top() + (option.rect.height() - kPicture) / 2;
    QRect r(option.rect.left() + 4, top, kPicture, kPicture);
    ListPicture(MailStateIcon(status)).paint(painter, r);
    r.translate(kPicture + 4, 0);
    // A PriorityPictureRole value of 1 picks the notice picture; any other value, including an
    // absent one read as 0, picks the normal one.
    ListPicture(second == 1 ? ListIcon::PriorityNotice : ListIcon::PriorityNormal).paint(painter, r);
  }

  // A row is never shorter than a picture plus 4 pixels; a taller base hint is kept as it is.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    return s.expandedTo(QSize(0, kPicture + 4));
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    // Only tooltip events are handled here; other help events, such as What's This, go to the base
    // delegate.
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The recipients' column and the state pictures tell every recipient
    // with its state, cut off or not.
    if (index.column() == MailListModel::colTo || index.column() == MailListModel::colStatus) {
      // These two columns take their tooltip from the model's ToolTipRole; an empty one hides any
      // tooltip still showing instead of falling back to the cell text.
      const QString all = index.data(Qt::ToolTipRole).toString();
      if (all.isEmpty()) QToolTip::hideText(); else QToolTip::showText(event->globalPos(), all, view);
      return true;
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    // 8 pixels are held back for the cell's margins. Text that fits in the rest hides the tooltip,
    // so only cut-off cells get one: in a 150-pixel cell, text up to 142 pixels wide shows none.
    const int room = option.rect.width() - 8;
    if (text.isEmpty() || view->fontMetrics().horizontalAdvance(text) <= room) {
      QToolTip::hideText();
      return true;
    }
    QToolTip::showText(event->globalPos(), text, view);
    // Returning true marks the event as handled in every branch, so the base never adds its own
    // tooltip.
    return true;
  }
};

}  // namespace

// Builds the model, proxy and view chain before the widgets and connections that use them, then
// the toolbar before the find bar so the bar break lands under it. The table is read once so the
// window opens filled, and the periodic reading starts only after that.
TFormMailList::TFormMailList(const MonitorSettings& settings, MailCommands& commands, QWidget* parent)
    : QMainWindow(parent), settings_(settings), commands_(commands) {
  setObjectName(QStringLiteral("FormMailList"));
  setWindowTitle(QStringLiteral("Mail List"));
  // Closing destroys the window, so the destructor's wait for the reader runs on every close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(Icon(MonitorIcon::MailList));

  model_ = new MailListModel(this);
  proxy_ = new MailFilterProxy(this);
  proxy_->setSourceModel(model_);
  // Sorting compares the model's SortKeyRole values, not the shown text, and ignores case.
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
  // The indicator stays hidden while the list is in file order; the sortIndicatorChanged
  // connection below shows it from the first header click on.
  lvMails_->header()->setSortIndicatorShown(false);
  lvMails_->header()->setStretchLastSection(false);
  // Starting widths, one per column in model order; PlaceFirstTime replaces them with remembered
  // or content-fitted widths on first show.
  const int widths[MailListModel::colCount] = {45, 60, 150, 150, 150, 150, 100, 150, 150};
  for (int c = 0; c < MailListModel::colCount; ++c) lvMails_->setColumnWidth(c, widths[c]);
  lvMails_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The list starts in file order; a header click sorts from then on.
  proxy_->sort(-1);

  mmDetail_ = new QPlainTextEdit(this);
  mmDetail_->setObjectName(QStringLiteral("mmDetail"));
  mmDetail_->setReadOnly(true);
  mmDetail_->setPlaceholderText(QStringLiteral("Choose a mail to see its recipients; double-click it to read it."));
  splitter_ = new QSplitter(Qt::Vertical, this);
  splitter_->setObjectName(QStringLiteral("Splitter"));
  splitter_->addWidget(lvMails_);
  splitter_->addWidget(mmDetail_);
  splitter_->setStretchFactor(0, 4);
  splitter_->setStretchFactor(1, 1);
  // Starting split of 330 and 90 pixels; on resize the list takes four parts of any change for
  // each one the pane takes.
  splitter_->setSizes({330, 90});
  setCentralWidget(splitter_);
  // The mail id is read through the proxy index, so sorting or filtering never changes which mail
  // a double-click opens.
  connect(lvMails_, &QTreeView::doubleClicked, this, [this](const QModelIndex& at) {
    OpenMail(at.data(MailListModel::MailIdRole).toLongLong());
  });
  // The pane redraws on a current-row change, a selection change and any model data change, since
  // a background refresh can change the chosen mail's recipients without touching the selection.
  connect(lvMails_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TFormMailList::UpdateDetail);
  connect(lvMails_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TFormMailList::UpdateDetail);
  connect(model_, &QAbstractItemModel::dataChanged, this, &TFormMailList::UpdateDetail);
  // The first header click turns the indicator on, and it stays on after that.
  connect(lvMails_->header(), &QHeaderView::sortIndicatorChanged, this,
          [this] { lvMails_->header()->setSortIndicatorShown(true); });
  connect(lvMails_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TFormMailList::UpdateButtons);

  BuildToolbar();
  BuildFilterBar();
  // Only a starting size; PlaceFirstTime sets the real geometry on first show.
  resize(1000, 420);
  LoadMailList();

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshMs);
  connect(refreshTimer_, &QTimer::timeout, this, &TFormMailList::RefreshInBackground);
  refreshTimer_->start();
}

// Stops the timer so no new reading starts, then blocks until a reading under way ends. Its posted
// result finds the QPointer null once the window is gone and does nothing.
TFormMailList::~TFormMailList() {
  refreshTimer_->stop();
  reader_.waitForDone();
}

void TFormMailList::BuildFilterBar() {
  // Puts the find bar on its own row under the action toolbar, which the constructor adds first.
  addToolBarBreak();
  auto* bar = addToolBar(QStringLiteral("Find"));
  bar->setObjectName(QStringLiteral("FindBar"));
  bar->setMovable(false);
  edtSearch_ = new QLineEdit(bar);
  edtSearch_->setObjectName(QStringLiteral("edtSearch"));
  edtSearch_->setPlaceholderText(QStringLiteral("Find by sender, recipient, subject or ID"));
  edtSearch_->setClearButtonEnabled(true);
  edtSearch_->setMinimumWidth(320);
  cbState_ = new QComboBox(bar);
  cbState_->setObjectName(QStringLiteral("cbState"));
  // Each state entry carries its MailStateFilter as item data, which the currentIndexChanged
  // handler reads back.
  cbState_->addItem(QStringLiteral("All states"), int(MailStateFilter::All));
  cbState_->addItem(QStringLiteral("Queued"), int(MailStateFilter::Queued));
  cbState_->addItem(QStringLiteral("Sending"), int(MailStateFilter::Sending));
  cbState_->addItem(QStringLiteral("Sent"), int(MailStateFilter::Sent));
  cbState_->addItem(QStringLiteral("Failed"), int(MailStateFilter::Failed));
  auto* find = new QLabel(QStringLiteral(" Find: "), bar);
  find->setBuddy(edtSearch_);
  bar->addWidget(find);
  bar->addWidget(edtSearch_);
  bar->addWidget(new QLabel(QStringLiteral("  State: "), bar));
  bar->addWidget(cbState_);
  // Filtering changes which rows are visible and so which are selected, so the buttons and the
  // pane are recomputed after each change.
  connect(edtSearch_, &QLineEdit::textChanged, this, [this](const QString& text) {
    proxy_->SetSearchText(text);
    UpdateButtons();
    UpdateDetail();
  });
  connect(cbState_, &QComboBox::currentIndexChanged, this, [this] {
    proxy_->SetStateFilter(static_cast<MailStateFilter>(cbState_->currentData().toInt()));
    UpdateButtons();
    UpdateDetail();
  });
}

// Zero or a negative value stops the periodic reading. A positive value restarts the timer, so the
// next tick comes a full interval later.
void TFormMailList::SetRefreshInterval(int ms) {
  if (ms <= 0) {
    refreshTimer_->stop();
    return;
  }
  refreshTimer_->setInterval(ms);
  refreshTimer_->start();
}

void TFormMailList::RefreshInBackground() {
  // At most one reading runs at a time; a tick while one is under way is skipped, not queued.
  if (refreshBusy_) return;
  refreshBusy_ = true;
  QPointer<TFormMailList> self(this);
  // The path and the generation are copied into the job, so the worker touches nothing of the
  // window.
  const std::string path = settings_.paths.mailsDat;
  const int generation = generation_;
  reader_.start([self, path, generation] {
    std::vector<TMailList> mails = ReadMailTable(path);
    // The result is posted as a queued call on the application object, so the model is changed
    // only on the GUI thread, and the QPointer shows whether the window still exists.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, generation, mails = std::move(mails)]() mutable {
          if (!self) return;
          // Cleared even when the result is dropped, so the next tick can read again.
          self->refreshBusy_ = false;
          // An action or a Reload came in meanwhile: this reading may be
          // older than what the window shows; the next tick reads again.
          if (generation == self->generation_) {
            self->model_->Refresh(std::move(mails));
            self->UpdateButtons();
            self->UpdateDetail();
          }
          // Emitted whether or not the result was used.
          emit self->refreshed();
        },
        Qt::QueuedConnection);
  });
}

void TFormMailList::UpdateDetail() {
  const QModelIndex current = lvMails_->currentIndex();
  // The current row counts only while it is also selected; a current row left unselected, for
  // instance after a ctrl-click, clears the pane.
  if (!current.isValid() || !lvMails_->selectionModel()->isRowSelected(current.row(), {})) {
    mmDetail_->clear();
    return;
  }
  const int row = proxy_->mapToSource(current).row();
  // An invalid mapping gives -1; any row outside the model clears the pane instead of reading it.
  if (row < 0 || row >= model_->rowCount()) {
    mmDetail_->clear();
    return;
  }
  const TMailList& m = model_->Mail(row);
  QStringList lines;
  // For mail 17 from x with retry 2 and canretry false, the first line reads "Mail 17 from x, 2
  // attempt(s) failed, not retried".
  lines << QStringLiteral("Mail %1 from %2, %3 attempt(s) failed%4")
               .arg(m.id)
               .arg(QString::fromStdString(m.from))
               .arg(m.retry)
               .arg(m.canretry ? QString() : QStringLiteral(", not retried"));
  if (!m.error.empty()) lines << QStringLiteral("Error: ") + QString::fromStdString(m.error);
  lines << QStringLiteral("Recipients:");
  // RecipientSummary gives one recipient per line; empty lines are dropped, and each recipient is
  // indented by two spaces.
  for (const QString& r : RecipientSummary(m).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    lines << QStringLiteral("  ") + r;
  const QString text = lines.join(QLatin1Char('\n'));
  // The text is replaced only when it differs, because setPlainText resets the pane's scroll
  // position and text selection, and refreshes call this every few seconds.
  if (mmDetail_->toPlainText() != text) mmDetail_->setPlainText(text);
}

void TFormMailList::OpenMail(long long id) {
  // The mail is found by id in the model, so an id no longer in the queue does nothing.
  const int row = model_->RowOfId(id);
  if (row < 0) return;
  const TMailList& m = model_->Mail(row);
  // The view reads the mail's file itself; it is a child of this window and deletes itself when
  // closed.
  auto* view = new TFormMailView(QStringLiteral("Mail %1 - %2").arg(m.id).arg(QString::fromStdString(m.subject)),
                                 m.filename, this);
  view->show();
  emit mailOpened(view);
}

// First show: the remembered place, else centred on the main window with
// the columns as wide as their contents, never beyond the screen.
void TFormMailList::PlaceFirstTime() {
  // Runs once; later shows keep whatever place and widths the user left.
  if (placed_) return;
  placed_ = true;
  // The usable screen area, or an empty rect while the window has no screen; an empty area skips
  // every fitting step below.
  const QRect area = screen() ? ClientArea(screen()->availableGeometry()) : QRect();
  const QByteArray columns = ReadPlacement(settings_.userRegistryPath, kColumnsValue);
  // When restoring the remembered header state fails or nothing was saved, the widths are fitted
  // to the content instead.
  if (!columns.isEmpty() && lvMails_->header()->restoreState(columns)) {
    // Widths come back; the order does not: the list opens in the queue's order.
    lvMails_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    lvMails_->header()->setSortIndicatorShown(false);
    proxy_->sort(-1);
  } else {
    // Column 0, the pictures, keeps its width. Each other column takes the larger of its content
    // and header widths, clamped to 60..260: content 40 and header 55 give 60, and content 400
    // gives 260.
    for (int c = 1; c < MailListModel::colCount; ++c) {
      lvMails_->resizeColumnToContents(c);
      const int header = lvMails_->header()->sectionSizeHint(c);
      // A long subject gets a fair share, not the whole screen.
      lvMails_->setColumnWidth(c, std::clamp(std::max(lvMails_->columnWidth(c), header), 60, 260));
    }
    // A header click sorts; the restored state must not leave a sort behind.
    proxy_->sort(-1);
  }
  const QByteArray placement = ReadPlacement(settings_.userRegistryPath, kPlacementValue);
  // The remembered geometry is restored and then passed through FitInside with the screen area.
  if (!placement.isEmpty() && restoreGeometry(placement)) {
    if (area.isValid()) setGeometry(FitInside(geometry(), area));
    return;
  }
  // Without a remembered place, the width is the sum of the columns plus both frames plus 24, at
  // least 640, and the height is 480: columns summing to 900 with 1-pixel frames give 926.
  int width = lvMails_->frameWidth() * 2 + 24;
  for (int c = 0; c < MailListModel::colCount; ++c) width += lvMails_->columnWidth(c);
  width = std::max(width, 640);
  const QSize size(width, 480);
  // Centred on the owner's top-level window only while that window is visible; otherwise CentredOn
  // gets an empty rect.
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  const QRect at = CentredOn(owner && owner->isVisible() ? owner->geometry() : QRect(), size, area);
  if (area.isValid()) {
    setGeometry(at);
  } else {
    resize(size);
  }
}

void TFormMailList::showEvent(QShowEvent* event) {
  // Placement runs before the base showEvent, so the first show already has its geometry.
  PlaceFirstTime();
  QMainWindow::showEvent(event);
}

void TFormMailList::closeEvent(QCloseEvent* event) {
  // Saved on every close. The header state includes the sort, which is why PlaceFirstTime clears
  // it after restoring.
  WritePlacement(settings_.userRegistryPath, kPlacementValue, saveGeometry());
  WritePlacement(settings_.userRegistryPath, kColumnsValue, lvMails_->header()->saveState());
  QMainWindow::closeEvent(event);
}

// Adds Reload, three split buttons whose menus list the groups each action supports, Help, and a
// picture at the right end. Each menu item goes into items_ with its action and group, so MenuItem
// can find it again for enabling.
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

  // Makes a button whose arrow opens the menu and whose body runs the Selected entry. Item names
  // are the button name plus the group number.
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
    // The first entry becomes the menu's default; every list given here starts with Selected.
    menu->setDefaultAction(menu->actions().first());
    button->setMenu(menu);
    // A click on the button itself runs its "Selected" item.
    connect(button, &QToolButton::clicked, this, [this, action] {
      // The click checks the Selected item's own state, since the button can be enabled for its
      // group items while no selected mail qualifies.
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
  // Retry offers only Selected and All Failed, so MenuItem finds nothing for its other groups.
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

  // The expanding spacer pushes the picture to the right end of the toolbar.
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
  // Any message from EnsureFolder is shown as an error, and the reading goes on either way.
  EnsureFolder(settings_.paths.mailbox, [](const std::string& message) {
    ShowError(QString::fromStdString(message));
  });
  // Raised before the synchronous reading, so a background reading already under way drops its
  // older result.
  ++generation_;
  model_->Refresh(ReadMailTable(settings_.paths.mailsDat));
  UpdateButtons();
  UpdateDetail();
}

// A linear search over items_; nullptr when the action has no entry for that group. This file asks
// only for Selected, which every button has.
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
  // Reached only for a value outside the three actions.
  return nullptr;
}

MailListButtons TFormMailList::ButtonStates() const {
  std::optional<SelectedMail> first;
  // The first selected entry as the list shows it.
  QModelIndexList rows = lvMails_->selectionModel()->selectedRows();
  // selectedRows comes in selection order, not view order, so it is sorted by row to take the
  // topmost selected mail as the first.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  if (!rows.isEmpty()) {
    const int row = proxy_->mapToSource(rows.first()).row();
    first = SelectedMail{model_->Status(row), model_->Mail(row).canretry};
  }
  // Only that first mail's status and canretry are passed on, together with whether the whole
  // model, not the filtered view, is empty.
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
  // Walks the proxy's rows in view order, so mails hidden by the filter are never targeted, even
  // for the All groups.
  for (int r = 0; r < proxy_->rowCount(); ++r) {
    const QModelIndex viewIndex = proxy_->index(r, 0);
    // For Selected, each row must be selected as well as be in the group by its status.
    if (group == MailGroup::Selected && !lvMails_->selectionModel()->isRowSelected(r, {})) continue;
    const int row = proxy_->mapToSource(viewIndex).row();
    if (InMailGroup(group, model_->Status(row))) ids.push_back(model_->Mail(row).id);
  }
  return ids;
}

// Entries are named by mail number, not by row: a removal moves the rows
// after it, and the number of the next entry is already taken.
void TFormMailList::RunAction(Action action, MailGroup group) {
  // Raised before the first command, so a reading begun earlier cannot overwrite the rows patched
  // below.
  ++generation_;
  const std::vector<long long> ids = Targets(group);
  for (long long id : ids) {
    QString outText;
    bool ok = false;
    switch (action) {
      case Action::Resend: ok = commands_.RequestResend(id, outText); break;
      case Action::Retry: ok = commands_.RequestRetry(id, outText); break;
      case Action::Delete: ok = commands_.RequestDelete(id, outText); break;
    }
    // A failed command shows its text and the loop moves on to the next mail; nothing done so far
    // is undone.
    if (!ok) {
      ShowError(outText, this);
      continue;
    }
    // The row is looked up again after every command, because an earlier Delete has shifted the
    // rows after it.
    const int row = model_->RowOfId(id);
    if (row < 0) continue;
    // Delete removes the row; Resend and Retry mark it queued until a later reading brings the
    // server's state.
    if (action == Action::Delete) {
      model_->RemoveMail(row);
    } else {
      model_->MarkQueued(row);
    }
  }
  UpdateButtons();
}

}  // namespace kovra::monitor
