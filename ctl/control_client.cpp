/*
 * Implements the blocking control-port client. Connect opens a loopback TCP connection with a
 * timed non-blocking connect, then switches to blocking reads and requires a 220 greeting.
 * SendLine and ReadReply share one socket and a receive buffer that may hold bytes past the
 * current line. Ask pairs the two, and Prompted chains Asks through 334 prompts for
 * LoginAdministrator. Every wire failure stores text in error_ and calls Close, so later calls
 * fail on fd_ < 0.
 */
#include "ctl/control_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/account_fields.h"

namespace kovra::ctl {

// Allows 4 characters for each started 3-byte group, plus the NUL that EVP_EncodeBlock writes,
// then trims to the count it returns; for example, 5 bytes get 4*((5+2)/3)+1 = 9 slots and an
// 8-character result.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

ControlClient::~ControlClient() { Close(); }

void ControlClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool ControlClient::Connect(int port, int timeoutMs) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // A non-blocking connect usually reports EINPROGRESS. Waiting up to timeoutMs for writability
  // and then reading SO_ERROR gives the real outcome, which is copied into errno so the shared
  // failure path below can describe it.
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    rc = ::poll(&p, 1, timeoutMs);
    if (rc == 0) {
      error_ = "Connection timed out";
      Close();
      return false;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc < 0) {
    error_ = std::strerror(errno);
    Close();
    return false;
  }
  // Replies come as fast as the server makes them; reads block from here on.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  auto greeting = ReadReply();
  if (!greeting) return false;
  if (greeting->code != 220) {
    error_ = "unexpected greeting: " + greeting->Line();
    Close();
    return false;
  }
  return true;
}

bool ControlClient::SendLine(const std::string& line) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  std::string out = line + "\r\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("the connection was lost: ") + std::strerror(errno);
      Close();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Reply> ControlClient::ReadReply() {
  for (;;) {
    // Bytes after the first newline stay in buffer_ for the next call, so several replies taken in
    // by one recv are returned one at a time.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Reply r;
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0]))) {
        error_ = "not a reply: " + line;
        Close();
        return std::nullopt;
      }
      // The code is the first three characters, and the text starts at index 4, after the
      // separator: "220 ready" gives 220 and "ready", while "250" gives empty text.
      r.code = std::atoi(line.substr(0, 3).c_str());
      r.text = line.size() > 4 ? line.substr(4) : std::string();
      return r;
    }
    char chunk[4096];
    ssize_t n = fd_ < 0 ? 0 : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n == 0 ? "the server closed the connection" : std::string("the connection was lost: ") + std::strerror(errno);
      Close();
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<Reply> ControlClient::Ask(const std::string& line) {
  if (!SendLine(line)) return std::nullopt;
  return ReadReply();
}

std::optional<Reply> ControlClient::Prompted(const std::vector<std::string>& lines) {
  std::optional<Reply> r;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The next line goes out only after a 334 prompt; any other reply is returned as it is.
    if (i > 0 && r->code != 334) return r;
    r = Ask(lines[i]);
    if (!r) return r;
  }
  // ADDU and EDTU prompt once more after the last field, then give the verdict.
  while (r && r->code == 334) r = ReadReply();
  return r;
}

std::optional<Reply> ControlClient::LoginAdministrator(const std::string& password) {
  return Prompted({"AUTH LOGIN", Base64(kAdministratorLoginName), Base64(password)});
}

}  // namespace kovra::ctl
