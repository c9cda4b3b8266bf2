// A server of text lines with one thread per connection: it accepts on the
// TCP addresses it is given (the loopback ones by default) and on a Unix
// socket, hands each connection to a handler on a thread of its own and, when
// stopped, ends every open connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sockaddr_storage;

namespace kovra::control {

class LineConnection {
 public:
  LineConnection(int fd, std::string peer);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // The client's IP address (an IPv4-mapped address in its IPv4 form), or
  // kLocalSocketPeer for a client of the Unix socket.
  const std::string& Peer() const { return peer_; }
  // Waiting for the client's next line with nothing of it read yet.
  bool Idle() const { return idle_; }
  // The next line without its LF and without one CR before it; nothing when
  // the client has gone, the connection was ended, the line is too long or
  // the read time-out passed first.
  std::optional<std::string> ReadLine();
  // How long ReadLine waits for a whole line; zero waits as long as it takes.
  void SetReadTimeout(std::chrono::milliseconds t) { readTimeout_ = t; }
  // Writes the line followed by CR LF.
  bool SendLine(std::string_view line);
  bool SendBytes(std::string_view bytes);
  // Ends the connection after everything written has been handed over.
  void Close();
  bool Closed() const { return closed_; }
  // Wakes a blocked read from another thread (server stop).
  void Abort();

 private:
  int fd_;
  std::string peer_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool closed_ = false;
  std::atomic<bool> idle_{true};  // a new connection has asked nothing yet
  std::chrono::milliseconds readTimeout_{0};
};

// The peer name of a connection over the Unix socket.
inline constexpr const char* kLocalSocketPeer = "local";
// This machine's own administrator: the Unix socket, 127.0.0.1 and ::1 (other
// 127.x addresses are as foreign as any other, since anyone may bind them).
bool IsLocalAdministratorPeer(const std::string& peer);

// Caps asked at every accept (0: no cap).
struct LineLimits {
  int maxConnections = 0;  // open at once
  int perAddress = 0;      // open at once from one address
};

class LineServer {
 public:
  using Handler = std::function<void(LineConnection&)>;
  // Asked at every accept. A connection of this machine's administrator is
  // always admitted, closing the oldest idle foreign one when the server is
  // full; it does not count against its address's cap.
  using Limit = std::function<LineLimits()>;
  // Told when connections start being refused (one line per burst).
  using Notice = std::function<void(const std::string&)>;
  explicit LineServer(Handler handler, Limit maxConnections = {}, Notice notice = {});
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds each address on `port` ("0.0.0.0" or "::": every address; none
  // given: 127.0.0.1 and ::1) and, when `socketPath` is not empty, a Unix
  // socket there (mode 0600), then starts accepting. An address that cannot
  // be bound while another could is told through the notice.
  bool Listen(const std::vector<std::string>& addresses, int port, const std::string& socketPath,
              std::string& error);
  // What Listen bound, for the log.
  std::vector<std::string> Bound() const { return bound_; }
  // Stops accepting, ends every open connection and waits for their threads.
  void Stop();

 private:
  struct Client {
    std::unique_ptr<LineConnection> conn;
    std::thread thread;
    std::atomic<bool> done{false};
    bool evicted = false;
  };
  void AcceptLoop();
  // Gives the new connection a thread; closes it when it may not have one.
  void Admit(int fd, const sockaddr_storage& sa);
  // Server full, this machine's administrator knocking: the oldest idle
  // foreign connection gives way. Called with mu_ held.
  void MakeRoom();
  void ReapFinished();
  // One notice per kind of refusal until a connection is admitted again.
  void Refused(int kind, const std::string& text);

  Handler handler_;
  Limit maxConnections_;
  Notice notice_;
  unsigned refusing_ = 0;  // accept thread only: kinds of refusal noticed
  std::vector<int> listenFds_;
  std::vector<std::string> bound_;
  std::string socketPath_;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Client> clients_;
  bool stopping_ = false;
};

}  // namespace kovra::control
