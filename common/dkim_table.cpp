/*
 * Reads the DKIM table in the data folder, one "domain:selector:key file" entry per line that is
 * not blank or a comment, and loads each entry's private key from the DKIM key folder. An entry
 * that cannot sign is still kept, with a problem text that names its line, so callers can report
 * the bad lines and use the good ones. ReadKey sets type and key only when the key is usable, and
 * may add a warning about the file's permissions.
 */
#include "common/dkim_table.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/durable_file.h"
#include "common/routines.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// The path of `name` inside `folder` when it stays inside it (links followed).
std::optional<fs::path> InsideFolder(const fs::path& folder, const std::string& name) {
  fs::path rel(name);
  // Absolute names and any ".." component are refused before the file system is touched.
  if (name.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // weakly_canonical resolves the links that exist, so a key file that is a link leading out of
  // the folder gets a path outside base and is refused below.
  fs::path full = fs::weakly_canonical(folder / rel, ec);
  if (ec) return std::nullopt;
  fs::path inside = full.lexically_relative(base);
  // An empty relative path, ".", or one that starts with ".." means the name resolves to the
  // folder itself or to somewhere outside it.
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  return full;
}

// Fills the key of a line whose text is good, or says why it cannot sign.
void ReadKey(const fs::path& folder, DkimTableLine& k) {
  auto path = InsideFolder(folder, k.keyFile);
  if (!path) {
    k.problem = "the key file \"" + k.keyFile + "\" is not inside the DKIM folder.";
    return;
  }
  std::string pem;
  if (!ReadWholeFile(path->string(), pem)) {
    k.problem = "cannot read the key file \"" + k.keyFile + "\".";
    return;
  }
  // A memory BIO over the file text; the BIO and the key are freed by their smart pointers on
  // every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  std::shared_ptr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                &EVP_PKEY_free);
  if (!key) {
    k.problem = "the key file \"" + k.keyFile + "\" holds no PEM private key.";
    return;
  }
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    k.type = DkimKeyType::Ed25519;
  } else if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) >= 1024) {
    k.type = DkimKeyType::Rsa;
  } else {
    k.problem = "the key in \"" + k.keyFile + "\" is neither RSA (1024 bits or more) nor Ed25519.";
    return;
  }
  k.key = std::move(key);
  std::error_code ec;
  auto perms = fs::status(*path, ec).permissions();
  // Group or other permission bits only raise a warning; the key is still used for signing.
  if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    char mode[8];
    // The permission bits in octal, so mode 0644 prints as "644".
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(perms) & 0777u);
    k.warning = "the key file \"" + k.keyFile + "\" may be read by other users (mode " + mode +
                "); chmod 600 it.";
  }
}

}  // namespace

std::string DkimTableLine::ProblemText() const {
  return std::string(kDkimTableFile) + " line " + std::to_string(lineNo) + ": " + problem;
}

bool PlainDnsName(const std::string& s) {
  // 253 characters is the longest textual DNS name; a leading or trailing dot and an empty label
  // (two dots in a row) are refused.
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string::npos) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

std::vector<DkimTableLine> ReadDkimTable(const std::string& root) {
  std::vector<DkimTableLine> lines;
  std::string text;
  // A table that is missing or cannot be read gives no entries, the same as an empty one.
  if (!ReadWholeFile(root + kDkimTableFile, text)) return lines;
  const fs::path folder = fs::path(root) / kDkimKeyFolder;
  int lineNo = 0;
  for (const std::string& raw : SplitLines(text)) {
    // Every line is counted, blanks and comments included, so lineNo matches the line number an
    // editor shows.
    ++lineNo;
    std::string line = Trim(raw);
    // The line is trimmed first, so an indented '#' still marks a comment.
    if (line.empty() || line[0] == '#') continue;
    DkimTableLine k;
    k.lineNo = lineNo;
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    // With fewer than two colons, the domain and any selector are still filled in, so the reported
    // entry can name them.
    if (c2 == std::string::npos) {
      k.domain = ToLower(Trim(line.substr(0, c1)));
      if (c1 != std::string::npos) k.selector = Trim(line.substr(c1 + 1));
      k.problem = "not \"domain:selector:key file\".";
    } else {
      k.domain = ToLower(Trim(line.substr(0, c1)));
      k.selector = Trim(line.substr(c1 + 1, c2 - c1 - 1));
      // Everything after the second colon is the key file name, colons included.
      k.keyFile = Trim(line.substr(c2 + 1));
      if (!PlainDnsName(k.domain) || !PlainDnsName(k.selector))
        k.problem = "the domain or selector is not a plain DNS name.";
      else
        ReadKey(folder, k);
    }
    lines.push_back(std::move(k));
  }
  return lines;
}

}  // namespace kovra
