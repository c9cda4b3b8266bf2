// TFormMain's widgets: the value rows, the actions, the menus, the toolbar
// and the tray icon with its pop-up menu.
#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "monitor/core/maker_pages.h"
#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/menu_bar_mark.h"
#include "monitor/dialogs/shell.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/traffic_chart.h"
#include "monitor/dialogs/tray_menu.h"

namespace kovra::monitor {
namespace {

// One row of the value panel: a caption, and the name of its value label
// (none for a heading, and neither for the empty row between groups).
struct ValueRow {
  // Null only on the empty spacer rows; BuildRows skips every other field when it is null.
  const char* caption;
  // Key of the value label in values_ and its object name; null on headings and spacer rows, which
  // get no value label.
  const char* value;
  // Headings are drawn bold across both grid columns and have no value label.
  bool heading;
};

// Each entry takes exactly one grid row, so the 21 entries fill rows 0 to 20. The last four rows
// (Sent, Fail, Delivery Threads, Receive Threads) also hold the picture, which BuildRows places by
// counting back four rows from the end.
constexpr ValueRow kRows[] = {
    {"Server Name:", "ServerName", false},
    {"Version:", "Version", false},
    {"Current User Count:", "CurrentUserCount", false},
    {"Bind IPs:", "BindIPs", false},
    {nullptr, nullptr, false},
    {"Receive Service", nullptr, true},
    {"Status:", "ReceiveServiceStatus", false},
    {"Start Time:", "ReceiveServiceStartTime", false},
    {"Elapsed Time:", "ReceiveServiceElapsedTime", false},
    {nullptr, nullptr, false},
    {"Delivery Service:", nullptr, true},
    {"Status:", "DeliveryServiceStatus", false},
    {"Start Time:", "DeliveryServiceStartTime", false},
    {"Elapsed Time:", "DeliveryServiceElapsedTime", false},
    {nullptr, nullptr, false},
    {"Queued:", "Queued", false},
    {"Sending:", "EmailInSending", false},
    {"Sent:", "EMailSent", false},
    {"Fail:", "EMailFail", false},
    {"Delivery Threads:", "DeliveryThreads", false},
    {"Receive Threads:", "ReceiveThreads", false},
};

// Toolbar names and hints of each service, in toolbar order.
struct ServiceButtonNames {
  // Object name of the toolbar action; the Hint fields below become the action's text.
  const char* start;
  const char* restart;
  const char* stop;
  const char* startHint;
  const char* restartHint;
  const char* stopHint;
  // Joined after "Start ", "Stop " or "Restart " to make the menu and tray item texts.
  const char* title;  // as the menus name the service
};
// Indexed by static_cast<int>(MonitoredService), like serviceActions_, so the entries must stay in
// the order of that enum's values.
constexpr ServiceButtonNames kServiceButtons[] = {
    {"btnReceiverServiceStart", "btnReceiverServiceRestart", "btnReceiverServiceStop", "Start Receive Service",
     "Restart Receive Service", "Stop Receive Service", "Receive Service"},
    {"btnSenderServiceStart", "btnSenderServiceRestart", "btnSenderServiceStop", "Start Delivery Service",
     "Restart Delivery Service", "Stop Delivery Service", "Delivery Service"},
    {"btnMessageServiceStart", "btnMessageServiceRestart", "btnMessageServiceStop", "Start Message Service",
     "Retart Message Service", "Stop Message Service", "Message Service"},
};

// Text colour of the value labels only; captions keep the panel's black.
const QColor kValueColor(0, 0, 128);  // dark blue

}  // namespace

// Parented to the window, so the action lives and dies with it; the object name, when given, lets
// the action be found by name.
QAction* TFormMain::NewAction(const QString& text, const char* name) {
  auto* a = new QAction(text, this);
  if (name) a->setObjectName(QLatin1String(name));
  return a;
}

// Fills values_ as well as the layout, so it must run before anything looks up a value label. The
// central widget stacks the value panel above the traffic chart.
void TFormMain::BuildRows() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("ValuePanel"));
  // The white only shows because autoFillBackground is set; without it the panel would be painted
  // with the style's window colour.
  QPalette pal = panel->palette();
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::WindowText, Qt::black);
  panel->setPalette(pal);
  panel->setAutoFillBackground(true);

  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(16, 10, 16, 8);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(3);
  // Column 1 holds the values; its minimum width and stretch give it all extra width, so the
  // captions keep their natural size.
  grid->setColumnMinimumWidth(1, 260);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const ValueRow& r : kRows) {
    // A spacer entry only reserves an 8-pixel row between groups.
    if (!r.caption) {
      grid->setRowMinimumHeight(row++, 8);
      continue;
    }
    auto* caption = new QLabel(QString::fromLatin1(r.caption), panel);
    if (r.heading) {
      QFont f = caption->font();
      f.setBold(true);
      caption->setFont(f);
      // A heading spans both columns and takes its row, so it needs no value label.
      grid->addWidget(caption, row++, 0, 1, 2);
      continue;
    }
    auto* value = new QLabel(panel);
    value->setObjectName(QLatin1String(r.value));
    QPalette vp = value->palette();
    vp.setColor(QPalette::WindowText, kValueColor);
    value->setPalette(vp);
    // The value text can be selected and copied with the mouse, but not edited.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(caption, row, 0);
    grid->addWidget(value, row, 1);
    // Keyed by the same name as the object name, so lookups by key and by object name agree.
    values_[QLatin1String(r.value)] = value;
    ++row;
  }
  // The product's mark in the bottom right corner.
  auto* picture = new QLabel(panel);
  picture->setObjectName(QStringLiteral("Picture"));
  picture->setPixmap(RenderPicture(LogoResource(), QSize(56, 56)));
  // With 21 rows, row is 21 here, so the picture spans rows 17 to 20 in column 1, aligned to that
  // block's bottom right over the value labels.
  grid->addWidget(picture, row - 4, 1, 4, 1, Qt::AlignRight | Qt::AlignBottom);
  // The stretch goes to the empty row after the last one, so the rows stay packed at the top when
  // the window grows.
  grid->setRowStretch(row, 1);

  // The traffic picture under the values, on the same white.
  chart_ = new TrafficChart(this);
  chart_->setMinimumHeight(210);
  chart_->setFrameShape(QFrame::NoFrame);
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("Central"));
  // Reuses the panel's white palette so the chart area and the value panel read as one surface.
  central->setPalette(pal);
  central->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(panel);
  column->addWidget(chart_);
  setCentralWidget(central);
}

// Must run before BuildToolBar, BuildMenus and BuildTray: they read serviceActions_ and the btn
// pointers, which are null until set here.
void TFormMain::BuildActions() {
  for (MonitoredService s : kMonitoredServices) {
    const ServiceButtonNames& n = kServiceButtons[static_cast<int>(s)];
    ServiceActions& a = serviceActions_[static_cast<int>(s)];
    a.start = NewAction(QLatin1String(n.startHint), n.start);
    a.restart = NewAction(QLatin1String(n.restartHint), n.restart);
    a.stop = NewAction(QLatin1String(n.stopHint), n.stop);
    a.start->setIcon(Icon(MonitorIcon::Start));
    a.restart->setIcon(Icon(MonitorIcon::Restart));
    a.stop->setIcon(Icon(MonitorIcon::Stop));
    // s is captured by value, so each action keeps its own service; with this as the context, the
    // connection ends when the window is destroyed.
    connect(a.start, &QAction::triggered, this, [this, s] { StartServiceByName(s); });
    connect(a.restart, &QAction::triggered, this, [this, s] { RestartServiceByName(s); });
    connect(a.stop, &QAction::triggered, this, [this, s] { StopServiceByName(s); });
  }
  btnConnect_ = NewAction(QStringLiteral("Connect to Courvane Ruzuveraza Server"), "btnConnect");
  btnReconnect_ = NewAction(QStringLiteral("Reconnect to Courvane Ruzuveraza Server"), "btnReconnect");
  btnDisconnect_ = NewAction(QStringLiteral("Disconnect to Courvane Ruzuveraza Server"), "btnDisconnect");
  btnMailList_ = NewAction(QStringLiteral("Show Mail List"), "btnMailList");
  btnShowLogs_ = NewAction(QStringLiteral("Show logs"), "btnShowLogs");
  options_ = NewAction(QStringLiteral("Properties"), "Options");
  accountManager_ = NewAction(QStringLiteral("SMTP Account Manager"), "AccountManager");
  btnHelp_ = NewAction(QStringLiteral("Help"), "Help");
  btnConnect_->setIcon(Icon(MonitorIcon::Connect));
  btnReconnect_->setIcon(Icon(MonitorIcon::Reconnect));
  btnDisconnect_->setIcon(Icon(MonitorIcon::Disconnect));
  btnMailList_->setIcon(Icon(MonitorIcon::MailList));
  btnShowLogs_->setIcon(Icon(MonitorIcon::Logs));
  options_->setIcon(Icon(MonitorIcon::Properties));
  accountManager_->setIcon(Icon(MonitorIcon::Accounts));
  btnHelp_->setIcon(Icon(MonitorIcon::Help));
}

// Adds each service's start, restart and stop in serviceActions_ order, then a separator, so the
// toolbar groups follow the enum's order.
void TFormMain::BuildToolBar() {
  toolBar_ = new QToolBar(this);
  toolBar_->setObjectName(QStringLiteral("ToolBar"));
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  // PreventContextMenu keeps a right-click on the toolbar from reaching the main window, whose
  // context menu would let the user hide the toolbar; with moving and floating turned off, the
  // toolbar stays fixed.
  toolBar_->setContextMenuPolicy(Qt::PreventContextMenu);
  toolBar_->setIconSize(QSize(24, 24));
  for (const ServiceActions& a : serviceActions_) {
    toolBar_->addAction(a.start);
    toolBar_->addAction(a.restart);
    toolBar_->addAction(a.stop);
    toolBar_->addSeparator();
  }
  toolBar_->addAction(btnConnect_);
  toolBar_->addAction(btnReconnect_);
  toolBar_->addAction(btnDisconnect_);
  toolBar_->addSeparator();
  toolBar_->addAction(btnMailList_);
  toolBar_->addAction(btnShowLogs_);
  toolBar_->addSeparator();
  toolBar_->addAction(options_);
  toolBar_->addAction(accountManager_);
  toolBar_->addSeparator();
  toolBar_->addAction(btnHelp_);
  addToolBar(Qt::TopToolBarArea, toolBar_);
}

// Each menu item is a separate action that triggers the matching toolbar action, so both share one
// handler, but enabling does not carry over. The item is stored in startItems, stopItems or
// restartItems so that ApplyServiceSnapshot can enable it together with its button.
void TFormMain::BuildMenus() {
  QMenuBar* bar = menuBar();
  QMenu* service = bar->addMenu(QStringLiteral("Service Control"));
  for (MonitoredService s : kMonitoredServices) {
    const QString title = QLatin1String(kServiceButtons[static_cast<int>(s)].title);
    ServiceActions& a = serviceActions_[static_cast<int>(s)];
    // Only the receive service's group comes without a leading separator; each later group is set
    // apart by one.
    if (s != MonitoredService::Receive) service->addSeparator();
    QAction* start = service->addAction(QStringLiteral("Start ") + title, a.start, &QAction::trigger);
    QAction* stop = service->addAction(QStringLiteral("Stop ") + title, a.stop, &QAction::trigger);
    QAction* restart = service->addAction(QStringLiteral("Restart ") + title, a.restart, &QAction::trigger);
    a.startItems << start;
    a.stopItems << stop;
    a.restartItems << restart;
  }

  QMenu* server = bar->addMenu(QStringLiteral("Message Server"));
  // The mi pointers are kept so ApplyServiceSnapshot can enable or disable them along with
  // btnConnect_, btnReconnect_ and btnDisconnect_.
  miConnect_ = server->addAction(QStringLiteral("Connect"), btnConnect_, &QAction::trigger);
  miReconnect_ = server->addAction(QStringLiteral("Reconnect"), btnReconnect_, &QAction::trigger);
  miDisconnect_ = server->addAction(QStringLiteral("Disconnect"), btnDisconnect_, &QAction::trigger);

  QMenu* tools = bar->addMenu(QStringLiteral("Tools"));
  miServerProperties_ = tools->addAction(QStringLiteral("Server Properties"), options_, &QAction::trigger);
  miAccountManager_ = tools->addAction(QStringLiteral("SMTP Account Manager"), accountManager_, &QAction::trigger);
  tools->addSeparator();
  miMailList_ = tools->addAction(QStringLiteral("Mail List"), btnMailList_, &QAction::trigger);
  miShowLogs_ = tools->addAction(QStringLiteral("Show Logs"), btnShowLogs_, &QAction::trigger);
  tools->addSeparator();
  // Unlike the other Tools items, this one has no toolbar action behind it and calls the routine
  // directly.
  miChangePassword_ = tools->addAction(QStringLiteral("Change Password"), this, [this] { ChangePassword(); });

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("Help Topics"), btnHelp_, &QAction::trigger);
  help->addAction(QStringLiteral("Troubeshooting"), this, [this] { ShowTopic(QStringLiteral("::/Troubleshooting2.htm")); });
  help->addAction(QStringLiteral("Courvane Ruzuveraza on the Web"), this, [] { OpenDocument(MakerPageAddress(MakerPage::WebSite)); });
  help->addAction(QStringLiteral("Courvane Forum"), this, [] { OpenDocument(MakerPageAddress(MakerPage::Forum)); });
  help->addSeparator();
  help->addAction(QStringLiteral("Customer Support"), this, [] { OpenDocument(MakerPageAddress(MakerPage::Support)); });
  help->addSeparator();
  help->addAction(QStringLiteral("About Courvane Ruzuveraza Control Monitor"), this, [this] { ShowAbout(); });

  // The small mark at the right end of the menu bar links to the web site.
  auto* mark = new MenuBarMark(bar);
  bar->setCornerWidget(mark, Qt::TopRightCorner);
}

// trayMenu_ has no parent widget; the unique_ptr owns it and deletes it with the window's members.
// Its service items join the same startItems, stopItems and restartItems lists as the menu bar's
// items, so one refresh enables both.
void TFormMain::BuildTray() {
  trayMenu_ = std::make_unique<TrayMenu>();
  trayMenu_->setObjectName(QStringLiteral("TrayMenu"));
  // ToggleShown hides a shown window and shows a hidden one.
  trayRestore_ = trayMenu_->addAction(QStringLiteral("Restore"), this, [this] { ToggleShown(); });
  trayRestore_->setObjectName(QStringLiteral("TrayRestore"));
  QFont bold = trayRestore_->font();
  bold.setBold(true);  // the default item
  trayRestore_->setFont(bold);
  trayMenu_->setDefaultAction(trayRestore_);
  for (MonitoredService s : kMonitoredServices) {
    const QString title = QLatin1String(kServiceButtons[static_cast<int>(s)].title);
    ServiceActions& a = serviceActions_[static_cast<int>(s)];
    trayMenu_->addSeparator();
    a.startItems << trayMenu_->addAction(QStringLiteral("Start ") + title, a.start, &QAction::trigger);
    a.stopItems << trayMenu_->addAction(QStringLiteral("Stop ") + title, a.stop, &QAction::trigger);
    a.restartItems << trayMenu_->addAction(QStringLiteral("Restart ") + title, a.restart, &QAction::trigger);
  }
  trayMenu_->addSeparator();
  // These two items hand the seams to OpenLater directly instead of triggering options_ or
  // accountManager_.
  trayMenu_->addAction(QStringLiteral("Server Properities"), this,
                       [this] { OpenLater(seams_.showServerProperties, QStringLiteral("Server Properties")); });
  trayMenu_->addAction(QStringLiteral("SMTP Account Manager"), this,
                       [this] { OpenLater(seams_.showAccountManager, QStringLiteral("SMTP Account Manager")); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(QStringLiteral("Help"), btnHelp_, &QAction::trigger);
  trayMenu_->addAction(QStringLiteral("About Courvane Ruzuveraza Control Monitor"), this, [this] { ShowAbout(); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(QStringLiteral("Close"), this, [this] { CloseProgram(); });

  // The icon is parented to the window and gets no context menu; OnTrayActivated decides what each
  // click does.
  tray_ = new QSystemTrayIcon(Icon(MonitorIcon::Tray), this);
  tray_->setToolTip(QStringLiteral("Courvane Ruzuveraza Control Monitor"));
  // The menu is popped up by the window itself rather than handed to the
  // tray: a desktop that draws tray menus itself would lose the band.
  connect(tray_, &QSystemTrayIcon::activated, this, &TFormMain::OnTrayActivated);
}

}  // namespace kovra::monitor
