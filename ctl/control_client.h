// A blocking client of the Message Service's control port for kovra-ctl:
// one TCP connection to the loopback host, CR LF lines out, numbered reply
// lines in. Every failure on the wire is reported as text and ends the
// connection; the caller decides what it means for its exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::ctl {

struct Reply {
  int code = 0;
  std::string text;  // after the code and its blank
  std::string Line() const { return std::to_string(code) + (text.empty() ? "" : " " + text); }
};

class ControlClient {
 public:
  ControlClient() = default;
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects to 127.0.0.1:port and reads the greeting; false with Error().
  bool Connect(int port, int timeoutMs);
  // One line out, its reply in. Nothing when the connection failed.
  std::optional<Reply> Ask(const std::string& line);
  // Sends `lines` one per reply, each after a 334 prompt (so a refused verb
  // never turns a password into a logged command line), then reads the
  // replies that follow the last line until one is not a 334. Returns the
  // last reply read.
  std::optional<Reply> Prompted(const std::vector<std::string>& lines);
  // AUTH LOGIN as the administrator.
  std::optional<Reply> LoginAdministrator(const std::string& password);
  // What went wrong on the wire last.
  const std::string& Error() const { return error_; }
  void Close();

 private:
  bool SendLine(const std::string& line);
  std::optional<Reply> ReadReply();
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

std::string Base64(const std::string& bytes);

}  // namespace kovra::ctl
