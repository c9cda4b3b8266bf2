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
  std::string ehloName;       // from EHLO: named in the Received line only
  std::string authUser;       // the last AUTH LOGIN user name, accepted or not
  bool greeted = false;       // HELO or EHLO seen
  bool ehlo = false;
  bool authenticated = false;
  bool mailAccepted = false;
  std::string mailFrom;
  std::vector<std::string> recipients;  // accepted RCPT addresses, in order
  bool tlsOffered = false;    // the server could encrypt this connection (STARTTLS)
  bool authNeedsTls = false;  // AUTH is refused until the connection is encrypted
  std::string tlsVersion;     // once encrypted: "TLSv1.3"
  std::string tlsCipher;      // once encrypted: "TLS_AES_256_GCM_SHA384"
};

// Where a message's text goes as it arrives, so that no connection holds a
// whole message in memory. Destroying a sink that was not committed leaves
// nothing behind.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The next part of the text as the client meant it (lines end in CR LF).
  virtual void Write(std::string_view text) = 0;
  // Called once, after the empty line that ends the client's header section
  // was written, or at the end of a message that has none.
  virtual void HeaderEnd(bool messageIdSeen, bool dateSeen) = 0;
  // Makes the text durable; returns the message file's path, or an empty
  // string when it could not be stored.
  virtual std::string Commit() = 0;
  // The system error that made storing fail; 0 when there was none.
  virtual int Error() const { return 0; }
  // After a successful Commit: the file's name was on disk before it was
  // written (its folder need not be synced for it).
  virtual bool NameSynced() const { return false; }
};

// What the line reader noticed about the message; its text went to the sink.
struct ReceivedMessage {
  int64_t size = 0;          // bytes of text, dot-stuffing removed, even when it was dropped
  bool messageIdSeen = false;
  bool dateSeen = false;     // a header field named "Date" (any case)
  std::string subject;       // raw, from the last "Subject:" header line
  std::string date;          // raw, from the last "Date:" header line
  bool overSizeCap = false;  // larger than the server-wide cap; text dropped
  bool lineTooLong = false;  // a line over the limit; text dropped
};

// Passes the message text line by line to a sink until the lone dot.
class MessageReader {
 public:
  MessageReader(int64_t maxSize, std::unique_ptr<MessageSink> sink)
      : maxSize_(maxSize), sink_(std::move(sink)) {}
  // Returns true when `line` (without CR LF) was the terminating ".".
  bool AddLine(std::string_view line);
  void AddOverlongLine();
  ReceivedMessage& Message() { return msg_; }
  // Null once the text was dropped.
  MessageSink* Sink() { return sink_.get(); }

 private:
  int64_t maxSize_;
  bool inHeader_ = true;
  ReceivedMessage msg_;
  std::unique_ptr<MessageSink> sink_;
};

// The outcome of an AUTH check.
struct AuthVerdict {
  std::string refusal;  // the one refusal reply line; empty: accepted
  std::string user;     // accepted: the session's user from now on
};

class SmtpEvents {
 public:
  virtual ~SmtpEvents() = default;
  // After the greeting. A non-empty result is written to the client and the
  // connection is closed.
  virtual std::string Connect(const SmtpSessionState& s) = 0;
  virtual void Disconnect(const SmtpSessionState& s) = 0;
  // Before a TLS handshake on the implicit-TLS port: false closes the
  // connection at once, so a refused address gets no handshake to spend.
  virtual bool AddressAllowed(const std::string& ip) { return !ip.empty(); }
  // AUTH LOGIN check of the name and password as the client sent them.
  virtual AuthVerdict CheckUser(const SmtpSessionState& s, const std::string& user,
                                const std::string& password) = 0;
  // False refuses the address.
  virtual bool CommandMail(const SmtpSessionState& s, const std::string& address) = 0;
  virtual bool CommandRcpt(const SmtpSessionState& s, const std::string& address) = 0;
  // After CommandRcpt accepted the address: a non-empty result refuses it
  // with that reply (a sending limit reached).
  virtual std::string RcptLimit(const SmtpSessionState&, const std::string&) { return {}; }
  // At DATA: where the message text is to go.
  virtual std::unique_ptr<MessageSink> OpenMessage(const SmtpSessionState& s) = 0;
  // End of the message data; `sink` is the one OpenMessage gave. Returns the
  // reply line.
  virtual std::string ReceiveRaw(const SmtpSessionState& s, const ReceivedMessage& msg,
                                 MessageSink& sink) = 0;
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
    bool startTls = false;  // after the reply, the TLS handshake; then Restart()
  };

  SmtpDialogue(SmtpEvents& events, SmtpSessionState& state) : events_(events), s_(state) {}
  Step OnLine(std::string_view line);
  // A line longer than the reader's limit arrived (its text is gone).
  Step OnOverlongLine();
  bool InData() const { return mode_ == Mode::Data; }
  // After a TLS handshake: the client greets again and nothing it said before
  // counts (its refused AUTH tries still do).
  void Restart();

 private:
  enum class Mode { Command, AuthUser, AuthPassword, Data };
  Step Command(std::string_view line);
  Step Helo(const std::string& param, bool ehlo);
  Step StartTls(const std::string& param);
  Step Auth(const std::string& param);
  Step AuthAnswer(std::string_view line);
  // A refused AUTH exchange; the last one a connection may have also closes it.
  Step AuthRefused(std::string reply);
  Step Mail(const std::string& param);
  Step Rcpt(const std::string& param);
  Step Data();
  Step EndOfData();
  // The refusal of an SMTPUTF8 parameter or a non-ASCII address; empty when neither.
  Step RefuseUtf8(std::string_view param, size_t prefixLength, const std::string& address);
  void ResetTransaction();

  SmtpEvents& events_;
  SmtpSessionState& s_;
  Mode mode_ = Mode::Command;
  int64_t recipientBytes_ = 0;
  int authFailures_ = 0;
  std::unique_ptr<MessageReader> reader_;
};

// The address in "FROM:<a@b> params" / "TO:a@b": the text between angle
// brackets, or the first word after the colon.
std::string ExtractAddress(std::string_view param, size_t prefixLength);
// The parameters after the address ("SIZE=100", "BODY=8BITMIME"), in order.
std::vector<std::string> MailParameters(std::string_view param, size_t prefixLength);
// A HELO name fit to name a folder: letters, digits, '-', '.' and '_' (not
// dots alone), or an address literal such as "[192.0.2.1]".
bool IsPlainHostName(std::string_view name);
// Strict base64; false on bad input.
bool DecodeBase64(std::string_view text, std::string& out);
// A comma outside a quoted local part: a list of addresses, not one.
bool HasUnquotedComma(std::string_view address);

}  // namespace kovra
