// DKIM pieces that decide what a receiver sees: the relaxed canonical form,
// the choice of key, dkim.txt and its key files, the key generator. Whether
// signed mail verifies is checked by a real verifier in tests/e2e/dkim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "server/engine/dkim_canon.h"
#include "server/engine/dkim_signer.h"

namespace kovra::engine {
namespace {

namespace fs = std::filesystem;

// Joins the pieces RelaxedBody hands to its callback into one string.
std::string Body(std::string_view body) {
  std::string out;
  RelaxedBody(body, [&](std::string_view p) { out += p; });
  return out;
}

TEST(DkimCanon, RelaxedHeadersAndBodies) {
  // The worked example of the DKIM standard, then the edges.
  EXPECT_EQ(RelaxedHeader("A: X\r\n"), "a:X\r\n");
  // The name is lower-cased, the space before the colon is dropped, the fold and the whitespace
  // run become one space, and trailing whitespace is removed.
  EXPECT_EQ(RelaxedHeader("B : Y\t\r\n\tZ  \r\n"), "b:Y Z\r\n");
  EXPECT_EQ(RelaxedHeader("Subject:\r\n"), "subject:\r\n");
  // Trailing blank lines go, whitespace runs inside a line become one space, and whitespace at
  // line end is removed.
  EXPECT_EQ(Body(" C \r\nD \t E\r\n\r\n\r\n"), " C\r\nD E\r\n");
  // Empty and blank-only bodies canonicalize to nothing, a missing final line end is added, and
  // leading dots are kept as written.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"\r\n\r\n", ""},
      {"no line end", "no line end\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},  // a lone LF ends a line, as receivers store it
      {"a\r\n  \r\n\r\nb \r\n \t\r\n", "a\r\n\r\n\r\nb\r\n"},
      {".dot\r\n..two\r\n", ".dot\r\n..two\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.in), c.out) << c.in;

  // bodyStart is set past the blank line. The folded Subject stays one field with its raw text,
  // and a From line in the body is not a header.
  size_t bodyStart = 0;
  std::string m = "From: a@x.test\r\nSubject: one\r\n two\r\n\r\nbody\r\nFrom: not a header\r\n";
  auto fields = ParseHeaderFields(m, bodyStart);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "Subject");
  EXPECT_EQ(fields[1].raw, "Subject: one\r\n two\r\n");
  EXPECT_EQ(m.substr(bodyStart), "body\r\nFrom: not a header\r\n");
}

TEST(DkimKeys, FromHeaderDomainAndKeyChoice) {
  // The domain comes from the address in angle brackets, lower-cased, not from quoted display
  // text. The From header may be folded and in any case. No From header, or one without an
  // address, gives an empty domain.
  struct Case {
    const char* message;
    const char* domain;
  } cases[] = {
      {"From: Alice <Alice@Example.TEST>\r\n\r\n", "example.test"},
      {"To: x@y.test\r\nfrom: \"boss@fake.test\" <real@real.test>\r\n\r\n", "real.test"},
      {"From: Alice\r\n <alice@folded.test>\r\nTo: x@y.test\r\n\r\n", "folded.test"},
      {"Subject: none\r\n\r\nFrom: body@body.test\r\n", ""},
      {"From: undisclosed\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FromHeaderDomain(c.message), c.domain) << c.message;

  // The key for the From domain wins, matched without regard to case; otherwise the key for the
  // envelope sender's domain is used. With neither, or with an empty sender, there is no key.
  DkimKeyTable keys;
  keys.Add({"office.test", "s1", "o.pem", nullptr, DkimKeyType::Rsa});
  keys.Add({"lists.test", "s1", "l.pem", nullptr, DkimKeyType::Ed25519});
  const std::string fromOffice = "From: <a@Office.Test>\r\n\r\nx\r\n";
  const std::string fromElsewhere = "From: <a@elsewhere.test>\r\n\r\nx\r\n";
  ASSERT_NE(ChooseDkimKey(keys, fromOffice, "bounce@lists.test"), nullptr);
  EXPECT_EQ(ChooseDkimKey(keys, fromOffice, "bounce@lists.test")->domain, "office.test");
  ASSERT_NE(ChooseDkimKey(keys, fromElsewhere, "bounce@lists.test"), nullptr);
  EXPECT_EQ(ChooseDkimKey(keys, fromElsewhere, "bounce@lists.test")->domain, "lists.test");
  EXPECT_EQ(ChooseDkimKey(keys, fromElsewhere, "a@elsewhere.test"), nullptr);
  EXPECT_EQ(ChooseDkimKey(keys, fromElsewhere, ""), nullptr);
}

class DkimFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses a per-process folder, emptied first so an earlier run's files do not count.
    root_ = (fs::temp_directory_path() / ("kovra-dkim-" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ + rel) << text; }
  // Returns permission bits only, for comparing with octal modes.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string root_;
};

TEST_F(DkimFolder, KeygenWritesPrivateFilesAndTheTableAndReplacesTheDomainsLine) {
  // The record name uses the domain lower-cased. An RSA key gives at least 390 base64 characters,
  // and the test expects SplitTxtRecord to return more than one piece for it.
  auto rsa = GenerateDkimKey(root_, "Office.test", "s2026", DkimKeyType::Rsa);
  ASSERT_EQ(rsa.error, "");
  EXPECT_EQ(rsa.recordName, "s2026._domainkey.office.test");
  EXPECT_TRUE(std::regex_match(rsa.record, std::regex("v=DKIM1; k=rsa; p=[A-Za-z0-9+/]{390,}=*")));
  EXPECT_GT(SplitTxtRecord(rsa.record).size(), 1u);
  auto ed = GenerateDkimKey(root_, "office.test", "ed1", DkimKeyType::Ed25519);
  ASSERT_EQ(ed.error, "");
  // Ed25519 records carry the 32 raw bytes.
  EXPECT_TRUE(std::regex_match(ed.record, std::regex("v=DKIM1; k=ed25519; p=[A-Za-z0-9+/]{43}=")));
  // The folder is 0700 and the key file and table are 0600, so only the owner may read them.
  EXPECT_EQ(Mode(root_ + "DKIM"), 0700u);
  EXPECT_EQ(Mode(root_ + "DKIM/" + ed.keyFile), 0600u);
  EXPECT_EQ(Mode(root_ + "dkim.txt"), 0600u);

  std::vector<std::string> problems;
  DkimKeyTable keys = DkimKeyTable::Load(root_, problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(keys.Size(), 1u);  // the second key replaced the domain's first line
  // Lookup ignores case.
  EXPECT_EQ(keys.Find("OFFICE.test")->selector, "ed1");
  EXPECT_EQ(keys.Find("office.test")->type, DkimKeyType::Ed25519);

  // Names that would leave the folder or break the table are refused; an
  // existing key file is never overwritten.
  for (auto [domain, selector] : {std::pair{"../x", "s"}, {"a:b.test", "s"}, {"x.test", "a/b"}, {"", "s"}})
    EXPECT_NE(GenerateDkimKey(root_, domain, selector, DkimKeyType::Rsa).error, "") << domain << " " << selector;
  // Even with another key type, the existing file for office.test and selector ed1 blocks a new
  // key.
  EXPECT_NE(GenerateDkimKey(root_, "office.test", "ed1", DkimKeyType::Rsa).error, "");
}

TEST_F(DkimFolder, TableLinesThatCannotBeUsedAreSkippedAndTold) {
  ASSERT_EQ(GenerateDkimKey(root_, "good.test", "s", DkimKeyType::Ed25519).error, "");
  Write("outside.pem", "");
  // outside.pem holds a real key, so the three path lines below fail because of where the file is,
  // not its content.
  fs::copy_file(root_ + "DKIM/good.test.s.pem", root_ + "outside.pem", fs::copy_options::overwrite_existing);
  fs::create_symlink(root_ + "outside.pem", root_ + "DKIM/link.pem");
  Write("DKIM/notakey.pem", "hello\n");
  std::string good;
  {
    std::ifstream f(root_ + "dkim.txt");
    std::getline(f, good);
  }
  Write("dkim.txt",
        "# comment\r\n\r\n"
        "climb.test:s:../outside.pem\r\n"
        "abs.test:s:" + root_ + "outside.pem\r\n"
        "link.test:s:link.pem\r\n"
        "missing.test:s:missing.pem\r\n"
        "junk.test:s:notakey.pem\r\n"
        "only-two-fields\r\n"
        "bad domain:s:x.pem\r\n" +
            good + "\r\n");
  std::vector<std::string> problems;
  DkimKeyTable keys = DkimKeyTable::Load(root_, problems);
  EXPECT_EQ(keys.Size(), 1u);
  EXPECT_NE(keys.Find("good.test"), nullptr);
  // Expects one problem per bad line, in file order; the good last line still loads.
  ASSERT_EQ(problems.size(), 7u);
  EXPECT_NE(problems[0].find("line 3: the key file \"../outside.pem\" is not inside the DKIM folder"),
            std::string::npos);
  EXPECT_NE(problems[1].find("not inside"), std::string::npos);
  EXPECT_NE(problems[2].find("not inside"), std::string::npos);  // a link out of the folder
  EXPECT_NE(problems[3].find("cannot read"), std::string::npos);
  EXPECT_NE(problems[4].find("no PEM private key"), std::string::npos);
  EXPECT_NE(problems[5].find("not \"domain:selector:key file\""), std::string::npos);
  EXPECT_NE(problems[6].find("plain DNS name"), std::string::npos);
}

TEST_F(DkimFolder, AKeyOthersMayReadIsUsedWithAWarning) {
  ASSERT_EQ(GenerateDkimKey(root_, "open.test", "s", DkimKeyType::Ed25519).error, "");
  for (mode_t mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(mode);
    fs::permissions(root_ + "DKIM/open.test.s.pem", static_cast<fs::perms>(mode));
    std::vector<std::string> problems;
    DkimKeyTable keys = DkimKeyTable::Load(root_, problems);
    EXPECT_NE(keys.Find("open.test"), nullptr);  // still signs
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("line 1: the key file \"open.test.s.pem\" may be read by other users"),
              std::string::npos)
        << problems[0];
  }
  // Back at 0600, the warning is gone.
  fs::permissions(root_ + "DKIM/open.test.s.pem", static_cast<fs::perms>(0600));
  std::vector<std::string> problems;
  DkimKeyTable::Load(root_, problems);
  EXPECT_TRUE(problems.empty());
}

TEST_F(DkimFolder, SignatureHeaderNamesThePresentHeadersAndOversignsFrom) {
  ASSERT_EQ(GenerateDkimKey(root_, "office.test", "s", DkimKeyType::Ed25519).error, "");
  std::vector<std::string> problems;
  DkimKeyTable keys = DkimKeyTable::Load(root_, problems);
  std::string m = "Received: x\r\nFrom: a@office.test\r\nTo: b@x.test\r\nSubject: hi\r\nX-Other: 1\r\n\r\nbody\r\n";
  // A fixed timestamp keeps t= predictable.
  std::string h = DkimSign(*keys.Find("office.test"), m, 1797100000);
  // Folded continuation lines are joined with one space, so the tags can be matched on one line.
  std::string flat = std::regex_replace(h, std::regex("\r\n[\t ]+"), " ");
  EXPECT_EQ(flat.substr(flat.size() - 2), "\r\n");
  // Received and X-Other are not listed, and a second from follows subject.
  EXPECT_NE(flat.find("a=ed25519-sha256; c=relaxed/relaxed; d=office.test; s=s; t=1797100000; "
                      "h=from:to:subject:from; bh="),
            std::string::npos)
      << flat;
  // No body length tag is written.
  EXPECT_EQ(flat.find("l="), std::string::npos);
  // Every folded line ends in CR LF.
  EXPECT_EQ(std::regex_replace(h, std::regex("\r\n"), "").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kovra::engine

namespace kovra::engine {
namespace {

// The file read in pieces gives the header and the body hash the whole text
// gives, wherever the pieces fall; the canonical body is the same fed a
// byte at a time.
TEST_F(DkimFolder, SigningTheFileInPiecesEqualsSigningTheWholeText) {
  ASSERT_EQ(GenerateDkimKey(root_, "office.test", "s", DkimKeyType::Ed25519).error, "");
  std::vector<std::string> problems;
  DkimKeyTable keys = DkimKeyTable::Load(root_, problems);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " \t with  blanks \r\n" + (i % 7 ? "" : "\r\n");
  // Covers a trailing run of blank lines, a message ending after its headers with no blank line,
  // bare LF line ends and a big body.
  const std::vector<std::string> messages = {
      "From: a@office.test\r\nSubject: hi\r\n\r\nbody\r\n\r\n\r\n",
      "From: a@office.test\r\nTo: b@x.test\r\n\r\n",
      "From: a@office.test\r\n",
      "From: a@office.test\nSubject: bare\n\nline one  \nline two\n\n",
      "From: a@office.test\r\nSubject: big\r\n\r\n" + big + "no final line end",
  };
  int n = 0;
  for (const auto& m : messages) {
    SCOPED_TRACE(m.substr(0, 40));
    std::string path = root_ + "m" + std::to_string(n++) + ".eml";
    // Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << m;
    MessageSource source;
    ASSERT_TRUE(source.Open(path));
    // Signing from the file must give the same header as signing the string.
    EXPECT_EQ(DkimSign(*keys.Find("office.test"), source, 1797100000),
              DkimSign(*keys.Find("office.test"), m, 1797100000));
    EXPECT_EQ(ChooseDkimKey(keys, source, "x@elsewhere.test"), keys.Find("office.test"));
    std::string whole, byteByByte;
    RelaxedBody(m, [&](std::string_view p) { whole += p; });
    RelaxedBodyCanon canon;
    // Feeding one byte at a time splits every CR LF pair and whitespace run across calls. Finish's
    // output completes the body.
    for (char c : m) canon.Feed(std::string_view(&c, 1), [&](std::string_view p) { byteByByte += p; });
    canon.Finish([&](std::string_view p) { byteByByte += p; });
    EXPECT_EQ(byteByByte, whole);
  }
}

}  // namespace
}  // namespace kovra::engine
