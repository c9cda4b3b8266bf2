/*
 * Wraps a non-blocking TCP socket in blocking calls for the send threads. Connect, WriteAll,
 * ReadLine and ReadExact each loop on a tls::Channel operation. When the channel asks for
 * readiness, they poll the socket together with the thread's CancelSignal eventfd. Every byte
 * passes through the channel: Connect resets it to the new socket, Close resets it to -1, and
 * StartTls switches it to encrypted mode once STARTTLS was answered. Bytes read past a line stay
 * in buffer_ for the next ReadLine or ReadExact.
 */
#include "server/engine/net_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kovra::engine {

// The eventfd counter starts at zero and is non-blocking, so a stop request's write does not wait.
// A failed eventfd leaves fd_ negative, which the destructor skips.
CancelSignal::CancelSignal() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}
void CancelSignal::Trigger() {
  uint64_t one = 1;
  // Nothing here reads the counter back, so once triggered the fd stays readable for every later
  // poll.
  [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
}
bool CancelSignal::Triggered() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ParseIpLiteral(const std::string& hostIn, int port, SocketAddress& out) {
  std::string host = hostIn;
  // Strips one pair of brackets, so "[::1]" parses as ::1; a bare "[]" (size 2) is kept as is and
  // fails both parses.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Zeroing first leaves no bytes from an earlier address, and length stays 0 when neither parse
  // succeeds.
  out = SocketAddress{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Any family other than IPv4 or IPv6 leaves the zeroed buffer untouched and yields an empty
// string; the port is never included.
static std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::string AddressText(const SocketAddress& a) {
  return SockaddrText(reinterpret_cast<const sockaddr*>(&a.storage));
}

static std::vector<std::string> ReadOwnAddresses();

std::vector<std::string> OwnAddresses() {
  // Asked for every mail sent; interfaces change far more rarely than that.
  static std::mutex mu;
  static std::vector<std::string> cached;
  static std::chrono::steady_clock::time_point taken{};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(mu);
    // A default time point means nothing was read yet, so the first call always reads; after that
    // the list is reused for one second.
    if (taken != std::chrono::steady_clock::time_point{} && now - taken < std::chrono::seconds(1))
      return cached;
  }
  // The interfaces are read without the mutex held, so callers that still find a fresh cache are
  // not blocked by the system call.
  std::vector<std::string> out = ReadOwnAddresses();
  std::lock_guard l(mu);
  cached = out;
  taken = now;
  return out;
}

static std::vector<std::string> ReadOwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list, which OwnAddresses then caches like any other
  // result.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    out.push_back(SockaddrText(i->ifa_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::string ComputerName() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps a final zero even when the name fills it, so the
  // result is at most 255 characters.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The channel is detached before the socket is closed. Calling Close again does nothing further,
// since fd_ is already -1.
void TcpConnection::Close() {
  channel_.Reset(-1);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void TcpConnection::WaitFor(tls::Channel::Io io, int timeoutMs, const char* timeoutText) {
  // Only WantWrite waits for POLLOUT; every other value, WantRead included, waits for readability.
  Wait(io == tls::Channel::Io::WantWrite ? POLLOUT : POLLIN, timeoutMs, timeoutText);
}

void TcpConnection::StartTls(const std::string& serverName, int timeoutMs) {
  if (fd_ < 0) throw NetError("Not connected.");
  // Whatever the server sent ahead of the handshake is not part of the session.
  buffer_.clear();
  // Sessions are kept per server name and address. Through a SOCKS proxy the
  // address is the proxy's; a session the server does not know is simply
  // not resumed.
  channel_.BeginClient(serverName, serverName + "|" + PeerAddress());
  for (;;) {
    tls::Channel::Io io = channel_.Handshake();
    if (io == tls::Channel::Io::Done) return;
    if (io == tls::Channel::Io::WantRead || io == tls::Channel::Io::WantWrite) {
      try {
        // A NetError from the wait (time-out or poll failure) closes the connection before
        // rethrowing. A StoppedError is not a NetError, so it propagates with the socket left
        // open.
        WaitFor(io, timeoutMs, "TLS handshake timed out.");
      } catch (const NetError&) {
        Close();
        throw;
      }
      continue;
    }
    std::string e = channel_.Error().empty() ? std::string("TLS handshake failed.") : channel_.Error();
    Close();
    throw NetError(e);
  }
}

std::string TcpConnection::TlsText() const {
  if (!channel_.Secure()) return {};
  return channel_.Version() + " with cipher " + channel_.Cipher() + (channel_.Resumed() ? ", session resumed" : "");
}

void TcpConnection::Wait(short events, int timeoutMs, const char* timeoutText) {
  pollfd fds[2] = {{fd_, events, 0}, {cancel_ ? cancel_->Fd() : -1, POLLIN, 0}};
  for (;;) {
    // A non-positive timeout becomes -1, which makes poll wait forever. EINTR restarts the poll
    // with the full timeout.
    int r = ::poll(fds, cancel_ ? 2 : 1, timeoutMs > 0 ? timeoutMs : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw NetError(std::strerror(errno));
    }
    if (r == 0) throw NetError(timeoutText);
    // Cancellation wins even if the socket became ready in the same poll. POLLERR or POLLHUP on
    // the socket return normally, and the next channel call reports the error.
    if (cancel_ && (fds[1].revents & POLLIN)) throw StoppedError();
    return;
  }
}

void TcpConnection::Connect(const SocketAddress& to, int timeoutMs) {
  Close();
  fd_ = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw NetError(std::strerror(errno));
  channel_.Reset(fd_);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On a non-blocking socket, connect normally returns EINPROGRESS. Writability then marks
  // completion, and SO_ERROR tells success from failure.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) {
      std::string e = std::strerror(errno);
      Close();
      throw NetError(e);
    }
    try {
      Wait(POLLOUT, timeoutMs, "Connect timed out.");
    } catch (...) {
      Close();
      throw;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Close();
      throw NetError(std::strerror(err));
    }
  }
}

void TcpConnection::WriteAll(std::string_view data, int timeoutMs, bool more) {
  if (fd_ < 0) throw NetError("Not connected.");
  while (!data.empty()) {
    size_t n = 0;
    tls::Channel::Io io = channel_.Write(data.data(), data.size(), n, more);
    if (io == tls::Channel::Io::Done) {
      // Done may report a partial write, so only n bytes are dropped and the loop sends the rest.
      data.remove_prefix(n);
      continue;
    }
    if (io == tls::Channel::Io::WantRead || io == tls::Channel::Io::WantWrite) {
      WaitFor(io, timeoutMs, "Write timed out.");
      continue;
    }
    std::string e = channel_.Error().empty() ? std::string("Connection Closed Gracefully.") : channel_.Error();
    Close();
    throw NetError(e);
  }
}

size_t TcpConnection::ReadSome(char* buf, size_t n, int timeoutMs) {
  if (fd_ < 0) throw NetError("Not connected.");
  for (;;) {
    size_t got = 0;
    tls::Channel::Io io = channel_.Read(buf, n, got);
    // Done may return fewer than n bytes. ReadLine and ReadExact loop until they have what they
    // need.
    if (io == tls::Channel::Io::Done) return got;
    if (io == tls::Channel::Io::Closed) {
      Close();
      throw NetError("Connection Closed Gracefully.");
    }
    if (io == tls::Channel::Io::WantRead || io == tls::Channel::Io::WantWrite) {
      WaitFor(io, timeoutMs, "Read timed out.");
      continue;
    }
    std::string e = channel_.Error();
    Close();
    throw NetError(e);
  }
}

std::string TcpConnection::ReadLine(int timeoutMs) {
  for (;;) {
    // Lines end at LF and a trailing CR is dropped, so "250 OK\r\n" gives "250 OK"; bare LF lines
    // are accepted too.
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A reply line longer than this is not SMTP; refuse to grow without end.
    if (buffer_.size() > 65536) throw NetError("Reply line too long.");
    char chunk[4096];
    size_t n = ReadSome(chunk, sizeof chunk, timeoutMs);
    buffer_.append(chunk, n);
  }
}

void TcpConnection::ReadExact(char* buf, size_t n, int timeoutMs) {
  // Bytes already buffered by ReadLine are used first, so a ReadExact after a reply line loses
  // nothing.
  size_t have = std::min(n, buffer_.size());
  std::memcpy(buf, buffer_.data(), have);
  buffer_.erase(0, have);
  while (have < n) have += ReadSome(buf + have, n - have, timeoutMs);
}

std::string TcpConnection::PeerAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string TcpConnection::LocalAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace kovra::engine
