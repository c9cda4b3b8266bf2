// The notify-mail's decision rules, texts and message form.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/durable_file.h"
#include "common/routines.h"
#include "server/delivery/failure_notice.h"

namespace kovra::delivery {
namespace {

TEST(NotifyDecision, FollowsRetrySettingsAndNeverAnswersANotifyMail) {
  struct Case {
    int whenFailed;
    bool retry;
    int retryCount;
    bool isNag;
    int n;
    bool expected;
  };
  const Case cases[] = {
      // Retry on, 48 retries: the first failure and the 49th (the last the
      // retry timer produces) notify, none in between.
      {2, true, 48, false, 1, true},
      {2, true, 48, false, 2, false},
      {2, true, 48, false, 48, false},
      {2, true, 48, false, 49, true},
      {2, true, 48, false, 50, true},
      // Retry off: every failure notifies.
      {2, false, 48, false, 1, true},
      {2, false, 48, false, 7, true},
      // Fewer than two retries: every failure notifies.
      {2, true, 1, false, 5, true},
      {3, true, 0, false, 3, true},
      // A notify-mail never produces another one.
      {2, false, 48, true, 1, false},
      {3, true, 48, true, 49, false},
      // Only 2 (sender) and 3 (NotifyAddress) name someone to tell.
      {0, false, 48, false, 1, false},
      {1, false, 48, false, 1, false},
      {4, false, 48, false, 1, false},
  };
  for (const Case& c : cases) {
    ServerSettings s;
    s.WhenFailed = c.whenFailed;
    s.Retry = c.retry;
    s.RetryCount = c.retryCount;
    // Each field of the row is streamed into the failure message, because the loop has no
    // SCOPED_TRACE and a failing case could not be told apart otherwise.
    EXPECT_EQ(ShouldNotify(s, c.isNag, c.n), c.expected)
        << "WhenFailed " << c.whenFailed << " Retry " << c.retry << " RetryCount " << c.retryCount << " isnag "
        << c.isNag << " n " << c.n;
  }
  // The first failure picks the general text; any later one, checked here for 2 and 49, picks the
  // text sent after the retries.
  EXPECT_EQ(NagKindFor(1), NagKind::General);
  EXPECT_EQ(NagKindFor(2), NagKind::AfterRetry);
  EXPECT_EQ(NagKindFor(49), NagKind::AfterRetry);
}

// RetryInterval is in milliseconds: 1800000 ms shows up as "30 minute(s)" in the general body, and
// RetryCount 48 as "48 times".
ServerSettings NoticeSettings() {
  ServerSettings s;
  s.ServerName = "Relay7";
  s.RetryCount = 48;
  s.RetryInterval = 1800000;
  return s;
}

// These are the fields the templates quote under "--- Message information."; retry 0 comes out as
// "Retry Count: 0".
TMailList FailedMail() {
  TMailList m;
  m.id = 12;
  m.from = "alice@office.test";
  m.date = "Sun, 13 Dec 2026 10:00:00 +0100";
  m.subject = "Quarterly figures";
  m.retry = 0;
  return m;
}

TEST(NoticeBody, GeneralTemplateWordForWord) {
  ServerSettings s = NoticeSettings();
  // The arguments are the settings, the failed mail, the failed addresses, the error log lines and
  // the text quoted below the last heading.
  NagTokens t = MakeNagTokens(s, FailedMail(), {"bob@far.test", "carol@far.test"},
                              {"[12][1][1]* RCPT refused", "[12][1]Thread 1 send fail."},
                              "Subject: x\r\n\r\nhello\r\n");
  std::string body = BuildNagBody(BuiltInNagTemplate(NagKind::General), t);
  // BuildNagBody ends every template line with CR LF. Each list item also gets its own CR LF, so a
  // list is followed by one blank line before the next heading. The quoted text already ends in CR
  // LF, which is why the body ends in two.
  const std::string expected =
      "Hi, This is the Relay7.\r\n"
      "I'm afraid I wasn't able to deliver your message to the following addresses. This is a permanent "
      "error. I've given up. Sorry it didn't work out.\r\n"
      "\r\n"
      "Relay7 has turn on the Retry-delivery, this email will be retried for 48 times and interval is "
      "30 minute(s) .\r\n"
      "\r\n"
      "--- Failed addresses.\r\n"
      "\r\n"
      "bob@far.test\r\ncarol@far.test\r\n"
      "\r\n"
      "--- Message information.\r\n"
      "From: alice@office.test\r\n"
      "Date: Sun, 13 Dec 2026 10:00:00 +0100\r\n"
      "Subject: Quarterly figures\r\n"
      "Retry Count: 0\r\n"
      "\r\n"
      "--- Error Logs.\r\n"
      "[12][1][1]* RCPT refused\r\n[12][1]Thread 1 send fail.\r\n"
      "\r\n"
      "--- Below this line is a copy of the message.\r\n"
      "\r\n"
      "Subject: x\r\n\r\nhello\r\n\r\n";
  // The whole body is compared, so any change to the built-in wording or to the order of the
  // headings fails here.
  EXPECT_EQ(body, expected);
}

// A mail the retry pass will take up again (greylisted, an exchanger down) is
// not called a permanent failure; one it will not, is.
TEST(NoticeBody, OnlyAMailThatWillNotBeRetriedIsCalledAPermanentFailure) {
  // Designated initializers with defaults let each case set only what differs: by default retry is
  // possible and on, nothing is deleted, and this is the first failure. retried has no default, so
  // every case must give it.
  struct Case {
    const char* name;
    std::vector<std::string> to;
    bool canretry = true, retry = true, deleteAfterNotify = false;
    int n = 1;
    bool retried;
  };
  // The number after '?' is the recipient's state as the case names read it: 5 deferred, 3 no
  // connection, 4 refused. With RetryCount 48, failure 48 is still retried and failure 49 is not.
  const Case cases[] = {
      {.name = "deferred at RCPT", .to = {"a@x.test?1", "b@x.test?5"}, .retried = true},
      {.name = "no connection", .to = {"a@x.test?3"}, .retried = true},
      {.name = "the last retry to come", .to = {"a@x.test?5"}, .n = 48, .retried = true},
      {.name = "past the retry limit", .to = {"a@x.test?5"}, .n = 49, .retried = false},
      {.name = "refused at RCPT only", .to = {"a@x.test?1", "b@x.test?4"}, .retried = false},
      {.name = "not retryable", .to = {"a@x.test?5"}, .canretry = false, .retried = false},
      {.name = "Retry off", .to = {"a@x.test?5"}, .retry = false, .retried = false},
      {.name = "deleted after the notice", .to = {"a@x.test?5"}, .deleteAfterNotify = true, .retried = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s = NoticeSettings();
    s.Retry = c.retry;
    s.DeleteMailAfterNotify = c.deleteAfterNotify;
    TMailList m = FailedMail();
    m.to = c.to;
    m.canretry = c.canretry;
    // The stored count is the number of failures before this one, so it stays in step with n.
    m.retry = c.n - 1;
    EXPECT_EQ(WillBeRetried(s, m, c.n), c.retried);
  }
  // A true second argument asks for the template of a mail that will be retried. Overwriting index
  // 1 and comparing shows that the two templates differ in that line only.
  std::vector<std::string> retried = BuiltInNagTemplate(NagKind::General, true);
  std::vector<std::string> general = BuiltInNagTemplate(NagKind::General);
  ASSERT_EQ(retried.size(), general.size());
  retried[1] = general[1];
  EXPECT_EQ(retried, general);
}

// The second line of each built-in notice: only a mail that will be tried again is spared the claim that
// the error is permanent; every notice keeps its apology.
TEST(NoticeBody, SecondLineOfEachBuiltInNotice) {
  const std::string start = "I'm afraid I wasn't able to deliver your message to the following addresses.";
  const std::string permanent = " This is a permanent error. I've given up. Sorry it didn't work out.";
  struct Case {
    const char* name;
    NagKind kind;
    bool retried;
    std::string line;
  };
  // The after-retry text ignores the flag: it keeps the attempt count and the permanent-error
  // claim either way.
  const Case cases[] = {
      {"first notice, mail to be retried", NagKind::General, true, start + " Sorry it didn't work out."},
      {"first notice, mail not retried", NagKind::General, false, start + permanent},
      {"after the retries", NagKind::AfterRetry, false,
       start + " I have tried for %RETRYTOTALCOUNT times with interval %RETRYINTERVAL, but still failed." +
           permanent},
      {"after the retries, flag ignored", NagKind::AfterRetry, true,
       start + " I have tried for %RETRYTOTALCOUNT times with interval %RETRYINTERVAL, but still failed." +
           permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Templates hold raw tokens such as %RETRYTOTALCOUNT; only BuildNagBody replaces them.
    std::vector<std::string> lines = BuiltInNagTemplate(c.kind, c.retried);
    ASSERT_GE(lines.size(), 2u);
    // Every kind opens with the same greeting line.
    EXPECT_EQ(lines[0], "Hi, This is the %SERVERNAME.");
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST(NoticeBody, AfterRetryTemplateDropsRetryInfoAndTellsTheAttempts) {
  ServerSettings s = NoticeSettings();
  // 61500 ms is 1 minute and 1.5 seconds, rendered below as "1 minute(s)     1.50 second(s)", with
  // five spaces and two decimals.
  s.RetryInterval = 61500;
  TMailList m = FailedMail();
  // "tried for 48 times" comes from the settings' RetryCount, and "Retry Count: 48" from this
  // mail's own retry field.
  m.retry = 48;
  std::vector<std::string> lines = BuiltInNagTemplate(NagKind::AfterRetry);
  // A blank line at index 2 followed directly by the heading shows that this template has no
  // retry-info line between them.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "--- Failed addresses.");
  std::string body = BuildNagBody(lines, MakeNagTokens(s, m, {"bob@far.test"}, {}, ""));
  EXPECT_NE(body.find("I'm afraid I wasn't able to deliver your message to the following addresses. I have "
                      "tried for 48 times with interval 1 minute(s)     1.50 second(s), but still failed. "
                      "This is a permanent error. I've given up. Sorry it didn't work out.\r\n\r\n--- Failed "
                      "addresses.\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Retry Count: 48\r\n"), std::string::npos);
  // No '%' may be left over: every token this template uses has been replaced.
  EXPECT_EQ(body.find("%"), std::string::npos) << body;
}

TEST(NoticeBody, TokensReplaceOnlyTheirFirstOccurrenceAndAreCaseSensitive) {
  ServerSettings s = NoticeSettings();
  NagTokens t = MakeNagTokens(s, FailedMail(), {}, {}, "");
  // Each token is replaced once, at its first occurrence, and only in its exact upper-case
  // spelling. So the second %FROM, %from, %Subject and the second %SUBJECT stay as written.
  EXPECT_EQ(BuildNagBody({"%FROM and %FROM", "%from %Subject %SUBJECT%SUBJECT"}, t),
            "alice@office.test and %FROM\r\n%from %Subject Quarterly figures%SUBJECT\r\n");
  // %RETRYINFO brings the setting with its own tokens already replaced.
  s.RetryInfo = "[%SERVERNAME/%RETRYTOTALCOUNT/%RETRYINTERVAL/%SERVERNAME]";
  // An interval of 0 is shown as "none".
  s.RetryInterval = 0;
  t = MakeNagTokens(s, FailedMail(), {}, {}, "");
  // Inside RetryInfo, too, each token is replaced once, so the second %SERVERNAME survives. The
  // inserted text is not scanned again for that leftover.
  EXPECT_EQ(BuildNagBody({"%RETRYINFO"}, t), "[Relay7/48/none/%SERVERNAME]\r\n");
  // Tokens are taken in their fixed order; a line may use them in any order.
  EXPECT_EQ(BuildNagBody({"%SERVERNAME:%RETRYCOUNT:%DATE"}, t), "Relay7:0:Sun, 13 Dec 2026 10:00:00 +0100\r\n");
}

TEST(NoticeBody, TemplateFileReplacesTheBuiltInText) {
  // The process id in the folder name keeps concurrent runs from sharing the folder.
  auto dir = std::filesystem::temp_directory_path() / ("kovra-nag-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerSettings s;
  s.paths = DataPaths::ForRoot(dir.string() + "/");
  // Without a template file, the built-in text is used.
  EXPECT_EQ(LoadNagTemplate(s, NagKind::General), BuiltInNagTemplate(NagKind::General));
  ASSERT_TRUE(WriteFileDurably(s.paths.nagMailAR, "Dear %FROM,\r\nstill failing.\r\n"));
  // The file is split at CR LF, and its final line end does not add an empty last line.
  EXPECT_EQ(LoadNagTemplate(s, NagKind::AfterRetry), (std::vector<std::string>{"Dear %FROM,", "still failing."}));
  // The after-retry file does not affect the general kind, which still has no file of its own.
  EXPECT_EQ(LoadNagTemplate(s, NagKind::General), BuiltInNagTemplate(NagKind::General));
  std::filesystem::remove_all(dir);
}

// A notice quotes the head of the failed mail, however large the mail.
TEST(NoticeQuotes, AtMostTheFirstLinesOfTheMailAndHowLargeItWas) {
  const std::string dir = (std::filesystem::temp_directory_path() / "kovra-quotes-test").string() + "/";
  std::filesystem::create_directories(dir);
  std::string lines;
  // lines has 50 lines more than are quoted; head is exactly its first kQuotedLines lines.
  for (size_t i = 0; i < kQuotedLines + 50; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::string head;
  for (size_t i = 0; i < kQuotedLines; ++i) head += "line " + std::to_string(i) + "\r\n";
  std::string wide;  // few lines, more bytes than are quoted
  while (wide.size() < 3 * kQuotedBytes) wide += std::string(999, 'w') + "\r\n";
  const std::string small = "Subject: s\r\n\r\nbody\r\n";
  struct Case {
    std::string text;
    // An empty expected value means that the quote is the whole file.
    std::string expected;  // empty: the text itself, whole
  } cases[] = {
      {small, ""},
      {head, ""},  // exactly the lines quoted: nothing cut
      {lines, head + "[... the rest of the message (" + std::to_string(lines.size()) + " bytes in all) is not quoted]\r\n"},
      {"no line end at all", ""},
  };
  for (const auto& c : cases) {
    WriteFileDurably(dir + "m.eml", c.text);
    EXPECT_EQ(QuotedLines(dir + "m.eml"), c.expected.empty() ? c.text : c.expected) << c.text.substr(0, 20);
  }
  WriteFileDurably(dir + "m.eml", wide);
  std::string q = QuotedLines(dir + "m.eml");
  // The byte limit holds, with 100 bytes of slack for the closing notice.
  EXPECT_LE(q.size(), kQuotedBytes + 100);
  // The offset is 999 'w's, 2 for their CR LF, 61 fixed characters of the notice and the digits of
  // the size. Equality therefore means the quote ends exactly in the notice, right after a whole
  // line.
  EXPECT_EQ(q.rfind(std::string(999, 'w') + "\r\n[... the rest of the message (" + std::to_string(wide.size()) +
                        " bytes in all) is not quoted]\r\n"),
            q.size() - 999 - 2 - 61 - std::to_string(wide.size()).size());
  // An unreadable or missing file quotes nothing.
  EXPECT_EQ(QuotedLines(dir + "missing.eml"), "");
  std::filesystem::remove_all(dir);
}

// With IncludeSubject, which defaults to on here, the failed mail's subject is appended in
// brackets with no space. The after-retry kind takes NagMessageSubjectAR.
TEST(NoticeSubject, IncludeSubjectAppliesToBothKinds) {
  ServerSettings s;
  s.NagMessageSubject = "Undeliverable Message.";
  s.NagMessageSubjectAR = "Still undeliverable.";
  EXPECT_EQ(NagSubject(s, NagKind::General, "Hi"), "Undeliverable Message.[Hi]");
  EXPECT_EQ(NagSubject(s, NagKind::AfterRetry, "Hi"), "Still undeliverable.[Hi]");
  s.IncludeSubject = false;
  EXPECT_EQ(NagSubject(s, NagKind::General, "Hi"), "Undeliverable Message.");
  EXPECT_EQ(NagSubject(s, NagKind::AfterRetry, "Hi"), "Still undeliverable.");
}

// WhenFailed 2 addresses the sender and 3 the NotifyAddress. A blank NotifyAddress makes the
// delivery fall back to the sender while the To header stays blank.
TEST(NoticeAddressees, SenderNotifyAddressAndTheEmptyFallback) {
  TMailList m = FailedMail();
  ServerSettings s;
  s.NotifyAddress = "admin@office.test";
  s.WhenFailed = 2;
  EXPECT_EQ(NagAddresseesFor(s, m).header, "alice@office.test");
  EXPECT_EQ(NagAddresseesFor(s, m).recipient, "alice@office.test");
  s.WhenFailed = 3;
  EXPECT_EQ(NagAddresseesFor(s, m).header, "admin@office.test");
  EXPECT_EQ(NagAddresseesFor(s, m).recipient, "admin@office.test");
  s.NotifyAddress = "   ";
  EXPECT_EQ(NagAddresseesFor(s, m).recipient, "alice@office.test");
  EXPECT_EQ(Trim(NagAddresseesFor(s, m).header), "");
}

// Parses a composed message back with GMime.
struct Parsed {
  // The parsed message is owned here and released in the destructor.
  GMimeMessage* msg = nullptr;
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  // A missing header reads as an empty string.
  std::string Header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    return v ? v : "";
  }
  // The body is written through its data wrapper, which undoes the transfer encoding. The top part
  // is cast to a single GMimePart, and the bytes are copied out before the stream that owns them
  // is released.
  std::string DecodedBody() const {
    GMimeObject* part = g_mime_message_get_mime_part(msg);
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(w, out);
    GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string s(reinterpret_cast<char*>(b->data), b->len);
    g_object_unref(out);
    return s;
  }
};

std::unique_ptr<Parsed> Parse(const std::string& text) {
  // GMime must be initialised before a stream or parser is made.
  g_mime_init();
  GMimeStream* in = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* p = g_mime_parser_new_with_stream(in);
  auto r = std::make_unique<Parsed>();
  // The result may be null when parsing fails; callers check it with ASSERT_NE.
  r->msg = g_mime_parser_construct_message(p, nullptr);
  g_object_unref(p);
  g_object_unref(in);
  return r;
}

TEST(NoticeMessage, IsAStandardPlainTextMessageWithHighPriority) {
  // The input holds a line of 1500 bytes, longer than SMTP allows, a line that is a lone dot, and
  // a UTF-8 'é'. The subject contains a CR LF followed by a Bcc header.
  std::string longLine(1500, 'x');
  std::string body = "Hi, This is the Relay7.\r\n.\r\ncaf\xC3\xA9\r\n" + longLine + "\r\n";
  std::string text = ComposeNagMessage({"postmaster@relay.test", "alice@office.test",
                                        "Undeliverable Message.[Caf\xC3\xA9\r\nBcc: evil@x.test]",
                                        "Sun, 13 Dec 2026 10:00:00 +0100", body});
  // Every line ends in CR LF and none is longer than the SMTP limit.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  for (const std::string& line : SplitLines(text)) EXPECT_LE(line.size(), 998u);
  // The header block is kept up to and including the CR LF before the blank line, so a Bcc at the
  // start of a line would show as "\r\nBcc:".
  std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;

  auto p = Parse(text);
  ASSERT_NE(p->msg, nullptr);
  EXPECT_EQ(p->Header("From"), "postmaster@relay.test");
  EXPECT_EQ(p->Header("To"), "alice@office.test");
  // The line break in the subject comes back as two spaces, and the Bcc text stays inside the
  // subject.
  EXPECT_EQ(std::string(g_mime_message_get_subject(p->msg)), "Undeliverable Message.[Caf\xC3\xA9  Bcc: evil@x.test]");
  EXPECT_EQ(p->Header("Date"), "Sun, 13 Dec 2026 10:00:00 +0100");
  EXPECT_FALSE(p->Header("Message-Id").empty());
  EXPECT_EQ(p->Header("MIME-Version"), "1.0");
  EXPECT_EQ(p->Header("X-Priority").substr(0, 1), "1");
  EXPECT_NE(headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Transfer-Encoding: "), std::string::npos) << headers;
  std::string decoded = p->DecodedBody();
  std::string unix = body;
  // Line ends are normalised on both sides before comparing, because decoding need not keep CR LF.
  for (size_t at; (at = unix.find("\r\n")) != std::string::npos;) unix.replace(at, 2, "\n");
  std::string decodedUnix = decoded;
  for (size_t at; (at = decodedUnix.find("\r\n")) != std::string::npos;) decodedUnix.replace(at, 2, "\n");
  EXPECT_EQ(decodedUnix, unix);
}

TEST(NoticeMessage, EmptyNotifyAddressLeavesNoRecipientInTheHeader) {
  // The To field is empty, as NagAddresseesFor gives it for a blank NotifyAddress.
  std::string text = ComposeNagMessage({"postmaster@relay.test", "", "S", "Sun, 13 Dec 2026 10:00:00 +0100", "b\r\n"});
  auto p = Parse(text);
  ASSERT_NE(p->msg, nullptr);
  EXPECT_EQ(Trim(p->Header("To")), "");
}

}  // namespace
}  // namespace kovra::delivery
