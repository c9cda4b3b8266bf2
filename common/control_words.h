// The words of the control protocol: every verb with who may use it, and
// every reply line the server sends. The server, kovra-ctl and the monitor
// all take their words from here.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kovra::control {

// Who may send a verb. Administrator verbs need an accepted AUTH LOGIN on the
// connection, user verbs an accepted AUTH CLIENTLOGIN (and act on that user).
enum class Access { Anyone, Administrator, User };

enum class Verb {
  AUTH, RQST, RESD, RETY, LDST, DELE, TOLT, CRID, CHPW, ADDU, EDTU, DELU,
  GETM, GETL, CLGT, CLUP, UGRS, GCPY, GMAL, DELC, LIMT
};

struct VerbWord {
  std::string_view word;
  Verb verb;
  Access access;
};

inline constexpr std::array<VerbWord, 21> kVerbs = {{
    {"AUTH", Verb::AUTH, Access::Anyone},
    {"RQST", Verb::RQST, Access::Administrator},
    {"RESD", Verb::RESD, Access::Administrator},
    {"RETY", Verb::RETY, Access::Administrator},
    {"LDST", Verb::LDST, Access::Administrator},
    {"DELE", Verb::DELE, Access::Administrator},
    {"TOLT", Verb::TOLT, Access::Administrator},
    {"CRID", Verb::CRID, Access::Administrator},
    {"CHPW", Verb::CHPW, Access::Administrator},
    {"ADDU", Verb::ADDU, Access::Administrator},
    {"EDTU", Verb::EDTU, Access::Administrator},
    {"DELU", Verb::DELU, Access::Administrator},
    {"GETM", Verb::GETM, Access::User},
    {"GETL", Verb::GETL, Access::User},
    {"CLGT", Verb::CLGT, Access::User},
    {"CLUP", Verb::CLUP, Access::User},
    {"UGRS", Verb::UGRS, Access::User},
    {"GCPY", Verb::GCPY, Access::Administrator},
    {"GMAL", Verb::GMAL, Access::Administrator},
    {"DELC", Verb::DELC, Access::Administrator},
    // An account's own sending limits: login, recipients per hour, per day.
    {"LIMT", Verb::LIMT, Access::Administrator},
}};

// The word of a verb, as a client sends it.
constexpr std::string_view WordOf(Verb verb) {
  for (const VerbWord& v : kVerbs) {
    if (v.verb == verb) return v.word;
  }
  return {};
}

// A command line: the verb's word and, when given, its parameter after a blank.
inline std::string CommandLine(Verb verb, std::string_view parameter = {}) {
  std::string line(WordOf(verb));
  if (!parameter.empty()) line.append(" ").append(parameter);
  return line;
}

// AUTH mechanisms.
inline constexpr std::string_view kMechLogin = "LOGIN";
inline constexpr std::string_view kMechClientLogin = "CLIENTLOGIN";

// Replies.
inline constexpr std::string_view kGreeting = "220 Welcome to the Courvane Ruzuveraza SMTP Server";
inline constexpr std::string_view kSyntaxError = "500 Syntax Error";
inline constexpr std::string_view kErrorReply = "500 Error reply.";
inline constexpr std::string_view kAuthFailed = "535 Authentication Failed";
inline constexpr std::string_view kAuthWelcome = "235 Welcome ";  // + user name
inline constexpr std::string_view kAuthRights = "235 ";           // + rights string
inline constexpr std::string_view kAuthRequired = "530 Authentication required";
inline constexpr std::string_view kPromptPrefix = "334 ";  // + base64 prompt
inline constexpr std::string_view kOk = "250 OK";
inline constexpr std::string_view kValuePrefix = "250 ";  // + RQST value
inline constexpr std::string_view kNotStored = "251 OK";
inline constexpr std::string_view kPasswordNotChanged = "251 Password fail changed";
inline constexpr std::string_view kContentFollows = "334 OK";
inline constexpr std::string_view kFieldPrompt = "334 OK";
inline constexpr std::string_view kNext = "334 Next";
inline constexpr std::string_view kUploadFail = "215 Fail";
inline constexpr std::string_view kFileNotFound = "554 File not found.";

// Prompt texts, sent base64-encoded after kPromptPrefix.
inline constexpr std::string_view kPromptUsername = "Username:";
inline constexpr std::string_view kPromptPassword = "Password:";
inline constexpr std::string_view kPromptOldPassword = "Oldpassword:";
inline constexpr std::string_view kPromptNewPassword = "Newpassword:";

// TOLT words (compared with case) and the end of a CLUP upload.
inline constexpr std::string_view kToListBegin = "BEGIN";
inline constexpr std::string_view kToListEnd = "END";
inline constexpr std::string_view kUploadEnd = "END";

// TGetType and its words on the wire (compared with case).
enum class TGetType { gtDNS, gtSMTP, gtRULE, gtOwnIPs };
struct ListWord {
  std::string_view word;
  TGetType type;
  std::string_view file;  // in the user's folder
};
inline constexpr std::array<ListWord, 4> kListWords = {{
    {"DNS", TGetType::gtDNS, "DNS.txt"},
    {"SMTP", TGetType::gtSMTP, "SMTPs.dat"},
    {"RULE", TGetType::gtRULE, "Rule.txt"},
    {"OWNIPS", TGetType::gtOwnIPs, "iplist.txt"},
}};

}  // namespace kovra::control
