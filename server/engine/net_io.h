// Blocking TCP I/O for the send threads: every wait is a poll on the socket
// and on the thread's cancel signal, so stopping the engine interrupts a
// conversation at once instead of after the time-out.
#pragma once

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/tls/tls.h"

namespace kovra::engine {

// Raised when the cancel signal fires during a wait.
class StoppedError : public std::runtime_error {
 public:
  StoppedError() : std::runtime_error("Stopped.") {}
};

// A failure of the connection itself (connect, read, write, time-out, close).
class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An eventfd that a stop request writes to; every wait of the thread watches it.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  void Trigger();
  bool Triggered() const;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses an IPv4 or IPv6 literal (IPv6 may be in brackets).
bool ParseIpLiteral(const std::string& host, int port, SocketAddress& out);
std::string AddressText(const SocketAddress& a);  // without port
// Addresses of this computer's interfaces (getifaddrs), as text.
std::vector<std::string> OwnAddresses();
// gethostname, at most 255 characters.
std::string ComputerName();

class TcpConnection {
 public:
  explicit TcpConnection(const CancelSignal* cancel) : cancel_(cancel) {}
  void SetCancel(const CancelSignal* cancel) { cancel_ = cancel; }
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // timeoutMs <= 0 waits without limit (still cancellable).
  void Connect(const SocketAddress& to, int timeoutMs);
  // `more`: further data follows at once, so the kernel may hold this back
  // to fill whole segments (the next write without it sends them).
  void WriteAll(std::string_view data, int timeoutMs, bool more = false);
  // One line without its CR LF.
  std::string ReadLine(int timeoutMs);
  void ReadExact(char* buf, size_t n, int timeoutMs);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::string PeerAddress() const;
  // This end's address on the connection (text, without port).
  std::string LocalAddress() const;
  // Encrypts the rest of the conversation (after STARTTLS was answered 220).
  // Throws NetError when the handshake fails; the connection is then closed.
  void StartTls(const std::string& serverName, int timeoutMs);
  bool Secure() const { return channel_.Secure(); }
  // "TLSv1.3 with cipher TLS_AES_256_GCM_SHA384"; empty in plain text.
  std::string TlsText() const;

 private:
  // Waits for `events` on the socket; throws on time-out or cancel.
  void Wait(short events, int timeoutMs, const char* timeoutText);
  size_t ReadSome(char* buf, size_t n, int timeoutMs);

  // Waits the way a channel operation asked; false for WantRead/WantWrite
  // handled, throws on a failure.
  void WaitFor(tls::Channel::Io io, int timeoutMs, const char* timeoutText);

  const CancelSignal* cancel_;
  int fd_ = -1;
  tls::Channel channel_;  // every byte goes through it, plain or encrypted
  std::string buffer_;  // bytes read past the last line
};

}  // namespace kovra::engine
