#include "server/receive/incoming_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/routines.h"

namespace kovra {

std::string ReceivedHeader(std::string_view heloName, std::string_view peerIP,
                           std::string_view hostName, std::chrono::system_clock::time_point now) {
  std::string h = "Received: from ";
  h.append(heloName).append(" ([").append(peerIP).append("]) by ").append(hostName);
  h.append(" with Microsoft SMTPSVC(6.0.2600.1106); ").append(InternetDateText(now));
  return h;
}

std::string NewMessageId(std::chrono::system_clock::time_point now, std::mt19937& rng,
                         std::string_view computerName) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%X", static_cast<unsigned>(rng()));
  std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(rng()));
  std::string id = "<";
  id.append(stamp).append(".").append(a).append(".").append(b).append("@");
  id.append(computerName).append(">");
  return id;
}

namespace {

bool WriteAllAndSync(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

std::string StoreMessageFile(const std::string& folder, std::string_view text,
                             const std::function<uint32_t()>& random) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = folder + std::to_string(random() % 99999999u) + ".eml";
    // O_EXCL claims the name, so two connections never share a file. The
    // file is new and nothing points at it until the queue records it, so it
    // is written in place: a temporary file and a rename would only add a
    // second folder sync to every message. The folder entry is synced by
    // QueueMailChange before the record is journaled.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    bool ok = WriteAllAndSync(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (ok) return path;
    ::unlink(path.c_str());
    return {};
  }
  return {};
}

}  // namespace kovra
