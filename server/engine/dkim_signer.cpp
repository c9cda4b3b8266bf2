/*
 * Signs outgoing mail with DKIM and makes new signing keys. DkimKeyTable::Load turns the usable
 * lines of dkim.txt into keys, and ChooseDkimKey picks one by the From header's domain, else by
 * the envelope sender's. Both DkimSign overloads split off the header fields, hash the relaxed
 * body with SHA-256 (the file-backed one piece by piece) and pass on to SignFields. SignFields
 * signs the chosen headers plus its own header with an empty b= and appends the folded signature.
 * GenerateDkimKey writes a new PEM key, rewrites dkim.txt and returns the TXT record to publish.
 */
#include "server/engine/dkim_signer.h"

#include <gmime/gmime.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/durable_file.h"
#include "common/gmime_support.h"
#include "common/base64.h"
#include "common/routines.h"
#include "platform/system.h"
#include "server/engine/dkim_canon.h"

namespace kovra::engine {
namespace {

namespace fs = std::filesystem;

// The blank after the colon is dropped again when the header is canonicalized for signing.
constexpr const char* kHeaderName = "DKIM-Signature: ";

// The headers receivers look at; those present are signed.
const char* kSignedHeaders[] = {"from",         "to",           "cc",       "subject", "date", "message-id",
                                "mime-version", "content-type", "reply-to", nullptr};
// Signed once more than present, so no From can be added after signing.
const char* kOversignedHeaders[] = {"from", nullptr};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string Base64(const unsigned char* data, size_t len) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len));
}

// The p= value of the DNS record; empty when the key cannot be exported.
std::string PublicKeyText(EVP_PKEY* key, DkimKeyType type) {
  if (type == DkimKeyType::Ed25519) {
    // The raw 32 bytes for ed25519 records.
    unsigned char raw[64];
    // The buffer is larger than the 32-byte key; len goes in as the room and comes back as the
    // length written.
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) return {};
    return Base64(raw, len);
  }
  // RSA records carry the SubjectPublicKeyInfo.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  // The first i2d_PUBKEY call only measured; this one writes and advances p, which is why a
  // separate pointer is passed.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &p) != len) return {};
  return Base64(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

}  // namespace

// ---------------------------------------------------------------- key table

DkimKeyTable DkimKeyTable::Load(const std::string& root, std::vector<std::string>& problems) {
  DkimKeyTable table;
  for (DkimTableLine& line : ReadDkimTable(root)) {
    // A line with a problem is reported and skipped; a line with a warning is reported but its key
    // is still used.
    if (!line.problem.empty()) {
      problems.push_back(line.ProblemText());
      continue;
    }
    if (!line.warning.empty())
      problems.push_back(std::string(kDkimTableFile) + " line " + std::to_string(line.lineNo) + ": " + line.warning);
    table.keys_.push_back(DkimKey{std::move(line.domain), std::move(line.selector), std::move(line.keyFile),
                                  std::move(line.key), line.type});
  }
  return table;
}

const DkimKey* DkimKeyTable::Find(std::string_view domain) const {
  // Linear search where the first match wins; the query is lower-cased, but stored domains are
  // compared as they are.
  std::string d = ToLower(domain);
  for (const auto& k : keys_)
    if (k.domain == d) return &k;
  return nullptr;
}

// ------------------------------------------------------------------ signing

namespace {

// The base64 SHA-256 of the relaxed body, fed in pieces by `feed`.
std::string BodyHash(const std::function<void(const std::function<void(std::string_view)>&)>& feed) {
  auto mdFree = [](EVP_MD_CTX* c) { EVP_MD_CTX_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(mdFree)> md(EVP_MD_CTX_new(), mdFree);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLen = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("DKIM: SHA-256 is not available");
  auto update = [&](std::string_view piece) { EVP_DigestUpdate(md.get(), piece.data(), piece.size()); };
  RelaxedBodyCanon canon;
  // Raw pieces go to the canonicalizer, whose output pieces go straight into the digest, so the
  // body is never held whole; Finish then flushes a last line without LF.
  feed([&](std::string_view piece) { canon.Feed(piece, update); });
  canon.Finish(update);
  EVP_DigestFinal_ex(md.get(), hash, &hashLen);
  return Base64(hash, hashLen);
}

std::string SignFields(const DkimKey& key, const std::vector<HeaderField>& fields, const std::string& bodyHash,
                       long long now);

}  // namespace

std::string DkimSign(const DkimKey& key, std::string_view message, long long now) {
  // Checked before any parsing or hashing.
  if (!key.key) throw std::runtime_error("DKIM: no key for " + key.domain);
  size_t bodyStart = 0;
  std::vector<HeaderField> fields = ParseHeaderFields(message, bodyStart);
  std::string bodyHash = BodyHash([&](const auto& piece) { piece(message.substr(bodyStart)); });
  return SignFields(key, fields, bodyHash, now);
}

std::string DkimSign(const DkimKey& key, const MessageSource& message, long long now) {
  if (!key.key) throw std::runtime_error("DKIM: no key for " + key.domain);
  // Only the first 4 MiB are read. A head that full with no empty line is refused, while a shorter
  // one without it is a mail with no body.
  const std::string head = message.Head(kMaxHeaderSection);
  size_t bodyStart = 0;
  std::vector<HeaderField> fields = ParseHeaderFields(head, bodyStart);
  if (bodyStart == head.size() && head.size() >= kMaxHeaderSection)
    throw std::runtime_error("DKIM: the header section is too long to sign");
  bool read = true;
  std::string bodyHash = BodyHash([&](const auto& piece) {
    // The body is read from bodyStart on; a read failure is kept and thrown only after the digest
    // is finished.
    read = message.ForEachPiece(MessageSource::kPiece, piece, static_cast<int64_t>(bodyStart));
  });
  if (!read) throw std::runtime_error("DKIM: the message cannot be read");
  return SignFields(key, fields, bodyHash, now);
}

namespace {

std::string SignFields(const DkimKey& key, const std::vector<HeaderField>& fields, const std::string& bodyHash,
                       long long now) {

  // The signed fields, each name taken from the bottom up; From once more
  // than it occurs, so a From added later breaks the signature.
  std::vector<bool> used(fields.size(), false);
  std::string names, signedText;
  // Takes the bottom-most unused field of that name, so repeated names are signed from the bottom
  // up: two To fields give to:to, the last one first.
  auto take = [&](const char* name) {
    for (size_t i = fields.size(); i-- > 0;)
      if (!used[i] && EqualsIgnoreCase(fields[i].name, name)) {
        used[i] = true;
        signedText += RelaxedHeader(fields[i].raw);
        return true;
      }
    return false;
  };
  for (const char** h = kSignedHeaders; *h; ++h) {
    while (take(*h)) names += std::string(names.empty() ? "" : ":") + *h;
  }
  // h= uses the table's lower-case names; with From, To and Subject present it reads
  // from:to:subject:from.
  for (const char** h = kOversignedHeaders; *h; ++h) names += std::string(names.empty() ? "" : ":") + *h;

  const bool ed = key.type == DkimKeyType::Ed25519;
  // Built with CR LF plus tab folds; t= is `now` as given.
  std::string header = std::string(kHeaderName) + "v=1; a=" + (ed ? "ed25519-sha256" : "rsa-sha256") +
                       "; c=relaxed/relaxed; d=" + key.domain + "; s=" + key.selector +
                       ";\r\n\tt=" + std::to_string(now) + "; h=" + names + ";\r\n\tbh=" + bodyHash +
                       ";\r\n\tb=";
  // The header itself is signed with an empty b= and without its line end.
  std::string own = RelaxedHeader(header);
  own.resize(own.size() - 2);
  signedText += own;

  auto ctxFree = [](EVP_MD_CTX* c) { EVP_MD_CTX_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(ctxFree)> sc(EVP_MD_CTX_new(), ctxFree);
  std::vector<unsigned char> sig;
  size_t sigLen = 0;
  bool ok = false;
  if (ed) {
    // ed25519-sha256 signs the SHA-256 digest of the signed text.
    unsigned char digest[32];
    unsigned int digestLen = 0;
    ok = EVP_Digest(signedText.data(), signedText.size(), digest, &digestLen, EVP_sha256(), nullptr) == 1 &&
         EVP_DigestSignInit(sc.get(), nullptr, nullptr, nullptr, key.key.get()) == 1 &&
         EVP_DigestSign(sc.get(), nullptr, &sigLen, digest, digestLen) == 1;
    // The first DigestSign call, made without a buffer, only gave the size; this one signs.
    if (ok) {
      sig.resize(sigLen);
      ok = EVP_DigestSign(sc.get(), sig.data(), &sigLen, digest, digestLen) == 1;
    }
  } else {
    // For RSA the context hashes the signed text itself with SHA-256 and signs that.
    ok = EVP_DigestSignInit(sc.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
         EVP_DigestSignUpdate(sc.get(), signedText.data(), signedText.size()) == 1 &&
         EVP_DigestSignFinal(sc.get(), nullptr, &sigLen) == 1;
    if (ok) {
      sig.resize(sigLen);
      // sigLen comes back as the real length, which the Base64 call below uses.
      ok = EVP_DigestSignFinal(sc.get(), sig.data(), &sigLen) == 1;
    }
  }
  // Any failed step throws, so no header with a partial signature is returned.
  if (!ok) throw std::runtime_error("DKIM: the key of " + key.domain + " cannot sign");
  std::string b = Base64(sig.data(), sigLen);
  // Folded into lines of 72; a verifier drops the blanks inside b= with it.
  for (size_t i = 0; i < b.size(); i += 72) {
    // A 256-byte signature is 344 characters: four lines of 72 and one of 56.
    if (i > 0) header += "\r\n\t ";
    header += b.substr(i, 72);
  }
  header += "\r\n";
  return header;
}

}  // namespace

// ------------------------------------------------------------ key selection

std::string FromHeaderDomain(std::string_view message) {
  // The header section, unfolded, up to the first empty line.
  std::string value;
  // Reads header lines until the first empty one. The first line beginning with from: in any case
  // starts the value, and blank-led lines after it are appended without their line ends. The next
  // field ends the value.
  bool inFrom = false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t eol = message.find('\n', pos);
    std::string_view line = message.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? message.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (inFrom) value += std::string(line);
      continue;
    }
    if (inFrom) break;
    // A From with blanks before its colon does not match.
    if (line.size() >= 5 && EqualsIgnoreCase(std::string(line.substr(0, 5)), "from:")) {
      inFrom = true;
      value = std::string(line.substr(5));
    }
  }
  if (!inFrom) return {};
  InitGMimeOnce();
  // GMime parses the value; the first mailbox holding an @ gives the domain, taken as the part
  // after its last @ and lower-cased.
  InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
  if (!list) return {};
  std::string domain;
  for (int i = 0; i < internet_address_list_length(list) && domain.empty(); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // Groups are skipped, as are mailboxes without @.
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    std::string s = addr ? addr : "";
    size_t at = s.rfind('@');
    if (at != std::string::npos) domain = ToLower(s.substr(at + 1));
  }
  g_object_unref(list);
  return domain;
}

const DkimKey* ChooseDkimKey(const DkimKeyTable& keys, const MessageSource& message,
                             const std::string& envelopeFrom) {
  // Reads at most kMaxHeaderSection bytes and decides on those.
  return ChooseDkimKey(keys, message.Head(kMaxHeaderSection), envelopeFrom);
}

const DkimKey* ChooseDkimKey(const DkimKeyTable& keys, std::string_view message,
                             const std::string& envelopeFrom) {
  std::string from = FromHeaderDomain(message);
  if (!from.empty())
    if (const DkimKey* k = keys.Find(from)) return k;
  size_t at = envelopeFrom.rfind('@');
  if (at == std::string::npos) return nullptr;
  return keys.Find(envelopeFrom.substr(at + 1));
}

// ------------------------------------------------------------- new keys

DkimKeygenResult GenerateDkimKey(const std::string& rootIn, const std::string& domainIn,
                                 const std::string& selector, DkimKeyType type) {
  DkimKeygenResult r;
  std::string root = rootIn;
  // root ends in a slash so file names can be appended.
  if (root.empty() || root.back() != '/') root += '/';
  std::string domain = ToLower(domainIn);
  if (!PlainDnsName(domain) || !PlainDnsName(selector)) {
    r.error = "the domain and the selector must be plain DNS names";
    return r;
  }
  Pkey key(type == DkimKeyType::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!key) {
    r.error = "cannot make the key";
    return r;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  // The private key is written to a memory BIO as unencrypted PEM.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    r.error = "cannot write the key as PEM";
    return r;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));

  std::string folder = root + kDkimKeyFolder;
  if (!platform::MakeFolders(folder)) {
    r.error = "cannot create the folder " + folder;
    return r;
  }
  r.keyFile = domain + "." + selector + ".pem";
  std::error_code ec;
  // An existing file is never overwritten; with the error_code form, a failing check reads as
  // absent.
  if (fs::exists(folder + r.keyFile, ec)) {
    r.error = "the key file " + folder + r.keyFile + " exists already";
    return r;
  }
  // The key file is written before dkim.txt changes, so a failure here leaves the table as it was.
  if (!WriteFileDurably(folder + r.keyFile, pem, 0600)) {
    r.error = "cannot write " + folder + r.keyFile;
    return r;
  }
  // The domain's earlier line goes: one key per domain signs.
  std::vector<std::string> lines;
  std::string text;
  if (ReadWholeFile(root + kDkimTableFile, text))
    for (const std::string& l : SplitLines(text)) {
      std::string t = Trim(l);
      size_t c = t.find(':');
      // Drops each non-comment line whose trimmed, lower-cased part before the first colon is the
      // domain: "Example.com : s1 : k.pem" goes for example.com, while comments and other domains
      // stay.
      if (!t.empty() && t[0] != '#' && c != std::string::npos && ToLower(Trim(t.substr(0, c))) == domain) continue;
      lines.push_back(l);
    }
  lines.push_back(domain + ":" + selector + ":" + r.keyFile);
  if (!SaveTextList(root + kDkimTableFile, lines)) {
    r.error = "cannot write " + root + kDkimTableFile;
    return r;
  }
  r.recordName = selector + "._domainkey." + domain;
  r.record = std::string("v=DKIM1; k=") + (type == DkimKeyType::Ed25519 ? "ed25519" : "rsa") +
             "; p=" + PublicKeyText(key.get(), type);
  return r;
}

std::vector<std::string> SplitTxtRecord(const std::string& record) {
  std::vector<std::string> out;
  // A 400-byte record gives strings of 255 and 145 bytes; an empty one gives no strings.
  for (size_t i = 0; i < record.size(); i += 255) out.push_back(record.substr(i, 255));
  return out;
}

}  // namespace kovra::engine
