// Turning an accepted message into a stored message file: the trace header,
// a fresh Message-ID and a free random file name. Internal to the receive module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "server/receive/prepared_files.h"
#include "server/receive/smtp_dialogue.h"

namespace kovra {

// "Received: from <helo> ([<ip>]) by <host> with ...; <date>".
// Over TLS, `tlsVersion` and `tlsCipher` are noted after the client's address.
std::string ReceivedHeader(std::string_view heloName, std::string_view peerIP,
                           std::string_view hostName, std::chrono::system_clock::time_point now,
                           std::string_view tlsVersion = {}, std::string_view tlsCipher = {});
// "<yyyymmddhhnnss.HEX.HEX@computer>".
std::string NewMessageId(std::chrono::system_clock::time_point now, std::mt19937& rng,
                         std::string_view computerName);
// A message file written as the text arrives. The lines the server puts
// first depend on the client's header section (a Message-ID only when it has
// none), so that section is held until it ends; a long one waits in an
// unnamed file meanwhile. The file is "<folder><n>.eml" with n drawn at random
// in 0..99999998 until the name is free; the name is claimed atomically, so
// two connections never share a file. Unless Commit succeeds, nothing is left
// on disk.
class MessageFile : public MessageSink {
 public:
  // `prefix` gives the server's lines (each ending in CR LF) when the header
  // section has ended.
  // `prepared`, when given, is asked first for a file whose name is durable.
  MessageFile(std::string folder, std::function<std::string(bool messageIdSeen, bool dateSeen)> prefix,
              std::function<uint32_t()> random, std::shared_ptr<PreparedFiles> prepared = nullptr);
  ~MessageFile() override;
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  void Write(std::string_view text) override;
  void HeaderEnd(bool messageIdSeen, bool dateSeen) override;
  // Writes what is pending and syncs the file's data; its folder entry is
  // synced by the queue before the record is journaled.
  std::string Commit() override;
  int Error() const override { return error_; }
  bool NameSynced() const override { return nameSynced_; }

 private:
  bool Create();
  bool Spill();
  bool Flush();
  void Fail();

  std::string folder_;
  std::function<std::string(bool, bool)> prefix_;
  std::function<uint32_t()> random_;
  std::shared_ptr<PreparedFiles> prepared_;
  std::string pending_;  // the header section until it ends, then what awaits writing
  int spill_ = -1;       // the header section beyond the buffer
  int fd_ = -1;
  std::string path_;
  bool headerDone_ = false;
  bool failed_ = false;
  int error_ = 0;  // errno of the first failure
  bool committed_ = false;
  bool nameSynced_ = false;  // the file came from the prepared stock
};

}  // namespace kovra
