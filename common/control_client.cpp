/*
 * Implements the control-protocol client. Connect opens a non-blocking Unix or loopback TCP
 * socket, checks the owner of the Unix socket and of its peer, and then reads the 220 greeting.
 * SendLine and ReadLine do their own polling against a deadline, ReadReply parses the three-digit
 * code and skips continuation lines, and Ask and Prompted build exchanges on top of them. The
 * mutex guards only the descriptor, so Abort can shut it down from another thread; the read buffer
 * is used by the caller's thread alone. Every failed exchange disconnects, so the next call
 * reports "Not connected."
 */
#include "common/control_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/account_fields.h"
#include "common/base64.h"
#include "common/control_words.h"

namespace kovra {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline (none when unset); false on
// time-out or error, with `error` set.
bool WaitFor(int fd, short events, std::optional<Clock::time_point> deadline, std::string& error) {
  // After EINTR the poll is restarted with the time left recomputed, so a signal neither shortens
  // nor stretches the overall limit.
  for (;;) {
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        error = "the server did not answer in time";
        return false;
      }
      // The wait is capped at 2^30 ms (about twelve days) because poll takes an int time-out.
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    // Any returned event counts as ready, including POLLERR or POLLHUP; the send or recv that
    // follows then reports the actual error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
  }
}

// Connects a non-blocking socket within the time limit.
bool ConnectWithin(int fd, const sockaddr* sa, socklen_t len, int timeoutMs, std::string& error) {
  int rc = ::connect(fd, sa, len);
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    // A time-out of zero or less makes WaitFor fail at once, so only a connect that completed
    // immediately succeeds.
    if (!WaitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), error)) {
      error = "Connect timed out.";
      return false;
    }
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    // The result of a pending connect is read from SO_ERROR and put into errno, so the shared
    // error path below reports it.
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// The socket must be the server's: a socket file of this user that nobody
// else may use, with a process of this user at the other end. Anything else
// could be a stand-in waiting for the administrator's password.
int OpenUnix(const std::string& path, int timeoutMs, std::string& error) {
  struct stat st{};
  // lstat rather than stat, so a symbolic link at the path is judged as a link and fails the
  // socket check.
  if (::lstat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno) + " (is the Message Service running on this data folder?)";
    return -1;
  }
  const uid_t me = ::geteuid();
  // The 077 bits are all group and other permissions; if any is set, or the file has another
  // owner, the path is refused before connecting.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0) {
    error = path + " is not the server's socket (it must be a socket of user " + std::to_string(me) +
            " with mode 0600)";
    return -1;
  }
  sockaddr_un sa{};
  // sun_path must also hold the terminating NUL, hence >=.
  if (path.size() >= sizeof sa.sun_path) {
    error = path + ": the path is too long for a socket";
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (!ConnectWithin(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeoutMs, error)) {
    error = path + ": " + error;
    ::close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED checks the listening process itself, a second test beyond the owner of the file.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
    error = path + ": the process at the other end belongs to another user";
    ::close(fd);
    return -1;
  }
  return fd;
}

int OpenTcp(int port, int timeoutMs, std::string& error) {
  if (port <= 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only the loopback address is ever dialled; the port is the caller's only choice.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (!ConnectWithin(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeoutMs, error)) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string MessageSocketPath(const std::string& root) { return root + ".kovra-message.sock"; }

ControlLineClient::~ControlLineClient() { Disconnect(); }

bool ControlLineClient::Connect(const ControlEndpoint& where, int connectTimeoutMs, std::string& error) {
  // Any earlier connection is closed first, so a client reconnects simply by calling Connect
  // again.
  Disconnect();
  int fd = where.tcp ? OpenTcp(where.tcpPort, connectTimeoutMs, error)
                     : OpenUnix(where.socketPath, connectTimeoutMs, error);
  if (fd < 0) return false;
  {
    std::lock_guard l(mu_);
    fd_ = fd;
    buffer_.clear();
  }
  // The greeting is read under the read time-out, not the connect one, and a failed read has
  // already closed the socket.
  auto greeting = ReadReply(error);
  if (!greeting) return false;
  if (greeting->code != 220) {
    error = "Unexpected greeting: " + greeting->Line();
    Disconnect();
    return false;
  }
  return true;
}

int ControlLineClient::Fd() const {
  std::lock_guard l(mu_);
  return fd_;
}

bool ControlLineClient::Connected() const { return Fd() >= 0; }

void ControlLineClient::Disconnect() {
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void ControlLineClient::Abort() {
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ControlLineClient::SendLine(const std::string& line, std::string& error) {
  const int fd = Fd();
  if (fd < 0) {
    error = "Not connected.";
    return false;
  }
  // With the read time-out at 0 a send still gets a 2^30 ms deadline; one deadline covers the
  // whole line, however many partial sends it takes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_ > 0 ? readTimeoutMs_ : 1 << 30);
  std::string data = line + "\r\n";
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as an error
    // instead.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline, error)) {
        Disconnect();
        return false;
      }
      continue;
    }
    if (n <= 0) {
      error = std::string("the connection was lost: ") + std::strerror(errno);
      Disconnect();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ControlLineClient::ReadLine(std::string& line, std::string& error) {
  const int fd = Fd();
  if (fd < 0) {
    error = "Not connected.";
    return false;
  }
  std::optional<Clock::time_point> deadline;
  if (readTimeoutMs_ > 0) deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
  // scanned remembers how far the buffer has been searched for LF, so each new chunk is searched
  // only from its own start.
  size_t scanned = 0;
  for (;;) {
    const auto lf = buffer_.find('\n', scanned);
    const size_t length = lf == std::string::npos ? buffer_.size() : lf;
    // The length counts the bytes before the LF, so a line of exactly 64 KiB plus its CR is still
    // taken. The check also runs on a partial line, so a line that never ends is cut off once it
    // passes the limit.
    if (length > kMaxControlReplyLine + 1) {  // the limit and a CR
      error = "a reply line longer than " + std::to_string(kMaxControlReplyLine) + " bytes";
      Disconnect();
      return false;
    }
    if (lf != std::string::npos) {
      line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      // At most one trailing CR is removed, so a line ended by a bare LF is accepted as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    scanned = buffer_.size();
    // The deadline is fixed once per line, so a peer that trickles bytes cannot stretch it.
    if (!WaitFor(fd, POLLIN, deadline, error)) {
      Disconnect();
      return false;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // recv can still find nothing after poll reported readiness; the loop goes back to poll
    // instead of failing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error = n == 0 ? "the server closed the connection" : std::string("the connection was lost: ") + std::strerror(errno);
      Disconnect();
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<ControlReply> ControlLineClient::ReadReply(std::string& error) {
  std::string line;
  if (!ReadLine(line, error)) return std::nullopt;
  // The lambda reads only characters that the size test has already covered, because || stops at
  // the first failing test.
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
  if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2)) {
    error = "Invalid reply: " + line.substr(0, 200);
    Disconnect();
    return std::nullopt;
  }
  ControlReply reply;
  reply.code = std::stoi(line.substr(0, 3));
  // For "250 OK" the text is "OK", and for a bare "250" it is empty; the fourth character (a blank
  // or '-') is skipped either way.
  reply.text = line.size() > 4 ? line.substr(4) : std::string();
  // A continued reply: read through to its closing line.
  while (line.size() > 3 && line[3] == '-') {
    if (!ReadLine(line, error)) return std::nullopt;
  }
  return reply;
}

std::optional<ControlReply> ControlLineClient::Ask(const std::string& line, std::string& error) {
  if (!SendLine(line, error)) return std::nullopt;
  return ReadReply(error);
}

std::optional<ControlReply> ControlLineClient::Prompted(const std::vector<std::string>& lines, std::string& error,
                                                        bool untilVerdict) {
  std::optional<ControlReply> r;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A reply other than 334 stops the loop before the next line goes out; after a refused AUTH,
    // the user name and password are never sent.
    if (i > 0 && r->code != 334) return r;
    r = Ask(lines[i], error);
    if (!r) return r;
  }
  // ADDU and EDTU prompt once more after the last field, then give the verdict.
  while (untilVerdict && r && r->code == 334) r = ReadReply(error);
  return r;
}

std::optional<ControlReply> ControlLineClient::LoginAdministrator(const std::string& password, std::string& error) {
  // Three lines go out: the AUTH LOGIN command, then the base64 user name and password, each only
  // after a 334 prompt; the verdict, such as 235 or 535, is returned.
  return Prompted({control::CommandLine(control::Verb::AUTH, control::kMechLogin),
                   Base64Encode(kAdministratorLoginName), Base64Encode(password)},
                  error);
}

}  // namespace kovra
