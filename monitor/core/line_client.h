// One TCP connection to the Message Service on the loopback host: connect
// with a time limit, send lines with CR LF, read numbered replies. Blocking;
// used only by the communication module's worker threads. Abort() may be
// called from any thread to end a wait in progress.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kovra::monitor {

struct LineReply {
  int code = 0;
  std::string text;  // the first line's text after the code
};

class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Connects to 127.0.0.1:port within timeoutMs; false with `error` set.
  bool Connect(int port, int timeoutMs, std::string& error);
  bool Connected() const;
  void Disconnect();
  // Shuts the socket down so a blocked read or write returns at once.
  void Abort();

  bool SendLine(const std::string& line, std::string& error);
  // One reply: a line, or a block of lines whose fourth character is '-'
  // followed by the closing line. Reads have no time limit.
  std::optional<LineReply> ReadReply(std::string& error);

 private:
  bool ReadLine(std::string& line, std::string& error);
  mutable std::mutex mu_;  // guards fd_ between the worker and Abort()
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kovra::monitor
