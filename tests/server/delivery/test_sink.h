// A small SMTP server for the service tests: accepts every command, keeps
// each message's recipients, and can answer slowly. It runs in the test's
// process on a loopback address of its own.
#pragma once

#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

class TestSink {
 public:
  // Binds to the given IPv4 text with port 0, so the kernel picks a free port, which getsockname
  // then reads back into port_. replyDelay is slept before every reply, the greeting included.
  explicit TestSink(const std::string& host, std::chrono::milliseconds replyDelay = {})
      : delay_(replyDelay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // ok_ is true only when both bind and listen succeed; the port is read back either way.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The acceptor starts only on success, so a sink that failed to listen has no thread for the
    // destructor to join.
    if (ok_) acceptor_ = std::thread([this] { Accept(); });
  }
  // Order matters: stop_ and the listener shutdown end the accept loop. Joining it before swapping
  // out workers_ means no thread is added after the swap. Shutting down each open client makes its
  // recv return 0, so its Serve returns and can be joined.
  ~TestSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  // The recipients of each message received, in arrival order.
  std::vector<std::vector<std::string>> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  // Counts connections accepted so far, not those still open.
  bool Connected() const { return connections_ > 0; }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard l(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short or failed send returns false,
  // which ends the session.
  bool Reply(int c, const std::string& text) {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // buf keeps bytes read past the current line for the next call. One trailing CR is dropped, so
  // "DATA\r\n" gives "DATA". Returns false when the peer closes or recv fails.
  bool ReadLine(int c, std::string& buf, std::string& line) {
    for (;;) {
      size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        line = buf.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, lf + 1);
        return true;
      }
      char chunk[8192];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  void Serve(int c) {
    std::string buf, line;
    std::vector<std::string> rcpts;
    bool alive = Reply(c, "220 test sink\r\n");
    while (alive && ReadLine(c, buf, line)) {
      std::string verb = line.substr(0, 4);
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "RCPT") {
        size_t lt = line.find('<'), gt = line.rfind('>');
        if (lt != std::string::npos && gt > lt) rcpts.push_back(line.substr(lt + 1, gt - lt - 1));
        alive = Reply(c, "250 OK\r\n");
      } else if (verb == "DATA") {
        alive = Reply(c, "354 go ahead\r\n");
        // Body lines are read and dropped up to a lone "."; a dot-stuffed ".." line does not end
        // the data.
        while (alive && (alive = ReadLine(c, buf, line)) && line != ".") {
        }
        // A connection lost inside DATA records no message.
        if (!alive) break;
        {
          std::lock_guard l(mu_);
          messages_.push_back(rcpts);
        }
        rcpts.clear();
        alive = Reply(c, "250 OK\r\n");
      } else if (verb == "QUIT") {
        Reply(c, "221 bye\r\n");
        break;
      } else {
        // MAIL and RSET start a new envelope. HELO, EHLO and any other command are simply
        // accepted.
        if (verb == "MAIL" || verb == "RSET") rcpts.clear();
        alive = Reply(c, "250 OK\r\n");
      }
    }
    // The descriptor leaves open_ under the lock before it is closed, so the destructor never
    // shuts down a number already closed here.
    std::lock_guard l(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  // Guards workers_, open_ and messages_. It is mutable so the const Messages() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::vector<std::string>> messages_;
};

// A TCP port nothing listens on at the time of asking.
inline int UnusedPort() { return FreeListenPort(); }

}  // namespace kovra::testing
