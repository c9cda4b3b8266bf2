// A message as it goes on the wire, read from its file in pieces so that a
// delivery holds a few pieces of a large mail, never the whole of it: an
// optional prefix kept in memory (the DKIM-Signature header), then the
// file's text. Copies share the open file; every reader reads at its own
// offsets, so the groups of one mail read it side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kovra::engine {

class MessageSource {
 public:
  // The file at `path`; false when it cannot be opened.
  bool Open(const std::string& path);
  // Takes an open descriptor (a file made for this delivery, maybe unnamed).
  void Adopt(int fd);
  bool IsOpen() const { return file_ != nullptr; }
  int Fd() const;

  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& Prefix() const { return prefix_; }
  // Prefix and file together.
  int64_t Size() const;

  // Hands the text from `offset` (prefix included) to `out` in pieces of at
  // most `piece` bytes; false on a read error (what was handed stays handed).
  bool ForEachPiece(size_t piece, const std::function<void(std::string_view)>& out, int64_t offset = 0) const;
  // The text from the start up to and including the first empty line (the
  // header section and its end), or at most `cap` bytes.
  std::string Head(size_t cap) const;
  // The whole text in one string (small mails, tests).
  std::string ReadAll() const;

  static constexpr size_t kPiece = 64 * 1024;

 private:
  struct File;
  std::shared_ptr<File> file_;
  std::string prefix_;
};

}  // namespace kovra::engine
