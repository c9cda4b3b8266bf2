// The SMTP client of the send threads: connects (directly or through a SOCKS
// proxy), reads the greeting, says EHLO or HELO, and runs the commands the
// delivery conversation needs. Every command and the replies it accepts are
// in one table in smtp_client.cpp.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/delivery_engine.h"
#include "server/engine/message_source.h"
#include "server/engine/net_io.h"

namespace kovra::engine {

// The server answered with a code the command does not accept. what() is the
// reply as received (code and text, lines joined by a space).
class SmtpReplyError : public std::runtime_error {
 public:
  SmtpReplyError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The server answered STARTTLS with 220 but the handshake failed.
class TlsHandshakeError : public NetError {
 public:
  using NetError::NetError;
};

// Turns a host name into addresses (text). Throws NetError when it cannot.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
// Receives the client's status texts ("Connecting to ...", "Connected.").
using StatusSink = std::function<void(const std::string&)>;

struct SmtpClientOptions {
  std::string host;
  int port = 25;
  int connectTimeoutMs = 0;
  int readTimeoutMs = 0;
  bool useEhlo = false;       // EHLO first (falling back to HELO), else HELO only
  std::string heloName;       // empty: the address literal of the connection's local address
  std::string mailAgent;      // the client's name; the message itself goes out unchanged
  bool useProxy = false;
  TProxyServer proxy;
  // STARTTLS when the server offers it (EHLO is then always tried first). A
  // failed handshake is tried once more in plain text on a new connection,
  // unless a password follows: it never crosses a connection in plain text
  // where the server offered encryption.
  bool useTls = false;
  bool secretFollows = false;
};

class SmtpClient {
 public:
  SmtpClient(const CancelSignal* cancel, HostResolver resolve, StatusSink status)
      : conn_(cancel), resolve_(std::move(resolve)), status_(std::move(status)) {}

  // Connects, reads the 220 greeting and greets. Throws NetError,
  // SmtpReplyError or StoppedError; the connection is dropped on failure.
  void Connect(const SmtpClientOptions& opts);
  bool Connected() const { return conn_.IsOpen(); }
  // The address the conversation reaches: the peer, or through a proxy the
  // target address (empty when only the proxy knows it).
  const std::string& RemoteAddress() const { return remote_; }
  bool Secure() const { return conn_.Secure(); }

  void Rset();  // any reply
  // RSET on a kept conversation: false when it is no longer in good order
  // (closed by the server, a reply other than 250).
  bool RsetOk();
  // The conversation goes on under another owner: its stop signal, resolver
  // and status sink (any may be null while nobody uses it).
  void Adopt(const CancelSignal* cancel, HostResolver resolve, StatusSink status);
  void AuthLogin(const std::string& user, const std::string& password);
  // smtp_auth.cpp: the other ways of logging in, and what the server offers.
  void AuthPlain(const std::string& user, const std::string& password);
  // The bearer token for `user`; a refusal throws SmtpReplyError with the
  // final code (535, 454 ...), after the error challenge was answered.
  void AuthXOAuth2(const std::string& user, const std::string& token);
  // Whether the last EHLO reply of this session listed AUTH with `mechanism`.
  bool OffersAuth(std::string_view mechanism) const;
  // Sees every reply with the command it answers; commands that carry a
  // secret are named, never shown. For the route test.
  using ReplyTrace = std::function<void(const std::string& command, const std::string& reply)>;
  void SetReplyTrace(ReplyTrace trace) { trace_ = std::move(trace); }
  void MailFrom(const std::string& from);
  void RcptTo(const std::string& address);
  // DATA, the message in chunks (dot-stuffed, ended by CR LF "." CR LF).
  // `accepted` runs once DATA is answered 354; `beforeChunk` before each
  // chunk (it may throw to abort).
  void Data(std::string_view message, const std::function<void()>& accepted,
            const std::function<void()>& beforeChunk);
  // The same, the message read from its file piece by piece as it is sent.
  void Data(const MessageSource& message, const std::function<void()>& accepted,
            const std::function<void()>& beforeChunk);
  // QUIT, a short wait for its 221 (errors ignored), then the connection is
  // closed: a client must not just hang up (RFC 5321 3.8).
  void Quit();
  // Closes the connection without QUIT (a broken conversation, a stop).
  void Drop();
  // The name this client greeted with on the current connection.
  const std::string& GreetingName() const { return helo_; }

 private:
  struct Reply {
    int code = 0;
    std::string text;
    std::vector<std::string> lines;
  };
  void Open(bool tryTls);
  // After an EHLO that listed STARTTLS.
  void StartTls();
  Reply ReadReply();
  Reply Command(int word, const std::string& arg);
  void ConnectThroughProxy(const SocketAddress* target, const std::string& host, int port);

  TcpConnection conn_;
  HostResolver resolve_;
  StatusSink status_;
  SmtpClientOptions opts_;
  std::string remote_;
  std::string helo_;
  bool tlsOffered_ = false;  // the server listed STARTTLS on this delivery's connection
  std::vector<std::string> ehlo_;  // the last EHLO reply's lines
  ReplyTrace trace_;
  // smtp_auth.cpp: one command line (shown to the trace as `shown`) and its reply.
  Reply Exchange(const std::string& line, const std::string& shown);
  void RefuseSecretInClear() const;
};

// A reply that asks the client to leave the whole server alone for a while:
// 421 (the server is closing the channel), or any 4xx whose enhanced status
// code is 4.7.x ("rate limited", "too many connections").
bool IsPauseReply(int code, std::string_view reply);

// Dot-stuffing for a stored message, which holds the text as its sender
// meant it: every line that starts with "." gets one more. The text always
// ends with CR LF before the final ".".
std::string DotStuff(std::string_view message);
// The same text in pieces of about `piece` bytes (at least 1), each handed to
// `out` as soon as it is full: a large mail is never copied whole.
void DotStuffInPieces(std::string_view message, size_t piece, const std::function<void(std::string_view)>& out);

// The same fed piece by piece (a line may cross pieces): the output pieces
// are at most `piece` bytes. Finish ends the text with CR LF.
class DotStuffer {
 public:
  DotStuffer(size_t piece, std::function<void(std::string_view)> out);
  void Feed(std::string_view text);
  void Finish();

 private:
  void Put(std::string_view text);
  void Flush();
  size_t piece_;
  std::function<void(std::string_view)> out_;
  std::string buf_, ends_;  // ends_: the last two bytes put
  bool atLineStart_ = true;
  bool heldCr_ = false;
};

}  // namespace kovra::engine
