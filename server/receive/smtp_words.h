// The words of the SMTP receive conversation: every verb the server knows and
// every reply it sends, in one place. Internal to the receive module.
#pragma once

#include <string_view>

namespace kovra::smtp {

enum class Verb { Helo, Ehlo, Auth, Mail, Rcpt, Data, Rset, Noop, Quit, StartTls, NotServed, Unknown };

struct VerbWord {
  std::string_view word;
  Verb verb;
};

// Verbs are matched ignoring case. The "not served" ones are answered with
// kNotUnderstood and their parameter text.
inline constexpr VerbWord kVerbs[] = {
    {"HELO", Verb::Helo},      {"EHLO", Verb::Ehlo},      {"AUTH", Verb::Auth},
    {"MAIL", Verb::Mail},      {"RCPT", Verb::Rcpt},      {"DATA", Verb::Data},
    {"RSET", Verb::Rset},      {"NOOP", Verb::Noop},      {"QUIT", Verb::Quit},
    {"HELP", Verb::NotServed}, {"SOML", Verb::NotServed}, {"SEND", Verb::NotServed},
    {"SAML", Verb::NotServed}, {"VRFY", Verb::NotServed}, {"EXPN", Verb::NotServed},
    {"TURN", Verb::NotServed}, {"STARTTLS", Verb::StartTls},
};

// Reply lines, code first. Texts ending in a space take the value named in
// their comment.
inline constexpr std::string_view kGreeting = "220 Welcome to the Courvane SMTP Server";
inline constexpr std::string_view kHello = "250 Hello ";  // + HELO name
inline constexpr std::string_view kEhloLines = "250-localhost\r\n250-AUTH LOGIN\r\n250 HELP";
// While a certificate is loaded and the connection is not yet encrypted.
inline constexpr std::string_view kEhloLinesTls = "250-localhost\r\n250-AUTH LOGIN\r\n250-STARTTLS\r\n250 HELP";
// The same while AUTH needs TLS first: AUTH would only get kEncryptionRequired,
// so it is offered in the EHLO after STARTTLS instead (RFC 4954).
inline constexpr std::string_view kEhloLinesTlsFirst = "250-localhost\r\n250-STARTTLS\r\n250 HELP";
inline constexpr std::string_view kReadyTls = "220 Ready to start TLS";
inline constexpr std::string_view kEncryptionRequired =
    "538 Encryption required for requested authentication mechanism";
inline constexpr std::string_view kOk = "250 Ok";
inline constexpr std::string_view kBye = "221 Bye";
inline constexpr std::string_view kStartInput = "354 Start mail input; end with <CRLF>.<CRLF>";
inline constexpr std::string_view kBadSequence = "503 ";
inline constexpr std::string_view kNoName = "501 Syntax Error in parameters or arguments";
inline constexpr std::string_view kPoliteHelo = "501 Polite people say HELO";
inline constexpr std::string_view kAuthFirst = "553 ";
inline constexpr std::string_view kMailParamError =
    "501 Parameter error! Example: mail from:<someone@example.com>";
inline constexpr std::string_view kRcptParamError =
    "501 Command parameter error! Example: rcpt to:<someone@example.com>";
// A refused RCPT: one reply carrying the refusal and the address.
inline constexpr std::string_view kInvalidAddress = "553 Invalid email address: <";  // + address + ">"
// SMTPUTF8 is not offered: its parameter is unknown and a UTF-8 address cannot travel on.
inline constexpr std::string_view kParameterNotServed = "555 5.5.4 Parameter not supported: ";  // + keyword
inline constexpr std::string_view kUtf8Address =
    "553 5.6.7 Non-ASCII address not accepted (SMTPUTF8 is not offered): <";  // + address + ">"
inline constexpr std::string_view kSyntaxError = "500 Syntax Error";
inline constexpr std::string_view kNotUnderstood = "500 Syntax Error - Command not understood: ";
inline constexpr std::string_view kUsernamePrompt = "334 VXNlcm5hbWU6";  // base64 "Username:"
inline constexpr std::string_view kPasswordPrompt = "334 UGFzc3dvcmQ6";  // base64 "Password:"
inline constexpr std::string_view kAuthFailed = "535 Authentication Failed";
inline constexpr std::string_view kAccountLocked = "535 Account Locked";
inline constexpr std::string_view kNotOwnIP = "535 Your IP ";  // + IP + kNotOwnIPTail
inline constexpr std::string_view kNotOwnIPTail = " is not the users own IP";
inline constexpr std::string_view kWelcome = "235 welcome ";  // + user name
inline constexpr std::string_view kMailTooBig = "530 Mail size is too big.";
inline constexpr std::string_view kIPRefusedHead = "406 <";  // + IP + kIPRefusedTail
inline constexpr std::string_view kIPRefusedTail = "> IP is unacceptable!";

// Replies of our own guards (server-wide size cap, recipient limit, over-long
// lines, idle clients, a message that could not be stored).
inline constexpr std::string_view kOverSizeCap = "552 Message size exceeds fixed maximum message size";
inline constexpr std::string_view kLineTooLong = "500 Line too long.";
inline constexpr std::string_view kIdleTimeout = "421 Timeout waiting for client input, closing connection";
inline constexpr std::string_view kTooManyRecipients = "452 Too many recipients";
inline constexpr std::string_view kNoThread = "421 Service not available, closing transmission channel";
// Out of descriptors: said with the one kept in reserve, so the client retries.
inline constexpr std::string_view kNoDescriptor = "421 4.3.2 Too many connections, try again later";
inline constexpr std::string_view kLocalError = "451 Requested action aborted: local error in processing";
// A sending limit reached: temporary, so a mail program keeps the mail and tries later.
inline constexpr std::string_view kLimitReached = "450 4.7.1 Sending limit reached for ";  // + name + kLimitReachedTail
inline constexpr std::string_view kLimitReachedTail = ", try again later";
inline constexpr std::string_view kTooManyAuthFailures =
    "421 Too many failed authentications, closing connection";

// Refused AUTH exchanges one connection may have; the last one closes it.
inline constexpr int kMaxAuthFailures = 3;

// Most recipients one message may have.
inline constexpr size_t kMaxRecipients = 1000;

// Longest line the reader takes, CR LF not counted.
inline constexpr size_t kMaxLineLength = 262144;

}  // namespace kovra::smtp
