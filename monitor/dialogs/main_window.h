// TFormMain: the monitor's main window and its tray presence. It starts and
// stops the server's three services through the service host, connects to
// the Message Service, shows the server's identity, state and counters
// refreshed every second, opens the other windows and hosts the command
// routines the other windows call.
//
// Nothing here waits on the network or the service host on the GUI thread:
// service requests run on a worker thread and report back, and the value
// poll uses the communication module's asynchronous requests.
#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "monitor/core/main_window_rules.h"
#include "monitor/core/traffic_history.h"
#include "monitor/dialogs/first_use.h"

class QAction;
class QLabel;
class QMenu;
class QTimer;
class QToolBar;

namespace kovra::monitor {

class MonitorSettings;
class TModuleCommunication;
class ServiceClient;
class TFormFlash;
class TrafficChart;
class TrayMenu;

// Windows that later parts of the monitor provide. Until one is plugged in,
// its menu items and buttons keep their enabled rules but say, when used,
// that the window is not in this build.
struct MainWindowSeams {
  std::function<void(QWidget* mainWindow)> showMailList;          // not modal; several may be open
  std::function<void(QWidget* mainWindow)> showServerProperties;  // modal
  std::function<void(QWidget* mainWindow)> showAccountManager;    // modal
  FirstUseWizard firstUseWizard;                                  // modal, at start-up
};

class TFormMain : public QMainWindow {
  Q_OBJECT
 public:
  TFormMain(MonitorSettings& settings, TModuleCommunication& comm, ServiceClient& services,
            MainWindowSeams seams, QWidget* parent = nullptr);
  ~TFormMain() override;

  // The steps of the window's creation: splash, first-use hand-off, version
  // check, then the refresh loops and the memory trim. False when one of
  // them asked the program to end.
  bool RunCreationSteps();

  bool Connected() const { return connected_; }
  void ConnectToServer();
  void DisconnectFromServer();
  void ReconnectToServer();
  void ReadServerIdentity();
  // "LDST", then the identity again when the server answered 250.
  bool ReloadServerSettings();

  void StartServiceByName(MonitoredService s);
  void StopServiceByName(MonitoredService s);
  void RestartServiceByName(MonitoredService s);

  // Shows a hidden window, hides a shown one (the tray's Restore/Hide).
  void ToggleShown();
  bool Shown() const { return shown_; }

  // The command routines the other windows call; they send nothing while the
  // window is not connected.
  bool RequestResend(qint64 mailId, QString& outText);
  bool RequestRetry(qint64 mailId, QString& outText);
  bool RequestDelete(qint64 mailId, QString& outText);
  bool ChangeAdminPassword(const QString& oldPassword, const QString& newPassword, QString& outText);

  QSystemTrayIcon* TrayIcon() const { return tray_; }
  QMenu* TrayPopup() const;
  TrafficChart* Chart() const { return chart_; }
  // Folds one reading of the counters into the chart and raises the tray
  // notices (the value poll's last step).
  void AddTrafficSample(const CounterSample& sample);

 signals:
  // After each service-button refresh and each value poll (for tests and
  // for anyone who wants to follow the window).
  void serviceButtonsRefreshed();
  void serverValuesRefreshed();
  // A start, stop or restart request has finished on its worker.
  void serviceRequestDone(const QString& serviceName);
  // A tray notice was raised (title, text).
  void trafficNotice(const QString& title, const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct ServiceActions {
    QAction* start = nullptr;  // toolbar buttons
    QAction* restart = nullptr;
    QAction* stop = nullptr;
    QList<QAction*> startItems, stopItems, restartItems;  // main menu and tray items
  };
  struct ServiceSnapshot;  // what one refresh learned of the three services

  // main_window_layout.cpp
  void BuildRows();
  void BuildActions();
  void BuildMenus();
  void BuildToolBar();
  void BuildTray();
  QAction* NewAction(const QString& text, const char* name = nullptr);

  // main_window_services.cpp
  void ScheduleServiceRefresh();
  void RefreshServiceButtons();
  void ApplyServiceSnapshot(const ServiceSnapshot& snap);
  void RunServiceRequest(MonitoredService s, ServiceRequest request);

  // main_window_values.cpp
  class PollStep;
  QLabel* Value(const char* name) const;
  void ScheduleValuePoll();
  void RefreshServerValues();
  void PollStartTime(MonitoredService s, std::function<void()> next);
  void EndValuePoll();
  void ApplyConnectionState();
  void ClearValues();
  void ElapsedTick(MonitoredService s);

  // main_window.cpp
  void ShowShown(bool visible);
  void OpenLater(const std::function<void(QWidget*)>& window, const QString& what);
  void ShowTopic(const QString& topic);
  void ShowLogs();
  void ChangePassword();
  void ShowAbout();
  void TrimMemory();
  void CloseProgram();
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

  MonitorSettings& settings_;
  TModuleCommunication& comm_;
  ServiceClient& services_;
  MainWindowSeams seams_;

  bool connected_ = false;
  bool refreshBusy_ = false;
  bool shown_ = false;
  bool closing_ = false;
  bool serviceRefreshBusy_ = false;
  bool loopsStarted_ = false;
  bool hostWarningShown_ = false;
  std::optional<QDateTime> receiveStart_, deliveryStart_;
  // Receive and delivery: the status text of the previous poll, and whether
  // a start or restart asked from here must read the start time again.
  std::array<QString, 2> lastStatus_;
  std::array<bool, 2> startTimeStale_{};

  std::map<QString, QLabel*> values_;  // value labels by name ("ServerName", ...)
  std::array<ServiceActions, 3> serviceActions_;
  QAction *btnConnect_ = nullptr, *btnReconnect_ = nullptr, *btnDisconnect_ = nullptr;
  QAction *btnMailList_ = nullptr, *btnShowLogs_ = nullptr, *options_ = nullptr, *accountManager_ = nullptr;
  QAction *btnHelp_ = nullptr;
  QAction *miConnect_ = nullptr, *miReconnect_ = nullptr, *miDisconnect_ = nullptr;
  QAction *miServerProperties_ = nullptr, *miAccountManager_ = nullptr, *miMailList_ = nullptr;
  QAction *miShowLogs_ = nullptr, *miChangePassword_ = nullptr;
  QAction *trayRestore_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  TrafficChart* chart_ = nullptr;
  TrafficHistory traffic_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<TrayMenu> trayMenu_;

  QTimer* serviceTimer_ = nullptr;  // the service-button loop's one-second pause
  QTimer* valueTimer_ = nullptr;    // the value poll's one-second pause
  QTimer* receiveElapsedTimer_ = nullptr;
  QTimer* deliveryElapsedTimer_ = nullptr;
  QTimer* trimTimer_ = nullptr;

  // Service requests and state queries block on the service host's socket,
  // so they run here; the pool is waited for before the window goes.
  QThreadPool workers_;
};

}  // namespace kovra::monitor
