/*
 * Turns one stored message file into what the message view shows. The file size is checked first
 * and the file is read whole; the raw header block is kept, and the message is then parsed with
 * GMime. Every part is visited to collect the first plain-text body, the first HTML body as a
 * fallback, and each attachment's name and decoded size. Any failure fills view.error and returns
 * what was gathered so far.
 */
#include "monitor/core/mail_message.h"

#include <gmime/gmime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/gmime_support.h"

namespace kovra::monitor {
namespace {

// The header block ends at whichever blank line comes first, CRLF CRLF or LF LF; with neither, the
// whole file counts as headers. CRs are removed: "A: 1\r\n\r\nbody" gives "A: 1".
std::string HeaderBlock(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  size_t lf = raw.find("\n\n");
  if (end == std::string::npos || (lf != std::string::npos && lf < end)) end = lf;
  std::string block = raw.substr(0, end == std::string::npos ? raw.size() : end);
  std::string out;
  out.reserve(block.size());
  for (char c : block)
    if (c != '\r') out.push_back(c);
  return out;
}

// Decoding into a null stream counts the decoded bytes without keeping them; no content or a write
// error counts as 0.
int64_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GPtr<GMimeStream> sink(g_mime_stream_null_new());
  const gssize n = g_mime_data_wrapper_write_to_stream(content, sink.get());
  return n < 0 ? 0 : static_cast<int64_t>(n);
}

struct Walk {
  MailMessageView* view;
  std::string html;
};

// Attachments are tested before text, so a text part with a filename or attachment disposition is
// listed and not shown. Only the first plain and first HTML part are kept.
void VisitPart(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto& w = *static_cast<Walk*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) {
    // A forwarded message counts as one attachment.
    w.view->attachments.push_back({"(attached message)", 0});
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  GMimePart* p = GMIME_PART(part);
  const char* filename = g_mime_part_get_filename(p);
  const bool attachment = g_mime_part_is_attachment(p) || (filename && *filename);
  if (attachment) {
    w.view->attachments.push_back({filename && *filename ? filename : "(no name)", DecodedSize(p)});
    return;
  }
  if (!GMIME_IS_TEXT_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = g_mime_content_type_is_type(type, "text", "plain");
  const bool html = g_mime_content_type_is_type(type, "text", "html");
  if (!plain && !html) return;
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!text) return;
  if (plain && w.view->text.empty()) w.view->text = text;
  if (html && w.html.empty()) w.html = text;
  g_free(text);
}

}  // namespace

MailMessageView ReadMailMessage(const std::string& path, int64_t maxBytes) {
  MailMessageView view;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    view.error = "The message file " + path + " cannot be read: " + ec.message() + ".";
    return view;
  }
  // Refused before reading, so an oversized file is never loaded into memory.
  if (static_cast<int64_t>(size) > maxBytes) {
    view.error = "The message file is too large to show here (" + std::to_string(size) + " bytes).";
    return view;
  }
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f) {
    view.error = "The message file " + path + " cannot be read.";
    return view;
  }
  const std::string raw = ss.str();
  view.headers = HeaderBlock(raw);

  // Must run before any GMime call below.
  InitGMimeOnce();
  GPtr<GMimeStream> in(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(in.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) {
    view.error = "The message cannot be parsed.";
    return view;
  }
  Walk w{&view, {}};
  g_mime_message_foreach(msg.get(), VisitPart, &w);
  // The HTML is used as it is, markup included.
  if (view.text.empty()) view.text = w.html;
  return view;
}

}  // namespace kovra::monitor
