// What a certificate changes in the plain part of the conversation: the
// STARTTLS offer, its refusals, AUTH held back until the session is
// encrypted, and the certificate read again at a settings reload. The
// encrypted part is driven by real clients in tests/e2e/tls.
#include <string>
#include <vector>

#include "receive_fixture.h"
#include "server/tls/tls.h"

namespace kovra::testing {
namespace {

class TlsDialogueTest : public ReceiveFixture {
 protected:
  void UseCertificate(ServerSettings& s) {
    std::string error;
    ASSERT_TRUE(tls::MakeTestCertificate(dir_ + "certs", "relay.test", cert_, key_, error)) << error;
    s.TLSCertFile = cert_;
    s.TLSKeyFile = key_;
  }
  std::string cert_, key_;
};

TEST_F(TlsDialogueTest, WithoutCertificateNothingChanges) {
  Start();
  auto c = Connected();
  EXPECT_EQ(c->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");
  EXPECT_EQ(c->Command("STARTTLS"), "500 Syntax Error");
  EXPECT_EQ(c->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
}

TEST_F(TlsDialogueTest, CertificateOffersStartTlsAndHoldsBackAuth) {
  Start([this](ServerSettings& s) { UseCertificate(s); });
  ASSERT_TRUE(LogHas(dir_ + "Mailbox/Status.txt", "]TLS certificate loaded: STARTTLS is offered."));
  struct Case {
    std::vector<std::pair<std::string, std::string>> script;
  };
  const std::vector<Case> cases = {
      // AUTH is not offered before TLS, since it would be refused.
      {{{"EHLO pc", "250-localhost\n250-STARTTLS\n250 HELP"},
        {"AUTH LOGIN", "538 Encryption required for requested authentication mechanism"},
        {"AUTH LOGIN Ym9i", "538 Encryption required for requested authentication mechanism"},
        // The refusals are not failed logins: the connection stays open.
        {"AUTH LOGIN", "538 Encryption required for requested authentication mechanism"},
        {"AUTH LOGIN", "538 Encryption required for requested authentication mechanism"},
        {"STARTTLS now", "501 Syntax Error in parameters or arguments"},
        {"NOOP", "250 Ok"}}},
      // HELO greets as before; the mail can still go in plain text.
      {{{"HELO pc", "250 Hello pc"}, {"MAIL FROM:<a@b.c>", "250 Ok"}, {"STARTTLS", "220 Ready to start TLS"}}},
  };
  for (const auto& k : cases) {
    auto c = Connected();
    for (const auto& [send, expect] : k.script) EXPECT_EQ(c->Command(send), expect) << send;
  }
}

TEST_F(TlsDialogueTest, RequireTlsForAuthOffLetsAuthInPlainText) {
  Start([this](ServerSettings& s) {
    UseCertificate(s);
    s.RequireTLSForAuth = false;
  });
  auto c = Connected();
  EXPECT_EQ(c->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250-STARTTLS\n250 HELP");
  EXPECT_EQ(c->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
}

TEST_F(TlsDialogueTest, CertificateIsReadAgainAtReloadAndABadOneTurnsStartTlsOff) {
  Start([](ServerSettings& s) {
    s.TLSCertFile = "/nonexistent/cert.pem";
    s.TLSKeyFile = "/nonexistent/key.pem";
  });
  const std::string status = dir_ + "Mailbox/Status.txt";
  ASSERT_TRUE(LogHas(status, "]Receive server started"));
  EXPECT_TRUE(LogHas(status, "]Can not load the TLS certificate - /nonexistent/cert.pem"));
  EXPECT_EQ(Connected()->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");

  ServerSettings s = *settings_->Get();
  UseCertificate(s);
  settings_->Set(s);
  ctx_->hooks.ApplyReceiveSettings();
  auto open = Connected();
  EXPECT_EQ(open->Command("EHLO pc"), "250-localhost\n250-STARTTLS\n250 HELP");

  // A key that no longer matches (a certificate renewed without its key).
  std::string otherCert, otherKey, error;
  ASSERT_TRUE(tls::MakeTestCertificate(dir_ + "other", "relay.test", otherCert, otherKey, error)) << error;
  s.TLSKeyFile = otherKey;
  settings_->Set(s);
  ctx_->hooks.ApplyReceiveSettings();
  EXPECT_TRUE(LogHas(status, "]Can not load the TLS certificate - " + otherKey));
  EXPECT_EQ(Connected()->Command("EHLO pc"), "250-localhost\n250-AUTH LOGIN\n250 HELP");
  // A connection keeps the certificate it started with.
  EXPECT_EQ(open->Command("STARTTLS"), "220 Ready to start TLS");
}

}  // namespace
}  // namespace kovra::testing
