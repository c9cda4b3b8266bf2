// The SMTP server: listening sockets, a thread per open connection (threads
// are kept a while after their connection ends and serve the next one), the
// line reader with its length limit and idle time-out, and the connection cap.
// Internal to the receive module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/receive/smtp_dialogue.h"

namespace asio { class io_context; }
namespace kovra::tls { class ServerContext; }

namespace kovra {

class SmtpServer {
 public:
  explicit SmtpServer(SmtpEvents& events);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Opens a listening socket on address:port. False with `error` filled when
  // it cannot. Bindings stay until ClearBindings().
  // An implicit-TLS binding talks TLS from the first byte (with the context
  // of SetTls; without one its connections are closed at once).
  bool AddBinding(const std::string& address, int port, std::string& error, bool implicitTls = false);
  void ClearBindings();
  size_t BindingCount() const;
  // "address:port" of each binding (the real port when 0 was asked for).
  std::vector<std::string> BindingNames() const;
  bool HasBinding(const std::string& address, int port, bool implicitTls = false) const;
  // The certificate new connections offer with STARTTLS; null: none, and the
  // conversation is the plain one. Connections keep the one they started with.
  void SetTls(std::shared_ptr<const tls::ServerContext> ctx, bool requireForAuth);

  // Starts accepting on every binding; returns the bindings that could not
  // be reopened.
  std::vector<std::string> Activate();
  // Stops accepting, cuts every open connection and waits for their threads.
  void Deactivate();
  bool Active() const { return active_; }

  void SetMaxConnections(int n) { maxConnections_ = n; }
  // Connections open at once from one address; more are closed at once.
  void SetMaxConnectionsPerAddress(int n) { maxPerAddress_ = n; }
  int MaxConnections() const { return maxConnections_; }
  // How long the reader waits for a client's next line.
  void SetLineTimeoutMs(int ms) { lineTimeoutMs_ = ms; }
  // Told (on the listener thread) when connections start being turned away
  // for want of a thread: once per burst. Set before Activate.
  void SetNotice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }

 private:
  struct Binding;
  struct Connection;
  struct Worker;
  void StartAccept(Binding& b);
  void Accepted(std::unique_ptr<Connection> c);
  void WorkerLoop(Worker& w, Connection* first);
  void Serve(Connection& c);
  void ReapFinished();
  std::shared_ptr<const tls::ServerContext> TlsContext() const;

  SmtpEvents& events_;
  std::unique_ptr<asio::io_context> io_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::thread listener_;
  std::atomic<bool> active_{false};
  std::atomic<int> maxConnections_{10};
  std::atomic<int> maxPerAddress_{20};
  // Held so that a client can still be told to come back when every other
  // descriptor is taken (listener thread only).
  int reserveFd_ = -1;
  // Out of descriptors on `b`: answers one waiting client with the reserve.
  bool AnswerWithReserve(Binding& b);
  std::atomic<int> lineTimeoutMs_{20000};
  std::function<void(const std::string&)> notice_;
  bool refusing_ = false;  // listener thread only: a burst of refusals is on
  void Recovered();        // a connection got its thread: a burst of refusals is over
  mutable std::mutex tlsMu_;
  std::shared_ptr<const tls::ServerContext> tls_;
  std::atomic<bool> requireTlsForAuth_{true};

  mutable std::mutex connMu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<int> live_{0};

  // Threads waiting for a connection to serve. `idle_` counts the waiting
  // ones not yet promised a connection of `handOff_`.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<Connection*> handOff_;
  int idle_ = 0;
  bool poolStop_ = false;
  std::list<std::unique_ptr<Worker>> workers_;  // listener thread and Deactivate only
};

}  // namespace kovra
