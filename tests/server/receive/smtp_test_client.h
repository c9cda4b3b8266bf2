// A small raw-socket SMTP client for tests that check exact reply lines.
#pragma once

#include <string>

namespace kovra::testing {

class SmtpTestClient {
 public:
  SmtpTestClient() = default;
  ~SmtpTestClient();
  SmtpTestClient(const SmtpTestClient&) = delete;
  SmtpTestClient& operator=(const SmtpTestClient&) = delete;

  // Connects to 127.0.0.1:port from sourceIP (any 127.x.y.z address).
  bool Connect(int port, const std::string& sourceIP = "127.0.0.1");
  // One whole reply; continuation lines joined with "\n". Empty on close or
  // after timeoutMs.
  std::string Reply(int timeoutMs = 5000);
  // Sends line + CR LF and returns the reply.
  std::string Command(const std::string& line);
  void Send(const std::string& bytes);
  // True when the server closed the connection within timeoutMs.
  bool ClosedByServer(int timeoutMs = 5000);
  void Close();

 private:
  bool ReadLine(std::string& line, int timeoutMs);
  int fd_ = -1;
  std::string buf_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace kovra::testing
