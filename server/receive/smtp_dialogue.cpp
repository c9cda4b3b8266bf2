// The SMTP receive conversation as a state machine over lines.
#include "server/receive/smtp_dialogue.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/base64.h"
#include "common/routines.h"
#include "server/receive/smtp_words.h"

namespace kovra {
namespace {

smtp::Verb FindVerb(std::string_view word) {
  for (const auto& v : smtp::kVerbs) {
    if (EqualsIgnoreCase(v.word, word)) return v.verb;
  }
  return smtp::Verb::Unknown;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string Join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

}  // namespace

bool MessageReader::AddLine(std::string_view line) {
  if (line == ".") {
    if (sink_ && inHeader_) sink_->HeaderEnd(msg_.messageIdSeen, msg_.dateSeen);
    return true;
  }
  // Undo the client's dot-stuffing. A line with a single leading dot and
  // more text cannot come stuffed, so its dot is the client's own and stays.
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);

  bool headerEnds = false;
  if (inHeader_) {
    if (line.empty()) {
      inHeader_ = false;
      headerEnds = true;
    } else {
      if (line.find("Message-ID:") != std::string_view::npos) msg_.messageIdSeen = true;
      if (line.find("Subject:") != std::string_view::npos) {
        size_t start = line.find(':') + 2;
        msg_.subject = start <= line.size() ? std::string(line.substr(start)) : std::string();
      }
      // Unlike the captures, only the field itself counts ("Resent-Date:" does not).
      if (StartsWithIgnoreCase(line, "Date:")) msg_.dateSeen = true;
      if (line.find("Date:") != std::string_view::npos) {
        msg_.date = std::string(line.substr(line.find(':') + 1));
      }
    }
  }

  msg_.size += static_cast<int64_t>(line.size()) + 2;
  if (!sink_) return false;
  if (msg_.size > maxSize_) {
    // Keep reading to the end so the client gets its reply, but keep nothing.
    msg_.overSizeCap = true;
    sink_.reset();
    return false;
  }
  sink_->Write(line);
  sink_->Write("\r\n");
  if (headerEnds) sink_->HeaderEnd(msg_.messageIdSeen, msg_.dateSeen);
  return false;
}

void MessageReader::AddOverlongLine() {
  msg_.lineTooLong = true;
  sink_.reset();
}

SmtpDialogue::Step SmtpDialogue::OnLine(std::string_view line) {
  switch (mode_) {
    case Mode::Command: return Command(line);
    case Mode::AuthUser:
    case Mode::AuthPassword: return AuthAnswer(line);
    case Mode::Data:
      if (reader_->AddLine(line)) return EndOfData();
      return {};
  }
  return {};
}

SmtpDialogue::Step SmtpDialogue::OnOverlongLine() {
  switch (mode_) {
    case Mode::Data: reader_->AddOverlongLine(); return {};
    case Mode::AuthUser:
    case Mode::AuthPassword: mode_ = Mode::Command; return AuthRefused(std::string(smtp::kAuthFailed));
    case Mode::Command: break;
  }
  return {std::string(smtp::kLineTooLong)};
}

SmtpDialogue::Step SmtpDialogue::Command(std::string_view line) {
  // A bare CR, a NUL or any other control byte would travel on into the
  // stored header, the logs, the queue and the next hop's command lines.
  if (HasControlCharacters(line)) return {std::string(smtp::kNoName)};
  size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string param = space == std::string_view::npos ? std::string() : Trim(line.substr(space + 1));
  switch (FindVerb(word)) {
    case smtp::Verb::Helo: return Helo(param, false);
    case smtp::Verb::Ehlo: return Helo(param, true);
    case smtp::Verb::Auth: return Auth(param);
    case smtp::Verb::Mail: return Mail(param);
    case smtp::Verb::Rcpt: return Rcpt(param);
    case smtp::Verb::Data: return Data();
    case smtp::Verb::Rset: ResetTransaction(); return {std::string(smtp::kOk)};
    case smtp::Verb::Noop: return {std::string(smtp::kOk)};
    case smtp::Verb::Quit: return {std::string(smtp::kBye), true};
    case smtp::Verb::StartTls:
      if (s_.tlsOffered) return StartTls(param);
      break;
    case smtp::Verb::NotServed: return {Join(smtp::kNotUnderstood, param)};
    case smtp::Verb::Unknown: break;
  }
  return {std::string(smtp::kSyntaxError)};
}

SmtpDialogue::Step SmtpDialogue::Helo(const std::string& param, bool ehlo) {
  if (s_.greeted) return {std::string(smtp::kBadSequence)};
  if (param.empty()) return {std::string(smtp::kNoName)};
  s_.greeted = true;
  s_.ehlo = ehlo;
  if (ehlo) {
    s_.heloName.clear();
    s_.ehloName = param;
    const bool canStartTls = s_.tlsOffered && s_.tlsVersion.empty();
    if (!canStartTls) return {std::string(smtp::kEhloLines)};
    return {std::string(s_.authNeedsTls ? smtp::kEhloLinesTlsFirst : smtp::kEhloLinesTls)};
  }
  s_.heloName = param;
  s_.ehloName.clear();
  return {Join(smtp::kHello, param)};
}

SmtpDialogue::Step SmtpDialogue::StartTls(const std::string& param) {
  if (!s_.tlsVersion.empty()) return {std::string(smtp::kBadSequence)};
  if (!param.empty()) return {std::string(smtp::kNoName)};
  Step step{std::string(smtp::kReadyTls)};
  step.startTls = true;
  return step;
}

void SmtpDialogue::Restart() {
  mode_ = Mode::Command;
  reader_.reset();
  ResetTransaction();
  s_.greeted = s_.ehlo = s_.authenticated = false;
  s_.heloName.clear();
  s_.ehloName.clear();
  s_.authUser.clear();
}

SmtpDialogue::Step SmtpDialogue::Auth(const std::string& param) {
  if (!s_.ehlo || s_.authenticated) return {std::string(smtp::kBadSequence)};
  // The password must not cross the network in the clear when it need not.
  if (s_.authNeedsTls && s_.tlsVersion.empty()) return {std::string(smtp::kEncryptionRequired)};
  size_t space = param.find(' ');
  if (!EqualsIgnoreCase(std::string_view(param).substr(0, space), "LOGIN")) {
    return AuthRefused(std::string(smtp::kAuthFailed));
  }
  mode_ = Mode::AuthUser;
  // An initial response (RFC 4954) carries the user name on the AUTH line.
  if (space != std::string::npos) return AuthAnswer(Trim(param.substr(space + 1)));
  return {std::string(smtp::kUsernamePrompt)};
}

SmtpDialogue::Step SmtpDialogue::AuthAnswer(std::string_view line) {
  std::string decoded;
  // A user name or password with control characters matches no account;
  // refusing it also keeps such bytes out of the logs.
  if (Trim(line).empty() || !DecodeBase64(Trim(line), decoded) || decoded.empty() ||
      HasControlCharacters(decoded)) {
    mode_ = Mode::Command;
    return AuthRefused(std::string(smtp::kAuthFailed));
  }
  if (mode_ == Mode::AuthUser) {
    s_.authUser = decoded;
    mode_ = Mode::AuthPassword;
    return {std::string(smtp::kPasswordPrompt)};
  }
  mode_ = Mode::Command;
  AuthVerdict verdict = events_.CheckUser(s_, s_.authUser, decoded);
  if (!verdict.refusal.empty()) return AuthRefused(std::move(verdict.refusal));
  s_.authUser = verdict.user;
  s_.authenticated = true;
  return {Join(smtp::kWelcome, s_.authUser)};
}

SmtpDialogue::Step SmtpDialogue::AuthRefused(std::string reply) {
  // Guessing on one connection ends after a few tries (the throttle behind
  // CheckUser slows down the guesses of an address across connections).
  if (++authFailures_ < smtp::kMaxAuthFailures) return {std::move(reply)};
  return {Join(reply, "\r\n", smtp::kTooManyAuthFailures), true};
}

SmtpDialogue::Step SmtpDialogue::Mail(const std::string& param) {
  if (!s_.greeted) return {std::string(smtp::kPoliteHelo)};
  if (events_.AuthRequired() && !s_.authenticated) return {std::string(smtp::kAuthFirst)};
  if (!StartsWithIgnoreCase(param, "FROM:")) return {std::string(smtp::kMailParamError)};
  std::string address = ExtractAddress(param, 5);
  ResetTransaction();
  if (Step refused = RefuseUtf8(param, 5, address); !refused.reply.empty()) return refused;
  if (!events_.CommandMail(s_, address)) return {Join(smtp::kInvalidAddress, address, ">")};
  s_.mailFrom = address;
  s_.mailAccepted = true;
  return {std::string(smtp::kOk)};
}

SmtpDialogue::Step SmtpDialogue::Rcpt(const std::string& param) {
  if (!s_.mailAccepted) return {std::string(smtp::kBadSequence)};
  if (!StartsWithIgnoreCase(param, "TO:")) return {std::string(smtp::kRcptParamError)};
  std::string address = ExtractAddress(param, 3);
  if (Step refused = RefuseUtf8(param, 3, address); !refused.reply.empty()) return refused;
  // One RCPT names one mailbox: a list would be taken as one address and
  // fail only at delivery, long after the client could have been told.
  if (HasUnquotedComma(address)) return {std::string(smtp::kRcptParamError)};
  // The recipient list is held in memory like the message, so it is bounded
  // the same way: by count, and by size against the server-wide cap.
  if (s_.recipients.size() >= smtp::kMaxRecipients ||
      recipientBytes_ + static_cast<int64_t>(address.size()) > events_.MaxMessageSize()) {
    return {std::string(smtp::kTooManyRecipients)};
  }
  if (!events_.CommandRcpt(s_, address)) return {Join(smtp::kInvalidAddress, address, ">")};
  if (std::string refusal = events_.RcptLimit(s_, address); !refusal.empty()) return {std::move(refusal)};
  s_.recipients.push_back(address);
  recipientBytes_ += static_cast<int64_t>(address.size());
  return {std::string(smtp::kOk)};
}

SmtpDialogue::Step SmtpDialogue::Data() {
  if (s_.recipients.empty()) return {std::string(smtp::kBadSequence)};
  mode_ = Mode::Data;
  reader_ = std::make_unique<MessageReader>(events_.MaxMessageSize(), events_.OpenMessage(s_));
  return {std::string(smtp::kStartInput)};
}

SmtpDialogue::Step SmtpDialogue::EndOfData() {
  mode_ = Mode::Command;
  std::unique_ptr<MessageReader> reader = std::move(reader_);
  ReceivedMessage& msg = reader->Message();
  Step step;
  if (msg.lineTooLong) {
    step.reply = smtp::kLineTooLong;
  } else if (msg.overSizeCap) {
    step.reply = smtp::kOverSizeCap;
  } else {
    step.reply = events_.ReceiveRaw(s_, msg, *reader->Sink());
  }
  ResetTransaction();
  return step;
}

SmtpDialogue::Step SmtpDialogue::RefuseUtf8(std::string_view param, size_t prefixLength,
                                            const std::string& address) {
  // Without SMTPUTF8 on offer the next hop cannot be told the address is
  // UTF-8, and would bounce it after we had said 250.
  for (const auto& word : MailParameters(param, prefixLength)) {
    std::string_view keyword = std::string_view(word).substr(0, word.find('='));
    if (EqualsIgnoreCase(keyword, "SMTPUTF8")) return {Join(smtp::kParameterNotServed, keyword)};
  }
  if (std::any_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return {Join(smtp::kUtf8Address, address, ">")};
  return {};
}

void SmtpDialogue::ResetTransaction() {
  recipientBytes_ = 0;
  s_.mailAccepted = false;
  s_.mailFrom.clear();
  s_.recipients.clear();
}

bool HasUnquotedComma(std::string_view address) {
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '\\' && quoted) {
      ++i;
    } else if (address[i] == '"') {
      quoted = !quoted;
    } else if (address[i] == ',' && !quoted) {
      return true;
    }
  }
  return false;
}

std::string ExtractAddress(std::string_view param, size_t prefixLength) {
  std::string rest = Trim(param.substr(prefixLength));
  if (!rest.empty() && rest[0] == '<') {
    size_t close = rest.find('>');
    return rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return rest.substr(0, rest.find(' '));
}

std::vector<std::string> MailParameters(std::string_view param, size_t prefixLength) {
  std::string rest = Trim(param.substr(std::min(prefixLength, param.size())));
  size_t end = rest.empty() ? 0 : rest[0] == '<' ? rest.find('>') : rest.find(' ');
  std::vector<std::string> words;
  if (end == std::string::npos) return words;
  std::string tail = rest.substr(end + 1);
  for (size_t pos = 0; pos < tail.size();) {
    size_t space = tail.find(' ', pos);
    if (space == std::string::npos) space = tail.size();
    if (space > pos) words.push_back(tail.substr(pos, space - pos));
    pos = space + 1;
  }
  return words;
}

bool IsPlainHostName(std::string_view name) {
  auto all = [&](std::string_view text, auto allowed) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
      return IsAsciiAlnum(c) || allowed(c);
    });
  };
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return all(name.substr(1, name.size() - 2), [](char c) { return c == '.' || c == ':'; });
  }
  return all(name, [](char c) { return c == '-' || c == '.' || c == '_'; }) &&
         name.find_first_not_of('.') != std::string_view::npos;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  // SMTP AUTH answers are always padded (RFC 4954).
  if (text.size() % 4 != 0) return false;
  std::optional<std::string> decoded = Base64Decode(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace kovra
