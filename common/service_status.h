// What the SMTP and delivery services tell about themselves: the records the
// Message Service and the metrics read through the host, without knowing the
// services that fill them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kovra {

struct ReceiveStatus {
  bool running = false;                             // the SMTP server is active
  std::chrono::system_clock::time_point startTime;  // when it was activated
  std::vector<std::string> bindingIPs;              // BindingIPList, 127.0.0.1 first
  int connections = 0;                              // open SMTP connections
};

struct DeliveryServiceStatus {
  bool running = false;                             // the engine is active
  std::chrono::system_clock::time_point startTime;  // when it was activated
  int inSending = 0;                                // mails that have a task thread
  std::vector<std::string> pausedDestinations;      // deliveries there wait (421 / 4.7.x)
};

}  // namespace kovra
