/*
 * Table tests for shared helpers: elapsed-time text, MIME encoded-word decoding and its error,
 * prepending to a message buffer, recipient line suffixes, single-component names, version texts
 * and the greeting name. Outputs are compared exactly, so spacing changes fail.
 */
#include <gtest/gtest.h>

#include "common/greeting_name.h"
#include "common/records.h"
#include "common/routines.h"

namespace kovra {
namespace {

// Zero and negative spans read "none", and a span of exact whole seconds prints no seconds. For
// example, 61500 gives one minute and then "    1.50", with the seconds padded to eight places and
// two decimals. Zero days or hours are left out.
TEST(FormatElapsedTime, Table) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "none"},
      {-5, "none"},
      {1000, ""},
      {1500, "    1.50 second(s)"},
      {60000, "1 minute(s) "},
      {61500, "1 minute(s)     1.50 second(s)"},
      {1800000, "30 minute(s) "},
      {86400000 + 3600000 + 60000 + 1000, "1 day(s) 1 hour(s) 1 minute(s) "},
      {2 * 86400000LL + 5 * 3600000 + 12345, "2 day(s) 5 hour(s)    12.35 second(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsedTime(c.ms), c.text) << c.ms;
}

// In Q text, "_" becomes a space, and "=" followed by two upper-case hex digits becomes that byte.
// Anything else stays as written.
TEST(DecodeMimeHeader, Table) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"  plain text  ", "plain text"},
      {"=?ISO-8859-1?Q?Caf=E9_au_lait?=", "Caf\xE9 au lait"},
      {"Hello =?UTF-8?B?w6l0w6k=?=", "Hello \xC3\xA9t\xC3\xA9"},
      {"=?x?X?a_b=41?=", "a bA"},             // unknown letter decodes as Q
      {"=?x?q?lower=41?=", "lowerA"},         // letter is upper-cased
      {"=?x?Q?a=4?=", "a=4"},                 // '=' without two hex digits stays
      {"=?x?Q?a=e9?=", "a=e9"},               // hex digits must be upper case
      {"=?x?Q?ends=?=", "ends"},              // trailing '=' is dropped
      {"=?x?Q?=41B?=", "AB"},                 // text starting with '=' is read whole
      {"=?a?Q?one?= and =?a?Q?two?=", "one and two"},
      {"=?a?Q?one?= =?a?Q?two?=", "one two"},  // text between words stays
      {"=?a?B?YWJj?=", "abc"},
      {"=?a?U?#86)C?=", "abc"},               // one uuencoded line
      {"no close =?a?Q?open", "no close =?a?Q?open"},
      {"=?nocharset", "=?nocharset"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMimeHeader(c.in), c.out) << c.in;
}

// A malformed uuencoded word throws UUCodeError instead of returning text.
TEST(DecodeMimeHeader, BadUuencodeRaisesFormatError) {
  try {
    DecodeMimeHeader("=?a?U?#\x7f\x7f?=");
    FAIL() << "no error";
  } catch (const UUCodeError& e) {
    EXPECT_STREQ(e.what(), "UUCODE: Message format error");
  }
}

TEST(Streams, PrependKeepsOldContent) {
  std::string s = "body";
  PrependToStream(s, "X");
  EXPECT_EQ(s, "Xbody");
  PrependLineToStream(s, "Received: by me");
  EXPECT_EQ(s, "Received: by me\r\nXbody");
}

TEST(RecipientLines, StateAddressAndReset) {
  // The state is the number after "?", or -1 when there is none. A reset keeps the text before the
  // first "?" and writes state 0.
  EXPECT_EQ(RecipientLineState("a@b.c?4"), 4);
  EXPECT_EQ(RecipientLineState("a@b.c"), -1);
  EXPECT_EQ(RecipientLineAddress("a@b.c?1"), "a@b.c");
  EXPECT_EQ(ResetRecipientLine("a@b.c?5"), "a@b.c?0");
  EXPECT_EQ(ResetRecipientLine("a@b.c?x?3"), "a@b.c?0");
  EXPECT_EQ(ResetRecipientLine("noquestion"), "noquestion");
}

TEST(PlainNames, OnlySinglePathComponents) {
  // "..." passes because only "." and ".." are refused among dot names. Slashes, backslashes and
  // an embedded NUL make a name not plain.
  for (const char* ok : {"bob", "a.b", "x_y-1", "..."}) EXPECT_TRUE(IsPlainName(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("..\\x"), std::string("a\0b", 3)})
    EXPECT_FALSE(IsPlainName(bad)) << bad;
}

TEST(Version, ServerVersionTexts) {
  EXPECT_EQ(GetFileVersionText(0), "1.0");
  EXPECT_EQ(GetFileVersionText(1), "1.0.1.80");
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The greeting name: a dotted host name, else a dotted canonical name, else
// none (the connection's address literal is used then).
TEST(GreetingName, FullNameOrAddressLiteral) {
  struct Case {
    const char* host;
    const char* canonical;
    const char* fqdn;
  } cases[] = {
      {"vm", "vm", ""},
      {"vm", "vm.office.example", "vm.office.example"},
      {"mail.office.example", "localhost", "mail.office.example"},
      {"vm", "vm.office.example.", "vm.office.example"},  // the root dot
      {"vm", "localhost", ""},
      {"vm", ".broken.", ""},
      {"vm", "a..b", ""},
      {"", "", ""},
  };
  // A dotted host name wins. A canonical name is used only if it has a dot, is not localhost and
  // has no empty label, and its trailing root dot is removed.
  for (const auto& c : cases) EXPECT_EQ(FqdnFrom(c.host, c.canonical), c.fqdn) << c.host << " / " << c.canonical;
  EXPECT_EQ(AddressLiteral("192.0.2.10"), "[192.0.2.10]");
  EXPECT_EQ(AddressLiteral("2001:db8::1"), "[IPv6:2001:db8::1]");
  EXPECT_EQ(GreetingNameInUse(0, "ignored", "vm.office.example"), "vm.office.example");
  // With 0 the found name is used, and with 2 the configured name, trimmed, unless it is blank.
  // When nothing is known, the result is a note rather than a name.
  EXPECT_NE(GreetingNameInUse(0, "", "").find("address literal"), std::string::npos);
  EXPECT_EQ(GreetingNameInUse(2, " relay.office.example ", "vm.office.example"), "relay.office.example");
  EXPECT_EQ(GreetingNameInUse(2, "  ", "vm.office.example"), "vm.office.example");
  EXPECT_NE(GreetingNameInUse(1, "", "").find("server contacted"), std::string::npos);
}

}  // namespace
}  // namespace kovra
