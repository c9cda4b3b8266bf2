/*
 * Runs an SMTP sink on one asio thread: Accept creates a Session for each connection, and each
 * Session alternates Write and ReadLine, answering 354 to DATA, "250 OK queued" to the final ".",
 * 221 to QUIT before closing, and 250 to everything else. Pending handlers hold shared_from_this,
 * which keeps a Session alive until its last operation ends. With a limit set, Start counts
 * connections in globals that are touched only on that thread, and it refuses connections beyond
 * the limit with 421.
 */
#include "bench/engine/fast_sink.h"

#include <asio.hpp>
#include <cstdio>
#include <memory>

namespace kovra::bench {
namespace {

using asio::ip::tcp;

// The sink runs on one thread.
int gMax = 0, gOpen = 0, gTotal = 0, gRefused = 0;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : socket_(std::move(s)) {}
  // Only counted sessions decrement gOpen, so a refused session never changes it.
  ~Session() {
    if (counted_) --gOpen;
  }
  void Start() {
    if (gMax > 0) {
      ++gTotal;
      // The refusal path never calls ReadLine, so once the write handler finishes the last
      // reference is dropped and the socket closes.
      if (gOpen >= gMax) {
        ++gRefused;
        std::printf("CONN %d %d %d\n", gTotal, gOpen, gRefused);
        auto self = shared_from_this();
        auto buf = std::make_shared<std::string>("421 4.7.0 Too many connections\r\n");
        asio::async_write(socket_, asio::buffer(*buf), [self, buf](std::error_code, size_t) {});
        return;
      }
      counted_ = true;
      ++gOpen;
      std::printf("CONN %d %d %d\n", gTotal, gOpen, gRefused);
      std::fflush(stdout);
    }
    Write("220 sink ready\r\n");
  }

 private:
  void Write(std::string text) {
    auto self = shared_from_this();
    auto buf = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*buf), [this, self, buf](std::error_code ec, size_t) {
      if (!ec) ReadLine();
    });
  }
  void ReadLine() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, in_, "\r\n", [this, self](std::error_code ec, size_t n) {
      if (ec) return;
      // n includes the "\r\n", which the n - 2 strips off.
      std::string line(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + n - 2);
      in_.consume(n);
      if (inData_) {
        // A lone "." ends the data phase; every other data line is read and discarded.
        if (line == ".") {
          inData_ = false;
          Write("250 OK queued\r\n");
        } else {
          ReadLine();
        }
        return;
      }
      // Only the first four characters are compared, case-sensitively, so EHLO, MAIL and RCPT all
      // fall through to 250.
      std::string verb = line.substr(0, 4);
      if (verb == "DATA") {
        inData_ = true;
        Write("354 go ahead\r\n");
      } else if (verb == "QUIT") {
        // As a server does: the connection ends with the 221.
        auto self = shared_from_this();
        auto buf = std::make_shared<std::string>("221 bye\r\n");
        asio::async_write(socket_, asio::buffer(*buf), [this, self, buf](std::error_code, size_t) {
          std::error_code ignored;
          socket_.shutdown(tcp::socket::shutdown_both, ignored);
          socket_.close(ignored);
        });
      } else {
        Write("250 OK\r\n");
      }
    });
  }
  tcp::socket socket_;
  asio::streambuf in_;
  bool inData_ = false;
  bool counted_ = false;
};

void Accept(tcp::acceptor& a) {
  a.async_accept([&a](std::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->Start();
    // Accept is re-armed even after an error, so the listener keeps serving.
    Accept(a);
  });
}

}  // namespace

int RunFastSink(const std::string& address, int port, int maxConnections) {
  gMax = maxConnections;
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  Accept(acceptor);
  std::printf("READY\n");
  std::fflush(stdout);
  // Blocks here for good under normal use; the process ends when the parent kills it.
  io.run();
  return 0;
}

}  // namespace kovra::bench
