// Where DKIM signing sits in the engine: once per mail, over the message
// with its signature text, shared by every recipient group; a failure sends
// the mail unsigned with a log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// Three recipient domains make three groups. The HTML body gives the signature text a place to go
// when addSignature is on.
const char* kHtml =
    "From: alice@origin.test\r\n"
    "To: bob@a.test, carol@b.test, dave@c.test\r\n"
    "Subject: three domains\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n"
    "\r\n"
    "<html><body><p>Hello.</p></body></html>\r\n";

class DkimEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Ok());
    std::filesystem::create_directories(sig_.Path());
    // 8 PNG header bytes plus the 16 of "fake image bytes" make the 24 given.
    WriteFileText(sig_ / "logo.png", std::string("\x89PNG\r\n\x1a\nfake image bytes", 24));
    WriteFileText(sig_ / "HTMLSign.txt", "<p>Signed <img src=\"file:logo.png\"></p>");
  }
  // Three recipients in three domains: three groups, sent side by side.
  std::unique_ptr<EngineHarness> Run(bool signatureText, std::function<std::string(const std::string&, const std::string&)> sign) {
    // Routes every group to the sink through generalRoutes, so no DNS is involved, then waits for
    // the one report of the one mail.
    TDeliveryEngineProperties p;
    p.UseGroup = true;
    p.SendTimeOut = 5000;
    p.SignatureFolder = sig_.Path();
    auto h = std::make_unique<EngineHarness>(p);
    h->addSignature = signatureText;
    h->dkimSign = std::move(sign);
    TSMTPList r;
    r.host = "127.0.0.2";
    r.port = sink_.Port();
    h->generalRoutes = {r};
    h->AddMail("alice@origin.test", {"bob@a.test?0", "carol@b.test?0", "dave@c.test?0"}, kHtml);
    h->Start();
    EXPECT_TRUE(h->WaitReports(1));
    return h;
  }
  SmtpSink sink_{"127.0.0.2", FreePort()};
  TempDir sig_;
};

// The sign callback keeps what it was given. Every sink message must be the returned header
// followed by exactly that text, which already holds the signature HTML with the image as a cid:
// part. Signing runs once for all three groups.
TEST_F(DkimEngineTest, OneSignaturePerMailOverTheSignedTextSharedByEveryGroup) {
  std::string seen;
  auto h = Run(true, [&](const std::string& from, const std::string& message) {
    EXPECT_EQ(from, "alice@origin.test");
    seen = message;
    return std::string("DKIM-Signature: v=1; test\r\n");
  });
  auto msgs = sink_.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  std::set<std::string> bodies;
  for (const auto& m : msgs) bodies.insert(m.data);
  ASSERT_EQ(bodies.size(), 1u) << "every group sends the same bytes";
  const std::string& got = *bodies.begin();
  EXPECT_EQ(got, "DKIM-Signature: v=1; test\r\n" + seen);
  EXPECT_NE(seen.find("<p>Signed <img src=\"cid:"), std::string::npos) << "signed after the signature text";
  EXPECT_TRUE(std::regex_search(seen, std::regex("Content-I[dD]: <[^>]+>")));
  std::lock_guard l(h->mu);
  EXPECT_EQ(h->dkimCalls, 1);
  EXPECT_EQ(h->sent.size(), 1u);
}

// With no signature text and a signer that throws, each group sends kHtml byte for byte. The
// exception text lands in one log line, and the mail still counts as sent.
TEST_F(DkimEngineTest, ASigningFailureSendsTheMailUnsignedWithOneLogLine) {
  auto h = Run(false, [](const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("the key cannot sign");
  });
  auto msgs = sink_.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& m : msgs) EXPECT_EQ(m.data, kHtml);
  EXPECT_EQ(h->LogsContaining("]* DKIM signing failed, the mail goes unsigned: the key cannot sign").size(), 1u);
  std::lock_guard l(h->mu);
  EXPECT_EQ(h->sent.size(), 1u);
  EXPECT_TRUE(h->failed.empty());
}

}  // namespace
}  // namespace kovra::testpeers
