// The raw message reader: dot rules, header capture and the size cap.
#include <gtest/gtest.h>

#include "server/receive/smtp_dialogue.h"

namespace kovra {
namespace {

ReceivedMessage Read(const std::vector<std::string>& lines, int64_t cap = 1 << 20) {
  MessageReader reader(cap);
  for (const auto& l : lines) {
    if (reader.AddLine(l)) return reader.Message();
  }
  ADD_FAILURE() << "no terminating dot";
  return {};
}

TEST(MessageReader, DotRules) {
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {"..", ".."},            // a stuffed lone dot stays stuffed in the file
      {"...", ".."},           // two dots sent as three
      {"..hidden", ".hidden"},
      {".x", ".x"},            // an unstuffed leading dot is kept
      {"a.", "a."},
      {"", ""},
  };
  for (const auto& c : cases) {
    ReceivedMessage m = Read({"Subject: s", "", c.sent, "."});
    EXPECT_EQ(m.text, "Subject: s\r\n\r\n" + c.stored + "\r\n") << "sent '" << c.sent << "'";
    EXPECT_EQ(m.size, static_cast<int64_t>(m.text.size()));
  }
}

TEST(MessageReader, HeaderCaptureStopsAtFirstEmptyLine) {
  ReceivedMessage m = Read({"From: a@b", "Subject: first", "Date: Mon, 1 Jan 2024 10:00:00 +0000",
                            "subject: lower case is not a subject", "X-Old-Subject: later wins",
                            "", "Subject: body line", "Message-ID: <body@x>", "."});
  EXPECT_EQ(m.subject, "later wins");  // from two characters after the first colon
  EXPECT_EQ(m.date, " Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_FALSE(m.messageIdSeen);

  m = Read({"Message-ID: <1@x>", "Subject:", "", "."});
  EXPECT_TRUE(m.messageIdSeen);
  EXPECT_EQ(m.subject, "");

  m = Read({"Message-Id: <1@x>", "", "."});
  EXPECT_FALSE(m.messageIdSeen);  // the test is case-sensitive
}

TEST(MessageReader, SizeCapDropsTheTextButReadsToTheEnd) {
  // "0123456789\r\n" is 12 bytes; three lines are 36.
  ReceivedMessage exact = Read({"0123456789", "0123456789", "0123456789", "."}, 36);
  EXPECT_FALSE(exact.overSizeCap);
  EXPECT_EQ(exact.text.size(), 36u);

  ReceivedMessage over = Read({"0123456789", "0123456789", "01234567890", "more", "."}, 36);
  EXPECT_TRUE(over.overSizeCap);
  EXPECT_TRUE(over.text.empty());
}

TEST(MessageReader, OverlongLineSpoilsTheMessage) {
  MessageReader reader(1 << 20);
  reader.AddLine("Subject: x");
  reader.AddOverlongLine();
  reader.AddLine("after");
  EXPECT_TRUE(reader.AddLine("."));
  EXPECT_TRUE(reader.Message().lineTooLong);
  EXPECT_TRUE(reader.Message().text.empty());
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
