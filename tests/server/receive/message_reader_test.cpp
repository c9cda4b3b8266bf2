// The raw message reader: dot rules, header capture and the size cap.
#include <gtest/gtest.h>

#include "server/receive/smtp_dialogue.h"

namespace kovra {
namespace {

// Records what the reader hands on; `dropped` says whether the reader let go of it.
struct Recorded {
  std::string text;
  std::string headerEndsAfter;  // the text written when HeaderEnd came
  int headerEnds = 0;
  bool messageIdSeen = false;
  bool dateSeen = false;
  bool dropped = false;
};

class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(Recorded& r) : r_(r) {}
  ~RecordingSink() override { r_.dropped = true; }
  void Write(std::string_view text) override { r_.text.append(text); }
  void HeaderEnd(bool messageIdSeen, bool dateSeen) override {
    r_.dateSeen = dateSeen;
    ++r_.headerEnds;
    r_.headerEndsAfter = r_.text;
    r_.messageIdSeen = messageIdSeen;
  }
  std::string Commit() override { return "committed"; }

 private:
  Recorded& r_;
};

struct ReadResult {
  ReceivedMessage msg;
  Recorded sink;
  bool keptToEnd = false;  // the reader still held the sink at the final dot
};

ReadResult Read(const std::vector<std::string>& lines, int64_t cap = 1 << 20) {
  ReadResult out;
  auto reader = std::make_unique<MessageReader>(cap, std::make_unique<RecordingSink>(out.sink));
  bool ended = false;
  for (const auto& l : lines) {
    if (reader->AddLine(l)) {
      ended = true;
      out.msg = reader->Message();
      out.keptToEnd = reader->Sink() != nullptr;
      break;
    }
  }
  if (!ended) ADD_FAILURE() << "no terminating dot";
  reader.reset();
  return out;
}

TEST(MessageReader, DotRules) {
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {"..", "."},             // a lone dot, stuffed
      {"...", ".."},           // two dots
      {"....", "..."},
      {"..hidden", ".hidden"},
      {".x", ".x"},            // cannot come stuffed: the client's own dot is kept
      {"a.", "a."},
      {"", ""},
  };
  for (const auto& c : cases) {
    ReadResult r = Read({"Subject: s", "", c.sent, "."});
    EXPECT_EQ(r.sink.text, "Subject: s\r\n\r\n" + c.stored + "\r\n") << "sent '" << c.sent << "'";
    EXPECT_EQ(r.msg.size, static_cast<int64_t>(r.sink.text.size()));
  }
}

TEST(MessageReader, HeaderCaptureStopsAtFirstEmptyLine) {
  ReadResult r = Read({"From: a@b", "Subject: first", "Date: Mon, 1 Jan 2024 10:00:00 +0000",
                       "subject: lower case is not a subject", "X-Old-Subject: later wins",
                       "", "Subject: body line", "Message-ID: <body@x>", "."});
  EXPECT_EQ(r.msg.subject, "later wins");  // from two characters after the first colon
  EXPECT_EQ(r.msg.date, " Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_TRUE(r.sink.dateSeen);
  EXPECT_FALSE(r.msg.messageIdSeen);
  // The sink hears of the header's end once, right after its empty line.
  EXPECT_EQ(r.sink.headerEnds, 1);
  EXPECT_FALSE(r.sink.messageIdSeen);
  EXPECT_EQ(r.sink.headerEndsAfter,
            "From: a@b\r\nSubject: first\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "subject: lower case is not a subject\r\nX-Old-Subject: later wins\r\n\r\n");

  r = Read({"Message-ID: <1@x>", "Subject:", "", "."});
  EXPECT_TRUE(r.msg.messageIdSeen);
  EXPECT_TRUE(r.sink.messageIdSeen);
  EXPECT_EQ(r.msg.subject, "");

  r = Read({"Message-Id: <1@x>", "", "."});
  EXPECT_FALSE(r.msg.messageIdSeen);  // the test is case-sensitive

  // Without an empty line the whole text is header, ended by the final dot.
  r = Read({"Subject: all header", "Message-ID: <2@x>", "."});
  EXPECT_EQ(r.sink.headerEnds, 1);
  EXPECT_TRUE(r.sink.messageIdSeen);
  EXPECT_EQ(r.sink.headerEndsAfter, "Subject: all header\r\nMessage-ID: <2@x>\r\n");
}

// Whether the header has a Date field decides whether the server adds one:
// only the field itself counts, in any case, and never a body line.
TEST(MessageReader, DateFieldIsTheFieldItself) {
  struct Case {
    std::vector<std::string> lines;
    bool dateSeen;
  } cases[] = {
      {{"Date: Mon, 1 Jan 2024 10:00:00 +0000", "", "."}, true},
      {{"DATE: Mon, 1 Jan 2024 10:00:00 +0000", "", "."}, true},
      {{"Resent-Date: Mon, 1 Jan 2024 10:00:00 +0000", "", "."}, false},
      {{"X-Original-Date: Mon, 1 Jan 2024", "Subject: s", "", "."}, false},
      {{"Subject: s", " Date: folded, not a field", "", "."}, false},
      {{"Subject: s", "", "Date: in the body", "."}, false},
      {{"Subject: s", "Date: x", "."}, true},  // all header, ended by the dot
  };
  for (const auto& c : cases) {
    ReadResult r = Read(c.lines);
    EXPECT_EQ(r.sink.dateSeen, c.dateSeen) << c.lines.front();
  }
}

TEST(MessageReader, SizeCapDropsTheTextButReadsToTheEnd) {
  // "0123456789\r\n" is 12 bytes; three lines are 36.
  ReadResult exact = Read({"0123456789", "0123456789", "0123456789", "."}, 36);
  EXPECT_FALSE(exact.msg.overSizeCap);
  EXPECT_EQ(exact.sink.text.size(), 36u);
  EXPECT_TRUE(exact.keptToEnd);

  ReadResult over = Read({"0123456789", "0123456789", "01234567890", "more", "."}, 36);
  EXPECT_TRUE(over.msg.overSizeCap);
  EXPECT_FALSE(over.keptToEnd);
  EXPECT_TRUE(over.sink.dropped);
  EXPECT_EQ(over.sink.text.size(), 24u);  // nothing after the line that broke the cap
}

TEST(MessageReader, OverlongLineSpoilsTheMessage) {
  Recorded rec;
  MessageReader reader(1 << 20, std::make_unique<RecordingSink>(rec));
  reader.AddLine("Subject: x");
  reader.AddOverlongLine();
  EXPECT_TRUE(rec.dropped);
  EXPECT_EQ(reader.Sink(), nullptr);
  reader.AddLine("after");
  EXPECT_TRUE(reader.AddLine("."));
  EXPECT_TRUE(reader.Message().lineTooLong);
  EXPECT_EQ(rec.text, "Subject: x\r\n");
}

TEST(SmtpParameters, AddressExtraction) {
  EXPECT_EQ(ExtractAddress("FROM:<a@b.c>", 5), "a@b.c");
  EXPECT_EQ(ExtractAddress("from: <a@b.c> SIZE=100", 5), "a@b.c");
  EXPECT_EQ(ExtractAddress("FROM:a@b.c BODY=8BITMIME", 5), "a@b.c");
  EXPECT_EQ(ExtractAddress("FROM:<>", 5), "");
  EXPECT_EQ(ExtractAddress("TO:<x@y>", 3), "x@y");
  EXPECT_EQ(ExtractAddress("TO:nobody", 3), "nobody");
}

TEST(SmtpParameters, Base64) {
  std::string out;
  EXPECT_TRUE(DecodeBase64("VXNlcm5hbWU6", out));
  EXPECT_EQ(out, "Username:");
  EXPECT_TRUE(DecodeBase64("UGFzc3dvcmQ6", out));
  EXPECT_EQ(out, "Password:");
  EXPECT_TRUE(DecodeBase64("Ym9i", out));
  EXPECT_EQ(out, "bob");
  EXPECT_TRUE(DecodeBase64("Ym8=", out));
  EXPECT_EQ(out, "bo");
  EXPECT_TRUE(DecodeBase64("Yg==", out));
  EXPECT_EQ(out, "b");
  EXPECT_FALSE(DecodeBase64("Ym9", out));
  EXPECT_FALSE(DecodeBase64("Ym9!", out));
}

}  // namespace
}  // namespace kovra
