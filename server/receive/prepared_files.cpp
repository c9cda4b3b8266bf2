#include "server/receive/prepared_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "common/durable_file.h"
#include "platform/system.h"

namespace kovra {

PreparedFiles::PreparedFiles(std::string folder, size_t stock)
    : folder_(std::move(folder)), stock_(stock == 0 ? 1 : stock) {
  maker_ = std::thread([this] { MakerLoop(); });
}

PreparedFiles::~PreparedFiles() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (maker_.joinable()) maker_.join();
  for (auto& f : ready_) {
    ::close(f.fd);
    ::unlink(f.path.c_str());
  }
}

std::optional<PreparedFiles::File> PreparedFiles::Take() {
  std::optional<File> out;
  bool refill = false;
  {
    std::lock_guard l(mu_);
    if (!ready_.empty()) {
      out = std::move(ready_.back());
      ready_.pop_back();
    }
    // Half the stock gone: time for another batch.
    refill = ready_.size() <= stock_ / 2;
  }
  if (refill) cv_.notify_one();
  return out;
}

void PreparedFiles::MakerLoop() {
  platform::NameThisThread("kv-files");
  std::mt19937 rng(std::random_device{}());
  std::unique_lock l(mu_);
  for (;;) {
    if (failing_) {
      // A full disk or a missing folder: receiving goes on without the stock
      // and reports the disk; the maker looks again a little later.
      cv_.wait_for(l, std::chrono::seconds(1), [&] { return stop_; });
      failing_ = false;
    }
    cv_.wait(l, [&] { return stop_ || ready_.size() <= stock_ / 2; });
    if (stop_) return;
    const size_t wanted = stock_ - ready_.size();
    l.unlock();
    std::vector<File> made;
    made.reserve(wanted);
    bool failed = false;
    while (made.size() < wanted && !failed) {
      File f;
      for (int attempt = 0; attempt < 1000 && f.fd < 0; ++attempt) {
        f.path = folder_ + std::to_string(rng() % 99999999u) + ".eml";
        f.fd = ::open(f.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (f.fd < 0 && errno != EEXIST) break;
      }
      if (f.fd < 0) {
        failed = true;
      } else {
        made.push_back(std::move(f));
      }
    }
    // One folder sync for the whole batch; only then are the names durable.
    if (!made.empty() && !SyncFolder(folder_)) {
      for (auto& f : made) {
        ::close(f.fd);
        ::unlink(f.path.c_str());
      }
      made.clear();
      failed = true;
    }
    l.lock();
    for (auto& f : made) ready_.push_back(std::move(f));
    failing_ = failed;
  }
}

}  // namespace kovra
