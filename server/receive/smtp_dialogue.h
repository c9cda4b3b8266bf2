// One SMTP connection's conversation, independent of the socket: lines in,
// replies out. The Receive Service plugs in through SmtpEvents. Internal to
// the receive module (tests use it directly).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// What the server keeps for each connection.
struct SmtpSessionState {
  std::string peerIP;         // dotted decimal
  long threadId = 0;          // the connection thread's number
  std::string heloName;       // from HELO; EHLO stores none
  std::string authUser;       // the last AUTH LOGIN user name, accepted or not
  bool greeted = false;       // HELO or EHLO seen
  bool ehlo = false;
  bool authenticated = false;
  bool mailAccepted = false;
  std::string mailFrom;
  std::vector<std::string> recipients;  // accepted RCPT addresses, in order
};

// The message text as received, with what the line reader noticed in its header.
struct ReceivedMessage {
  std::string text;          // lines ending in CR LF, dot-stuffing removed
  int64_t size = 0;          // bytes received, even when the text was dropped
  bool messageIdSeen = false;
  std::string subject;       // raw, from the last "Subject:" header line
  std::string date;          // raw, from the last "Date:" header line
  bool overSizeCap = false;  // larger than the server-wide cap; text dropped
  bool lineTooLong = false;  // a line over the limit; text dropped
};

// Collects the message text line by line until the lone dot.
class MessageReader {
 public:
  explicit MessageReader(int64_t maxSize) : maxSize_(maxSize) {}
  // Returns true when `line` (without CR LF) was the terminating ".".
  bool AddLine(std::string_view line);
  void AddOverlongLine();
  ReceivedMessage& Message() { return msg_; }

 private:
  int64_t maxSize_;
  bool inHeader_ = true;
  ReceivedMessage msg_;
};

class SmtpEvents {
 public:
  virtual ~SmtpEvents() = default;
  // After the greeting. A non-empty result is written to the client and the
  // connection is closed.
  virtual std::string Connect(const SmtpSessionState& s) = 0;
  virtual void Disconnect(const SmtpSessionState& s) = 0;
  // AUTH LOGIN check: empty to accept, else the one refusal reply line.
  virtual std::string CheckUser(const SmtpSessionState& s, const std::string& user,
                                const std::string& password) = 0;
  virtual void CommandMail(const SmtpSessionState& s, const std::string& address) = 0;
  virtual bool CommandRcpt(const SmtpSessionState& s, const std::string& address) = 0;
  // End of the message data; returns the reply line.
  virtual std::string ReceiveRaw(const SmtpSessionState& s, ReceivedMessage& msg) = 0;
  // Whether MAIL needs a successful AUTH first.
  virtual bool AuthRequired() const = 0;
  // Server-wide cap on one message, bytes.
  virtual int64_t MaxMessageSize() const = 0;
};

class SmtpDialogue {
 public:
  struct Step {
    std::string reply;   // reply line(s) without the final CR LF; empty: say nothing
    bool close = false;  // close the connection after the reply
  };

  SmtpDialogue(SmtpEvents& events, SmtpSessionState& state) : events_(events), s_(state) {}
  Step OnLine(std::string_view line);
  // A line longer than the reader's limit arrived (its text is gone).
  Step OnOverlongLine();
  bool InData() const { return mode_ == Mode::Data; }

 private:
  enum class Mode { Command, AuthUser, AuthPassword, Data };
  Step Command(std::string_view line);
  Step Helo(const std::string& param, bool ehlo);
  Step Auth(const std::string& param);
  Step AuthAnswer(std::string_view line);
  Step Mail(const std::string& param);
  Step Rcpt(const std::string& param);
  Step Data();
  Step EndOfData();
  void ResetTransaction();

  SmtpEvents& events_;
  SmtpSessionState& s_;
  Mode mode_ = Mode::Command;
  int64_t recipientBytes_ = 0;
  std::unique_ptr<MessageReader> reader_;
};

// The address in "FROM:<a@b> params" / "TO:a@b": the text between angle
// brackets, or the first word after the colon.
std::string ExtractAddress(std::string_view param, size_t prefixLength);
// Strict base64; false on bad input.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace kovra
