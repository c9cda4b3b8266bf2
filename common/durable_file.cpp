#include "common/durable_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/routines.h"

namespace kovra {
bool ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read straight into a string of the file's size (mail text is read for
  // every delivery: no stream buffers, no second copy).
  struct stat st {};
  std::string text;
  // One byte over, so that the read finding the end needs no growth.
  text.resize((::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0) + 1);
  size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == text.size()) text.resize(std::max<size_t>(text.size() * 2, 4096));  // it grew meanwhile
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  text.resize(got);
  out = std::move(text);
  return true;
}

std::vector<std::string> LoadTextList(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return {};
  return SplitLines(text);
}

bool SaveTextList(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += "\r\n";
  }
  return WriteFileDurably(path, text);
}

}  // namespace kovra
