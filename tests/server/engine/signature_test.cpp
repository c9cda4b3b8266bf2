// The signature rewrite, checked by parsing what the sink received.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "server/engine/signature.h"
#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// A two-part alternative message with a custom header, plain lines that begin with one, two or
// three dots, and a quoted-printable HTML part whose closing body tag marks where an HTML
// signature can be placed.
const char* kAlternative =
    "From: alice@origin.test\r\n"
    "To: bob@example.test\r\n"
    "Subject: Quarterly figures\r\n"
    "X-Custom-Header: keep me\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Plain body line.\r\n"
    ".A line that starts with a dot.\r\n"
    ".\r\n"
    "..\r\n"
    "...\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<html><body><p>Html body.</p></body></html>\r\n"
    "--b1--\r\n";

// What Parse extracts from one received message: the text of the plain part and of the other text
// part, each image part's Content-ID in tree order (empty when it has none), and the top-level
// X-Custom-Header value.
struct Parts {
  std::string plain, html;
  std::vector<std::string> imageIds;
  std::string custom;
};

// Callback for g_mime_message_foreach, with data pointing at the Parts being filled; the first
// argument, the parent, is ignored. Any text subtype other than plain is stored in html, and a
// later part of the same kind overwrites an earlier one.
void Collect(GMimeObject*, GMimeObject* part, gpointer data) {
  auto& p = *static_cast<Parts*>(data);
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  std::string type = g_mime_content_type_get_media_type(ct);
  std::string sub = g_mime_content_type_get_media_subtype(ct);
  if (GMIME_IS_TEXT_PART(part)) {
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string text = t ? t : "";
    // The decoded text is an allocated copy, so it is freed once it has been copied into the
    // std::string.
    g_free(t);
    text = std::regex_replace(text, std::regex("\r\n"), "\n");  // compare line texts only
    (sub == "plain" ? p.plain : p.html) = text;
  } else if (type == "image") {
    const char* id = g_mime_object_get_content_id(part);
    p.imageIds.push_back(id ? id : "");
  }
}

// An unparsable message gives an empty Parts instead of stopping the test, so the checks that
// follow report what is missing.
Parts Parse(const std::string& data) {
  // The static initializer runs g_mime_init once, on the first Parse call, and never again in the
  // process.
  static bool init = (g_mime_init(), true);
  (void)init;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  Parts p;
  if (m) {
    g_mime_message_foreach(m, Collect, &p);
    // Only the top-level message's header is read, so a header inside a nested part would not
    // count.
    const char* h = g_mime_object_get_header(GMIME_OBJECT(m), "X-Custom-Header");
    p.custom = h ? h : "";
    g_object_unref(m);
  }
  // The parser and stream are released even when no message was built; the message itself is
  // released above only if it exists.
  g_object_unref(parser);
  g_object_unref(s);
  return p;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Ok());
    std::filesystem::create_directories(sig_.Path());
    WriteFileText(sig_ / "logo.png", std::string("\x89PNG\r\n\x1a\nfake image bytes", 24));
  }
  std::vector<ReceivedMail> SendAll(bool add, const std::vector<std::string>& bodies) {
    TDeliveryEngineProperties p;
    p.UseGroup = true;
    p.SendTimeOut = 5000;
    p.SignatureFolder = sig_.Path();
    EngineHarness h(p);
    h.addSignature = add;
    TSMTPList r;
    r.host = "127.0.0.2";
    r.port = sink_.Port();
    h.generalRoutes = {r};
    for (const auto& b : bodies) h.AddMail("alice@origin.test", {"bob@example.test?0"}, b);
    h.Start();
    EXPECT_TRUE(h.WaitReports(bodies.size()));
    // The harness's result lists are guarded by its mutex, so sent is read under the lock.
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.sent.size(), bodies.size());
    return sink_.Messages();
  }
  SmtpSink sink_{"127.0.0.2", FreePort()};
  TempDir sig_;
};

TEST_F(SignatureTest, TextAndHtmlSignaturesGoIntoTheirPartsWithInlineImages) {
  // The text signature opens with the "-- " separator line. Its CRLF line ends are compared as LF
  // after Parse.
  WriteFileText(sig_ / "TextSign.txt", "-- \r\nAlice Example\r\nOrigin Ltd.\r\n");
  // Two images are referenced: a local file, which must be attached and referenced by cid:, and a
  // remote URL written with an upper-case tag and single quotes, which must be left as it is.
  WriteFileText(sig_ / "HTMLSign.txt",
                "<div class=sig><img src=\"file://" + sig_.Path() + "/logo.png\"> <b>Alice</b>"
                "<IMG SRC='http://www.origin.test/web.png'></div>");
  // The same message is sent twice so that the content ids from the two rewrites can be compared.
  auto msgs = SendAll(true, {kAlternative, kAlternative});
  ASSERT_EQ(msgs.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& m : msgs) {
    Parts p = Parse(m.data);
    EXPECT_EQ(p.custom, "keep me");
    // The signature must follow the original plain text directly, and the lines that begin with
    // dots must arrive unchanged.
    EXPECT_NE(p.plain.find("Plain body line.\n.A line that starts with a dot.\n.\n..\n...\n-- \nAlice Example\nOrigin Ltd."), std::string::npos)
        << p.plain;
    auto sigAt = p.html.find("<div class=sig>");
    ASSERT_NE(sigAt, std::string::npos) << p.html;
    EXPECT_LT(sigAt, p.html.find("</body>"));  // inserted before the closing tag
    EXPECT_NE(p.html.find("http://www.origin.test/web.png"), std::string::npos);
    ASSERT_EQ(p.imageIds.size(), 1u);  // only the local file is attached
    std::smatch cid;
    // The id after cid: must be an upper-case GUID followed by @ and a domain that runs to the
    // closing quote. The captured id must equal the attached image's Content-ID.
    std::regex guid("cid:([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}@[^\"]+)");
    ASSERT_TRUE(std::regex_search(p.html, cid, guid)) << p.html;
    EXPECT_EQ(cid[1].str(), p.imageIds[0]);
    ids.push_back(p.imageIds[0]);
  }
  EXPECT_NE(ids[0], ids[1]);  // every message gets fresh content ids
}

TEST_F(SignatureTest, BlankTextSignatureAndHtmlWithoutBodyTag) {
  // A text signature made only of spaces and blank lines must leave the plain part exactly as it
  // was.
  WriteFileText(sig_ / "TextSign.txt", "   \r\n\r\n  \r\n");
  WriteFileText(sig_ / "HTMLSign.txt", "<p>Signed</p>");
  // The HTML part has no body tag, so the signature is expected on a new line right after the
  // fragment.
  std::string noBody =
      "From: a@origin.test\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"q\"\r\n\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nJust text.\r\n--q\r\nContent-Type: text/html\r\n\r\n<p>Fragment only</p>\r\n--q--\r\n";
  auto msgs = SendAll(true, {noBody});
  ASSERT_EQ(msgs.size(), 1u);
  Parts p = Parse(msgs[0].data);
  EXPECT_EQ(p.plain, "Just text.");  // unchanged
  EXPECT_NE(p.html.find("<p>Fragment only</p>\n<p>Signed</p>"), std::string::npos) << p.html;
}

TEST_F(SignatureTest, WithoutSignatureTheFileGoesOutByteForByte) {
  // A signature file exists, but addSignature is false, so none of it may appear in the output.
  WriteFileText(sig_ / "TextSign.txt", "would be added");
  // Lines starting with dots arrive as stored (the file holds the text as
  // its sender meant it). A file without a final line break still ends cleanly.
  std::string stored = std::string(kAlternative);
  // More lines that begin with dots are placed just before the closing boundary, so they are the
  // last lines of the stored file.
  stored.insert(stored.find("--b1--"), ".\r\n..\r\n...\r\n.x\r\n.hidden\r\n");
  const std::string& expected = stored;
  // The second body has no final line break, and the sink must receive it with only one CRLF
  // appended.
  auto msgs = SendAll(false, {stored, "Subject: short\r\n\r\nno line break"});
  ASSERT_EQ(msgs.size(), 2u);
  // The results are compared as sets because the two mails may reach the sink in either order.
  std::set<std::string> got = {msgs[0].data, msgs[1].data};
  EXPECT_EQ(got, (std::set<std::string>{expected, "Subject: short\r\n\r\nno line break\r\n"}));
}

TEST_F(SignatureTest, AMissingImageFailsTheMailAfterTheAttempts) {
  // The HTML signature names an image file that does not exist, so the rewrite cannot finish.
  WriteFileText(sig_ / "HTMLSign.txt", "<img src=\"file:///nonexistent/logo.png\">");
  TDeliveryEngineProperties p;
  p.UseGroup = true;
  p.SendTimeOut = 5000;
  p.SignatureFolder = sig_.Path();
  EngineHarness h(p);
  h.addSignature = true;
  TSMTPList r;
  r.host = "127.0.0.2";
  r.port = sink_.Port();
  h.generalRoutes = {r};
  h.AddMail("alice@origin.test", {"bob@example.test?0"}, kAlternative);
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_EQ(h.LogsContaining("]* Can not open the mail file \"").size(), 1u);
  EXPECT_TRUE(sink_.Messages().empty());
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.failed.size(), 1u);
  // The recipient's suffix goes from ?0 to ?5, which the metrics test's ClassifyFailure cases
  // count as a Transfer failure.
  EXPECT_EQ(h.failed[0].mail.to, std::vector<std::string>{"bob@example.test?5"});
}

}  // namespace
}  // namespace kovra::testpeers

namespace kovra::testpeers {
namespace {

// Which parts take the signature: only the text a mail program shows as the
// message. An attached file arrives as it was sent, a forwarded message keeps
// its text, and signed or encrypted mail is sent exactly as stored.
TEST(SignaturePlacement, OnlyTheShownMessageTextIsSigned) {
  // AddSignature is called directly here, without an engine, so each case checks only how the
  // rewrite handles the message's structure.
  TempDir sig;
  std::filesystem::create_directories(sig.Path());
  WriteFileText(sig / "TextSign.txt", "-- Sent through the office relay.\r\n");
  WriteFileText(sig / "logo.png", std::string("\x89PNG\r\n\x1a\nfake image bytes", 24));
  WriteFileText(sig / "HTMLSign.txt", "<p>Office</p><img src=\"file://" + sig.Path() + "/logo.png\">");
  const std::string head = "From: a@origin.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  // A text/plain part that is an attachment with a filename. Its line "file line" must arrive
  // still followed directly by the next boundary.
  const std::string notes = "--m\r\nContent-Type: text/plain; name=notes.txt\r\n"
                            "Content-Disposition: attachment; filename=notes.txt\r\n\r\nfile line\r\n";
  struct Case {
    const char* name;
    std::string message;
    int signedParts;       // parts ending in the text signature
    bool bytesUnchanged;   // the whole message goes out as stored
  } cases[] = {
      {"body and an attached text file",
       head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n" +
           notes + "--m--\r\n",
       1, false},
      {"an inline text part is message text",
       head + "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nbody\r\n", 1, false},
      {"a single part that is an attachment",
       head + "Content-Type: text/plain\r\nContent-Disposition: ATTACHMENT; filename=a.txt\r\n\r\nfile\r\n", 0, false},
      {"a forwarded message keeps its text",
       head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
              "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--m--\r\n",
       1, false},
      {"OpenPGP signed",
       head + "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n"
              "--s\r\nContent-Type: text/plain\r\n\r\nsigned body\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n"
              "-----BEGIN PGP SIGNATURE-----\r\nxyz\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n",
       0, true},
      {"OpenPGP encrypted",
       head + "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
              "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--e\r\nContent-Type: application/octet-stream\r\n\r\n"
              "-----BEGIN PGP MESSAGE-----\r\nabc\r\n-----END PGP MESSAGE-----\r\n--e--\r\n",
       0, true},
      {"S/MIME opaque",
       head + "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nMIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABA==\r\n",
       0, true},
      {"a signed part inside a mixed message stays as it was",
       head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
              "--m\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n"
              "--s\r\nContent-Type: text/plain\r\n\r\nsigned body\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--s--\r\n"
              "--m--\r\n",
       1, false},
  };
  // Each case runs through AddSignature with the signature folder and a host name.
  for (const auto& c : cases) {
    std::string out = engine::AddSignature(c.message, sig.Path(), "host.example.test");
    // Signed, encrypted and S/MIME messages must come back byte for byte.
    if (c.bytesUnchanged) {
      EXPECT_EQ(out, c.message) << c.name;
      continue;
    }
    size_t count = 0;
    // Each search restarts one character past the previous match, so every occurrence of the
    // signature line is counted once.
    for (size_t at = out.find("-- Sent through the office relay."); at != std::string::npos;
         at = out.find("-- Sent through the office relay.", at + 1))
      ++count;
    EXPECT_EQ(count, static_cast<size_t>(c.signedParts)) << c.name << "\n" << out;
    // What must arrive as sent still does.
    for (const char* kept : {"file line\r\n--m", "inner text\r\n--m", "signed body\r\n--s", "file\r\n"})
      if (c.message.find(kept) != std::string::npos) EXPECT_NE(out.find(kept), std::string::npos) << c.name << ": " << kept;
  }
}

}  // namespace
}  // namespace kovra::testpeers
