/*
 * Backs the login section of the SMTP server dialog. LoginBoxesFor decides which fields are
 * enabled, ApplyOAuthPreset writes a preset into a route row, and RouteTestSettingsFrom reads the
 * test's settings from Settings.ini. RouteTestRunner runs engine::ProbeRoute on its own
 * std::thread and sends each step, any new refresh token and the final result back to its own
 * thread as queued signals. Start sets running_ and only the queued finish call clears it, so
 * Start and Running belong on the runner's thread.
 */
#include "monitor/core/route_login.h"

#include <QMetaObject>

#include "common/server_settings.h"
#include "server/engine/net_io.h"
#include "server/engine/route_probe.h"

namespace kovra::monitor {

// Example: auth on, method Auto and flow refresh_token enable every box. XOAuth2 drops only the
// password, and auth off returns all false.
RouteLoginBoxes LoginBoxesFor(bool auth, RelayAuthMethod method, const std::string& flow) {
  RouteLoginBoxes b;
  if (!auth) return b;
  b.method = b.username = true;
  b.password = method != RelayAuthMethod::XOAuth2;
  b.oauth = method == RelayAuthMethod::XOAuth2 || method == RelayAuthMethod::Auto;
  b.scope = b.oauth;
  b.refreshToken = b.oauth && flow == kFlowRefreshToken;
  return b;
}

void ApplyOAuthPreset(TSMTPList& row, const OAuthPreset& preset, const std::string& tenant) {
  row.authmethod = RelayAuthMethodName(RelayAuthMethod::XOAuth2);
  row.oauthflow = preset.flow;
  row.tokenurl = preset.tokenUrl;
  const std::string marker = "{tenant}";
  // Only the first marker is replaced. With an empty tenant the token URL keeps "{tenant}" as the
  // preset gives it.
  if (auto at = row.tokenurl.find(marker); at != std::string::npos && !tenant.empty())
    row.tokenurl.replace(at, marker.size(), tenant);
  row.scope = preset.scope;
}

RouteTestSettings RouteTestSettingsFrom(const std::string& settingsIni) {
  ServerSettings s;
  ReadSettingsIni(settingsIni, s);
  RouteTestSettings t;
  t.extraCaFile = s.OAuthCAFile;
  t.timeoutMs = s.SendTimeOut;
  t.dnsServers = s.DnsServerList;
  // The fallback servers are appended after the configured list, so they come last.
  t.dnsServers.insert(t.dnsServers.end(), s.FallbackDnsServers.begin(), s.FallbackDnsServers.end());
  return t;
}

RouteTestRunner::RouteTestRunner(QObject* parent) : QObject(parent) {}

RouteTestRunner::~RouteTestRunner() {
  if (cancel_) cancel_->Trigger();
  Join();
}

void RouteTestRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

bool RouteTestRunner::Start(const TSMTPList& route, const RouteTestSettings& settings) {
  if (running_) return false;
  // Reaps the thread of an earlier test that has already finished before thread_ is reassigned,
  // since assigning over a joinable std::thread terminates the program.
  Join();
  running_ = true;
  cancel_ = std::make_unique<engine::CancelSignal>();
  engine::RouteProbeOptions o;
  o.extraCaFile = settings.extraCaFile;
  // A zero or negative SendTimeOut falls back to 30 seconds.
  o.timeoutMs = settings.timeoutMs > 0 ? settings.timeoutMs : 30000;
  o.heloName = "Localhost";
  o.dnsServers = settings.dnsServers;
  o.cancel = cancel_.get();
  // The signals cross to the window's thread as queued calls; the runner
  // joins the thread before it goes, so `this` outlives every call made here.
  o.onNewRefreshToken = [this](const std::string& t) {
    QMetaObject::invokeMethod(this, [this, t] { emit newRefreshToken(QString::fromStdString(t)); }, Qt::QueuedConnection);
  };
  // The thread holds its own copies of route and o, so the caller's row can change while the test
  // runs.
  thread_ = std::thread([this, route, o] {
    bool ok = engine::ProbeRoute(route, o, [this](const engine::RouteProbeStep& s) {
      QString line = QString::fromStdString(s.step + " -> " + s.reply);
      bool good = s.ok;
      QMetaObject::invokeMethod(this, [this, line, good] { emit step(line, good); }, Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(this, [this, ok] {
      running_ = false;
      emit finished(ok);
    }, Qt::QueuedConnection);
  });
  return true;
}

}  // namespace kovra::monitor
