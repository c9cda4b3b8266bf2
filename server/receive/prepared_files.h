// Empty message files made ahead of need. A mail's file must have its name on
// disk before the "250"; a file made here has its name synced into the folder
// before it is handed out, so the mail being received pays for neither a new
// inode nor a folder sync. A background thread keeps a small stock, many
// files to one folder sync. Files still in stock when the object goes are
// removed; the ones a crash leaves (empty, named by no mail) go at the next
// start with the other unnamed files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

class PreparedFiles {
 public:
  struct File {
    std::string path;
    int fd = -1;  // open for writing; the taker closes it
  };

  // `folder` ends with '/'. Files are "<folder><n>.eml", n random in
  // 0..99999998 like any message file, claimed with O_EXCL.
  explicit PreparedFiles(std::string folder, size_t stock = 16);
  ~PreparedFiles();
  PreparedFiles(const PreparedFiles&) = delete;
  PreparedFiles& operator=(const PreparedFiles&) = delete;

  // A file whose name is already durable, or nothing when the stock is empty
  // (the caller then makes its own file and syncs the folder itself).
  std::optional<File> Take();

 private:
  void MakerLoop();

  const std::string folder_;
  const size_t stock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<File> ready_;
  bool stop_ = false;
  bool failing_ = false;  // the folder refused a file: wait before trying again
  std::thread maker_;
};

}  // namespace kovra
