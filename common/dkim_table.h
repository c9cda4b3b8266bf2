// dkim.txt, the data folder's table of DKIM signing domains, read one way by
// the server (which signs with its keys) and by the monitor (which lists
// them).
//
// One line per signing domain:
//   domain:selector:key file
// The key file (PEM, RSA or Ed25519) is named relative to the DKIM/ folder of
// the data folder and must stay inside it. Empty lines and lines starting
// with "#" are skipped.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace kovra {

inline constexpr const char* kDkimTableFile = "dkim.txt";
inline constexpr const char* kDkimKeyFolder = "DKIM/";
// How a key is made; the server's help and the monitor both show it.
inline constexpr const char* kDkimKeygenUsage =
    "kovra-server --dkim-keygen DOMAIN SELECTOR [--type rsa|ed25519] [--data-dir DIR]";

enum class DkimKeyType { Rsa, Ed25519 };

// One line of dkim.txt that is neither empty nor a comment.
struct DkimTableLine {
  int lineNo = 0;        // from 1
  std::string domain;    // lower case; the whole line when it has no colons
  std::string selector;
  std::string keyFile;   // as written
  // Why the server cannot sign with this line; empty when it can.
  std::string problem;
  // Said in the status log although the line is used (a key file others
  // may read: anyone who reads it can sign as the domain).
  std::string warning;
  std::shared_ptr<evp_pkey_st> key;  // the private key when usable
  DkimKeyType type = DkimKeyType::Rsa;

  // "dkim.txt line N: " and the problem, as the status log has it.
  std::string ProblemText() const;
};

// Reads <root>dkim.txt and tries each key file as the server does. A missing
// dkim.txt gives no lines. `root` ends in '/'.
std::vector<DkimTableLine> ReadDkimTable(const std::string& root);

// Letters, digits, "-", "_" and ".", not starting or ending with ".": a name
// that is safe in DNS, in a file name and between the colons of dkim.txt.
bool PlainDnsName(const std::string& s);

}  // namespace kovra
