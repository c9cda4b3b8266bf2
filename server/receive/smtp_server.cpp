// Listening sockets run on one listener thread; each accepted connection gets
// a thread of its own that reads lines with a deadline and talks through
// SmtpDialogue. A thread whose connection has ended waits a while for the
// next one instead of ending, so a client that connects for every mail does
// not cost a new thread each time.
#include "server/receive/smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>

#include "server/receive/smtp_words.h"
#include "platform/system.h"
#include "server/tls/tls.h"

namespace kovra {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Splits the client's byte stream into lines (LF or CR LF), with a length
// limit and a deadline for each line.
class LineReader {
 public:
  enum class Result { Line, TooLong, Timeout, Closed };

  explicit LineReader(tls::Channel& channel) : channel_(channel) {}

  // Forgets what the client sent ahead (before a TLS handshake: nothing said
  // in the clear may count inside the encrypted session).
  void Discard() {
    buf_.clear();
    pos_ = scan_ = 0;
    discarding_ = false;
  }

  // On Line, `line` (without CR LF) stays valid until the next call.
  Result Next(std::string_view& line, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      size_t lf = buf_.find('\n', scan_);
      if (lf != std::string::npos) {
        size_t end = (lf > pos_ && buf_[lf - 1] == '\r') ? lf - 1 : lf;
        line = std::string_view(buf_).substr(pos_, end - pos_);
        pos_ = scan_ = lf + 1;
        if (discarding_ || line.size() > smtp::kMaxLineLength) {
          discarding_ = false;
          return Result::TooLong;
        }
        return Result::Line;
      }
      if (buf_.size() - pos_ > smtp::kMaxLineLength + 1) {
        // Over the limit with no end in sight: drop what we hold and skip
        // to the line's end.
        discarding_ = true;
        buf_.clear();
        pos_ = 0;
      }
      Compact();
      scan_ = buf_.size();
      Result r = Fill(deadline);
      if (r != Result::Line) return r;
    }
  }

 private:
  void Compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  Result Fill(Clock::time_point deadline) {
    for (;;) {
      size_t n = 0;
      switch (channel_.Read(chunk_.get(), kChunk, n)) {
        case tls::Channel::Io::Done:
          buf_.append(chunk_.get(), n);
          return Result::Line;
        case tls::Channel::Io::WantRead:
          if (!WaitReady(channel_.Fd(), POLLIN, deadline)) return Result::Timeout;
          break;
        case tls::Channel::Io::WantWrite:
          if (!WaitReady(channel_.Fd(), POLLOUT, deadline)) return Result::Timeout;
          break;
        case tls::Channel::Io::Closed:
        case tls::Channel::Io::Failed: return Result::Closed;
      }
    }
  }

  tls::Channel& channel_;
  static constexpr size_t kChunk = 65536;
  // Not zeroed: a connection reads into it before it reads from it.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  bool discarding_ = false;
};

}  // namespace

struct SmtpServer::Binding {
  std::string address;
  int port = 0;
  bool implicitTls = false;  // TLS from the first byte
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;  // after a failed accept (e.g. out of descriptors)
  Binding(asio::io_context& io, std::string a, int p, bool tls)
      : address(std::move(a)), port(p), implicitTls(tls), acceptor(io), pause(io) {}

  // Throws when the address cannot be bound; the acceptor is then closed.
  void Open() {
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
    try {
      acceptor.open(ep.protocol());
      acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
      acceptor.bind(ep);
      acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
      asio::error_code ec;
      acceptor.close(ec);
      throw;
    }
  }
};

struct SmtpServer::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {
// How long a thread whose connection ended waits for the next one: long
// enough for a client that connects for every mail, short enough that an
// idle server holds no threads.
constexpr auto kWorkerIdle = std::chrono::milliseconds(500);
}  // namespace

struct SmtpServer::Connection {
  Connection(asio::ip::tcp::socket s, bool tls)
      : socket(std::move(s)), implicitTls(tls), channel(socket.native_handle()) {
    asio::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  asio::ip::tcp::socket socket;
  std::string peer;
  bool implicitTls;
  tls::Channel channel;  // all reads and writes go through it, plain or encrypted
  std::atomic<bool> done{false};
  std::mutex mu;  // guards closing the socket against Deactivate's shutdown
  bool closed = false;

  bool Send(std::string_view text, std::chrono::milliseconds timeout) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(text).append("\r\n");
    const int fd = socket.native_handle();
    const Clock::time_point deadline = Clock::now() + timeout;
    size_t sent = 0;
    while (sent < out.size()) {
      size_t n = 0;
      switch (channel.Write(out.data() + sent, out.size() - sent, n)) {
        case tls::Channel::Io::Done: sent += n; break;
        case tls::Channel::Io::WantWrite:
          if (!WaitReady(fd, POLLOUT, deadline)) return false;
          break;
        case tls::Channel::Io::WantRead:
          if (!WaitReady(fd, POLLIN, deadline)) return false;
          break;
        case tls::Channel::Io::Closed:
        case tls::Channel::Io::Failed: return false;
      }
    }
    return true;
  }

  // The TLS handshake, within the same time-out as a command line.
  bool Handshake(std::shared_ptr<const tls::ServerContext> ctx, std::chrono::milliseconds timeout) {
    const int fd = socket.native_handle();
    const Clock::time_point deadline = Clock::now() + timeout;
    channel.BeginServer(std::move(ctx));
    for (;;) {
      switch (channel.Handshake()) {
        case tls::Channel::Io::Done: return true;
        case tls::Channel::Io::WantRead:
          if (!WaitReady(fd, POLLIN, deadline)) return false;
          break;
        case tls::Channel::Io::WantWrite:
          if (!WaitReady(fd, POLLOUT, deadline)) return false;
          break;
        case tls::Channel::Io::Closed:
        case tls::Channel::Io::Failed: return false;
      }
    }
  }

  void Cut() {
    std::lock_guard l(mu);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  void Close() {
    std::lock_guard l(mu);
    closed = true;
    asio::error_code ec;
    socket.close(ec);
  }
};

SmtpServer::SmtpServer(SmtpEvents& events)
    : events_(events), io_(std::make_unique<asio::io_context>()),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SmtpServer::~SmtpServer() {
  Deactivate();
  ClearBindings();
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

bool SmtpServer::AddBinding(const std::string& address, int port, std::string& error, bool implicitTls) {
  auto b = std::make_unique<Binding>(*io_, address, port, implicitTls);
  try {
    b->Open();
    b->port = b->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    error = address + ":" + std::to_string(port) + " " + e.what();
    return false;
  }
  bindings_.push_back(std::move(b));
  return true;
}

void SmtpServer::ClearBindings() {
  for (auto& b : bindings_) {
    asio::error_code ec;
    b->acceptor.close(ec);
  }
  bindings_.clear();
}

size_t SmtpServer::BindingCount() const { return bindings_.size(); }

std::vector<std::string> SmtpServer::BindingNames() const {
  std::vector<std::string> names;
  for (const auto& b : bindings_) names.push_back(b->address + ":" + std::to_string(b->port));
  return names;
}

bool SmtpServer::HasBinding(const std::string& address, int port, bool implicitTls) const {
  for (const auto& b : bindings_) {
    if (b->address == address && b->port == port && b->implicitTls == implicitTls) return true;
  }
  return false;
}

std::vector<std::string> SmtpServer::Activate() {
  std::vector<std::string> errors;
  if (active_ || bindings_.empty()) return errors;
  for (auto& b : bindings_) {
    if (!b->acceptor.is_open()) {
      // Reopened after a stop; the address or port may have been taken since.
      try {
        b->Open();
      } catch (const std::exception& e) {
        errors.push_back(b->address + ":" + std::to_string(b->port) + " " + e.what());
        continue;
      }
    }
    StartAccept(*b);
  }
  io_->restart();  // after a stop, run() needs this
  active_ = true;
  listener_ = std::thread([this] {
    platform::NameThisThread("kv-smtp-accept");
    io_->run();
  });
  return errors;
}

void SmtpServer::Deactivate() {
  if (!active_) return;
  active_ = false;
  // With the listener thread gone nothing else touches the acceptors. A
  // stopped server must refuse new clients, so the listening sockets close;
  // their cancelled accepts complete harmlessly at the next activation.
  io_->stop();
  if (listener_.joinable()) listener_.join();
  for (auto& b : bindings_) {
    asio::error_code ec;
    b->acceptor.close(ec);
    b->pause.cancel();
  }

  std::list<std::unique_ptr<Connection>> open;
  {
    std::lock_guard l(connMu_);
    open.swap(connections_);
  }
  for (auto& c : open) c->Cut();
  {
    std::lock_guard l(poolMu_);
    poolStop_ = true;
  }
  poolCv_.notify_all();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
  std::lock_guard l(poolMu_);
  poolStop_ = false;
  idle_ = 0;
  handOff_.clear();
}

void SmtpServer::StartAccept(Binding& b) {
  b.acceptor.async_accept([this, &b](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !b.acceptor.is_open()) return;
    if (!ec) {
      Accepted(std::make_unique<Connection>(std::move(socket), b.implicitTls));
      StartAccept(b);
      return;
    }
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && AnswerWithReserve(b)) {
      StartAccept(b);
      return;
    }
    // Retrying at once would spin while the error lasts.
    b.pause.expires_after(std::chrono::milliseconds(100));
    b.pause.async_wait([this, &b](const asio::error_code& e) {
      if (!e && b.acceptor.is_open()) StartAccept(b);
    });
  });
}

bool SmtpServer::AnswerWithReserve(Binding& b) {
  if (reserveFd_ < 0) return false;
  ::close(reserveFd_);
  reserveFd_ = -1;
  int fd = ::accept4(b.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    // Said in the clear, so only on the plain port; a TLS client sees the close.
    if (!b.implicitTls) {
      std::string line = std::string(smtp::kNoDescriptor) + "\r\n";
      [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void SmtpServer::Accepted(std::unique_ptr<Connection> c) {
  ReapFinished();
  if (live_.load() >= maxConnections_.load()) {
    // Over the limit: closed without a reply.
    c->Close();
    return;
  }
  if (const int perAddress = maxPerAddress_.load(); perAddress > 0) {
    // One address may not take every slot from the others.
    int fromPeer = 0;
    {
      std::lock_guard l(connMu_);
      for (const auto& open : connections_) {
        if (!open->done && open->peer == c->peer) ++fromPeer;
      }
    }
    if (fromPeer >= perAddress) {
      c->Close();
      return;
    }
  }
  Connection& conn = *c;
  ++live_;
  {
    std::lock_guard l(connMu_);
    connections_.push_back(std::move(c));
  }
  bool handed = false;
  {
    std::lock_guard l(poolMu_);
    if (idle_ > 0) {
      --idle_;
      handOff_.push_back(&conn);
      handed = true;
    }
  }
  if (handed) {
    poolCv_.notify_one();
    Recovered();
    return;
  }
  try {
    auto w = std::make_unique<Worker>();
    Worker& worker = *w;
    worker.thread = std::thread([this, &worker, &conn] { WorkerLoop(worker, &conn); });
    workers_.push_back(std::move(w));
  } catch (const std::exception&) {
    // No thread to be had (a task limit, say): this client is told and
    // turned away, and the server carries on with the ones it has.
    --live_;
    conn.Send(smtp::kNoThread, std::chrono::milliseconds(1000));
    conn.Close();
    {
      std::lock_guard l(connMu_);
      connections_.pop_back();
    }
    if (!refusing_ && notice_) notice_("Cannot start a thread for a connection: new connections are refused.");
    refusing_ = true;
    return;
  }
  Recovered();
}

void SmtpServer::Recovered() {
  if (refusing_ && notice_) notice_("Threads are available again: new connections are accepted.");
  refusing_ = false;
}

void SmtpServer::WorkerLoop(Worker& w, Connection* c) {
  platform::NameThisThread("kv-smtp");
  for (;;) {
    Serve(*c);
    --live_;
    c->done = true;
    std::unique_lock l(poolMu_);
    ++idle_;
    poolCv_.wait_for(l, kWorkerIdle, [&] { return poolStop_ || !handOff_.empty(); });
    if (!handOff_.empty()) {
      c = handOff_.front();
      handOff_.pop_front();
      continue;
    }
    --idle_;
    w.done = true;
    return;
  }
}

void SmtpServer::SetTls(std::shared_ptr<const tls::ServerContext> ctx, bool requireForAuth) {
  std::lock_guard l(tlsMu_);
  tls_ = std::move(ctx);
  requireTlsForAuth_ = requireForAuth;
}

std::shared_ptr<const tls::ServerContext> SmtpServer::TlsContext() const {
  std::lock_guard l(tlsMu_);
  return tls_;
}

void SmtpServer::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard l(connMu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SmtpServer::Serve(Connection& c) {
  asio::error_code ec;
  c.socket.non_blocking(true, ec);
  c.socket.set_option(asio::ip::tcp::no_delay(true), ec);

  SmtpSessionState state;
  auto peer = c.socket.remote_endpoint(ec);
  state.peerIP = ec ? std::string() : peer.address().to_string();
  state.threadId = static_cast<long>(::gettid());
  const auto timeout = [this] { return std::chrono::milliseconds(lineTimeoutMs_.load()); };
  // The certificate of the moment stays with the connection to its end.
  std::shared_ptr<const tls::ServerContext> tlsContext = TlsContext();
  state.tlsOffered = tlsContext != nullptr;
  state.authNeedsTls = tlsContext && requireTlsForAuth_;
  const auto secured = [&] {
    state.tlsVersion = c.channel.Version();
    state.tlsCipher = c.channel.Cipher();
  };
  if (c.implicitTls) {
    // Without a certificate (it could not be reloaded) there is nothing to
    // talk on this port; a refused address gets no handshake.
    if (!tlsContext || !events_.AddressAllowed(state.peerIP) || !c.Handshake(tlsContext, timeout())) {
      c.Close();
      return;
    }
    secured();
  }

  c.Send(smtp::kGreeting, timeout());
  std::string refusal = events_.Connect(state);
  if (!refusal.empty()) {
    c.Send(refusal, timeout());
  } else {
    SmtpDialogue dialogue(events_, state);
    LineReader reader(c.channel);
    for (;;) {
      std::string_view line;
      LineReader::Result r = reader.Next(line, timeout());
      if (r == LineReader::Result::Closed) break;
      if (r == LineReader::Result::Timeout) {
        // An idle client would hold one of the few connection slots forever.
        c.Send(smtp::kIdleTimeout, timeout());
        break;
      }
      SmtpDialogue::Step step =
          r == LineReader::Result::TooLong ? dialogue.OnOverlongLine() : dialogue.OnLine(line);
      if (!step.reply.empty() && !c.Send(step.reply, timeout())) break;
      if (step.close) break;
      if (step.startTls) {
        reader.Discard();
        if (!c.Handshake(tlsContext, timeout())) break;
        secured();
        dialogue.Restart();
      }
    }
  }
  c.Close();
  events_.Disconnect(state);
}

}  // namespace kovra
