/*
 * Adds the server's signatures to a message with GMime. The message is parsed and its part tree
 * walked: TextSign.txt is appended to each text/plain part and HTMLSign.txt inserted into each
 * text/html part. Local images the HTML names become inline parts, added to the top multipart or
 * to a new multipart/related. Signed or encrypted messages are copied unchanged. The walk shares
 * one Walk record whose first error stops it and is rethrown, and the result is written with CR LF
 * line ends, to memory or to an unnamed file beside the source.
 */
#include "server/engine/signature.h"

#include <fcntl.h>
#include <unistd.h>
#include <gmime/gmime.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/gmime_support.h"

namespace kovra::engine {
namespace {

// A file that cannot be opened gives nullopt, which the callers take as no signature.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Splits on LF and drops a CR before it, so "a\r\nb" gives ["a", "b"], and a final newline adds no
// empty line. Join puts an LF after every line; the writer later turns these into CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The values of SRC attributes of IMG tags in an HTML fragment.
std::vector<std::string> ImageSources(const std::string& html) {
  // A small tag scanner. For each "<" it reads the tag name, then name=value pairs with quoted or
  // bare values up to ">", comparing both without case. `<img alt=x src='logo.png'>` yields
  // "logo.png".
  std::vector<std::string> out;
  size_t i = 0;
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while ((i = html.find('<', i)) != std::string::npos) {
    size_t j = i + 1;
    size_t nameStart = j;
    while (j < html.size() && !isSpace(html[j]) && html[j] != '>' && html[j] != '/') ++j;
    bool isImg = Upper(html.substr(nameStart, j - nameStart)) == "IMG";
    while (j < html.size() && html[j] != '>') {
      while (j < html.size() && (isSpace(html[j]) || html[j] == '/')) ++j;
      size_t an = j;
      while (j < html.size() && !isSpace(html[j]) && html[j] != '=' && html[j] != '>') ++j;
      std::string attr = html.substr(an, j - an);
      while (j < html.size() && isSpace(html[j])) ++j;
      std::string value;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && isSpace(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          char q = html[j++];
          size_t end = html.find(q, j);
          if (end == std::string::npos) end = html.size();
          value = html.substr(j, end - j);
          j = std::min(end + 1, html.size());
        } else {
          size_t vs = j;
          while (j < html.size() && !isSpace(html[j]) && html[j] != '>') ++j;
          value = html.substr(vs, j - vs);
        }
      }
      if (isImg && Upper(attr) == "SRC") out.push_back(value);
      // When no name was read, one character is skipped so that the scan keeps moving toward ">".
      if (attr.empty() && j < html.size() && html[j] != '>') ++j;  // stray character
    }
    i = j;
  }
  return out;
}

// True for a "file:" URL in any letter case, or a drive form such as "C:\logo.png". Web, cid and
// data sources stay as they are.
bool IsLocalImage(const std::string& src) {
  if (Upper(src.substr(0, 5)) == "FILE:") return true;
  return src.size() >= 3 && src.substr(1, 2) == ":\\";
}

// "file:///home/x/logo.png" -> "/home/x/logo.png"; a relative path is taken
// from the signature folder.
std::string LocalImagePath(const std::string& src, const std::string& folder) {
  // "file:logo.png" and "C:\logo.png" have no leading slash, so both are joined under the folder.
  // A source made only of slashes yields an empty path.
  std::string p = src;
  if (Upper(p.substr(0, 5)) == "FILE:") p = p.substr(5);
  size_t slashes = p.find_first_not_of('/');
  if (slashes == std::string::npos) return {};
  if (slashes > 0) return "/" + p.substr(slashes);
  return (std::filesystem::path(folder) / p).string();
}

// A random UUID in upper case; its 36 characters plus the terminator fill the 37-byte buffer.
std::string NewGuid() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_upper(u, buf);
  return buf;
}

// The decoded text is a fresh copy that must be freed; a null result becomes an empty string.
std::string PartText(GMimeTextPart* tp) {
  char* t = g_mime_text_part_get_text(tp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

// An existing base64 or quoted-printable encoding stays. Any other is replaced by the best
// encoding for 7-bit transport, worked out over the new text, since the signature may add 8-bit
// characters.
void SetPartText(GMimeTextPart* tp, const std::string& text) {
  GMimeContentEncoding before = g_mime_part_get_content_encoding(GMIME_PART(tp));
  g_mime_text_part_set_text(tp, text.c_str());
  if (before != GMIME_CONTENT_ENCODING_BASE64 && before != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    g_mime_part_set_content_encoding(
        GMIME_PART(tp), g_mime_part_get_best_content_encoding(GMIME_PART(tp), GMIME_ENCODING_CONSTRAINT_7BIT));
  }
}

// State shared by the recursive walk. Image parts are collected here and attached only after the
// walk, and a non-empty error stops every later visit.
struct Walk {
  std::string folder;
  std::string computerName;
  std::vector<GPtr<GMimeObject>> newParts;
  std::string error;
};

// The subtype is the extension's first three letters: "logo.png" gives image/png and "logo.jpeg"
// gives image/jpe. `owner` keeps the part. A file that cannot be read throws, and VisitPart
// records the message.
GPtr<GMimeObject> ImagePart(const std::string& path, const std::string& contentId) {
  GError* err = nullptr;
  GMimeStream* fs = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &err);
  if (!fs) {
    std::string msg = err ? err->message : "cannot open";
    if (err) g_error_free(err);
    throw std::runtime_error("Cannot read image " + path + ": " + msg);
  }
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  GMimePart* part = g_mime_part_new_with_type("image", ext.substr(0, 3).c_str());
  GPtr<GMimeObject> owner(GMIME_OBJECT(part));
  GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(fs, GMIME_CONTENT_ENCODING_DEFAULT);
  g_object_unref(fs);
  g_mime_part_set_content(part, content);
  g_object_unref(content);
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(GMIME_OBJECT(part), "inline");
  g_mime_part_set_filename(part, std::filesystem::path(path).filename().c_str());
  g_mime_object_set_content_id(GMIME_OBJECT(part), contentId.c_str());
  return owner;
}

void SignPlain(GMimeTextPart* tp, Walk& w) {
  auto sign = ReadFile((std::filesystem::path(w.folder) / "TextSign.txt").string());
  // A missing or blank file adds nothing; otherwise the sign's lines follow the body's.
  if (!sign || Blank(*sign)) return;
  auto lines = Lines(PartText(tp));
  for (auto& l : Lines(*sign)) lines.push_back(l);
  SetPartText(tp, Join(lines));
}

void SignHtml(GMimeTextPart* tp, Walk& w) {
  auto frag = ReadFile((std::filesystem::path(w.folder) / "HTMLSign.txt").string());
  if (!frag) return;
  std::string fragment = *frag;
  // Each local image gets its own part and a content id "<uuid>@<computer name>". The first
  // remaining occurrence of its source text is replaced by "cid:" and that id, so a source named
  // twice gets two parts.
  for (const auto& src : ImageSources(fragment)) {
    if (!IsLocalImage(src)) continue;
    std::string id = NewGuid() + "@" + w.computerName;
    w.newParts.push_back(ImagePart(LocalImagePath(src, w.folder), id));
    size_t at = fragment.find(src);
    if (at != std::string::npos) fragment.replace(at, src.size(), "cid:" + id);
  }
  if (Blank(fragment)) return;
  std::string text = PartText(tp);
  // The fragment goes just before the first "</BODY>" in any letter case; the upper-cased copy has
  // the same length, so its index fits the original. With no such tag, the fragment's lines are
  // appended.
  size_t body = Upper(text).find("</BODY>");
  if (body == std::string::npos) {
    auto lines = Lines(text);
    for (auto& l : Lines(fragment)) lines.push_back(l);
    text = Join(lines);
  } else {
    text.insert(body, fragment);
  }
  SetPartText(tp, text);
}

bool HasType(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// Signed or encrypted content (S/MIME, OpenPGP): any change breaks it.
bool IsSealed(GMimeObject* part) {
  return HasType(part, "multipart", "signed") || HasType(part, "multipart", "encrypted") ||
         HasType(part, "application", "pkcs7-mime") || HasType(part, "application", "x-pkcs7-mime");
}

// Only an explicit "attachment" disposition counts; inline parts and parts without one are
// visited.
bool IsAttachment(GMimeObject* part) {
  const char* d = g_mime_object_get_disposition(part);
  return d && g_ascii_strcasecmp(d, "attachment") == 0;
}

void VisitPart(GMimeObject* part, Walk& w) {
  if (!w.error.empty() || !part) return;
  // Only the text a mail program shows as the message gets the signature:
  // not a file attached (its recipient must get the file as sent), not a
  // forwarded message, not sealed content.
  if (IsSealed(part) || IsAttachment(part) || GMIME_IS_MESSAGE_PART(part)) return;
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* mp = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) VisitPart(g_mime_multipart_get_part(mp, i), w);
    return;
  }
  if (!GMIME_IS_TEXT_PART(part)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  std::string type = Upper(g_mime_content_type_get_media_type(ct));
  std::string sub = Upper(g_mime_content_type_get_media_subtype(ct));
  // Only TEXT/PLAIN and TEXT/HTML change, and other text subtypes are left alone. An exception
  // from signing is kept in the walk, so the remaining parts are skipped.
  if (type != "TEXT") return;
  try {
    if (sub == "PLAIN") SignPlain(GMIME_TEXT_PART(part), w);
    else if (sub == "HTML") SignHtml(GMIME_TEXT_PART(part), w);
  } catch (const std::exception& e) {
    w.error = e.what();
  }
}

}  // namespace

namespace {

// Reads the message from `in`, adds the signatures and writes it to `out`.
void SignStream(GMimeStream* in, GMimeStream* out, const std::string& folder, const std::string& computerName) {
  InitGMimeOnce();
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(in));
  // Parts the signature leaves alone stay in the file and are copied from
  // there as the result is written, not held in memory.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  // The parser keeps reading from `in`, so that stream must stay open until the message is
  // written; both callers hold it for the whole call.
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) throw std::runtime_error("The message cannot be parsed.");
  GMimeObject* body = g_mime_message_get_mime_part(msg.get());
  // Sent exactly as stored: nothing of it may change.
  if (body && IsSealed(body)) {
    // The input is rewound and copied byte for byte, so a signature over it stays valid.
    if (g_mime_stream_reset(in) != 0 || g_mime_stream_write_to_stream(in, out) < 0 || g_mime_stream_flush(out) != 0)
      throw std::runtime_error("The message cannot be copied.");
    return;
  }
  Walk w{folder, computerName, {}, {}};
  VisitPart(body, w);
  if (!w.error.empty()) throw std::runtime_error(w.error);

  if (!w.newParts.empty()) {
    GMimeObject* top = g_mime_message_get_mime_part(msg.get());
    GMimeMultipart* container = nullptr;
    // A top part that is already multipart, of any subtype, gets the images appended at its end.
    if (top && GMIME_IS_MULTIPART(top)) {
      container = GMIME_MULTIPART(top);
    } else {
      // A single-part message gets a related container holding it and the images.
      GPtr<GMimeMultipart> related(g_mime_multipart_new_with_subtype("related"));
      if (top) g_mime_multipart_add(related.get(), top);
      g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(related.get()));
      container = related.get();
    }
    for (auto& p : w.newParts) g_mime_multipart_add(container, p.get());
  }

  GMimeFormatOptions* fo = g_mime_format_options_new();
  // SMTP needs CR LF line ends, so the whole message is written that way whatever the parts held.
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), fo, out);
  g_mime_format_options_free(fo);
  if (n < 0 || g_mime_stream_flush(out) != 0) throw std::runtime_error("The message cannot be composed.");
}

// A file for this delivery alone beside `path`: unnamed, so nothing is left
// behind whatever happens to the server.
int PrivateFileBeside(const std::string& path) {
  // A path without a folder uses the current one. O_TMPFILE makes a file with no name. Where that
  // is refused, a named temporary file is made and unlinked at once, leaving only the descriptor.
  // The result is -1 when both fail.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/.signed-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::string AddSignature(const std::string& message, const std::string& folder,
                         const std::string& computerName) {
  InitGMimeOnce();
  // Both streams live in memory. The result's bytes belong to `out` and are copied into the
  // returned string before `out` is released.
  GPtr<GMimeStream> in(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  SignStream(in.get(), out.get(), folder, computerName);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

MessageSource AddSignatureToFile(const std::string& path, const std::string& folder,
                                 const std::string& computerName) {
  InitGMimeOnce();
  GError* err = nullptr;
  GPtr<GMimeStream> in(g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &err));
  if (!in) {
    std::string msg = err ? err->message : "cannot open";
    if (err) g_error_free(err);
    throw std::runtime_error("Can not open the mail file \"" + path + "\": " + msg);
  }
  int fd = PrivateFileBeside(path);
  if (fd < 0) throw std::runtime_error("No room for the signed message beside \"" + path + "\".");
  MessageSource signedCopy;
  signedCopy.Adopt(fd);
  // GMime's stream gets its own duplicate descriptor and closes it, so the descriptor adopted by
  // `signedCopy` stays open for reading the result.
  int own = ::dup(fd);
  if (own < 0) throw std::runtime_error("No room for the signed message beside \"" + path + "\".");
  GPtr<GMimeStream> out(g_mime_stream_fs_new(own));  // closes `own`
  SignStream(in.get(), out.get(), folder, computerName);
  return signedCopy;
}

}  // namespace kovra::engine
