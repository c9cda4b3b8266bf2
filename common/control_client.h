// The one client of the Message Service's control protocol, used by kovra-ctl
// and the monitor: a blocking connection to the server on this machine, CR LF
// lines out, numbered replies in. By default it talks over the server's Unix
// socket in the data folder and makes sure the server is on the other end
// (the socket file and the peer belong to this user); TCP to the loopback
// port is used only when asked for, since anything may listen there while the
// server is stopped. Every wait has a time limit and a reply line a length
// limit, so a peer that stalls or never ends a line cannot hang or grow the
// client. Abort() may be called from any thread to end a wait in progress.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ControlReply {
  int code = 0;
  std::string text;  // the first line's text after the code and its blank
  std::string Line() const { return std::to_string(code) + (text.empty() ? "" : " " + text); }
};

// Where the Message Service is reached.
struct ControlEndpoint {
  std::string socketPath;  // MessageSocketPath of the data folder
  int tcpPort = 0;         // 127.0.0.1:tcpPort, only when tcp is set
  bool tcp = false;
};

// The Message Service's Unix socket in the data folder (root ends with '/').
std::string MessageSocketPath(const std::string& root);

// Longest reply line taken; a longer one ends the connection.
inline constexpr size_t kMaxControlReplyLine = 64 * 1024;

class ControlLineClient {
 public:
  ControlLineClient() = default;
  ~ControlLineClient();
  ControlLineClient(const ControlLineClient&) = delete;
  ControlLineClient& operator=(const ControlLineClient&) = delete;

  // Connects within connectTimeoutMs and reads the 220 greeting (within the
  // read time-out); false with `error` set.
  bool Connect(const ControlEndpoint& where, int connectTimeoutMs, std::string& error);
  bool Connected() const;
  // How long a reply may take; 0: as long as it takes.
  void SetReadTimeoutMs(int ms) { readTimeoutMs_ = ms; }
  void Disconnect();
  // Shuts the connection down so a blocked read or write returns at once.
  void Abort();

  bool SendLine(const std::string& line, std::string& error);
  // One reply: a line, or a block of lines whose fourth character is '-'
  // followed by the closing line. Any failure closes the connection.
  std::optional<ControlReply> ReadReply(std::string& error);
  // One line out, its reply in.
  std::optional<ControlReply> Ask(const std::string& line, std::string& error);
  // Sends `lines` one per reply, each after a 334 prompt (so a refused verb
  // never turns a password into a logged command line); returns the last
  // reply read. With `untilVerdict`, the 334 prompts that follow the last
  // line are read through to the reply that is not one.
  std::optional<ControlReply> Prompted(const std::vector<std::string>& lines, std::string& error,
                                       bool untilVerdict = true);
  // AUTH LOGIN as the administrator.
  std::optional<ControlReply> LoginAdministrator(const std::string& password, std::string& error);

 private:
  bool ReadLine(std::string& line, std::string& error);
  int Fd() const;
  mutable std::mutex mu_;  // guards fd_ between the caller's thread and Abort()
  int fd_ = -1;
  int readTimeoutMs_ = 30000;
  std::string buffer_;
};

}  // namespace kovra
