// The HTTP endpoint a monitoring system scrapes: GET /metrics answers the
// OpenMetrics text. It runs on the server's main loop (no thread of its
// own): each scrape is one short request, answered and closed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace asio { class io_context; }

namespace kovra {

class MetricsEndpoint {
 public:
  // `render` builds the body; it runs on the loop's thread.
  MetricsEndpoint(asio::io_context& loop, std::function<std::string()> render);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on address:port (port 0: any free port); false with `error`.
  bool Listen(const std::string& address, int port, std::string& error);
  int Port() const;
  // Stops accepting; requests in progress are dropped with the loop.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra
