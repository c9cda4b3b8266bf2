/*
 * Opens the TCP and Unix-socket listeners and runs one accept thread that polls them together with
 * a wake pipe. Each admitted connection gets a LineConnection and a thread running the handler.
 * Admit checks the caps under mu_ and records each client in clients_. A finishing thread marks
 * its entry done, and the accept loop joins and removes it within about a second. Stop writes to
 * the wake pipe, joins the accept thread, then aborts and joins every client thread.
 */
#include "server/control/line_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
enum Refusal : unsigned { kNoDescriptor = 1, kOverCap = 2, kNoThread = 4, kPerAddress = 8 };

std::string PeerAddress(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_UNIX) return kLocalSocketPeer;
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

int OpenListener(const std::string& address, int port, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool any6 = address == "::";
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    error = "not an address: " + address;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // "::" also takes IPv4 clients; any other IPv6 address only its own.
    int v6only = any6 ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = address + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int OpenSocketListener(const std::string& path, std::string& error) {
  sockaddr_un sa{};
  // sun_path must also hold the terminating NUL that memcpy copies below, hence >= rather than >.
  if (path.size() >= sizeof sa.sun_path) {
    error = path + ": the path is too long for a socket";
    return -1;
  }
  // A socket left by a server that did not stop cleanly; nothing else is removed.
  struct stat st{};
  // lstat does not follow links, so only a socket at the path itself is unlinked; any other file
  // there makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // The mode is set on the descriptor before the name exists, so no other
  // user can connect between bind and chmod.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool IsLocalAdministratorPeer(const std::string& peer) {
  return peer == kLocalSocketPeer || peer == "127.0.0.1" || peer == "::1";
}

LineConnection::LineConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

LineConnection::~LineConnection() { ::close(fd_); }

std::optional<std::string> LineConnection::ReadLine() {
  // The deadline covers the whole line, not each recv, so a client trickling one byte at a time
  // still runs out of time.
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  while (!closed_) {
    // The search resumes at scanned_, so bytes already known to hold no LF are not searched again
    // after each recv.
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      idle_ = false;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineLength) return std::nullopt;
    // A partial line makes the connection busy, so MakeRoom never evicts a client in the middle of
    // sending a command.
    idle_ = buffer_.empty();
    if (readTimeout_.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // poll takes an int of milliseconds, so the wait is capped at 2^30 ms; a timeout or a poll
      // error ends the read.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    // With no time-out set, recv below blocks until data arrives, the client closes or Abort shuts
    // the socket.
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
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // partial sends loop until every byte has gone.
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

bool LineServer::Listen(const std::vector<std::string>& addresses, int port, const std::string& socketPath,
                        std::string& error) {
  const std::vector<std::string> wanted =
      addresses.empty() ? std::vector<std::string>{"127.0.0.1", "::1"} : addresses;
  std::string failures;
  for (const std::string& a : wanted) {
    std::string why;
    int fd = OpenListener(a, port, why);
    if (fd < 0) {
      failures += (failures.empty() ? "" : "; ") + why;
      continue;
    }
    listenFds_.push_back(fd);
    bound_.push_back((a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port));
  }
  // Without one TCP address the port is not open as configured.
  bool ok = !listenFds_.empty();
  // A Unix socket that cannot be opened does not fail Listen; its reason joins the failures told
  // through the notice.
  if (ok && !socketPath.empty()) {
    std::string why;
    int fd = OpenSocketListener(socketPath, why);
    if (fd >= 0) {
      listenFds_.push_back(fd);
      bound_.push_back(socketPath);
      socketPath_ = socketPath;
    } else {
      failures += (failures.empty() ? "" : "; ") + why;
    }
  }
  // The wake pipe is what lets Stop end the accept loop; without it Listen fails, and its error
  // replaces the others.
  if (ok && ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    failures = std::strerror(errno);
    ok = false;
  }
  // On failure every listener opened so far is closed and the socket file removed, leaving the
  // server as it was before Listen.
  if (!ok) {
    error = failures;
    for (int fd : listenFds_) ::close(fd);
    listenFds_.clear();
    bound_.clear();
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    socketPath_.clear();
    return false;
  }
  if (!failures.empty() && notice_) notice_("Cannot listen on " + failures);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LineServer::AcceptLoop() {
  std::vector<pollfd> fds;
  fds.push_back({wakePipe_[0], POLLIN, 0});
  for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    // The one-second timeout makes ReapFinished run even when no connection arrives, so finished
    // threads are joined within about a second.
    int rc = ::poll(fds.data(), fds.size(), 1000);
    if (rc < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    ReapFinished();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd, sa);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: the waiting client stays in the
      // backlog, so retrying at once would spin for as long as the error lasts.
      Refused(kNoDescriptor, std::string("Cannot accept a connection: ") + std::strerror(errno));
      pollfd wake{wakePipe_[0], POLLIN, 0};
      // The 100 ms back-off waits on the wake pipe, so a Stop during it still ends the loop at
      // once.
      if (::poll(&wake, 1, 100) > 0) return;
    }
  }
}

void LineServer::Admit(int fd, const sockaddr_storage& sa) {
  unsigned refusal = 0;
  // The caps are asked before mu_ is taken, so the callback runs without the lock held.
  const LineLimits limits = maxConnections_ ? maxConnections_() : LineLimits{};
  const int max = limits.maxConnections;
  std::string peer = PeerAddress(sa);
  const bool local = IsLocalAdministratorPeer(peer);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished and evicted clients are not counted: an evicted one may still be closing but no
    // longer holds a place.
    size_t open = 0, fromPeer = 0;
    for (const Client& c : clients_) {
      if (c.done || c.evicted) continue;
      ++open;
      if (c.conn->Peer() == peer) ++fromPeer;
    }
    const bool full = max > 0 && open >= static_cast<size_t>(max);
    if (!local && limits.perAddress > 0 && fromPeer >= static_cast<size_t>(limits.perAddress)) {
      ::close(fd);
      refusal = kPerAddress;
    } else if (!local && full) {
      ::close(fd);
      refusal = kOverCap;
    } else {
      if (full) MakeRoom();
      // clients_ is a std::list, so the reference the thread captures stays valid while other
      // entries come and go; ReapFinished erases an entry only after joining its thread.
      Client& client = clients_.emplace_back();
      try {
        client.conn = std::make_unique<LineConnection>(fd, peer);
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
  if (refusal == kPerAddress) {
    Refused(kPerAddress, "Too many connections from " + peer +
                             ": its new connections are closed at once (MaxConnectionsPerAddress " +
                             std::to_string(limits.perAddress) + ").");
  } else if (refusal == kOverCap) {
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

void LineServer::MakeRoom() {
  for (Client& c : clients_) {
    // clients_ is in admission order, so the first match is the oldest idle foreign connection;
    // when none qualifies, nothing is closed.
    if (c.done || c.evicted || IsLocalAdministratorPeer(c.conn->Peer()) || !c.conn->Idle()) continue;
    c.evicted = true;
    // Abort makes the handler's ReadLine return nothing, so its thread ends and ReapFinished
    // removes the entry later.
    c.conn->Abort();
    if (notice_) notice_("Closed an idle connection from " + c.conn->Peer() + " to let this machine's administrator in.");
    return;
  }
}

void LineServer::Refused(int kind, const std::string& text) {
  // refusing_ is a set of Refusal bits; each kind is noticed once until Admit clears them on an
  // admitted connection.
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
  // Stop does nothing when nothing is listening, so the destructor after an explicit Stop or a
  // failed Listen does nothing.
  if (listenFds_.empty()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
  acceptThread_.join();
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
  bound_.clear();
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  socketPath_.clear();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  // Clients are moved out under mu_, and every connection is aborted before any join, so the
  // threads wind down together instead of one after another.
  std::list<Client> clients;
  {
    std::lock_guard lock(mu_);
    clients.splice(clients.end(), clients_);
  }
  for (Client& c : clients) c.conn->Abort();
  for (Client& c : clients) c.thread.join();
}

}  // namespace kovra::control
