#include "server/control/line_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace kovra::control {
namespace {

// A command line longer than this is not a command; the connection ends
// rather than letting one client fill the server's memory.
constexpr size_t kMaxLineLength = 1 << 20;

// Kinds of refused connection, each noticed once per burst.
enum Refusal : unsigned { kNoDescriptor = 1, kOverCap = 2, kNoThread = 4 };

std::string PeerAddress(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

int OpenListener(int family, int port, std::string& error) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    int zero = 0;  // also accept IPv4 clients on the same socket
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LineConnection::LineConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

LineConnection::~LineConnection() { ::close(fd_); }

std::optional<std::string> LineConnection::ReadLine() {
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  while (!closed_) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineLength) return std::nullopt;
    if (readTimeout_.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool LineConnection::SendBytes(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

bool LineConnection::SendLine(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  return SendBytes(out);
}

void LineConnection::Close() {
  if (closed_) return;
  closed_ = true;
  // Half-close, then read what the client still sends until it closes too:
  // closing with unread input would reset the connection and could discard
  // the content the client has not read yet.
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

void LineConnection::Abort() { ::shutdown(fd_, SHUT_RDWR); }

LineServer::LineServer(Handler handler, Limit maxConnections, Notice notice)
    : handler_(std::move(handler)), maxConnections_(std::move(maxConnections)), notice_(std::move(notice)) {}

LineServer::~LineServer() { Stop(); }

bool LineServer::Listen(int port, std::string& error) {
  listenFd_ = OpenListener(AF_INET6, port, error);
  if (listenFd_ < 0) listenFd_ = OpenListener(AF_INET, port, error);
  if (listenFd_ < 0) return false;
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LineServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    ReapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd, sa);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    // Out of descriptors and the like: the waiting client stays in the
    // backlog, so retrying at once would spin for as long as the error lasts.
    Refused(kNoDescriptor, std::string("Cannot accept a connection: ") + std::strerror(errno));
    pollfd wake{wakePipe_[0], POLLIN, 0};
    if (::poll(&wake, 1, 100) > 0) return;
  }
}

void LineServer::Admit(int fd, const sockaddr_storage& sa) {
  unsigned refusal = 0;
  const int max = maxConnections_ ? maxConnections_() : 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (max > 0 && clients_.size() >= static_cast<size_t>(max)) {
      ::close(fd);
      refusal = kOverCap;
    } else {
      Client& client = clients_.emplace_back();
      try {
        client.conn = std::make_unique<LineConnection>(fd, PeerAddress(sa));
        client.thread = std::thread([this, &client] {
          handler_(*client.conn);
          client.conn->Close();
          client.done = true;
        });
      } catch (const std::exception&) {
        // No thread to be had (a task limit, say): this client is turned
        // away and the server carries on with the ones it has.
        if (!client.conn) ::close(fd);
        clients_.pop_back();
        refusal = kNoThread;
      }
    }
  }
  if (refusal == kOverCap) {
    Refused(kOverCap, "Too many connections: new connections are closed at once (MaxConnections " +
                          std::to_string(max) + ").");
  } else if (refusal == kNoThread) {
    Refused(kNoThread, "Cannot start a thread for a connection: new connections are closed at once.");
  } else {
    // The first client served after a burst of refusals for want of threads.
    if ((refusing_ & static_cast<unsigned>(kNoThread)) && notice_)
      notice_("Threads are available again: new connections are served.");
    refusing_ = 0;
  }
}

void LineServer::Refused(int kind, const std::string& text) {
  if (refusing_ & static_cast<unsigned>(kind)) return;
  refusing_ |= static_cast<unsigned>(kind);
  if (notice_) notice_(text);
}

void LineServer::ReapFinished() {
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->done) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void LineServer::Stop() {
  if (listenFd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
  acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  std::list<Client> clients;
  {
    std::lock_guard lock(mu_);
    clients.splice(clients.end(), clients_);
  }
  for (Client& c : clients) c.conn->Abort();
  for (Client& c : clients) c.thread.join();
}

}  // namespace kovra::control
