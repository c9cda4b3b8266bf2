// A TCP server of text lines with one thread per connection: it accepts on
// every local address (IPv6 and IPv4), hands each connection to a handler on
// a thread of its own and, when stopped, ends every open connection.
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

struct sockaddr_storage;

namespace kovra::control {

class LineConnection {
 public:
  LineConnection(int fd, std::string peer);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // The client's IP address (an IPv4-mapped address in its IPv4 form).
  const std::string& Peer() const { return peer_; }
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
  std::chrono::milliseconds readTimeout_{0};
};

class LineServer {
 public:
  using Handler = std::function<void(LineConnection&)>;
  // Asked at every accept: the most connections open at once (0: no cap).
  using Limit = std::function<int()>;
  // Told when connections start being refused (one line per burst).
  using Notice = std::function<void(const std::string&)>;
  explicit LineServer(Handler handler, Limit maxConnections = {}, Notice notice = {});
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds every local address on `port` and starts accepting.
  bool Listen(int port, std::string& error);
  // Stops accepting, ends every open connection and waits for their threads.
  void Stop();

 private:
  struct Client {
    std::unique_ptr<LineConnection> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  // Gives the new connection a thread; closes it when it may not have one.
  void Admit(int fd, const sockaddr_storage& sa);
  void ReapFinished();
  // One notice per kind of refusal until a connection is admitted again.
  void Refused(int kind, const std::string& text);

  Handler handler_;
  Limit maxConnections_;
  Notice notice_;
  unsigned refusing_ = 0;  // accept thread only: kinds of refusal noticed
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Client> clients_;
  bool stopping_ = false;
};

}  // namespace kovra::control
