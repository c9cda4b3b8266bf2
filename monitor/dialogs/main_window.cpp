/*
 * Main control window: builds the actions, menus, toolbar, value rows and tray, wires each action
 * to its handler, and creates the timers. RunCreationSteps must follow construction: it shows the
 * splash, runs the first-use hand-off and the optional version check, then sets loopsStarted_ and
 * begins service and value polling and the memory-trim timer. connected_ decides through
 * ApplyConnectionState which controls are enabled, and the mail and password requests pass it on
 * to the communication object. CloseProgram is the one exit path, guarded by closing_.
 */
#include "monitor/dialogs/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolBar>

#include "monitor/core/communication.h"
#include "monitor/core/maker_pages.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/service_client.h"
#include "monitor/core/version_check.h"
#include "monitor/dialogs/message_boxes.h"
#include "monitor/dialogs/shell.h"
#include "monitor/dialogs/splash.h"
#include "monitor/dialogs/tray_menu.h"
#include "platform/system.h"

namespace kovra::monitor {
namespace {

// Holds the busy cursor for the life of one operation.
class BusyCursor {
 public:
  // Override cursors stack in Qt, so each construction is matched by exactly one restore in the
  // destructor.
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// Five minutes between memory trims.
constexpr int kTrimIntervalMs = 300000;

}  // namespace

TFormMain::TFormMain(MonitorSettings& settings, TModuleCommunication& comm, ServiceClient& services,
                     MainWindowSeams seams, QWidget* parent)
    : QMainWindow(parent), settings_(settings), comm_(comm), services_(services), seams_(std::move(seams)) {
  setObjectName(QStringLiteral("FormMain"));
  setWindowTitle(QStringLiteral("Courvane Ruzuveraza Control Monitor v1.0"));
  // No maximise button; the size is also fixed once the rows are built.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  workers_.setMaxThreadCount(4);

  BuildActions();
  BuildMenus();
  BuildToolBar();
  BuildRows();
  BuildTray();

  connect(btnConnect_, &QAction::triggered, this, [this] { ConnectToServer(); });
  connect(btnReconnect_, &QAction::triggered, this, [this] { ReconnectToServer(); });
  connect(btnDisconnect_, &QAction::triggered, this, [this] { DisconnectFromServer(); });
  connect(btnMailList_, &QAction::triggered, this,
          [this] { OpenLater(seams_.showMailList, QStringLiteral("Mail List")); });
  connect(btnShowLogs_, &QAction::triggered, this, [this] { ShowLogs(); });
  connect(options_, &QAction::triggered, this,
          [this] { OpenLater(seams_.showServerProperties, QStringLiteral("Server Properties")); });
  connect(accountManager_, &QAction::triggered, this,
          [this] { OpenLater(seams_.showAccountManager, QStringLiteral("SMTP Account Manager")); });
  connect(btnHelp_, &QAction::triggered, this, [this] { ShowTopic(QStringLiteral("::/AboutKovra.htm")); });

  // Single-shot, one second: each firing runs one refresh, and the next comes only when the timer
  // is started again.
  serviceTimer_ = new QTimer(this);
  serviceTimer_->setSingleShot(true);
  serviceTimer_->setInterval(1000);
  connect(serviceTimer_, &QTimer::timeout, this, [this] { RefreshServiceButtons(); });
  valueTimer_ = new QTimer(this);
  valueTimer_->setSingleShot(true);
  valueTimer_->setInterval(1000);
  connect(valueTimer_, &QTimer::timeout, this, [this] { RefreshServerValues(); });
  // Repeats every second while started; DisconnectFromServer stops both elapsed timers.
  receiveElapsedTimer_ = new QTimer(this);
  receiveElapsedTimer_->setInterval(1000);
  connect(receiveElapsedTimer_, &QTimer::timeout, this, [this] { ElapsedTick(MonitoredService::Receive); });
  deliveryElapsedTimer_ = new QTimer(this);
  deliveryElapsedTimer_->setInterval(1000);
  connect(deliveryElapsedTimer_, &QTimer::timeout, this, [this] { ElapsedTick(MonitoredService::Delivery); });
  trimTimer_ = new QTimer(this);
  trimTimer_->setInterval(kTrimIntervalMs);
  connect(trimTimer_, &QTimer::timeout, this, [this] { TrimMemory(); });

  // Until the first refresh knows better, nothing can be started or stopped.
  for (const ServiceActions& a : serviceActions_)
    for (QAction* act : {a.start, a.restart, a.stop}) act->setEnabled(false);
  ApplyConnectionState();
  for (ServiceActions& a : serviceActions_) {
    // The tray menu's service items start disabled too, like the toolbar actions above.
    for (QAction* item : a.startItems) item->setEnabled(false);
    for (QAction* item : a.stopItems) item->setEnabled(false);
    for (QAction* item : a.restartItems) item->setEnabled(false);
  }
  // Fixes the window to its size hint once every row exists.
  setFixedSize(sizeHint());
}

TFormMain::~TFormMain() {
  // Set before waiting for the workers, so CloseProgram does nothing if it is reached again.
  closing_ = true;
  workers_.waitForDone();
}

QMenu* TFormMain::TrayPopup() const { return trayMenu_.get(); }

// Returns false when the program should end: the first-use hand-off asked to end, or the user
// chose to download a new version.
bool TFormMain::RunCreationSteps() {
  bool keepRunning = true;
  TFormFlash splash;
  splash.SetStatus(QStringLiteral("Load setting..."));
  splash.show();
  QApplication::processEvents();

  connected_ = false;
  refreshBusy_ = false;

  // The splash stays on top of everything, so it steps aside while the
  // wizard is up instead of covering its middle.
  FirstUseWizard wizard;
  // Without a wizard seam, an empty wizard goes to the hand-off.
  if (seams_.firstUseWizard)
    wizard = [&splash, &show = seams_.firstUseWizard](QWidget*) {
      splash.hide();
      const bool finished = show(nullptr);
      splash.show();
      QApplication::processEvents();
      return finished;
    };
  // The last function records that first use is done, saves it and returns the save's result.
  const FirstUseOutcome firstUse = RunFirstUseHandOff(settings_.firstUse, wizard, nullptr, [this] {
    settings_.firstUse = true;
    return settings_.SaveFirstUse(true);
  });
  if (firstUse.endProgram) keepRunning = false;

  if (settings_.values.CheckUpdate) {
    splash.SetStatus(QStringLiteral("Check new version, please wait..."));
    if (CheckNewVersion(QString::fromStdString(settings_.versionFileUrl),
                        QString::fromStdString(settings_.versionText)) &&
        AskOkCancel(QStringLiteral("There are new version of Courvane Ruzuveraza updated,\n"
                                   "Do you want to download it now?"))) {
      OpenDocument(QString::fromStdString(settings_.downloadPageUrl));
      keepRunning = false;
    }
  } else {
    // Keeps the splash up for its two seconds without freezing it.
    QEventLoop wait;
    // The local loop keeps the splash painting during the two seconds instead of blocking.
    QTimer::singleShot(2000, Qt::PreciseTimer, &wait, &QEventLoop::quit);
    wait.exec();
  }
  splash.SetStatus(QStringLiteral("Load setting..."));

  // Set before the first refreshes below are started.
  loopsStarted_ = true;
  RefreshServiceButtons();
  ScheduleValuePoll();
  splash.close();
  trimTimer_->start();
  return keepRunning;
}

void TFormMain::ApplyConnectionState() {
  const ConnectionControls c = ConnectionControlsFor(connected_);
  btnConnect_->setEnabled(c.connect);
  miConnect_->setEnabled(c.connect);
  for (QAction* a : {btnReconnect_, btnDisconnect_, miReconnect_, miDisconnect_}) a->setEnabled(c.reconnect);
  for (QAction* a : {btnMailList_, btnShowLogs_, options_, accountManager_, miServerProperties_, miAccountManager_,
                     miMailList_, miShowLogs_, miChangePassword_})
    a->setEnabled(c.connectedOnly);
}

void TFormMain::ConnectToServer() {
  if (connected_) return;
  {
    // Not over the login dialog: the administrator types there.
    std::optional<BusyCursor> busy;
    // The cursor is held only when a remembered password exists, and the optional ends with the
    // block, so the cursor is restored before any reload or reading below.
    if (!comm_.RememberedPassword().isEmpty()) busy.emplace();
    connected_ = comm_.Login();
    ApplyConnectionState();
  }
  if (connected_) {
    // A reload reads the identity too once the server has taken the files.
    if (!settings_.serverReloadPending || !ReloadServerSettings()) ReadServerIdentity();
    else settings_.serverReloadPending = false;
    ScheduleValuePoll();
  }
}

void TFormMain::DisconnectFromServer() {
  BusyCursor busy;
  // Logs out first, then disables the controls, stops both elapsed timers and clears the shown
  // values.
  comm_.Logout();
  connected_ = false;
  ApplyConnectionState();
  receiveElapsedTimer_->stop();
  deliveryElapsedTimer_->stop();
  ClearValues();
}

void TFormMain::ReconnectToServer() {
  if (!connected_) return;
  BusyCursor busy;
  // The login reopens the status connection and uses the remembered
  // password, so nothing is asked again.
  connected_ = false;
  ConnectToServer();
}

void TFormMain::ReadServerIdentity() {
  if (!connected_) return;
  try {
    // Three requests in order; an error stops at that request, so a name already set stays even
    // when the version is not.
    const QString name = comm_.StatusRequest(QStringLiteral("RQST S"));
    values_.at(QStringLiteral("ServerName"))->setText(name);
    settings_.serverName = name.toStdString();
    settings_.serverSoftwareName = comm_.StatusRequest(QStringLiteral("RQST H")).toStdString();
    const QString version = comm_.StatusRequest(QStringLiteral("RQST V"));
    values_.at(QStringLiteral("Version"))->setText(version);
    settings_.serverVersion = version.toStdString();
  } catch (const ControlConnectionError&) {
    // The service check notices a lost connection; the rows stay as they were.
  }
}

bool TFormMain::ReloadServerSettings() {
  if (!connected_) return false;
  // The reply code decides, so the request goes through the asynchronous
  // form, which keeps it; the local loop keeps the window painting.
  QEventLoop wait;
  ControlReply reply;
  bool answered = false;
  // The callback may run before exec is reached; answered keeps the code from then waiting on a
  // loop that nobody quits.
  comm_.StatusRequestAsync(QStringLiteral("LDST"), &wait, [&](ControlReply r) {
    reply = std::move(r);
    answered = true;
    wait.quit();
  });
  if (!answered) wait.exec(QEventLoop::ExcludeUserInputEvents);
  // Only reply code 250 counts as reloaded; while waiting, user input is kept out of the local
  // loop.
  const bool reloaded = reply.ok && reply.code == 250;
  if (reloaded) ReadServerIdentity();
  return reloaded;
}

void TFormMain::ToggleShown() { ShowShown(!shown_); }

void TFormMain::ShowShown(bool visible) {
  if (!visible) {
    shown_ = false;
    hide();
    trayRestore_->setText(QStringLiteral("Restore"));
    return;
  }
  shown_ = true;
  // Clears the minimised state and activates the window before showing it.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
  trayRestore_->setText(QStringLiteral("Hide"));
}

void TFormMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Minimising hides the window to the tray, where there is one.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && shown_ && tray_ &&
      tray_->isVisible())
    QTimer::singleShot(0, this, [this] { ShowShown(false); });
}

void TFormMain::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) {
    ToggleShown();
  } else if (reason == QSystemTrayIcon::Context) {
    trayMenu_->popup(QCursor::pos());
  }
}

void TFormMain::OpenLater(const std::function<void(QWidget*)>& window, const QString& what) {
  // A missing seam shows a message naming the window instead of opening anything.
  if (window) {
    window(this);
    return;
  }
  ShowInformation(QStringLiteral("The %1 window is not part of this version of the monitor.").arg(what), this);
}

bool TFormMain::RequestResend(qint64 mailId, QString& outText) {
  // Passes connected_ on, so the communication object decides what happens while disconnected.
  return comm_.RequestResend(connected_, mailId, outText);
}
bool TFormMain::RequestRetry(qint64 mailId, QString& outText) {
  return comm_.RequestRetry(connected_, mailId, outText);
}
bool TFormMain::RequestDelete(qint64 mailId, QString& outText) {
  return comm_.RequestDelete(connected_, mailId, outText);
}
bool TFormMain::ChangeAdminPassword(const QString& oldPassword, const QString& newPassword, QString& outText) {
  return comm_.ChangeAdminPassword(connected_, oldPassword, newPassword, outText);
}

void TFormMain::TrimMemory() { platform::TrimProcessMemory(); }

void TFormMain::closeEvent(QCloseEvent* event) {
  // Accepted at once; CloseProgram does the disconnect and quits the application.
  event->accept();
  CloseProgram();
}

void TFormMain::CloseProgram() {
  if (closing_) return;
  closing_ = true;
  // Disconnects, stops both polling timers, hides the tray icon and quits, in that order.
  if (connected_) DisconnectFromServer();
  serviceTimer_->stop();
  valueTimer_->stop();
  if (tray_) tray_->hide();
  QApplication::quit();
}

}  // namespace kovra::monitor
