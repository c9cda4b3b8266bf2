// What the mail list's message view shows of one message file: its header
// block as stored, the readable text, and the attachments by name and size.
// Plain C++ (no Qt) so it can run on a worker thread and be tested alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::monitor {

struct MailAttachment {
  std::string name;
  int64_t size = 0;  // decoded bytes
  bool operator==(const MailAttachment&) const = default;
};

struct MailMessageView {
  std::string error;    // empty when the file was read
  std::string headers;  // the header block, line ends as LF
  std::string text;     // the first plain-text part (else the HTML part), as UTF-8
  std::vector<MailAttachment> attachments;
};

// Messages above `maxBytes` are not parsed: the view says so instead of
// holding the window's memory hostage to one huge file.
MailMessageView ReadMailMessage(const std::string& path, int64_t maxBytes = 64 << 20);

}  // namespace kovra::monitor
