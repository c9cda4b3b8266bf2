/*
 * A blocking, line-oriented TCP client for a port on the loopback address. Connect waits at most
 * the given time for the connection and then switches the socket back to blocking. SendLine
 * appends CRLF, ReadLine returns lines from an internal buffer, and ReadReply reads one coded
 * reply together with its continuation lines. The mutex guards the descriptor so that Abort or
 * Disconnect can be called from another thread; Abort shuts the socket down so that a read blocked
 * in recv returns.
 */
#include "monitor/core/line_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::monitor {

LineClient::~LineClient() { Disconnect(); }

bool LineClient::Connect(int port, int timeoutMs, std::string& error) {
  // Any previous socket is closed first, so a reconnect starts with an empty buffer.
  Disconnect();
  if (port <= 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A non-blocking connect usually reports EINPROGRESS. poll then waits for the socket to become
  // writable, and SO_ERROR gives the outcome, which is copied into errno for the shared error path
  // below.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // A negative time limit becomes 0, so poll does not wait at all.
      n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      error = "Connect timed out.";
      return false;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Back to blocking: reads have no time limit.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard l(mu_);
  fd_ = fd;
  buffer_.clear();
  return true;
}

bool LineClient::Connected() const {
  std::lock_guard l(mu_);
  return fd_ >= 0;
}

void LineClient::Disconnect() {
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void LineClient::Abort() {
  std::lock_guard l(mu_);
  // shutdown is used rather than close: the descriptor stays valid for a thread still using it,
  // and that thread then sees end of stream or an error.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool LineClient::SendLine(const std::string& line, std::string& error) {
  int fd;
  {
    std::lock_guard l(mu_);
    fd = fd_;
  }
  if (fd < 0) {
    error = "Not connected.";
    return false;
  }
  std::string data = line + "\r\n";
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, so the failure comes back as an error
    // instead. Partial sends loop until every byte is out.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool LineClient::ReadLine(std::string& line, std::string& error) {
  int fd;
  {
    std::lock_guard l(mu_);
    fd = fd_;
  }
  if (fd < 0) {
    error = "Not connected.";
    return false;
  }
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      // Lines may end in LF or in CRLF; a trailing CR is dropped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection.
    if (n == 0) {
      error = "Connection closed gracefully.";
      return false;
    }
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<LineReply> LineClient::ReadReply(std::string& error) {
  std::string line;
  if (!ReadLine(line, error)) return std::nullopt;
  LineReply reply;
  auto parse = [&](const std::string& l) -> bool {
    if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
        !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])))
      return false;
    reply.code = std::stoi(l.substr(0, 3));
    return true;
  };
  if (!parse(line)) {
    error = "Invalid reply: " + line;
    return std::nullopt;
  }
  // The text is what follows the code and its separator: "220 ready" gives 220 and "ready", and a
  // bare "250" gives empty text.
  reply.text = line.size() > 4 ? line.substr(4) : std::string();
  // A continued reply: read through to the closing line of the same code.
  while (line.size() > 3 && line[3] == '-') {
    if (!ReadLine(line, error)) return std::nullopt;
  }
  return reply;
}

}  // namespace kovra::monitor
