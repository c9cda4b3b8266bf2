/*
 * Runs the control protocol on each connection the LineServer hands over. A per-connection object
 * greets, reads lines, waits CommandDelay before each, matches the line against kVerbs, checks the
 * role and calls the matching MessageServerEvents handler. Its state (role_, ConnUserName,
 * ConnMailID, ConnTOList) lives only for that connection. A vanished client throws ConnectionGone,
 * which ends Run silently; any other exception closes the connection without a reply.
 * TKOVRAMessageServer owns the LineServer, and its Deactivate wakes pending pauses before stopping
 * it.
 */
#include "server/control/message_server.h"

#include <functional>

#include "common/account_fields.h"
#include "common/routines.h"
#include "server/control/control_text.h"

namespace kovra::control {
namespace {

// The client went away in the middle of a command.
struct ConnectionGone {};

enum class Role { None, Administrator, User };

// One connection (TKOVRAMessageServerThread): its state and its conversation.
class TKOVRAMessageServerThread {
 public:
  TKOVRAMessageServerThread(TKOVRAMessageServer& server, LineConnection& conn)
      : server_(server), events_(server.Events()), conn_(conn), peer_(conn.Peer()) {}

  void Run() {
    try {
      Send(kGreeting);
      while (!conn_.Closed()) {
        // A logged-in connection may stay silent for as long as it likes;
        // one that has not logged in only holds its thread for a while.
        conn_.SetReadTimeout(role_ == Role::None ? events_.Limits().loginTimeout
                                                 : std::chrono::milliseconds(0));
        std::optional<std::string> line = conn_.ReadLine();
        if (!line) return;
        if (line->empty()) continue;
        // Pause returns false once Deactivate runs, ending the connection instead of executing the
        // line.
        if (!server_.Pause(server_.CommandDelay())) return;
        // ConnectionGone is not a std::exception, so it passes this catch and ends Run through the
        // outer one; a CommandError from ParseInt32 is caught here.
        try {
          events_.BeforeCommandHandler(peer_, *line);
          Dispatch(*line);
        } catch (const std::exception&) {
          // A failed command ends the connection without a reply.
          conn_.Close();
        }
      }
    } catch (const ConnectionGone&) {
    }
  }

 private:
  using Param = std::optional<std::string>;

  void Dispatch(const std::string& line) {
    for (const VerbWord& v : kVerbs) {
      Param param;
      // Verbs match case-insensitively, the first fitting entry of kVerbs wins, and the word must
      // be followed by a space or nothing. So "resd 12" gives RESD with "12", "RESDX" matches
      // nothing, and "RESD " has no parameter.
      if (EqualsIgnoreCase(line, v.word)) {
        // no parameter
      } else if (line.size() > v.word.size() && line[v.word.size()] == ' ' &&
                 StartsWithIgnoreCase(line, v.word)) {
        param = line.substr(v.word.size() + 1);
        if (param->empty()) param = std::nullopt;
      } else {
        continue;
      }
      if (!Allowed(v.access)) {
        Send(kAuthRequired);
        return;
      }
      Execute(v.verb, param);
      return;
    }
    Send(kSyntaxError);
  }

  bool Allowed(Access access) const {
    switch (access) {
      case Access::Anyone: return true;
      case Access::Administrator: return role_ == Role::Administrator;
      case Access::User: return role_ == Role::User;
    }
    return false;
  }

  void Execute(Verb verb, const Param& p) {
    switch (verb) {
      case Verb::AUTH: return Auth(p);
      case Verb::RQST:
        // Only the parameter's first character is passed on; without a parameter RQST sends no
        // reply.
        if (p) Send(std::string(kValuePrefix) + events_.CommandRQST(peer_, (*p)[0]));
        return;
      case Verb::LDST:
        events_.CommandLDST(peer_);
        return Send(kOk);
      case Verb::RESD: return MailCommand(p, &MessageServerEvents::CommandRESD);
      case Verb::RETY: return MailCommand(p, &MessageServerEvents::CommandRETY);
      case Verb::DELE: return MailCommand(p, &MessageServerEvents::CommandDELE);
      case Verb::DELC: return MailCommand(p, &MessageServerEvents::CommandDELC);
      case Verb::CRID:
        if (!p) return;
        // The reply comes first: a bad number still gets its "250 OK"
        // before the connection ends, and ConnMailID keeps its value.
        Send(kOk);
        ConnMailID = ParseInt32(*p);
        return;
      case Verb::TOLT: return ToList(p);
      case Verb::CHPW: return ChangePassword();
      case Verb::ADDU: return Account(19, &MessageServerEvents::CommandADDU);
      case Verb::EDTU: return Account(16, &MessageServerEvents::CommandEDTU);
      case Verb::DELU: return DeleteUser();
      case Verb::LIMT: return AccountLimits();
      case Verb::GETM: return Content(events_.CommandGETM(peer_, ConnUserName));
      case Verb::GETL: return Content(events_.CommandGETL(peer_, ConnUserName));
      case Verb::CLGT: return Content(events_.CommandCLGT(peer_, ConnUserName, ListType(p)));
      case Verb::UGRS: return Content(events_.CommandUGRS(peer_, ConnUserName));
      case Verb::CLUP: return Upload(p);
      case Verb::GCPY: return Content(events_.CommandGCPY(peer_));
      case Verb::GMAL: return MailFile(p);
    }
  }

  // --- Login --------------------------------------------------------------

  void Auth(const Param& mechanism) {
    if (!mechanism) return Send(kErrorReply);
    bool admin = EqualsIgnoreCase(*mechanism, kMechLogin);
    if (!admin && !EqualsIgnoreCase(*mechanism, kMechClientLogin)) return Send(kAuthFailed);

    Send(std::string(kPromptPrefix) + Base64Encode(kPromptUsername));
    std::string userLine = TrimControl(Read());
    // An empty username line fails at once; username text that is not base64 is only reported
    // after the password prompt.
    if (userLine.empty()) return Send(kAuthFailed);
    std::optional<std::string> username = Base64Decode(userLine);
    Send(std::string(kPromptPrefix) + Base64Encode(kPromptPassword));
    std::string passwordLine = TrimControl(Read());
    if (passwordLine.empty() || !username) return Send(kAuthFailed);
    std::optional<std::string> password = Base64Decode(passwordLine);
    if (!password) return Send(kAuthFailed);

    std::string rightStr;
    // The administrator has no name of its own: whatever name is sent, the
    // guesses are at one password and are counted together.
    bool accepted = server_.Throttle().Attempt(
        peer_, admin ? std::string(kAdministratorLoginName) : *username,
        [&] {
          return admin ? events_.CheckUser(peer_, *username, *password)
                       : events_.CheckClientUser(peer_, *username, *password, rightStr);
        },
        server_.Stopping());
    if (!accepted) {
      // A refused login leaves no name behind for the user commands to act on.
      ConnUserName.clear();
      role_ = Role::None;
      return Send(kAuthFailed);
    }
    ConnUserName = *username;
    role_ = admin ? Role::Administrator : Role::User;
    // The administrator's welcome echoes the name as sent, trimmed; a user's reply carries the
    // rights text CheckClientUser filled in.
    if (admin) return Send(std::string(kAuthWelcome) + TrimControl(*username));
    Send(std::string(kAuthRights) + TrimControl(rightStr));
  }

  void ChangePassword() {
    auto prompted = [&](std::string_view prompt) {
      Send(std::string(kPromptPrefix) + Base64Encode(prompt));
      std::optional<std::string> value = Base64Decode(TrimControl(Read()));
      // A line that is not base64 ends the connection without a reply and without calling
      // ChangeAdminPassword.
      if (!value) throw CommandError("password line is not base64");
      return *value;
    };
    std::string oldPassword = prompted(kPromptOldPassword);
    std::string newPassword = prompted(kPromptNewPassword);
    Send(events_.ChangeAdminPassword(peer_, oldPassword, newPassword) ? kOk : kPasswordNotChanged);
  }

  // --- Queue commands -----------------------------------------------------

  void MailCommand(const Param& p, void (MessageServerEvents::*handler)(const std::string&, int32_t)) {
    // Without a parameter nothing is sent; a number that ParseInt32 rejects ends the connection
    // before the handler runs.
    if (!p) return;
    (events_.*handler)(peer_, ParseInt32(*p));
    Send(kOk);
  }

  void ToList(const Param& p) {
    if (!p) return;
    if (*p == kToListBegin) {
      ConnTOList.clear();
      toListRefused_ = false;
    } else if (*p == kToListEnd) {
      // A list that lost a line would drop a recipient: it changes nothing.
      bool refused = toListRefused_;
      // Example: CRID 7, TOLT begin, TOLT a@x, TOLT end calls CommandTOLT for mail 7 with one
      // line. ConnMailID returns to -1 after every end, so each list needs its own CRID.
      if (ConnMailID != -1 && !refused) events_.CommandTOLT(peer_, ConnMailID, ConnTOList);
      ConnMailID = -1;
      ConnTOList.clear();
      toListRefused_ = false;
      return Send(refused ? kNotStored : kOk);
    } else if (!TrimControl(*p).empty()) {
      if (!ValidRecipientLine(*p)) {
        toListRefused_ = true;
        return Send(kNotStored);
      }
      ConnTOList.push_back(*p);
    }
    Send(kOk);
  }

  // --- Accounts ------------------------------------------------------------

  void Account(int fieldCount, bool (MessageServerEvents::*handler)(const std::string&, const TUsersList&)) {
    std::vector<std::string> f;
    for (int i = 0; i < fieldCount; ++i) {
      Send(kFieldPrompt);
      // There is one prompt per field and one after the last; lines are read untrimmed, so
      // description, fullname and department keep their surrounding blanks.
      f.push_back(Read());
    }
    Send(kFieldPrompt);

    // Field numbers as they travel: ADDU carries 19, EDTU leaves out
    // sendmails, lastmail and lastip (15 to 17).
    bool full = fieldCount == 19;
    // "NONE" stands for an empty text field; a flag is true only for exactly TRUE after trimming,
    // so "true" counts as false.
    auto text = [](const std::string& s) { return s == "NONE" ? std::string() : s; };
    auto trimmedText = [&](const std::string& s) { return text(TrimControl(s)); };
    auto flag = [](const std::string& s) { return TrimControl(s) == "TRUE"; };
    TUsersList u;
    u.loginname = TrimControl(f[0]);
    u.password = TrimControl(f[1]);
    u.description = text(f[2]);
    u.fullname = text(f[3]);
    u.department = text(f[4]);
    // A number field that does not parse throws CommandError and ends the connection with no
    // reply.
    u.maxsndlog = ParseInt32(f[5]);
    u.custdns = flag(f[6]);
    u.custsmtp = flag(f[7]);
    u.custrule = flag(f[8]);
    u.hisowncomputer = flag(f[9]);
    u.supervisor = flag(f[10]);
    u.piccode = trimmedText(f[11]);
    u.addpicinemail = flag(f[12]);
    u.adddate = TrimControl(f[13]);
    if (u.adddate == "NONE") u.adddate = LogDateTimeText(std::chrono::system_clock::now());
    // Example: EDTU's 16 lines give next 14, so locked is f[14] and maxmailsize f[15]; for ADDU
    // they are f[17] and f[18].
    size_t next = 14;
    if (full) {
      u.sendmails = ParseInt32(f[14]);
      u.lastmail = trimmedText(f[15]);
      u.lastip = trimmedText(f[16]);
      next = 17;
    }
    u.locked = flag(f[next]);
    u.maxmailsize = ParseInt32(f[next + 1]);
    u.keepmailcopy = false;
    // The text fields are stored as they came: a control byte in one would
    // go on into the account table, the logs and the user's folder name.
    for (const std::string* text : {&u.loginname, &u.password, &u.description, &u.fullname, &u.department,
                                    &u.piccode, &u.adddate, &u.lastmail, &u.lastip}) {
      if (HasControlCharacters(*text)) return Send(kNotStored);
    }
    Send((events_.*handler)(peer_, u) ? kOk : kNotStored);
  }

  // Three field lines like ADDU's: the login name, recipients per hour, per day.
  void AccountLimits() {
    std::vector<std::string> f;
    for (int i = 0; i < 3; ++i) {
      Send(kFieldPrompt);
      f.push_back(TrimControl(Read()));
    }
    Send(kFieldPrompt);
    auto number = [](const std::string& s, int& out) {
      // Only digits and '-' pass the filter, so "+5" is refused here even though ParseInt32 takes
      // it; -1 is the lowest value accepted, and -2 is refused.
      if (s.empty() || s.find_first_not_of("-0123456789") != std::string::npos) return false;
      out = ParseInt32(s);
      return out >= -1;
    };
    int perHour = 0, perDay = 0;
    // Short-circuit order means CommandLIMT runs only when the name is given and both numbers
    // pass.
    bool ok = !f[0].empty() && number(f[1], perHour) && number(f[2], perDay) &&
              events_.CommandLIMT(peer_, f[0], perHour, perDay);
    Send(ok ? kOk : kNotStored);
  }

  void DeleteUser() {
    Send(kFieldPrompt);
    TUsersList u;
    u.loginname = TrimControl(Read());
    Send(events_.CommandDELU(peer_, u) ? kOk : kNotStored);
  }

  // --- Content and files ----------------------------------------------------

  static std::optional<TGetType> ListType(const Param& p) {
    // Matching is exact and case-sensitive; an unknown or missing word gives nothing, which is
    // passed on to the handler.
    if (!p) return std::nullopt;
    for (const ListWord& w : kListWords) {
      if (*p == w.word) return w.type;
    }
    return std::nullopt;
  }

  void Content(const std::optional<std::string>& content) {
    Send(kContentFollows);
    if (content) SendBytes(*content);
    // Content has no end marker: closing the connection tells the client it is complete, and Close
    // half-closes first so the client can read to the end.
    conn_.Close();
  }

  void MailFile(const Param& p) {
    std::string path = p.value_or("");
    // Only %20 is decoded: "my%20mail.eml" becomes "my mail.eml", and any other escape is passed
    // on as written.
    for (size_t at = path.find("%20"); at != std::string::npos; at = path.find("%20", at + 1)) {
      path.replace(at, 3, " ");
    }
    std::optional<std::string> content = events_.CommandGMAL(peer_, path);
    if (!content) {
      Send(kFileNotFound);
      return conn_.Close();
    }
    Content(content);
  }

  void Upload(const Param& p) {
    std::optional<TGetType> type = ListType(p);
    Send(kContentFollows);
    std::vector<std::string> lines;
    bool refused = false;  // a control byte inside a line would be written into the user's file
    // Each line is trimmed and acknowledged with kNext until the end line. A control byte marks
    // the upload refused, but reading goes on so the client still reaches its end line.
    for (std::string line = TrimControl(Read()); line != kUploadEnd; line = TrimControl(Read())) {
      refused = refused || HasControlCharacters(line);
      lines.push_back(line);
      Send(kNext);
    }
    Send(!refused && events_.CommandCLUP(peer_, ConnUserName, type, lines) ? kOk : kUploadFail);
  }

  // --- Wire -------------------------------------------------------------------

  std::string Read() {
    std::optional<std::string> line = conn_.ReadLine();
    // Throwing ConnectionGone unwinds out of any command midway, so no later reply is attempted on
    // a dead connection.
    if (!line) throw ConnectionGone{};
    return *line;
  }
  void Send(std::string_view line) {
    if (!conn_.SendLine(line)) throw ConnectionGone{};
  }
  void SendBytes(std::string_view bytes) {
    if (!conn_.SendBytes(bytes)) throw ConnectionGone{};
  }

  TKOVRAMessageServer& server_;
  MessageServerEvents& events_;
  LineConnection& conn_;
  const std::string peer_;
  Role role_ = Role::None;

  // The per-connection fields of the protocol.
  std::string ConnUserName;
  int32_t ConnMailID = -1;
  std::vector<std::string> ConnTOList;
  bool toListRefused_ = false;  // a line of the list being collected was refused
};

}  // namespace

TKOVRAMessageServer::TKOVRAMessageServer(MessageServerEvents& events,
                                         std::chrono::milliseconds commandDelay,
                                         LoginThrottle& throttle)
    : events_(events),
      commandDelay_(commandDelay),
      throttle_(throttle),
      lines_([this](LineConnection& conn) { TKOVRAMessageServerThread(*this, conn).Run(); },
             [this] {
               ControlLimits l = events_.Limits();
               // Limits is asked at every accept, so caps returned later apply to later
               // connections without restarting the listener.
               return LineLimits{l.maxConnections, l.maxPerAddress};
             },
             [this](const std::string& text) { events_.ServerNotice(text); }) {}

TKOVRAMessageServer::~TKOVRAMessageServer() { Deactivate(); }

bool TKOVRAMessageServer::Activate(const std::vector<std::string>& addresses, int port,
                                   const std::string& socketPath, std::string& error) {
  return lines_.Listen(addresses, port, socketPath, error);
}

void TKOVRAMessageServer::Deactivate() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set and waiters notified before lines_.Stop, so threads sleeping in Pause wake
    // at once and Stop's joins need not wait out a command delay.
    stopping_ = true;
  }
  stopped_.notify_all();
  stop_.request_stop();
  lines_.Stop();
}

bool TKOVRAMessageServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Returns true when the whole delay passed and false as soon as stopping_ is set; with a zero
  // delay the predicate is checked once and it returns at once.
  return !stopped_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace kovra::control
