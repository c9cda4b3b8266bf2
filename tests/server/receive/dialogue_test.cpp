// The SMTP conversation over a real socket: every reply of the dialogue, the
// order rules, the connection check, the connection cap and the guards.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "receive_fixture.h"

namespace kovra::testing {
namespace {

struct Exchange {
  std::string send;
  std::string expect;
};

class DialogueTest : public ReceiveFixture {
 protected:
  // Each script gets a fresh connection, so it starts from the server's initial state and cannot
  // inherit a greeting or a transaction from an earlier script. EXPECT rather than ASSERT lets the
  // later steps still run after a mismatch, and each failure names the script and the command.
  void Run(const std::vector<Exchange>& script, const std::string& name) {
    auto c = Connected();
    for (const auto& e : script) {
      EXPECT_EQ(c->Command(e.send), e.expect) << name << ": after '" << e.send << "'";
    }
  }
};

TEST_F(DialogueTest, RepliesAndOrderRules) {
  Start();
  // Within a script, order matters because each reply depends on what earlier commands left
  // behind. Some expected replies are a code followed by a single space, so the whole reply text
  // is compared. A multi-line reply is expected as its lines joined by newlines, as in the EHLO
  // script.
  const std::vector<std::pair<std::string, std::vector<Exchange>>> scripts = {
      {"before any greeting",
       {{"NOOP", "250 Ok"},
        {"MAIL FROM:<a@b.c>", "501 Polite people say HELO"},
        {"RCPT TO:<x@y.z>", "503 "},
        {"DATA", "503 "},
        {"HELO", "501 Syntax Error in parameters or arguments"},
        {"EHLO", "501 Syntax Error in parameters or arguments"},
        {"AUTH LOGIN", "503 "},
        {"RSET", "250 Ok"}}},
      {"HELO and the commands after it",
       {{"HELO pc-17", "250 Hello pc-17"},
        {"HELO again", "503 "},
        {"EHLO again", "503 "},
        {"AUTH LOGIN", "503 "},  // AUTH follows EHLO only
        {"MAIL TO:<a@b.c>", "501 Parameter error! Example: mail from:<someone@example.com>"},
        {"RCPT TO:<x@y.z>", "503 "},
        {"mail from:<a@b.c>", "250 Ok"},
        {"DATA", "503 "},
        {"RCPT FROM:<x@y.z>", "501 Command parameter error! Example: rcpt to:<someone@example.com>"},
        {"RCPT TO:<nobody>", "553 Invalid email address: <nobody>"},
        // A list in one RCPT is refused at once, not taken as one address.
        {"RCPT TO:<u1@x.example,u2@x.example>", "501 Command parameter error! Example: rcpt to:<someone@example.com>"},
        {"RCPT TO:u1@x.example,u2@x.example", "501 Command parameter error! Example: rcpt to:<someone@example.com>"},
        {"DATA", "503 "},
        {"rcpt to:<x@y.z>", "250 Ok"},
        {"RCPT TO:<\"x,y\"@y.z>", "250 Ok"},  // a comma inside a quoted local part is one address
        {"RSET", "250 Ok"},
        {"RCPT TO:<x@y.z>", "503 "},
        {"HELO pc-18", "503 "}}},
      {"commands that are not served",
       {{"VRFY bob", "500 Syntax Error - Command not understood: bob"},
        {"EXPN staff list", "500 Syntax Error - Command not understood: staff list"},
        {"HELP", "500 Syntax Error - Command not understood: "},
        {"TURN", "500 Syntax Error - Command not understood: "},
        {"STARTTLS", "500 Syntax Error"},
        {"", "500 Syntax Error"},
        {"XYZZY plugh", "500 Syntax Error"}}},
      {"EHLO",
       {{"EHLO client.example", "250-localhost\n250-AUTH LOGIN\n250 HELP"},
        {"AUTH PLAIN AGJvYgBzZWNyZXQ=", "535 Authentication Failed"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"", "535 Authentication Failed"},  // an empty answer
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"Ym9i", "334 UGFzc3dvcmQ6"},
        {"c2VjcmV0", "235 welcome bob"},  // authentication off: anyone is welcome
        {"AUTH LOGIN", "503 "}}},
      {"SMTPUTF8 is not offered; the parameters mail programs send anyway are",
       {{"EHLO client.example", "250-localhost\n250-AUTH LOGIN\n250 HELP"},
        {"MAIL FROM:<alice@a.test> SMTPUTF8", "555 5.5.4 Parameter not supported: SMTPUTF8"},
        {"RCPT TO:<bob@a.test>", "503 "},  // the refused MAIL opened no transaction
        {"MAIL FROM:<alice@a.test> BODY=8BITMIME smtputf8", "555 5.5.4 Parameter not supported: smtputf8"},
        {"MAIL FROM:<j\xc3\xbcrgen@a.test>",
         "553 5.6.7 Non-ASCII address not accepted (SMTPUTF8 is not offered): <j\xc3\xbcrgen@a.test>"},
        {"MAIL FROM:<alice@a.test> SIZE=1000 BODY=8BITMIME RET=HDRS ENVID=QQ314159", "250 Ok"},
        {"RCPT TO:<j\xc3\xbcrgen@a.test>",
         "553 5.6.7 Non-ASCII address not accepted (SMTPUTF8 is not offered): <j\xc3\xbcrgen@a.test>"},
        {"RCPT TO:<bob@b\xc3\xa4r.test> NOTIFY=FAILURE",
         "553 5.6.7 Non-ASCII address not accepted (SMTPUTF8 is not offered): <bob@b\xc3\xa4r.test>"},
        {"RCPT TO:<bob@a.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@a.test", "250 Ok"},
        {"MAIL FROM:<> SMTPUTF8", "555 5.5.4 Parameter not supported: SMTPUTF8"},
        {"MAIL FROM:<>", "250 Ok"}}},
  };
  // Each name and script pair is unpacked and played on its own connection through Run.
  for (const auto& [name, script] : scripts) Run(script, name);

  // QUIT gets its own connection so that checking the server-side close cannot affect any script
  // above.
  auto c = Connected();
  EXPECT_EQ(c->Command("QUIT"), "221 Bye");
  EXPECT_TRUE(c->ClosedByServer());
}

TEST_F(DialogueTest, StartWritesItsStatusLinesAndReportsItsState) {
  // Seven is an unusual cap, so the matching status line below can only come from this setting.
  Start([](ServerSettings& s) { s.MaxConnections = 7; });
  const std::string status = dir_ + "Mailbox/Status.txt";
  ASSERT_TRUE(LogHas(status, "Receive server started"));
  std::string text = ReadFileText(status);
  std::vector<std::string> order = {"]Start Receive Server", "]Set the bind IPs of SMTP server.",
                                    "]IPs binded. Bind count is: ",
                                    "]Max connections of SMTP server is: 7", "]Receive server started"};
  // The search position moves forward to each line found, so every expected line must appear after
  // the one before it. If a line is missing, the position stays where it was and the remaining
  // lines are still checked. For example, if the first line is found at offset 40, the second is
  // searched for from offset 40.
  size_t at = 0;
  for (const auto& line : order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(text.find("-R-["), std::string::npos);

  auto st = QueryReceiveStatus(*service_);
  // The status query returns something that can be empty, so it is checked before the fields are
  // read.
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->running);
  ASSERT_FALSE(st->bindingIPs.empty());
  EXPECT_EQ(st->bindingIPs.front(), "127.0.0.1");
  auto c = Connected();
  // Completing a NOOP round trip shows the session is being served before the connection count is
  // read.
  EXPECT_EQ(c->Command("NOOP"), "250 Ok");
  EXPECT_EQ(QueryReceiveStatus(*service_)->connections, 1);

  // Stopping must close the open client and refuse new connects; the restart below then has to
  // serve again.
  service_->OnStop();
  EXPECT_FALSE(QueryReceiveStatus(*service_)->running);
  EXPECT_TRUE(c->ClosedByServer());
  SmtpTestClient refused;
  EXPECT_FALSE(refused.Connect(port_));  // a stopped server takes no connections

  ASSERT_TRUE(service_->OnStart());  // and serves again after a restart
  auto again = Connected();
  EXPECT_EQ(again->Command("NOOP"), "250 Ok");
}

TEST_F(DialogueTest, ConnectionCheck) {
  struct Case {
    std::vector<std::string> allowed;
    int ifNoAllowIPs;
    std::string from;
    bool admitted;
  };
  const Case cases[] = {
      {{}, 0, "127.0.0.1", true},
      {{}, 0, "127.0.0.2", false},
      {{}, 1, "127.0.0.2", true},
      {{"127.0.0.2"}, 0, "127.0.0.2", true},
      {{"127.0.0.2"}, 0, "127.0.0.3", false},
      {{"127.0.0.3-127.0.0.9"}, 0, "127.0.0.3", true},
      {{"a-b"}, 0, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    // The lambda captures the case by reference and is used inside Start, so each case gets its
    // own server; the Stop at the end of the loop frees it for the next case.
    Start([&](ServerSettings& s) {
      s.AllowedIPList = c.allowed;
      s.IfNoAllowIPs = c.ifNoAllowIPs;
    });
    auto client = Connected(c.from);
    if (c.admitted) {
      EXPECT_EQ(client->Command("NOOP"), "250 Ok") << c.from;
    } else {
      // A refused client reads this reply and is then closed. The same text, prefixed with "]- ",
      // goes to the receive log.
      std::string line = "406 <" + c.from + "> IP is unacceptable!";
      EXPECT_EQ(client->Reply(), line);
      EXPECT_TRUE(client->ClosedByServer());
      EXPECT_TRUE(LogHas(dir_ + "Mailbox/Receive.txt", "]- " + line));
    }
    Stop();
  }
}

TEST_F(DialogueTest, ConnectionCapClosesExtraClientsWithoutReply) {
  Start([](ServerSettings& s) { s.MaxConnections = 2; });
  auto a = Connected();
  auto b = Connected();
  SmtpTestClient extra;
  // The TCP connect itself succeeds. The server then closes the third connection without sending
  // any greeting, which the empty reply after a bounded wait confirms.
  ASSERT_TRUE(extra.Connect(port_));
  EXPECT_TRUE(extra.ClosedByServer());
  EXPECT_EQ(extra.Reply(200), "");
  EXPECT_EQ(a->Command("QUIT"), "221 Bye");
  EXPECT_TRUE(a->ClosedByServer());
  // A freed slot is served again (once the closed connection's thread is done).
  std::string greeting;
  SmtpTestClient c;
  // A slot is freed only after the QUIT connection's thread ends. So this retries up to 1000 times
  // with a 20 ms pause, and an empty greeting means the attempt was closed again. The worst case
  // is about 20 seconds of pauses plus the reply waits.
  for (int i = 0; i < 1000 && greeting.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a busy machine is slow to let go
    ASSERT_TRUE(c.Connect(port_));
    greeting = c.Reply(500);
  }
  EXPECT_EQ(greeting, "220 Welcome to the Courvane SMTP Server");
  EXPECT_EQ(c.Command("NOOP"), "250 Ok");
}

TEST_F(DialogueTest, IdleClientIsDisconnectedAndNothingIsStored) {
  // The short TimeOut makes the server's idle cut arrive well within the 3000 wait that each Reply
  // call below allows.
  Start([](ServerSettings& s) { s.TimeOut = 300; });
  auto idle = Connected();
  EXPECT_EQ(idle->Reply(3000), "421 Timeout waiting for client input, closing connection");
  EXPECT_TRUE(idle->ClosedByServer());

  // A client that stalls in the middle of its message text loses the message.
  auto slow = Connected();
  EXPECT_EQ(slow->Command("HELO pc"), "250 Hello pc");
  EXPECT_EQ(slow->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  EXPECT_EQ(slow->Command("RCPT TO:<x@y.z>"), "250 Ok");
  EXPECT_EQ(slow->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // The message text has no terminating dot line, so the server is still waiting for data when the
  // time-out fires.
  slow->Send("Subject: half\r\n\r\nfirst line\r\n");
  EXPECT_EQ(slow->Reply(3000), "421 Timeout waiting for client input, closing connection");
  EXPECT_TRUE(slow->ClosedByServer());
  // Mails are listed in the order they were queued: once a later whole mail
  // is listed, a stored half one would be too. (Sent in one go, so the short
  // time-out cannot cut it.)
  auto later = Connected();
  // Five commands go out in one write: HELO, MAIL, RCPT, DATA and the text ending in a dot line.
  // The loop then reads the five replies in that order.
  later->Send("HELO pc\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<x@y.z>\r\nDATA\r\nSubject: whole\r\n\r\nall of it\r\n.\r\n");
  for (const char* reply : {"250 Hello pc", "250 Ok", "250 Ok", "354 Start mail input; end with <CRLF>.<CRLF>",
                            "250 Ok"}) {
    EXPECT_EQ(later->Reply(), reply);
  }
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(ReadFileText(mails[0].filename).find("Subject: whole"), std::string::npos);
  // Exactly one file holding message text shows that the stalled message left nothing on disk.
  EXPECT_EQ(MessageFilesWithText(), 1u);
}

TEST_F(DialogueTest, OverlongLinesAreRefusedAndTheConnectionGoesOn) {
  Start();
  auto c = Connected();
  // This line is 262149 characters, five more than the 262144 that is shown below to be accepted.
  // It is refused, and the session keeps its state, so HELO still succeeds next.
  EXPECT_EQ(c->Command("NOOP " + std::string(262144, 'x')), "500 Line too long.");
  EXPECT_EQ(c->Command("HELO pc"), "250 Hello pc");
  EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<x@y.z>"), "250 Ok");
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // A 300000-character text line yields one 500 reply after the dot line. The transaction is
  // dropped: NOOP works and no mail is stored.
  c->Send("Subject: long\r\n\r\n" + std::string(300000, 'y') + "\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "500 Line too long.");
  EXPECT_EQ(c->Command("NOOP"), "250 Ok");
  EXPECT_EQ(db_->MailCount(), 0u);

  // A line of exactly the limit is stored whole.
  EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<x@y.z>"), "250 Ok");
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  std::string longest(262144, 'z');
  c->Send("Subject: long\r\n\r\n" + longest + "\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "250 Ok");
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  // Surrounding the long line with CRLFs in the search proves it was stored neither split nor cut
  // short.
  EXPECT_NE(ReadFileText(mails[0].filename).find("\r\n\r\n" + longest + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kovra::testing

namespace kovra::testing {
namespace {

TEST_F(DialogueTest, SettingsReloadSwitchesAuthenticationWhileRunning) {
  Start();
  auto before = Connected();
  EXPECT_EQ(before->Command("HELO pc"), "250 Hello pc");
  EXPECT_EQ(before->Command("MAIL FROM:<a@b.c>"), "250 Ok");

  // A copy of the current settings is changed, stored, and pushed into the running server by the
  // hook.
  ServerSettings s = *settings_->Get();
  s.SMTPAuth = true;
  settings_->Set(s);
  ctx_->hooks.ApplyReceiveSettings();
  // Only a connection made after the reload is checked. With SMTPAuth on, an unauthenticated MAIL
  // now gets a bare 553.
  auto after = Connected();
  EXPECT_EQ(after->Command("HELO pc"), "250 Hello pc");
  EXPECT_EQ(after->Command("MAIL FROM:<a@b.c>"), "553 ");

  service_->OnStop();  // a stopped service leaves the hook empty
  s.SMTPAuth = false;
  settings_->Set(s);
  // Calling the hook while stopped exercises the empty hook; the test passes only if this call
  // returns normally.
  ctx_->hooks.ApplyReceiveSettings();
}

}  // namespace
}  // namespace kovra::testing

namespace kovra::testing {
namespace {

TEST_F(DialogueTest, PortInUseIsLoggedAndTheServiceStillStarts) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                            static_cast<unsigned short>(port_)));
  Start();
  const std::string status = dir_ + "Mailbox/Status.txt";
  ASSERT_TRUE(LogHas(status, "Receive server started"));
  std::string text = ReadFileText(status);
  EXPECT_NE(text.find("]Can not bind IPs - 127.0.0.1:" + std::to_string(port_)), std::string::npos) << text;
  size_t others = LocalIPv4Addresses().size() - 1;
  EXPECT_NE(text.find("]IPs binded. Bind count is: " + std::to_string(others)), std::string::npos) << text;
}

}  // namespace
}  // namespace kovra::testing

namespace kovra::testing {
namespace {

TEST_F(DialogueTest, RecipientListIsBounded) {
  Start([](ServerSettings& s) {
    s.MaxMessageSize = 40000;
    // More recipients than one address may send to in an hour (limits_test.cpp has those).
    s.AddressRecipientsPerHour = 0;
  });
  auto c = Connected();
  EXPECT_EQ(c->Command("HELO pc"), "250 Hello pc");
  EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  // Pipelined so the thousand round trips do not slow the test down.
  std::string batch;
  // The numbered recipients are all distinct; exactly 1000 are accepted and the 1001st gets 452.
  for (int i = 0; i < 1000; ++i) batch += "RCPT TO:<r" + std::to_string(i) + "@far.example>\r\n";
  c->Send(batch);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c->Reply(), "250 Ok") << i;
  EXPECT_EQ(c->Command("RCPT TO:<one.more@far.example>"), "452 Too many recipients");
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: many\r\n\r\nx\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "250 Ok");
  auto mails = WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to.size(), 1000u);

  // Long addresses count against the server-wide size cap.
  EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  // Each address is 30012 characters. One fits under the 40000 MaxMessageSize, but two together go
  // past it, so the second RCPT is refused.
  std::string longAddress = std::string(30000, 'x') + "@far.example";
  EXPECT_EQ(c->Command("RCPT TO:<" + longAddress + ">"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<" + longAddress + ">"), "452 Too many recipients");
  // RSET clears the recipient total, so the same long address is accepted again.
  EXPECT_EQ(c->Command("RSET"), "250 Ok");  // a new transaction starts afresh
  EXPECT_EQ(c->Command("MAIL FROM:<a@b.c>"), "250 Ok");
  EXPECT_EQ(c->Command("RCPT TO:<" + longAddress + ">"), "250 Ok");
}

}  // namespace
}  // namespace kovra::testing

namespace kovra::testing {
namespace {

TEST_F(DialogueTest, PortTakenWhileStoppedIsLoggedAtRestart) {
  Start();
  service_->OnStop();
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              static_cast<unsigned short>(port_)));
    ASSERT_TRUE(service_->OnStart());
    EXPECT_TRUE(LogHas(dir_ + "Mailbox/Status.txt", "]Can not bind IPs - 127.0.0.1:" + std::to_string(port_)));
    // The service is stopped while the port is still taken, so the next start finds the port free.
    service_->OnStop();
  }
  ASSERT_TRUE(service_->OnStart());  // free again: served
  auto c = Connected();
  EXPECT_EQ(c->Command("NOOP"), "250 Ok");
}

}  // namespace
}  // namespace kovra::testing
