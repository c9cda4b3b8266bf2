// The route test of the monitor's SMTP server dialog and of
// `kovra-ctl routes test`: fetch the route's token when it uses one, then
// connect to its relay host, greet, start TLS, log in and say QUIT, reporting
// every step's reply as it comes. Nothing is sent for a mail.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/records.h"
#include "server/engine/smtp_client.h"

namespace kovra::engine {

struct RouteProbeStep {
  std::string step;   // "token", "(connect)", "EHLO name", "STARTTLS", "AUTH XOAUTH2 (token)", "QUIT" ...
  std::string reply;  // the server's reply, or what went wrong; never a secret
  bool ok = true;
};

struct RouteProbeOptions {
  std::string extraCaFile;  // [Sender] OAuthCAFile
  int timeoutMs = 30000;
  std::string heloName;
  // DNS servers for the relay host's name, in order (as the delivery uses them).
  std::vector<std::string> dnsServers;
  // Receives a refresh token the endpoint sent in place of the route's, which
  // the caller must store (the old one may stop working).
  std::function<void(const std::string&)> onNewRefreshToken;
  // Ends the test early when triggered (the dialog closed); may be null.
  const CancelSignal* cancel = nullptr;
};

// True when every step succeeded. `out` runs on the calling thread, once per step.
bool ProbeRoute(const TSMTPList& route, const RouteProbeOptions& options,
                const std::function<void(const RouteProbeStep&)>& out);

}  // namespace kovra::engine
