// The notify-mail as an Internet message, composed with GMime so that header
// encoding, the transfer encoding of the body and the line ends are the
// library's, not ours.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "common/gmime_support.h"
#include "common/routines.h"
#include "server/delivery/failure_notice.h"

namespace kovra::delivery {
namespace {

bool IsValidUtf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Texts of unknown charset are taken as Latin-1, where every byte is a character.
std::string AsUtf8(const std::string& s) {
  if (IsValidUtf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A header value never carries line breaks or other control characters of
// its own: a subject decoded from an encoded word could otherwise add headers.
std::string OneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string ToUnixLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string MessageIdDomain(const std::string& from) {
  size_t at = from.rfind('@');
  std::string d = at == std::string::npos ? GetLocalComputerName() : from.substr(at + 1);
  d = Trim(d);
  while (!d.empty() && (d.back() == '>' || d.back() == ' ')) d.pop_back();
  return d.empty() ? "localhost" : d;
}

}  // namespace

std::string ComposeNagMessage(const NagMessage& m) {
  InitGMimeOnce();
  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, OneLine(m.from).c_str());
  if (!Trim(m.to).empty())
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, nullptr, OneLine(m.to).c_str());
  g_mime_message_set_subject(msg.get(), AsUtf8(OneLine(m.subject)).c_str(), "utf-8");
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  g_mime_object_set_header(obj, "Date", OneLine(m.date).c_str(), nullptr);
  char* id = g_mime_utils_generate_message_id(MessageIdDomain(m.from).c_str());
  g_mime_message_set_message_id(msg.get(), id);
  g_free(id);
  g_mime_object_set_header(obj, "X-Priority", "1 (Highest)", nullptr);
  g_mime_object_set_header(obj, "X-MSMail-Priority", "High", nullptr);
  g_mime_object_set_header(obj, "Importance", "High", nullptr);

  // The body may quote a message of any charset; it is declared UTF-8 when it
  // is valid UTF-8 and Latin-1 otherwise, and sent in its own bytes.
  std::string body = ToUnixLines(m.body);
  GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  GPtr<GMimeStream> content(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset",
                                           IsValidUtf8(body) ? "utf-8" : "iso-8859-1");
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()),
      g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(part.get()));

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, options, out.get());
  g_mime_format_options_free(options);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace kovra::delivery
