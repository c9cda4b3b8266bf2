#include "server/receive/incoming_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/durable_file.h"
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

std::string StoreMessageFile(const std::string& folder, std::string_view text, std::mt19937& rng) {
  std::uniform_int_distribution<int> draw(0, 99999998);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = folder + std::to_string(draw(rng)) + ".eml";
    // Claim the name first; the durable write then replaces the empty claim.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    ::close(fd);
    if (WriteFileDurably(path, text, 0600)) return path;
    ::unlink(path.c_str());
    return {};
  }
  return {};
}

}  // namespace kovra
