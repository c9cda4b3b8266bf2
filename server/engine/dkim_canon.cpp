/*
 * Produces DKIM relaxed canonical text. Header fields are split from the raw message, with
 * continuation lines joined to their field, and each field is rewritten as lower-case name, colon,
 * compressed value and CR LF. The body is canonicalized line by line. RelaxedBodyCanon keeps an
 * unfinished line in partial_ across pieces and counts empty lines until text follows, so empty
 * lines at the end never reach the output.
 */
#include "server/engine/dkim_canon.h"

namespace kovra::engine {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// One line without its line end: runs of blanks become one space, blanks at
// the end go.
void CompressLine(std::string_view line, std::string& out) {
  // A space is written only before the next non-blank, so trailing blanks vanish: a, two blanks,
  // b, one blank gives "a b".
  bool pendingSpace = false;
  for (char c : line) {
    if (Blank(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
}

}  // namespace

std::vector<HeaderField> ParseHeaderFields(std::string_view m, size_t& bodyStart) {
  std::vector<HeaderField> fields;
  size_t pos = 0;
  bodyStart = m.size();
  while (pos < m.size()) {
    size_t eol = m.find('\n', pos);
    size_t next = eol == std::string_view::npos ? m.size() : eol + 1;
    std::string_view line = m.substr(pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) {
      bodyStart = next;
      break;
    }
    // A line starting with a blank continues the previous field; before any field it starts a
    // field of its own.
    if (Blank(line[0]) && !fields.empty()) {
      fields.back().raw += line;
    } else {
      size_t colon = bare.find(':');
      std::string_view name = colon == std::string_view::npos ? bare : bare.substr(0, colon);
      while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
      fields.push_back({std::string(name), std::string(line)});
    }
    pos = next;
  }
  return fields;
}

std::string RelaxedHeader(std::string_view field) {
  size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
  std::string out;
  out.reserve(field.size() + 2);
  for (char c : name) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  out += ':';
  if (colon != std::string_view::npos) {
    // Unfolding drops the line ends; the blanks that follow them stay.
    std::string value;
    for (char c : field.substr(colon + 1))
      if (c != '\r' && c != '\n') value += c;
    // Leading blanks of the value go, so "Subject : Hi  there" becomes "subject:Hi there" followed
    // by CR LF.
    size_t first = 0;
    while (first < value.size() && Blank(value[first])) ++first;
    CompressLine(std::string_view(value).substr(first), out);
  }
  out += "\r\n";
  return out;
}

void RelaxedBodyCanon::Line(std::string_view raw, const std::function<void(std::string_view)>& out) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  line_.clear();
  CompressLine(raw, line_);
  // Lines blank after compression are only counted: a, empty, empty, b, empty gives a, two CR LF,
  // b, and nothing for the last one.
  if (line_.empty()) {
    ++emptyLines_;
    return;
  }
  for (; emptyLines_ > 0; --emptyLines_) out("\r\n");
  line_ += "\r\n";
  out(line_);
}

void RelaxedBodyCanon::Feed(std::string_view piece, const std::function<void(std::string_view)>& out) {
  while (!piece.empty()) {
    size_t eol = piece.find('\n');
    if (eol == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      Line(piece.substr(0, eol), out);
    } else {
      partial_.append(piece.substr(0, eol));
      Line(partial_, out);
      partial_.clear();
    }
    piece.remove_prefix(eol + 1);
  }
}

void RelaxedBodyCanon::Finish(const std::function<void(std::string_view)>& out) {
  // A last line without LF still gets CR LF; an empty body gives nothing.
  if (!partial_.empty()) Line(partial_, out);
  partial_.clear();
}

void RelaxedBody(std::string_view body, const std::function<void(std::string_view)>& out) {
  RelaxedBodyCanon canon;
  canon.Feed(body, out);
  canon.Finish(out);
}

}  // namespace kovra::engine
