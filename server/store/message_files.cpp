// What the data module does to the message files at start, once the queue is
// back from Mails.dat and the journal: it removes the files a crash left
// behind without a mail record, and brings files written by older builds to
// the form in which message text is stored now.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <set>

#include "common/durable_file.h"
#include "server/store/store_impl.h"

namespace kovra {

namespace fs = std::filesystem;

namespace {

// Names the server itself gives files in the message folder: "<n>.eml",
// the temporaries of a durable write beside one ("<n>.eml.tmp..."), and
// "<n>.spill" (a long header section waiting, on file systems without
// unnamed files). Anything else there is not ours to remove.
bool IsMessageFileName(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return false;
  std::string_view rest = std::string_view(name).substr(digits);
  return rest == ".eml" || rest.rfind(".eml.tmp", 0) == 0 || rest == ".spill";
}

// Older builds kept a lone dot the client sent (stuffed as "..") as a ".."
// line, and their sender wrote such a line out unstuffed, so the recipient
// got ".". Now the file holds the text as meant and the sender stuffs every
// dot line; rewriting ".." lines to "." makes an old file go out exactly as
// the older build would have sent it. Returns whether `text` changed.
bool LoneDotsFromOldForm(std::string& text) {
  std::string out;
  bool changed = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string_view line(text.data() + start, end - start);
    if (line == ".." || line == "..\n" || line == "..\r\n") {
      if (!changed) out.assign(text, 0, start);
      changed = true;
      out.append(line.substr(1));
    } else if (changed) {
      out.append(line);
    }
    start = end;
  }
  if (changed) text.swap(out);
  return changed;
}

}  // namespace

void DatabaseModule::Impl::TidyMessageFiles(fs::file_time_type startTime) {
  std::set<std::string> named;  // file names in use by records in memory, whatever folder a record gives
  {
    std::shared_lock l(listMu);
    mails.ForEach([&](const TMailList& m) {
      if (!m.filename.empty()) named.insert(fs::path(m.filename).filename().string());
    });
  }
  // Those of the records only in Mails.dat were kept as hashes while it was
  // read: a name whose hash matches one by chance keeps its file, never the
  // other way round.
  auto isNamed = [&](const std::string& name) {
    return named.count(name) || std::binary_search(namesOnDisk.begin(), namesOnDisk.end(), store::NameHash(name));
  };

  // A file whose record never reached the journal belongs to a mail whose
  // client never heard "250". Files younger than this start are left alone,
  // whoever may be writing them; the margin covers file times, which come
  // from a clock a tick coarser than ours. When Mails.dat could not be read,
  // the records are lost, not the mails: their files stay for whoever
  // repairs the table.
  const auto cutoff = startTime - std::chrono::milliseconds(50);
  int removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.mailsFolder, ec)) {
    if (mailTableSetAside) break;
    std::error_code fe;
    std::string name = e.path().filename().string();
    if (!IsMessageFileName(name) || isNamed(name) || !e.is_regular_file(fe)) continue;
    auto written = e.last_write_time(fe);
    if (fe || written >= cutoff) continue;
    // An empty one was made ahead for a mail that never came: no mail was
    // cut short, so it is not counted.
    const bool prepared = e.file_size(fe) == 0 && !fe;
    if (fs::remove(e.path(), fe) && !prepared) ++removed;
  }
  if (removed > 0) {
    owner.AddStatusLog("Removed " + std::to_string(removed) +
                       " message files that no mail names (left by an interrupted receive).");
  }
  std::vector<uint64_t>().swap(namesOnDisk);

  // Once per data folder: the files queued by an older build.
  const std::string marker = paths.mailbox + store::kMessageFormFile;
  if (fs::exists(marker, ec)) return;
  std::vector<std::string> queued;  // the records' own paths
  {
    std::shared_lock l(listMu);
    ForEachRecord({}, [&](const TMailList& m) {
      if (!m.filename.empty()) queued.push_back(m.filename);
    });
  }
  int converted = 0;
  for (const auto& path : queued) {
    std::string text;
    if (!ReadWholeFile(path, text) || !LoneDotsFromOldForm(text)) continue;
    // The file's time is when the mail was received (expiry ages a mail
    // without a readable Date header by it), so it is kept.
    std::error_code te;
    auto written = fs::last_write_time(path, te);
    if (!WriteFileDurably(path, text, 0600)) continue;
    ++converted;
    if (!te) fs::last_write_time(path, written, te);
  }
  if (converted > 0) {
    owner.AddStatusLog("Converted " + std::to_string(converted) +
                       " queued message files of an older version (lone dot lines).");
  }
  if (!WriteFileDurably(marker, "Message files hold the text as sent, dot-stuffing removed.\r\n", 0600))
    owner.AddStatusLog(marker + " cannot be written.");
}

}  // namespace kovra
