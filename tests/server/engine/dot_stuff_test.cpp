// Dot-stuffing as the mail goes out in pieces: whatever the piece size, the
// pieces joined are the stuffed text, so a dot at the start of a line is
// never missed where a line straddles two pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/engine/smtp_client.h"

namespace kovra::engine {
namespace {

// The rule spelt out character by character: a dot opening a line gets
// another, and the text ends with CR LF (a lone CR at the end becomes one).
std::string Reference(const std::string& m) {
  std::string out;
  bool lineStart = true;
  for (char c : m) {
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
    if (!out.empty() && out.back() == '\r') out.pop_back();
    out += "\r\n";
  }
  return out;
}

TEST(DotStuff, PiecesJoinedAreTheStuffedTextForEveryPieceSize) {
  std::string longLines;
  for (int i = 0; i < 300; ++i) longLines += (i % 3 == 0 ? "." : "") + std::string(i * 7 % 200, 'x') + "\r\n";
  const std::vector<std::string> texts = {
      "",
      ".",
      "\r",
      "a",
      ".\r\n",
      "..\r\n",
      "Subject: s\r\n\r\n.\r\n..\r\n...\r\n.x\r\n..x\r\n",
      "no final line end",
      "ends in a dot line\r\n.",
      "ends in a lone CR\r",
      "bare\nline\n.ends\n",
      std::string(200000, 'y') + "\r\n.after a long line\r\n",
      longLines,
  };
  for (const auto& text : texts) {
    const std::string expected = Reference(text);
    EXPECT_EQ(DotStuff(text), expected) << text.substr(0, 40);
    for (size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u, 65536u}) {
      std::string joined;
      size_t pieces = 0, largest = 0;
      DotStuffInPieces(text, piece, [&](std::string_view p) {
        EXPECT_FALSE(p.empty());
        joined.append(p);
        ++pieces;
        largest = std::max(largest, p.size());
      });
      EXPECT_EQ(joined, expected) << "piece " << piece << ": " << text.substr(0, 40);
      EXPECT_LE(largest, piece + 2) << "piece " << piece;
      EXPECT_GE(pieces, expected.size() / (piece + 2)) << "piece " << piece;
    }
  }
}

// Fed as a file is read: whatever the read sizes (a line, a CR LF, the
// final lone CR split across reads), the stuffed text is the same.
TEST(DotStuff, FedInReadsOfAnySizeGivesTheSameText) {
  const std::vector<std::string> texts = {
      "",  "\r", ".", "ab\r", "ab\r\n", "a\r\n.b\r\n..c\r\n", "x\n\r", "x\n\r.y", "\r\r",
      "Subject: s\r\n\r\n.\r\n.x\r\nend", "a\r\r\n.\r\n" + std::string(70000, 'z') + "\r\n.q\r",
  };
  for (const auto& text : texts) {
    const std::string expected = Reference(text);
    for (size_t read : {1u, 2u, 3u, 5u, 64u, 100000u}) {
      for (size_t piece : {1u, 4u, 65536u}) {
        std::string joined;
        size_t largest = 0;
        DotStuffer stuffer(piece, [&](std::string_view p) {
          EXPECT_FALSE(p.empty());
          joined.append(p);
          largest = std::max(largest, p.size());
        });
        for (size_t at = 0; at < text.size(); at += read) stuffer.Feed(std::string_view(text).substr(at, read));
        stuffer.Finish();
        EXPECT_EQ(joined, expected) << "read " << read << " piece " << piece << ": " << text.substr(0, 20);
        EXPECT_LE(largest, piece);
      }
    }
  }
}

}  // namespace
}  // namespace kovra::engine
