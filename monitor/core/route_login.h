// The login part of the SMTP server dialog without widgets: which boxes are
// usable for the values chosen, what the two presets fill in, and the route
// test, which runs on a thread of its own and reports each step as a signal
// so the window never waits on the network.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <thread>

#include "common/records.h"
#include "common/relay_auth.h"

namespace kovra::engine {
class CancelSignal;
}

namespace kovra::monitor {

struct RouteLoginBoxes {
  bool method = false, username = false, password = false;
  bool oauth = false;         // flow, token URL, client id, client secret, presets
  bool scope = false;         // client credentials needs it; refresh token may have it
  bool refreshToken = false;
  bool operator==(const RouteLoginBoxes&) const = default;
};
// `flow`: "client_credentials" or "refresh_token".
RouteLoginBoxes LoginBoxesFor(bool auth, RelayAuthMethod method, const std::string& flow);

// A preset over the row's OAuth columns: flow, token URL (with the tenant put
// in for "{tenant}" when one is given) and scope; the method becomes XOAUTH2.
// Client id and secrets stay as typed.
void ApplyOAuthPreset(TSMTPList& row, const OAuthPreset& preset, const std::string& tenant = {});

// The settings the test needs from Settings.ini.
struct RouteTestSettings {
  std::string extraCaFile;
  int timeoutMs = 30000;
  std::vector<std::string> dnsServers;
};

// Those settings as Settings.ini holds them now.
RouteTestSettings RouteTestSettingsFrom(const std::string& settingsIni);

class RouteTestRunner : public QObject {
  Q_OBJECT
 public:
  explicit RouteTestRunner(QObject* parent = nullptr);
  ~RouteTestRunner() override;  // ends a running test (without waiting it out) and joins it

  // False when a test is still running.
  bool Start(const TSMTPList& route, const RouteTestSettings& settings);
  bool Running() const { return running_; }

 signals:
  // One step: the command (or "token") and the reply, secrets never included.
  void step(const QString& line, bool ok);
  // The endpoint handed out a refresh token to replace the one typed.
  void newRefreshToken(const QString& token);
  void finished(bool ok);

 private:
  void Join();
  std::unique_ptr<engine::CancelSignal> cancel_;
  std::thread thread_;
  bool running_ = false;
};

}  // namespace kovra::monitor
