/*
 * Serves the metrics text over plain HTTP on an asio loop, one request per connection. Accept
 * keeps one asynchronous accept pending and hands each socket to Serve, which caps connections
 * overall and per address, starts a time limit and reads up to the blank line. Answer builds the
 * whole reply and writes it, then closes. Each Request is shared by its timer, read and write
 * handlers, and its deleter returns the open and per-address counts, so those counts follow the
 * Request's lifetime rather than the socket's.
 */
#include "server/metrics/metrics_endpoint.h"

#include <asio.hpp>
#include <atomic>
#include <list>
#include <map>

namespace kovra {
namespace {

// Also the streambuf's maximum size: a header section that does not end within it fails
// async_read_until, and the connection is dropped without a reply.
constexpr size_t kMaxRequestBytes = 8192;
constexpr int kMaxOpenRequests = 32;
// Open at once from one address: a scraper needs one.
constexpr int kMaxRequestsPerAddress = 4;
constexpr std::chrono::seconds kRequestTimeLimit{10};

}  // namespace

// Handlers hold shared_from_this, so the Impl outlives MetricsEndpoint while any accept or request
// handler is still pending.
struct MetricsEndpoint::Impl : std::enable_shared_from_this<MetricsEndpoint::Impl> {
  Impl(asio::io_context& l, std::function<std::string()> r) : loop(l), acceptor(l), render(std::move(r)) {}

  struct Request {
    explicit Request(asio::io_context& loop) : socket(loop), timer(loop), buffer(kMaxRequestBytes) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf buffer;
    std::string reply;
    std::string peer;
    bool answering = false;  // the whole request is in
  };

  // Re-arms after every completion except an abort or a closed acceptor, which is how Close ends
  // the loop; other accept errors skip that socket and keep accepting.
  void Accept() {
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!ec) self->Serve(std::move(s));
      self->Accept();
    });
  }

  // When remote_endpoint fails, the peer is the empty string, so all such connections share one
  // per-address count; returning early destroys `s` and so closes the connection.
  void Serve(asio::ip::tcp::socket s) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    std::string peer = ec ? std::string() : ep.address().to_string();
    // One address that opens many connections and sends nothing gets no more.
    if (perAddress[peer] >= kMaxRequestsPerAddress) return;
    // Full: the connection that has waited longest without a whole request
    // gives way, so a scraper that asks at once is answered however many
    // others hold connections open without asking.
    if (open >= kMaxOpenRequests && !DropOldestIdle()) return;
    ++open;
    ++perAddress[peer];
    // The deleter runs when the last handler holding `req` finishes; it erases a peer at zero so
    // the map only holds addresses with open requests.
    auto req = std::shared_ptr<Request>(new Request(loop), [self = shared_from_this()](Request* r) {
      --self->open;
      if (--self->perAddress[r->peer] <= 0) self->perAddress.erase(r->peer);
      delete r;
    });
    req->peer = std::move(peer);
    // Expired entries are pruned on each new connection so the list stays bounded by the requests
    // still alive.
    waiting.remove_if([](const std::weak_ptr<Request>& w) { return w.expired(); });
    waiting.push_back(req);
    req->socket = std::move(s);
    // On expiry the socket is closed, which fails the pending read or write; `req` captured here
    // keeps the Request alive until the timer completes or is cancelled.
    req->timer.expires_after(kRequestTimeLimit);
    req->timer.async_wait([req](const asio::error_code& ec) {
      if (!ec) {
        asio::error_code ignored;
        req->socket.close(ignored);
      }
    });
    asio::async_read_until(req->socket, req->buffer, "\r\n\r\n",
                           [self = shared_from_this(), req](const asio::error_code& ec, size_t) {
                             // Cancelling the timer drops its reference, so the Request can be
                             // freed once this handler returns.
                             if (ec) {
                               req->timer.cancel();
                               return;
                             }
                             req->answering = true;
                             self->Answer(req);
                           });
  }

  // Only the method and target of the request line are read; the version and headers are ignored.
  // "/metrics?x=1" passes the prefix test, while "/metricsx" gets 404.
  void Answer(const std::shared_ptr<Request>& req) {
    std::istream in(&req->buffer);
    std::string method, target;
    in >> method >> target;
    std::string status = "200 OK", type = "application/openmetrics-text; version=1.0.0; charset=utf-8", body;
    if (method != "GET" && method != "HEAD") {
      status = "405 Method Not Allowed";
      type = "text/plain";
      body = "Only GET.\n";
    } else if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
      status = "404 Not Found";
      type = "text/plain";
      body = "The metrics are at /metrics.\n";
    } else {
      body = render();
    }
    // Content-Length is the body's size for HEAD too, while the body itself is left out.
    req->reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") req->reply += body;
    // The write's error is ignored: either way the socket is shut down and closed and the timer
    // cancelled, releasing the last references.
    asio::async_write(req->socket, asio::buffer(req->reply), [req](const asio::error_code&, size_t) {
      asio::error_code ignored;
      req->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      req->socket.close(ignored);
      req->timer.cancel();
    });
  }

  // Entries popped here leave the list for good, including answering ones, which are never dropped
  // anyway. The closed request's counts fall only when its handlers finish, so `open` can stay
  // above kMaxOpenRequests until then. Returns false when no idle request remains, and the new
  // connection is refused.
  bool DropOldestIdle() {
    while (!waiting.empty()) {
      std::shared_ptr<Request> oldest = waiting.front().lock();
      waiting.pop_front();
      if (!oldest || oldest->answering) continue;
      asio::error_code ignored;
      oldest->socket.close(ignored);  // its read ends and the request goes
      oldest->timer.cancel();
      return true;
    }
    return false;
  }

  asio::io_context& loop;
  asio::ip::tcp::acceptor acceptor;
  std::function<std::string()> render;
  // Loop thread only.
  int open = 0;
  std::map<std::string, int> perAddress;
  std::list<std::weak_ptr<Request>> waiting;  // oldest first; answered and gone ones are skipped
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& loop, std::function<std::string()> render)
    : impl_(std::make_shared<Impl>(loop, std::move(render))) {}

MetricsEndpoint::~MetricsEndpoint() { Close(); }

// On any failure the acceptor is closed again, so Listen can be called once more; reuse_address
// lets a restarted server bind a port still held in TIME_WAIT.
bool MetricsEndpoint::Listen(const std::string& address, int port, std::string& error) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    error = "not an address: " + address;
    return false;
  }
  asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    impl_->Accept();
    return true;
  }
  error = ec.message();
  a.close(ec);
  return false;
}

// 0 when the acceptor is not open.
int MetricsEndpoint::Port() const {
  asio::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Closing the acceptor aborts the pending accept; requests already running finish or time out on
// their own.
void MetricsEndpoint::Close() {
  asio::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace kovra
