// TLS over the server's own non-blocking sockets: the receive side's
// certificate, a channel that is plain text until STARTTLS (or from the first
// byte on the implicit-TLS port) and then encrypted, and the self-signed test
// certificate. The callers keep their own waits (deadlines, the engine's
// cancel signal); a channel only says which way it must wait.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kovra::tls {

// The receive side's certificate and key, loaded once and shared by the
// connections that were handed it (a reload makes a new one).
class ServerContext {
 public:
  // Null with `error` filled when the files cannot be read or do not match.
  static std::shared_ptr<const ServerContext> Load(const std::string& certFile, const std::string& keyFile,
                                                   std::string& error);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* Native() const { return ctx_; }

 private:
  explicit ServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One connected socket (non-blocking, owned by the caller), plain until a
// Begin call, encrypted once Handshake answered Done.
class Channel {
 public:
  enum class Io { Done, WantRead, WantWrite, Closed, Failed };

  explicit Channel(int fd = -1) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A new plain socket; any TLS state is dropped.
  void Reset(int fd);
  int Fd() const { return fd_; }
  bool Secure() const { return ssl_ != nullptr; }

  // The receive side, with the certificate it offers. The context is kept
  // alive for as long as the connection lasts.
  void BeginServer(std::shared_ptr<const ServerContext> ctx);
  // The delivery side: TLS 1.2 or later, no certificate check (opportunistic
  // encryption as mail exchangers use it among themselves). `serverName` goes
  // out as SNI when it is a host name. Sessions this server hands out are kept
  // under `sessionKey` and offered on the next connection with the same key
  // (empty: none kept or offered).
  void BeginClient(const std::string& serverName, std::string sessionKey = {});
  Io Handshake();

  // Plain or encrypted, as the channel stands. `got` / `put` count the bytes moved.
  Io Read(char* buf, size_t n, size_t& got);
  // `more`: more data follows at once (MSG_MORE in plain text, so the
  // kernel sends full segments).
  Io Write(const char* buf, size_t n, size_t& put, bool more = false);
  // Bytes already decrypted and waiting to be read.
  bool Buffered() const;

  // Delivery side, after the handshake: a session of an earlier delivery to
  // the same server was resumed (no full handshake).
  bool Resumed() const;
  // "TLSv1.3", "TLS_AES_256_GCM_SHA384"; empty before the handshake.
  std::string Version() const;
  std::string Cipher() const;
  // Why the last Failed happened.
  const std::string& Error() const { return error_; }

 private:
  Io Result(int ret, const char* what);
  void Free();

  int fd_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<const ServerContext> server_;
  std::string sessionKey_;  // delivery side: where a session from this server is kept
  bool broken_ = false;     // a TLS error or a failed socket call happened
  std::string error_;
};

// A self-signed certificate and its key for a first try of STARTTLS, written
// as DIR/kovra-test.crt and DIR/kovra-test.key (mode 0600, the folder 0700
// when it is made). The certificate names `hostName` and "localhost".
bool MakeTestCertificate(const std::string& dir, const std::string& hostName, std::string& certPath,
                         std::string& keyPath, std::string& error);

}  // namespace kovra::tls
