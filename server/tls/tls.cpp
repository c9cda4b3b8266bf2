#include "server/tls/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <filesystem>

#include "common/durable_file.h"

namespace kovra::tls {
namespace {

std::string OpenSslError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// OpenSSL writes to the socket with write(), not send(MSG_NOSIGNAL): a peer
// gone before an alert reached it must not end the process.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Sessions the receiving servers gave us, a few per server (its name and
// address), so that the next deliveries there resume instead of doing full
// handshakes, also when several go at once. A TLS 1.3 ticket is used once:
// taking it removes it, and the resumed session brings new ones.
class ClientSessions {
 public:
  static ClientSessions& Get() {
    static ClientSessions sessions;
    return sessions;
  }
  // Takes ownership of `s`.
  void Put(const std::string& key, SSL_SESSION* s) {
    Owned owned(s, SSL_SESSION_free);
    std::lock_guard l(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
      it = byKey_.emplace(key, std::deque<Owned>()).first;
      order_.push_back(key);
      while (order_.size() > kMaxServers) {
        byKey_.erase(order_.front());
        order_.pop_front();
      }
    }
    it->second.push_back(std::move(owned));
    if (it->second.size() > kPerServer) it->second.pop_front();  // the oldest goes
  }
  // The newest session of that server; the caller owns it. Null when none.
  SSL_SESSION* Take(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end() || it->second.empty()) return nullptr;
    SSL_SESSION* s = it->second.back().release();
    it->second.pop_back();
    return s;
  }

 private:
  static constexpr size_t kMaxServers = 512;
  static constexpr size_t kPerServer = 16;
  using Owned = std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)>;
  std::mutex mu_;
  std::map<std::string, std::deque<Owned>> byKey_;
  std::deque<std::string> order_;  // servers, the first seen first
};

// Called by OpenSSL when a server hands us a session (during the handshake,
// or after it for TLS 1.3 tickets).
int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (!key || key->empty() || !SSL_SESSION_is_resumable(session)) return 0;
  ClientSessions::Get().Put(*key, session);
  return 1;  // the reference is ours now
}

// Shared by every delivery: it holds no certificate, so nothing in it changes.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(c, KeepNewSession);
    }
    return c;
  }();
  return ctx;
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string PemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::shared_ptr<const ServerContext> ServerContext::Load(const std::string& certFile, const std::string& keyFile,
                                                         std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = OpenSslError("cannot create a TLS context");
    return nullptr;
  }
  std::shared_ptr<const ServerContext> holder(new ServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server's cipher order, not the client's, picks among the defaults.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // One session ticket lets a client resume; OpenSSL's default of two costs every handshake a
  // second encrypted ticket and a second write.
  SSL_CTX_set_num_tickets(ctx, 1);
  // Take in one read what the client has sent, instead of a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    error = certFile + ": " + OpenSslError("cannot read the certificate");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = keyFile + ": " + OpenSslError("cannot read the key");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = keyFile + ": " + OpenSslError("the key does not match the certificate");
    return nullptr;
  }
  return holder;
}

ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

Channel::~Channel() { Free(); }

void Channel::Free() {
  if (ssl_ && !server_ && !broken_ && SSL_is_init_finished(ssl_)) {
    // A delivery's connection that ended in good order is closed in good
    // order (close_notify): OpenSSL would otherwise take its session for a
    // broken one and not let the next delivery there resume it.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  broken_ = false;
  server_.reset();
}

void Channel::Reset(int fd) {
  Free();
  fd_ = fd;
  error_.clear();
}

void Channel::BeginServer(std::shared_ptr<const ServerContext> ctx) {
  Free();
  IgnoreBrokenPipes();
  server_ = std::move(ctx);
  ssl_ = SSL_new(server_->Native());
  if (ssl_) {
    SSL_set_fd(ssl_, fd_);
    SSL_set_accept_state(ssl_);
  }
}

void Channel::BeginClient(const std::string& serverName, std::string sessionKey) {
  Free();
  IgnoreBrokenPipes();
  SSL_CTX* ctx = ClientContext();
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  if (ssl_) {
    SSL_set_fd(ssl_, fd_);
    if (!serverName.empty() && !IsAddressLiteral(serverName)) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    sessionKey_ = std::move(sessionKey);
    SSL_set_app_data(ssl_, &sessionKey_);
    if (SSL_SESSION* s = ClientSessions::Get().Take(sessionKey_)) {
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);  // SSL_set_session took its own reference
    }
    SSL_set_connect_state(ssl_);
  }
}

Channel::Io Channel::Result(int ret, const char* what) {
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ: return Io::WantRead;
    case SSL_ERROR_WANT_WRITE: return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return Io::Closed;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR) return Io::WantRead;
      error_ = errno ? std::strerror(errno) : std::string("Connection Closed Gracefully.");
      ERR_clear_error();
      broken_ = errno != 0;
      return errno ? Io::Failed : Io::Closed;
    default:
      error_ = OpenSslError(what);
      broken_ = true;
      return Io::Failed;
  }
}

Channel::Io Channel::Handshake() {
  if (!ssl_) {
    error_ = "cannot start TLS";
    return Io::Failed;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Io::Done;
  Io io = Result(r, "TLS handshake failed");
  // A peer that hangs up mid-handshake has failed it.
  if (io == Io::Closed) {
    if (error_.empty()) error_ = "TLS handshake: connection closed";
    return Io::Failed;
  }
  return io;
}

Channel::Io Channel::Read(char* buf, size_t n, size_t& got) {
  got = 0;
  if (!ssl_) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Io::Done;
    }
    if (r == 0) return Io::Closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantRead;
    error_ = std::strerror(errno);
    return Io::Failed;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return Io::Done;
  return Result(r, "TLS read failed");
}

Channel::Io Channel::Write(const char* buf, size_t n, size_t& put, bool more) {
  put = 0;
  if (!ssl_) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (r >= 0) {
      put = static_cast<size_t>(r);
      return Io::Done;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantWrite;
    error_ = std::strerror(errno);
    return Io::Failed;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_write_ex(ssl_, buf, n, &put);
  if (r == 1) return Io::Done;
  return Result(r, "TLS write failed");
}

// With read-ahead, records not yet decrypted count too.
bool Channel::Buffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

bool Channel::Resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

std::string Channel::Version() const { return ssl_ ? SSL_get_version(ssl_) : std::string(); }

std::string Channel::Cipher() const {
  const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return name && std::strcmp(name, "(NONE)") != 0 ? name : std::string();
}

bool MakeTestCertificate(const std::string& dir, const std::string& hostName, std::string& certPath,
                         std::string& keyPath, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (!std::filesystem::create_directories(dir, ec)) {
      error = dir + ": " + ec.message();
      return false;
    }
    ::chmod(dir.c_str(), 0700);
  }
  std::string base = dir;
  if (base.empty() || base.back() != '/') base += '/';
  certPath = base + "kovra-test.crt";
  keyPath = base + "kovra-test.key";

  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  // ECDSA P-256: every mail client of the last decade takes it, and each
  // handshake costs the server a fraction of what an RSA signature does.
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertPtr cert(X509_new(), X509_free);
  if (!key || !cert) {
    error = OpenSslError("cannot make a key");
    return false;
  }
  const std::string name = hostName.empty() ? std::string("localhost") : hostName;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    error = OpenSslError("no random numbers");
    return false;
  }
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + name + (name == "localhost" ? "" : ",DNS:localhost") + ",IP:127.0.0.1";
  const std::pair<int, std::string> extensions[] = {{NID_subject_alt_name, san},
                                                    {NID_basic_constraints, "critical,CA:FALSE"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) {
      error = OpenSslError("cannot add a certificate extension");
      return false;
    }
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    error = OpenSslError("cannot sign the certificate");
    return false;
  }
  BioPtr keyBio(BIO_new(BIO_s_mem()), BIO_free);
  BioPtr certBio(BIO_new(BIO_s_mem()), BIO_free);
  if (!keyBio || !certBio || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    error = OpenSslError("cannot write PEM text");
    return false;
  }
  if (!WriteFileDurably(keyPath, PemText(keyBio.get()), 0600)) {
    error = keyPath + ": " + std::strerror(errno);
    return false;
  }
  if (!WriteFileDurably(certPath, PemText(certBio.get()), 0600)) {
    error = certPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kovra::tls
