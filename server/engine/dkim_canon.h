// DKIM's "relaxed" canonicalization of header fields and body, the part of
// signing that decides which bytes a receiver hashes again.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::engine {

struct HeaderField {
  std::string name;  // as written
  std::string raw;   // the whole field, continuation lines and line ends included
};

// The header fields of `message` in order, and where its body starts (after
// the empty line; the size of the message when there is none).
std::vector<HeaderField> ParseHeaderFields(std::string_view message, size_t& bodyStart);

// "name:value" with the name in lower case, the value unfolded, runs of
// blanks made one space, blanks around the colon and at the end removed;
// followed by CR LF.
std::string RelaxedHeader(std::string_view field);

// Hands the relaxed form of `body` to `out` piece by piece: runs of blanks
// made one space, blanks at line ends and empty lines at the end removed,
// every line ending in CR LF (a lone LF counts as a line end).
void RelaxedBody(std::string_view body, const std::function<void(std::string_view)>& out);

// The same, fed piece by piece (a piece may end in the middle of a line):
// the body of a large mail is hashed as it is read.
class RelaxedBodyCanon {
 public:
  void Feed(std::string_view piece, const std::function<void(std::string_view)>& out);
  void Finish(const std::function<void(std::string_view)>& out);

 private:
  void Line(std::string_view raw, const std::function<void(std::string_view)>& out);
  std::string partial_, line_;
  size_t emptyLines_ = 0;  // held back until a line with text follows
};

}  // namespace kovra::engine
