#include "server/engine/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/base64.h"
#include "common/greeting_name.h"

namespace kovra::engine {
namespace {

// The delivery conversation's words: what is sent and which reply codes are
// taken as success (none listed: any reply is fine).
enum Word { wGreeting, wEhlo, wHelo, wRset, wAuthLogin, wAuthUser, wAuthPass, wMailFrom, wRcptTo, wData, wDataEnd, wStartTls };
struct WordSpec {
  const char* prefix;  // the argument follows it
  const char* suffix;
  int accepted[2];
};
constexpr WordSpec kWords[] = {
    /* wGreeting */ {nullptr, nullptr, {220, 0}},
    /* wEhlo     */ {"EHLO ", "", {250, 0}},
    /* wHelo     */ {"HELO ", "", {250, 0}},
    /* wRset     */ {"RSET", "", {0, 0}},
    /* wAuthLogin*/ {"AUTH LOGIN", "", {334, 0}},
    /* wAuthUser */ {"", "", {334, 0}},  // base64 user name
    /* wAuthPass */ {"", "", {235, 0}},  // base64 password
    /* wMailFrom */ {"MAIL FROM:<", ">", {250, 0}},
    /* wRcptTo   */ {"RCPT TO:<", ">", {250, 251}},
    /* wData     */ {"DATA", "", {354, 0}},
    /* wDataEnd  */ {".", "", {250, 0}},
    /* wStartTls */ {"STARTTLS", "", {220, 0}},
};

// Whether an EHLO reply lists `keyword` as one of its extensions.
bool Lists(const std::vector<std::string>& lines, std::string_view keyword) {
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the greeting
    std::string_view ext = std::string_view(lines[i]).substr(std::min<size_t>(4, lines[i].size()));
    ext = ext.substr(0, ext.find(' '));
    if (ext.size() == keyword.size() &&
        std::equal(ext.begin(), ext.end(), keyword.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

bool Accepted(int word, int code) {
  const auto& a = kWords[word].accepted;
  if (a[0] == 0) return true;
  return code == a[0] || (a[1] != 0 && code == a[1]);
}

// A command as the route test shows it: the login's secrets only by name.
std::string Shown(int word, const std::string& arg) {
  if (word == wAuthUser) return "(user name)";
  if (word == wAuthPass) return "(password)";
  return std::string(kWords[word].prefix) + arg + kWords[word].suffix;
}

std::string Base64(std::string_view s) { return Base64Encode(s); }

// SOCKS replies and their texts.
const char* Socks4Text(unsigned char cd) {
  switch (cd) {
    case 91: return "Socks server rejected or failed the request.";
    case 92: return "Socks server could not reach the client's identd.";
    case 93: return "Socks server and identd report different user ids.";
    default: return "Socks server answered with an unknown code.";
  }
}
const char* Socks5Text(unsigned char rep) {
  static const char* texts[] = {"succeeded",
                                "general SOCKS server failure",
                                "connection not allowed by ruleset",
                                "Network unreachable",
                                "Host unreachable",
                                "Connection refused",
                                "TTL expired",
                                "Command not supported",
                                "Address type not supported"};
  return rep < 9 ? texts[rep] : "unknown SOCKS reply";
}

}  // namespace

namespace {
constexpr size_t kDataChunk = 64 * 1024;
constexpr int kQuitWaitMs = 5000;
constexpr int kQuitCloseWaitMs = 1000;
}  // namespace

DotStuffer::DotStuffer(size_t piece, std::function<void(std::string_view)> out)
    : piece_(std::max<size_t>(piece, 1)), out_(std::move(out)) {
  buf_.reserve(piece_);
}

void DotStuffer::Feed(std::string_view m) {
  if (m.empty()) return;
  if (heldCr_) {
    heldCr_ = false;
    Put("\r");
    atLineStart_ = false;
  }
  // A CR at the very end waits: it may be the lone CR the text ends with.
  if (m.back() == '\r') {
    heldCr_ = true;
    m.remove_suffix(1);
  }
  while (!m.empty()) {
    if (atLineStart_ && m.front() == '.') Put(".");
    size_t lf = m.find('\n');
    size_t lineEnd = lf == std::string_view::npos ? m.size() : lf + 1;
    atLineStart_ = lf != std::string_view::npos;
    Put(m.substr(0, lineEnd));
    m.remove_prefix(lineEnd);
  }
}

void DotStuffer::Put(std::string_view text) {
  if (text.size() >= 2) ends_.assign(text.substr(text.size() - 2));
  else if (!text.empty()) ends_ = (ends_.empty() ? std::string() : ends_.substr(ends_.size() - 1)) + text[0];
  while (!text.empty()) {
    size_t take = std::min(text.size(), piece_ - buf_.size());
    buf_.append(text.substr(0, take));
    text.remove_prefix(take);
    if (buf_.size() >= piece_) Flush();
  }
}

void DotStuffer::Flush() {
  if (buf_.empty()) return;
  out_(buf_);
  buf_.clear();
}

void DotStuffer::Finish() {
  // The text must end with CR LF: a lone CR at the end becomes one, and
  // anything else gets one added.
  const bool endsWithCrLf = !heldCr_ && ends_ == "\r\n";
  heldCr_ = false;
  if (!endsWithCrLf) Put("\r\n");
  Flush();
}

void DotStuffInPieces(std::string_view m, size_t piece, const std::function<void(std::string_view)>& out) {
  DotStuffer stuffer(piece, out);
  stuffer.Feed(m);
  stuffer.Finish();
}

bool IsPauseReply(int code, std::string_view reply) {
  if (code == 421) return true;
  if (code / 100 != 4) return false;
  // "451 4.7.1 ..." or "451-4.7.1 ..." (the lines of a reply are joined by spaces)
  std::string_view rest = reply.size() > 4 ? reply.substr(4) : std::string_view();
  return rest.substr(0, 4) == "4.7.";
}

std::string DotStuff(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 64 + 8);
  DotStuffInPieces(m, m.size() + 8, [&](std::string_view p) { out.append(p); });
  return out;
}

SmtpClient::Reply SmtpClient::ReadReply() {
  Reply r;
  for (;;) {
    std::string line = conn_.ReadLine(opts_.readTimeoutMs);
    int code = 0;
    if (line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, ::isdigit))
      code = std::stoi(line.substr(0, 3));
    if (!r.text.empty()) r.text += ' ';
    r.text += line;
    r.lines.push_back(line);
    r.code = code;
    if (line.size() < 4 || line[3] != '-') break;
  }
  if (r.code == 0) throw NetError("Bad reply: " + r.text);
  return r;
}

SmtpClient::Reply SmtpClient::Command(int word, const std::string& arg) {
  const WordSpec& w = kWords[word];
  conn_.WriteAll(std::string(w.prefix) + arg + w.suffix + "\r\n", opts_.readTimeoutMs);
  Reply r = ReadReply();
  if (word == wEhlo) ehlo_ = r.lines;
  if (trace_) trace_(Shown(word, arg), r.text);
  if (!Accepted(word, r.code)) throw SmtpReplyError(r.code, r.text);
  return r;
}

void SmtpClient::ConnectThroughProxy(const SocketAddress* target, const std::string& host, int port) {
  const TProxyServer& p = opts_.proxy;
  std::string phost = p.host;
  SocketAddress proxyAddr;
  if (!ParseIpLiteral(phost, p.port, proxyAddr)) {
    auto addrs = resolve_(phost);
    if (addrs.empty() || !ParseIpLiteral(addrs.front(), p.port, proxyAddr))
      throw NetError("Proxy host not found: " + phost);
  }
  conn_.Connect(proxyAddr, opts_.connectTimeoutMs);
  int to = opts_.readTimeoutMs;
  uint16_t nport = htons(static_cast<uint16_t>(port));
  if (p.version == svSocks4 || p.version == svSocks4A) {
    std::string req;
    req += '\x04';
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&nport), 2);
    bool byName = p.version == svSocks4A && (!target || target->storage.ss_family != AF_INET);
    if (!byName) {
      if (!target || target->storage.ss_family != AF_INET) throw NetError("SOCKS4 needs an IPv4 address.");
      req.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&target->storage)->sin_addr), 4);
    } else {
      req.append("\0\0\0\x01", 4);
    }
    if (p.auth) req += p.username;
    req += '\0';
    if (byName) {
      req += host;
      req += '\0';
    }
    conn_.WriteAll(req, to);
    char rep[8];
    conn_.ReadExact(rep, 8, to);
    if (static_cast<unsigned char>(rep[1]) != 90) throw NetError(Socks4Text(static_cast<unsigned char>(rep[1])));
    return;
  }
  // SOCKS5
  std::string hello = p.auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  conn_.WriteAll(hello, to);
  char sel[2];
  conn_.ReadExact(sel, 2, to);
  if (sel[0] != 5 || static_cast<unsigned char>(sel[1]) == 0xFF) throw NetError("Socks server refused every authentication method.");
  if (sel[1] == 2) {
    if (p.username.size() > 255 || p.password.size() > 255) throw NetError("Socks user name or password too long.");
    std::string a;
    a += '\x01';
    a += static_cast<char>(p.username.size());
    a += p.username;
    a += static_cast<char>(p.password.size());
    a += p.password;
    conn_.WriteAll(a, to);
    char ar[2];
    conn_.ReadExact(ar, 2, to);
    if (ar[1] != 0) throw NetError("Socks authentication failed.");
  } else if (sel[1] != 0) {
    throw NetError("Socks server chose an unsupported authentication method.");
  }
  std::string req("\x05\x01\x00", 3);
  if (target && target->storage.ss_family == AF_INET) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&target->storage)->sin_addr), 4);
  } else if (target && target->storage.ss_family == AF_INET6) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&target->storage)->sin6_addr), 16);
  } else {
    if (host.size() > 255) throw NetError("Host name too long.");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req.append(reinterpret_cast<const char*>(&nport), 2);
  conn_.WriteAll(req, to);
  char head[4];
  conn_.ReadExact(head, 4, to);
  if (head[1] != 0) throw NetError(std::string("Socks error: ") + Socks5Text(static_cast<unsigned char>(head[1])));
  size_t rest = 0;
  if (head[3] == 1) rest = 4 + 2;
  else if (head[3] == 4) rest = 16 + 2;
  else if (head[3] == 3) {
    char len;
    conn_.ReadExact(&len, 1, to);
    rest = static_cast<unsigned char>(len) + 2;
  } else throw NetError("Socks server answered with an unknown address type.");
  std::string skip(rest, '\0');
  conn_.ReadExact(skip.data(), rest, to);
}

void SmtpClient::Connect(const SmtpClientOptions& opts) {
  opts_ = opts;
  tlsOffered_ = false;
  ehlo_.clear();
  try {
    Open(opts.useTls);
  } catch (const TlsHandshakeError& e) {
    if (opts.secretFollows) throw;
    // As mail exchangers do among themselves: a server whose TLS does not
    // work with ours still gets the mail, in plain text.
    if (status_) status_(std::string("TLS handshake failed - ") + e.what() + "; trying again without TLS.");
    Open(false);
    tlsOffered_ = true;
  }
}

void SmtpClient::StartTls() {
  try {
    Command(wStartTls, "");
  } catch (const SmtpReplyError& e) {
    if (opts_.secretFollows) throw NetError(std::string("STARTTLS refused: ") + e.what());
    if (status_) status_(std::string("STARTTLS refused - ") + e.what() + "; going on without TLS.");
    return;
  }
  try {
    conn_.StartTls(opts_.host, opts_.readTimeoutMs);
  } catch (const NetError& e) {
    if (status_ && opts_.secretFollows) status_(std::string("TLS handshake failed - ") + e.what());
    throw TlsHandshakeError(e.what());
  }
  if (status_) status_("TLS started: " + conn_.TlsText() + ".");
  // The session starts over inside TLS.
  try {
    Command(wEhlo, helo_);
  } catch (const SmtpReplyError&) {
    Command(wHelo, helo_);
  }
}

void SmtpClient::Open(bool tryTls) {
  const SmtpClientOptions& opts = opts_;
  remote_.clear();
  try {
    SocketAddress target;
    bool haveTarget = ParseIpLiteral(opts.host, opts.port, target);
    bool proxied = opts.useProxy && opts.proxy.version != svNone;
    std::vector<std::string> candidates;
    if (!haveTarget) {
      // SOCKS4A hands the name to the proxy; still learn the address when we
      // can, so a conversation with ourselves is recognised.
      try {
        candidates = resolve_(opts.host);
      } catch (const NetError&) {
        if (!(proxied && opts.proxy.version != svSocks4)) throw;
      }
    } else {
      candidates.push_back(AddressText(target));
    }
    if (status_) status_("Connecting to " + opts.host + ".");
    if (proxied) {
      SocketAddress t;
      bool known = !candidates.empty() && ParseIpLiteral(candidates.front(), opts.port, t);
      bool byName = opts.proxy.version == svSocks4A && !haveTarget;
      ConnectThroughProxy(known && !byName ? &t : nullptr, opts.host, opts.port);
      if (known) remote_ = candidates.front();
    } else {
      std::string lastError = "Host not found: " + opts.host;
      for (const auto& c : candidates) {
        SocketAddress a;
        if (!ParseIpLiteral(c, opts.port, a)) continue;
        try {
          conn_.Connect(a, opts.connectTimeoutMs);
          break;
        } catch (const NetError& e) {
          lastError = e.what();
        }
      }
      if (!conn_.IsOpen()) throw NetError(lastError);
      remote_ = conn_.PeerAddress();
    }
    if (status_) status_("Connected.");
    helo_ = opts.heloName.empty() ? AddressLiteral(conn_.LocalAddress()) : opts.heloName;
    Reply g = ReadReply();
    if (trace_) trace_("(connect)", g.text);
    if (!Accepted(wGreeting, g.code)) throw SmtpReplyError(g.code, g.text);
    if (opts.useEhlo || tryTls) {
      try {
        Reply r = Command(wEhlo, helo_);
        if (tryTls && Lists(r.lines, "STARTTLS")) {
          tlsOffered_ = true;
          StartTls();
        }
        return;
      } catch (const SmtpReplyError&) {
      }
    }
    Command(wHelo, helo_);
  } catch (const SmtpReplyError&) {
    Quit();  // refused, but still a conversation
    throw;
  } catch (...) {
    conn_.Close();
    throw;
  }
}

void SmtpClient::Rset() {
  try {
    Command(wRset, "");
  } catch (const SmtpReplyError&) {
  }
}

bool SmtpClient::RsetOk() {
  try {
    return Command(wRset, "").code == 250;
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void SmtpClient::Adopt(const CancelSignal* cancel, HostResolver resolve, StatusSink status) {
  conn_.SetCancel(cancel);
  resolve_ = std::move(resolve);
  status_ = std::move(status);
}

void SmtpClient::AuthLogin(const std::string& user, const std::string& password) {
  if (tlsOffered_ && !conn_.Secure())
    throw NetError("The server offers STARTTLS but this session is not encrypted: the password is not sent.");
  Command(wAuthLogin, "");
  Command(wAuthUser, Base64(user));
  Command(wAuthPass, Base64(password));
}

void SmtpClient::MailFrom(const std::string& from) { Command(wMailFrom, from); }
void SmtpClient::RcptTo(const std::string& address) { Command(wRcptTo, address); }

void SmtpClient::Data(const MessageSource& message, const std::function<void()>& accepted,
                      const std::function<void()>& beforeChunk) {
  Command(wData, "");
  if (accepted) accepted();
  // The file is read a piece at a time and each stuffed piece goes out
  // before the next is read: a delivery holds a piece, not the mail.
  DotStuffer stuffer(kDataChunk, [&](std::string_view piece) {
    if (beforeChunk) beforeChunk();
    conn_.WriteAll(piece, opts_.readTimeoutMs, true);
  });
  if (!message.ForEachPiece(kDataChunk, [&](std::string_view p) { stuffer.Feed(p); }))
    throw NetError("The message file cannot be read.");
  stuffer.Finish();
  Command(wDataEnd, "");
}

void SmtpClient::Data(std::string_view message, const std::function<void()>& accepted,
                      const std::function<void()>& beforeChunk) {
  Command(wData, "");
  if (accepted) accepted();
  // A hundred steps for a large mail, each a check for a stop; a small one
  // goes out in one call. What reaches the peer is the same stream either way.
  const size_t chunk = std::max<size_t>(message.size() / 100, kDataChunk);
  DotStuffInPieces(message, chunk, [&](std::string_view piece) {
    if (beforeChunk) beforeChunk();
    // The chunks go out as full segments; the final dot line sends the rest.
    conn_.WriteAll(piece, opts_.readTimeoutMs, true);
  });
  Command(wDataEnd, "");
}

void SmtpClient::Quit() {
  if (!conn_.IsOpen()) return;
  try {
    // The peer's 221 is worth a short wait, not a whole read time-out.
    const int wait = opts_.readTimeoutMs > 0 ? std::min(opts_.readTimeoutMs, kQuitWaitMs) : kQuitWaitMs;
    conn_.WriteAll("QUIT\r\n", wait);
    const std::string reply = conn_.ReadLine(wait);
    if (trace_) trace_("QUIT", reply);
    // The server closes after its 221; until it has, it still counts this
    // connection against its limit, so the place is not given on before.
    conn_.ReadLine(std::min(wait, kQuitCloseWaitMs));
  } catch (...) {
    // The mail's fate is settled before QUIT: a late stop or a silent peer changes nothing.
  }
  Drop();
}

void SmtpClient::Drop() {
  if (conn_.IsOpen() && status_) status_("Disconnected.");
  conn_.Close();
}

}  // namespace kovra::engine
