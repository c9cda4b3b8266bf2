/*
 * A blocking raw-socket client for loopback SMTP tests. ReadLine keeps received bytes in buf_ and
 * splits off one line at a time, Reply joins the lines of a multi-line reply, and Command is Send
 * plus Reply. ClosedByServer appends any data it drains to the same buf_, so a later Reply still
 * sees it. Close clears both the socket and buf_.
 */
#include "smtp_test_client.h"

#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kovra::testing {

SmtpTestClient::~SmtpTestClient() { Close(); }

bool SmtpTestClient::Connect(int port, const std::string& sourceIP) {
  // Drops any earlier socket and its unread bytes, so one client can reconnect.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, sourceIP.c_str(), &src.sin_addr);
  // Port 0 in src lets the kernel pick the local port; only the source address is chosen.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
}

void SmtpTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool SmtpTestClient::ReadLine(std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      // Strips one CR only when it directly precedes the LF: "250 Ok\r\n" gives "250 Ok", and a
      // bare "\n" also ends a line.
      line = buf_.substr(0, lf > 0 && buf_[lf - 1] == '\r' ? lf - 1 : lf);
      buf_.erase(0, lf + 1);
      return true;
    }
    // The deadline covers the whole line, so bytes arriving in small pieces do not extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error returns false and leaves any partial line in buf_.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string SmtpTestClient::Reply(int timeoutMs) {
  std::string reply, line;
  // Each line gets its own timeoutMs.
  while (ReadLine(line, timeoutMs)) {
    if (!reply.empty()) reply += "\n";
    reply += line;
    // A '-' in the fourth position marks a continuation: "250-localhost" goes on, "250 HELP" ends.
    // A line shorter than 4 also ends the reply.
    if (line.size() < 4 || line[3] != '-') break;
  }
  return reply;
}

std::string SmtpTestClient::Command(const std::string& line) {
  Send(line + "\r\n");
  return Reply();
}

void SmtpTestClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. On the first
    // error the rest of the bytes are dropped silently.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool SmtpTestClient::ClosedByServer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both end of stream and a receive error count as closed.
    if (n <= 0) return true;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

int FreeLoopbackPort() {
  return kovra::testing::FreeListenPort();
}

}  // namespace kovra::testing
