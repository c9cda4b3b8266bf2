// What an accepted message becomes: the stored file with its added headers,
// the queued record, the counters, the user statistics; and the refusals
// (authentication, user size limit, server-wide cap) that store nothing.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "common/routines.h"
#include "receive_fixture.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Encodes three input bytes at a time as four characters from the table, so "bob" (0x626F62)
// splits into the 6-bit values 24, 38, 61 and 34 and becomes "Ym9i". Empty input gives an empty
// string.
std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The `i + 2 < size` test lets only whole three-byte groups into the loop, so zero, one or two
  // bytes are left for the padded tail below.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to unsigned char keep bytes above 0x7F from sign-extending into the higher bits of
    // v.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left gives two characters and "==", so "b" becomes "Yg==".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

class MailStorageTest : public ReceiveFixture {
 protected:
  // Greets with EHLO (and AUTH when a user is given) and leaves the client ready for MAIL.
  std::unique_ptr<SmtpTestClient> Ready(const std::string& user = "", const std::string& password = "",
                                        const std::string& from = "127.0.0.1") {
    // `from` is passed to Connected as the client's address. The tests rely on it when a setting
    // or iplist.txt depends on where a login comes from.
    auto c = Connected(from);
    EXPECT_EQ(c->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");
    // An empty user skips AUTH entirely, so the session stays unauthenticated.
    if (!user.empty()) {
      EXPECT_EQ(c->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
      EXPECT_EQ(c->Command(Base64(user)), "334 UGFzc3dvcmQ6");
      EXPECT_EQ(c->Command(Base64(password)), "235 welcome " + user);
    }
    return c;
  }
  // MAIL, RCPT, DATA and the text (already dot-stuffed, ending in CR LF); returns the final reply.
  std::string Submit(SmtpTestClient& c, const std::string& text) {
    // A failed EXPECT does not stop the test, so DATA and the text are still sent and the final
    // reply is still read.
    EXPECT_EQ(c.Command("MAIL FROM:<alice@office.example>"), "250 Ok");
    EXPECT_EQ(c.Command("RCPT TO:<bob@far.example>"), "250 Ok");
    EXPECT_EQ(c.Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // Only the terminating dot line is added here, so `text` must already end in CR LF. Any line
    // starting with a dot must already be doubled by the caller.
    c.Send(text + ".\r\n");
    return c.Reply();
  }
  // A message whose text is exactly `size` bytes.
  static std::string MessageOfSize(size_t size) {
    std::string head = "Subject: sized\r\n\r\n";
    std::string body(size - head.size() - 2, 'a');
    return head + body + "\r\n";
  }
  // Every test user gets maxmailsize 1000. The tests treat one unit as 1000 bytes (2 means 2000),
  // so this default is far above any message sent here.
  static TUsersList User(const std::string& login, const std::string& password) {
    TUsersList u;
    u.loginname = login;
    u.password = password;
    u.maxmailsize = 1000;
    return u;
  }
  // Account changes and mail counts are applied in the order they come, so
  // once a later account is in, every count booked before it is too.
  void UserChangesApplied() {
    // The static counter gives each call a new login, so every call adds a distinct, later
    // account, even when one test calls it several times.
    static int markers = 0;
    AddUser(User("marker" + std::to_string(++markers), "x"));
  }
};

TEST_F(MailStorageTest, AcceptedMailIsOnDiskAndQueued) {
  Start();
  auto c = Connected();
  EXPECT_EQ(c->Command("HELO pc-17"), "250 Hello pc-17");
  EXPECT_EQ(c->Command("MAIL FROM:<alice@office.example>"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<bob@far.example>"), "250 Ok");
  // A recipient without a domain is refused with 553. The RCPT after it is still taken, so a
  // refused recipient does not end the transaction.
  EXPECT_EQ(c->Command("RCPT TO:<nobody>"), "553 Invalid email address: <nobody>");
  EXPECT_EQ(c->Command("RCPT TO:<carol@far.example>"), "250 Ok");
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  const std::string sent =
      "From: Alice <alice@office.example>\r\n"
      "Subject: =?ISO-8859-1?Q?Caf=E9_au_lait?=\r\n"
      "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
      "\r\n"
      "..\r\n"
      "...two dots\r\n"
      ".single\r\n"
      "Subject: not a header\r\n";
  // Each leading ".." loses one dot, while ".single" keeps its dot. "Subject:" after the empty
  // line stays plain body text.
  const std::string stored =
      "From: Alice <alice@office.example>\r\n"
      "Subject: =?ISO-8859-1?Q?Caf=E9_au_lait?=\r\n"
      "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
      "\r\n"
      ".\r\n"
      "..two dots\r\n"
      ".single\r\n"
      "Subject: not a header\r\n";
  c->Send(sent + ".\r\n");
  ASSERT_EQ(c->Reply(), "250 Ok");
  EXPECT_EQ(c->Command("QUIT"), "221 Bye");

  // Confirmed with 250 means the record is in the queue at once.
  auto mails = db_->MailListSnapshot();
  // The snapshot is tried first, since a 250 reply should already have queued the record.
  // WaitForMails is the fallback.
  if (mails.empty()) mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const TMailList& m = mails[0];
  EXPECT_EQ(m.from, "alice@office.example");
  // Each accepted recipient is stored with "?0" appended, and the refused <nobody> is absent. to1
  // holds the first recipient without the suffix.
  EXPECT_EQ(m.to, (std::vector<std::string>{"bob@far.example?0", "carol@far.example?0"}));
  EXPECT_EQ(m.to1, "bob@far.example");
  // The encoded word is decoded as in MIME headers: "=E9" becomes the single byte 0xE9 and "_"
  // becomes a space.
  EXPECT_EQ(m.subject, "Caf\xE9 au lait");
  // The leading space after "Date:" is kept, because the value is taken from just after the colon.
  EXPECT_EQ(m.date, " Sun, 13 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(m.stat, msQueued);
  // The size is that of the unstuffed text as stored. It excludes the Received and Message-ID
  // lines the server puts in front.
  EXPECT_EQ(m.size, static_cast<int64_t>(stored.size()));
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.retry, 0);
  EXPECT_FALSE(m.canretry);
  EXPECT_EQ(m.priority, 3);
  EXPECT_EQ(m.sender, "pc-17");
  EXPECT_EQ(m.senderip, "Localhost");
  EXPECT_FALSE(m.isnag);
  EXPECT_EQ(db_->Counters().QueuedCount.load(), 1);

  // rfind with position 0 is a starts-with test: the file must lie in the Mails folder.
  ASSERT_EQ(m.filename.rfind(dir_ + "Mailbox/Mails/", 0), 0u) << m.filename;
  EXPECT_TRUE(std::regex_match(m.filename, std::regex(".*/[0-9]{1,8}\\.eml")));
  struct stat st {};
  ASSERT_EQ(::stat(m.filename.c_str(), &st), 0);
  // Only the owner may read and write the stored message.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = ReadFileText(m.filename);
  const std::string host = GetLocalComputerName();
  std::smatch parts;
  // The client sent no Message-ID, so one is generated after the Received line. Both capture
  // groups must be the local computer name.
  ASSERT_TRUE(std::regex_search(
      file, parts,
      std::regex("^Received: from pc-17 \\(\\[127\\.0\\.0\\.1\\]\\) by (.*) with Microsoft "
                 "SMTPSVC\\(6\\.0\\.2600\\.1106\\); [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                 "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\nMessage-ID: <\\d{14}\\.[0-9A-F]{1,8}\\.[0-9A-F]{1,8}@(.*)>\r\n")))
      << file.substr(0, 300);
  EXPECT_EQ(parts[1], host);
  EXPECT_EQ(parts[2], host);
  // After the two added lines the file is exactly the stored text, so no Date is added when the
  // client supplied one.
  EXPECT_EQ(file.substr(parts[0].length()), stored);

  const std::string log = dir_ + "Mailbox/Receive.txt";
  // "[][" is the log prefix with an empty user. An authenticated session shows its login there
  // instead, as "[locky][" in the authentication test.
  for (const char* line : {"[][", "]- Connection is opened.", "]- Mail From: alice@office.example",
                           "]- Mail To: bob@far.example", "]- Invalid email address: nobody",
                           "DataMail has been received ( " , "]- Connection is closed."}) {
    EXPECT_TRUE(LogHas(log, line)) << line;
  }
  // The logged byte count is the same stored size that the queue record holds.
  EXPECT_TRUE(LogHas(log, "DataMail has been received ( " + std::to_string(stored.size()) + " bytes)."));
}

TEST_F(MailStorageTest, MessageIdKeptAndEhloLeavesSenderEmpty) {
  Start([](ServerSettings& s) { s.IfNoAllowIPs = 1; });
  auto c = Ready("", "", "127.0.0.2");
  // The client brings its own Message-ID but no Date.
  ASSERT_EQ(Submit(*c, "Message-ID: <own@client>\r\nSubject: x\r\n\r\nbody\r\n"), "250 Ok");
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  // The name from EHLO does not become the sender, whereas the HELO name does in the first test.
  EXPECT_EQ(mails[0].sender, "");
  EXPECT_EQ(mails[0].senderip, "127.0.0.2");
  std::string file = ReadFileText(mails[0].filename);
  // The trace line names the EHLO name all the same; the missing Date is added.
  EXPECT_EQ(file.rfind("Received: from pc ([127.0.0.2]) by ", 0), 0u) << file;
  // Everything after the Received line must be the added Date, then the client's text unchanged.
  // No second Message-ID is added.
  size_t firstLineEnd = file.find("\r\n");
  EXPECT_TRUE(std::regex_match(file.substr(firstLineEnd + 2),
                               std::regex("Date: [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "
                                          "[+-]\\d{4}\r\nMessage-ID: <own@client>\r\nSubject: x\r\n\r\nbody\r\n")))
      << file;
}

TEST_F(MailStorageTest, AuthenticationChecks) {
  Start([](ServerSettings& s) {
    s.SMTPAuth = true;
    s.IfNoAllowIPs = 1;
  });
  AddUser(User("alice", "Secret7"));
  TUsersList locked = User("locky", "pw");
  locked.locked = true;
  AddUser(locked);
  TUsersList own = User("owen", "pw");
  own.hisowncomputer = true;
  AddUser(own);
  TUsersList roam = User("rosa", "pw");
  roam.hisowncomputer = true;
  AddUser(roam);
  std::filesystem::create_directories(dir_ + "Users/owen");
  std::ofstream(dir_ + "Users/owen/iplist.txt") << "127.0.0.3\r\n";

  struct Case {
    std::string from, user, password, reply;
  } cases[] = {
      {"127.0.0.1", "alice", "Secret7", "235 welcome alice"},
      {"127.0.0.1", "ALICE", "Secret7", "235 welcome alice"},  // login name ignores case
      {"127.0.0.1", "alice", "secret7", "535 Authentication Failed"},  // the password does not
      {"127.0.0.1", "alice", "wrong", "535 Authentication Failed"},
      {"127.0.0.1", "mallory", "Secret7", "535 Authentication Failed"},
      {"127.0.0.1", "locky", "pw", "535 Account Locked"},
      {"127.0.0.2", "owen", "pw", "535 Your IP 127.0.0.2 is not the users own IP"},
      {"127.0.0.3", "owen", "pw", "235 welcome owen"},
      {"127.0.0.1", "owen", "pw", "235 welcome owen"},  // this computer is always his
      {"127.0.0.2", "rosa", "pw", "235 welcome rosa"},  // no iplist.txt: anywhere
  };
  // Each case uses a fresh connection, so earlier refusals on this address carry into the next
  // case only as far as the server keeps them per address.
  for (const auto& k : cases) {
    auto c = Connected(k.from);
    EXPECT_EQ(c->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");
    // With SMTPAuth set, MAIL before a login is refused with "553 ".
    EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "553 ");
    // The username rides on the AUTH line itself, so the server skips straight to the password
    // prompt.
    EXPECT_EQ(c->Command("AUTH LOGIN " + Base64(k.user)), "334 UGFzc3dvcmQ6");  // initial response
    EXPECT_EQ(c->Command(Base64(k.password)), k.reply) << k.user << " from " << k.from;
    // A refusal is the only reply: the next command gets its own answer.
    bool accepted = k.reply.rfind("235", 0) == 0;
    // MAIL after the reply shows whether the login took: 250 after a 235, still "553 " after any
    // 535.
    EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), accepted ? "250 Ok" : "553 ") << k.user;
  }
  const std::string log = dir_ + "Mailbox/Receive.txt";
  EXPECT_TRUE(LogHas(log, "[locky]["));
  EXPECT_TRUE(LogHas(log, "]- 535 Account Locked"));
  EXPECT_TRUE(LogHas(log, "[owen][") && LogHas(log, "]- 535 Your IP 127.0.0.2 is not the users own IP"));

  // The connection may try again after a refusal.
  auto c = Ready();
  // Two logins on one connection: a refused password leaves the session able to start AUTH LOGIN
  // again.
  EXPECT_EQ(c->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(c->Command(Base64("alice")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(c->Command(Base64("nope")), "535 Authentication Failed");
  EXPECT_EQ(c->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(c->Command(Base64("alice")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(c->Command(Base64("Secret7")), "235 welcome alice");
}

TEST_F(MailStorageTest, UserSizeLimitAndStatistics) {
  Start([](ServerSettings& s) { s.SMTPAuth = true; });
  TUsersList alice = User("alice", "pw");
  // The limit is 2 units, which the test treats as 2000 bytes.
  alice.maxmailsize = 2;  // 2000 bytes
  alice.sendmails = 5;
  AddUser(alice);

  auto c = Ready("alice", "pw");
  // 2001 bytes is one over the limit and gets 530. The next submit at exactly 2000 is taken, so
  // the limit is inclusive.
  EXPECT_EQ(Submit(*c, MessageOfSize(2001)), "530 Mail size is too big.");
  EXPECT_EQ(c->Command("NOOP"), "250 Ok");  // the connection stays open
  EXPECT_EQ(Submit(*c, MessageOfSize(2000)), "250 Ok");
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].size, 2000);
  EXPECT_EQ(mails[0].sender, "alice");
  // Only one file with text exists, so the refused message left nothing on disk.
  EXPECT_EQ(MessageFilesWithText(), 1u);
  // The marker account is added after the mail is counted. Once the marker is in, the sendmails
  // increment from this mail has been applied too.
  UserChangesApplied();
  auto after = db_->FindUser("alice");
  // sendmails rises from 5 to 6: only the accepted mail is counted.
  EXPECT_EQ(after->sendmails, 6);
  EXPECT_EQ(after->lastip, "127.0.0.1");
  EXPECT_FALSE(after->lastmail.empty());
}

TEST_F(MailStorageTest, ControlBytesAndQuestionMarksInCommandsAreRefused) {
  Start();
  const std::string syntax = "501 Syntax Error in parameters or arguments";
  struct Case {
    const char* name;
    std::string line, reply;
  };
  // One connection walks through them in order: a refusal leaves the
  // conversation where it was.
  const std::vector<Case> cases = {
      {"CR in HELO", "HELO evil.test\rX-Injected: yes", syntax},
      {"NUL in HELO", "HELO pc\0x"s, syntax},
      {"escape in HELO", "HELO pc\x1b[2J", syntax},
      {"greeting", "HELO pc-17", "250 Hello pc-17"},
      {"CR in MAIL FROM smuggling a RCPT", "MAIL FROM:<a@example.test\rRCPT TO:<injected@example.test>>", syntax},
      {"? in MAIL FROM", "MAIL FROM:<a?b@example.test>", "553 Invalid email address: <a?b@example.test>"},
      {"no sender was taken", "RCPT TO:<bob@example.test>", "503 "},
      {"sender", "MAIL FROM:<alice@example.test>", "250 Ok"},
      {"? inside the address", "RCPT TO:<what?now@example.test>", "553 Invalid email address: <what?now@example.test>"},
      {"? posing as a recipient state", "RCPT TO:<u@example.test?2>", "553 Invalid email address: <u@example.test?2>"},
      {"NUL in RCPT", "RCPT TO:<x@example.test\0>"s, syntax},
      {"tab in RCPT", "RCPT TO:<x@example.test>\tNOTIFY=NEVER", syntax},
      {"DEL in RCPT", "RCPT TO:<x@example.test\x7f>", syntax},
      {"recipient", "RCPT TO:<bob@example.test>", "250 Ok"},
  };
  auto c = Connected();
  // The cases share one connection in order. Each refusal must leave the session state exactly as
  // the previous accepted command set it.
  for (const Case& tc : cases) EXPECT_EQ(c->Command(tc.line), tc.reply) << tc.name;
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: clean\r\n\r\nbody\r\n.\r\n");
  ASSERT_EQ(c->Reply(), "250 Ok");
  EXPECT_EQ(c->Command("QUIT"), "221 Bye");

  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "alice@example.test");
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"bob@example.test?0"});
  EXPECT_EQ(mails[0].sender, "pc-17");
  std::string file = ReadFileText(mails[0].filename);
  EXPECT_EQ(file.rfind("Received: from pc-17 ([127.0.0.1]) by ", 0), 0u) << file;
  ASSERT_TRUE(LogHas(dir_ + "Mailbox/Receive.txt", "Connection is closed."));
  std::string log = ReadFileText(dir_ + "Mailbox/Receive.txt");
  // Both the stored file and the log are checked. No injected text may appear, and each CR must
  // begin a CR LF pair.
  for (const std::string& text : {file, log}) {
    EXPECT_EQ(text.find("Injected"), std::string::npos);
    EXPECT_EQ(text.find("injected@"), std::string::npos);
    // For a CR as the final character, text[cr + 1] reads the terminating '\0', so a trailing bare
    // CR also fails.
    for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1)) {
      EXPECT_EQ(text[cr + 1], '\n') << "a bare CR at " << cr;
    }
  }
}

TEST_F(MailStorageTest, OnlyPlainHostNamesStandForTheSender) {
  Start();
  // Each pair is a HELO argument and the sender expected in the record. Names with a space, a
  // slash, only dots or a non-ASCII byte yield an empty sender, while a hyphen, an underscore or a
  // bracketed address is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"pc-17.office_lan", "pc-17.office_lan"},
      {"[127.0.0.1]", "[127.0.0.1]"},
      {"[IPv6:::1]", "[IPv6:::1]"},
      {"my pc", ""},
      {"..", ""},
      {"a/b", ""},
      {"caf\xe9", ""},
  };
  for (const auto& [helo, sender] : cases) {
    auto c = Connected();
    EXPECT_EQ(c->Command("HELO " + helo), "250 Hello " + helo);
    ASSERT_EQ(Submit(*c, "Subject: " + helo + "\r\n\r\nx\r\n"), "250 Ok");
  }
  // Index i is matched to case i, which relies on mails being listed in the order they were
  // queued.
  auto mails = WaitForMails(std::size(cases));
  ASSERT_EQ(mails.size(), std::size(cases));
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(mails[i].sender, cases[i].second) << cases[i].first;
    // The trace header still names the client as it greeted.
    EXPECT_EQ(ReadFileText(mails[i].filename).rfind("Received: from " + cases[i].first + " ([", 0), 0u);
  }
}

TEST_F(MailStorageTest, CaseVariantLoginsAreTheStoredAccount) {
  Start([](ServerSettings& s) { s.SMTPAuth = true; });
  TUsersList bob = User("bob", "pw1");
  bob.maxmailsize = 1;  // 1000 bytes
  AddUser(bob);
  // "Bob" has the default limit of 1000 units, while bob's limit is 1 (1000 bytes).
  AddUser(User("Bob", "pw3"));  // a second account whose name differs only in case (from older tables)

  // The lambda returns the open connection together with the password reply, so a case can keep
  // submitting as that login.
  auto login = [&](const std::string& user, const std::string& password) {
    auto c = Connected();
    EXPECT_EQ(c->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");
    EXPECT_EQ(c->Command("AUTH LOGIN " + Base64(user)), "334 UGFzc3dvcmQ6");
    std::string reply = c->Command(Base64(password));
    return std::make_pair(std::move(c), reply);
  };
  struct Case {
    std::string user, password, reply;
    bool overLimitRefused;
  };
  // The account of exactly the name sent answers for it; a spelling with no
  // account of its own is the first account matching ignoring case. The
  // account's own name is the session's user.
  const Case cases[] = {
      {"bob", "pw1", "235 welcome bob", true},
      {"BOB", "pw1", "235 welcome bob", true},
      {"Bob", "pw1", "535 Authentication Failed", false},  // not Bob's password
      {"Bob", "pw3", "235 welcome Bob", false},
  };
  size_t accepted = 0;
  for (const Case& tc : cases) {
    auto [c, reply] = login(tc.user, tc.password);
    ASSERT_EQ(reply, tc.reply) << tc.user << "/" << tc.password;
    // Only logins that resolve to bob are size-tested. Bob's larger limit would accept the
    // 5000-byte message.
    if (!tc.overLimitRefused) continue;
    // 5000 bytes exceeds bob's 1000 and is refused. 900 fits and is taken, so "BOB" is held to
    // bob's limit.
    EXPECT_EQ(Submit(*c, MessageOfSize(5000)), "530 Mail size is too big.") << tc.user;
    EXPECT_EQ(Submit(*c, MessageOfSize(900)), "250 Ok") << tc.user;
    ++accepted;
    // Booked to bob, the refused mail not at all.
    UserChangesApplied();
    // The count on bob equals the mails accepted so far, whether the login was spelled "bob" or
    // "BOB".
    EXPECT_EQ(db_->FindUser("bob")->sendmails, static_cast<int>(accepted)) << tc.user;
  }
  auto mails = WaitForMails(accepted);
  ASSERT_EQ(mails.size(), accepted);
  for (const auto& m : mails) EXPECT_EQ(m.sender, "bob");
  // The case-variant account never had a mail booked to it.
  EXPECT_EQ(db_->FindUser("Bob")->sendmails, 0);
}

TEST_F(MailStorageTest, FailedAuthIsSlowedDownAndClosesTheConnectionAtTheThird) {
  // One failure is free, and every later one waits 300 ms. The first penalty and the cap are
  // equal, so the delay does not grow.
  throttle_ = {.freeFailures = 1, .firstPenalty = 300ms, .maxPenalty = 300ms, .maxFailuresPerSecond = 0};
  Start([](ServerSettings& s) { s.SMTPAuth = true; });
  AddUser(User("alice", "Secret7"));
  auto c = Ready();
  // The lambda times only the password step, where any penalty delays the 535 reply.
  auto fail = [&](const std::string& password) {
    EXPECT_EQ(c->Command("AUTH LOGIN " + Base64("alice")), "334 UGFzc3dvcmQ6");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Command(Base64(password)), "535 Authentication Failed");
    return std::chrono::steady_clock::now() - start;
  };
  fail("guess1");                  // free
  EXPECT_GE(fail("guess2"), 300ms);  // penalised
  // The third failure still gets its 535. The 421 follows as a separate reply before the server
  // closes the connection.
  fail("guess3");
  EXPECT_EQ(c->Reply(), "421 Too many failed authentications, closing connection");
  EXPECT_TRUE(c->ClosedByServer());

  // The address's penalty outlives the connection; the right password still gets in.
  auto again = Ready();
  // The earlier failures from this address are still counted, so even the first wrong password on
  // the new connection is delayed.
  EXPECT_EQ(again->Command("AUTH LOGIN " + Base64("alice")), "334 UGFzc3dvcmQ6");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(again->Command(Base64("guess4")), "535 Authentication Failed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(again->Command("AUTH LOGIN " + Base64("alice")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(again->Command(Base64("Secret7")), "235 welcome alice");
}

TEST_F(MailStorageTest, ServerWideCapRefusesAndStoresNothing) {
  Start([](ServerSettings& s) { s.MaxMessageSize = 4000; });
  auto c = Ready();
  // 4001 bytes is one over the server-wide cap of 4000 and is refused with 552.
  EXPECT_EQ(Submit(*c, MessageOfSize(4001)), "552 Message size exceeds fixed maximum message size");
  // This is checked right after the refusal, before anything else is submitted.
  EXPECT_EQ(MessageFilesWithText(), 0u);
  // Exactly 4000 bytes is accepted, so the cap is inclusive.
  EXPECT_EQ(Submit(*c, MessageOfSize(4000)), "250 Ok");
  // Mails are listed in the order they were queued: had the refused one been
  // stored, it would be listed with or before the taken one.
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].size, 4000);
}

TEST_F(MailStorageTest, TextGoesToDiskAsItArrivesAndADroppedClientLeavesNothing) {
  Start();
  auto c = Ready();
  EXPECT_EQ(c->Command("MAIL FROM:<alice@office.example>"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<bob@far.example>"), "250 Ok");
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  std::string part = "Subject: big\r\n\r\n";
  // The header is 16 bytes, and 40000 lines of 100 bytes follow, 4,000,016 bytes in all. No final
  // dot is sent.
  for (int i = 0; i < 40000; ++i) part += std::string(98, 'p') + "\r\n";  // 4 MB, no final dot
  c->Send(part);
  // The message file grows while the client is still sending; the server
  // holds no more than a small buffer of it.
  const uintmax_t expected = part.size() - 256 * 1024;
  const std::string mails = dir_ + "Mailbox/Mails/";
  auto fileBytes = [&] {
    uintmax_t total = 0;
    // All files in the folder are summed. Empty files add nothing to the total.
    for (const auto& e : std::filesystem::directory_iterator(mails)) total += e.file_size();
    return total;
  };
  // The wait ends once the disk holds all but 256 KiB of the text (3,737,872 bytes), or after
  // about 30 s.
  for (int i = 0; i < 3000 && fileBytes() < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fileBytes(), expected);
  // The connection closes without the final dot, so the message is never committed.
  c->Close();
  for (int i = 0; i < 3000 && MessageFilesWithText() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(MessageFilesWithText(), 0u);
  // No queue record was made for the dropped message.
  EXPECT_EQ(db_->MailCount(), 0u);
}

TEST_F(MailStorageTest, ManyClientsAtOnceGetDistinctFiles) {
  Start();
  constexpr int kClients = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // `t` is captured by value because the loop variable moves on. Each thread submits its ten
    // mails over one connection.
    threads.emplace_back([&, t] {
      auto c = Ready();
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Submit(*c, "Subject: " + std::to_string(t) + "-" + std::to_string(i) + "\r\n\r\nx\r\n"),
                  "250 Ok");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto mails = WaitForMails(kClients * kEach);
  ASSERT_EQ(mails.size(), static_cast<size_t>(kClients * kEach));
  std::set<std::string> files, subjects;
  for (const auto& m : mails) {
    files.insert(m.filename);
    subjects.insert(m.subject);
    // Each file holds its own mail's Subject line, so no two mails' texts were crossed.
    EXPECT_NE(ReadFileText(m.filename).find("Subject: " + m.subject + "\r\n"), std::string::npos);
  }
  // 80 distinct file names mean no two mails shared a file.
  EXPECT_EQ(files.size(), mails.size());
  // 80 distinct subjects mean each submission was queued exactly once.
  EXPECT_EQ(subjects.size(), mails.size());
}

}  // namespace
}  // namespace kovra::testing
