// DKIM signing of outgoing mail: the signing domains of dkim.txt with their
// keys (read by common/dkim_table.h, which the monitor shares), the choice of
// key for a message, the signature itself (OpenSSL, over the canonical form
// of dkim_canon.h) and the making of new keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dkim_table.h"
#include "server/engine/message_source.h"

namespace kovra::engine {

using ::kovra::DkimKeyType;

struct DkimKey {
  std::string domain;    // lower case
  std::string selector;
  std::string keyFile;   // as written in dkim.txt
  std::shared_ptr<evp_pkey_st> key;  // the private key, read once
  DkimKeyType type = DkimKeyType::Rsa;
};

// The keys read from one dkim.txt; a reload builds a new table.
class DkimKeyTable {
 public:
  // Reads <root>dkim.txt and its key files. A line that cannot be used is
  // skipped and told in `problems`, as is a key used with a warning (one
  // others may read); a missing dkim.txt gives an empty table.
  static DkimKeyTable Load(const std::string& root, std::vector<std::string>& problems);
  // The key of `domain` (any case): the first line naming it; null when none.
  const DkimKey* Find(std::string_view domain) const;
  size_t Size() const { return keys_.size(); }
  void Add(DkimKey key) { keys_.push_back(std::move(key)); }

 private:
  std::vector<DkimKey> keys_;
};

// The "DKIM-Signature: ..." header, folded and ending in CR LF, for
// `message` exactly as it goes on the wire before dot-stuffing (header
// section, empty line, body): relaxed/relaxed, rsa-sha256 or ed25519-sha256
// by the key, From signed once more than it occurs, a time stamp (`now`,
// seconds since 1970), no body length. Safe from any number of threads at
// once. Throws std::runtime_error when it cannot sign.
std::string DkimSign(const DkimKey& key, std::string_view message, long long now);
// The same for a message read from its file in pieces: its header section
// (at most kMaxHeaderSection bytes) is read whole, its body hashed piece by
// piece.
inline constexpr size_t kMaxHeaderSection = 4u << 20;
std::string DkimSign(const DkimKey& key, const MessageSource& message, long long now);

// The domain (lower case) of the first address in the message's From:
// header; empty when there is none.
std::string FromHeaderDomain(std::string_view message);

// The key for a message: its From: header's domain, else the envelope
// sender's domain; null when neither has a key.
const DkimKey* ChooseDkimKey(const DkimKeyTable& keys, std::string_view message,
                             const std::string& envelopeFrom);
const DkimKey* ChooseDkimKey(const DkimKeyTable& keys, const MessageSource& message,
                             const std::string& envelopeFrom);

struct DkimKeygenResult {
  std::string error;       // empty when it worked
  std::string keyFile;     // relative to DKIM/
  std::string recordName;  // selector._domainkey.domain
  std::string record;      // "v=DKIM1; k=...; p=..."
};

// Makes a new key under <root>DKIM/ (folder 0700, file 0600) and names it in
// dkim.txt for `domain`, replacing that domain's earlier line (its key file
// stays). The domain and selector must be plain DNS names.
DkimKeygenResult GenerateDkimKey(const std::string& root, const std::string& domain,
                                 const std::string& selector, DkimKeyType type);

// A TXT value split into DNS character-strings of at most 255 bytes.
std::vector<std::string> SplitTxtRecord(const std::string& record);

}  // namespace kovra::engine
