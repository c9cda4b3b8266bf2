// Real test peers started from C++ tests: the SMTP sink, dnsmasq, dante and
// the ssh SOCKS proxy of tests/peers/, each on loopback, each stopped by its PID when the object
// goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kovra::testpeers {

// A child process started with posix_spawn; stdout and stderr go to a file.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Starts argv and waits until `logFile` holds `readyText` (or `readyFile`
  // holds it, when given). Returns false on time-out or early exit.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile, const std::string& readyText,
             const std::string& readyFile = "", std::chrono::seconds timeout = std::chrono::seconds(15));
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP and UDP port free on every loopback address at the time of asking.
int FreePort();
// A private temporary folder, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
std::string SourceDir();  // KOVRA_SOURCE_DIR, or the source tree this was built from
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::string helo;
  std::string authLogin;
  std::string tls;   // "TLSv1.3" when it came over STARTTLS, else empty
  std::string data;  // the message as received
};

class SmtpSink {
 public:
  // extraArgs: options of smtp_sink.py (--refuse ADDR, --drop-at rcpt, ...).
  SmtpSink(const std::string& host, int port, const std::vector<std::string>& extraArgs = {});
  bool Ok() const { return ok_; }
  std::string Host() const { return host_; }
  int Port() const { return port_; }
  std::vector<ReceivedMail> Messages() const;  // in arrival order
  std::vector<std::string> Commands() const;   // commands.log lines
  // Waits until at least n messages arrived.
  bool WaitMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TempDir dir_;
  std::string host_;
  int port_;
  bool ok_ = false;
  PeerProcess proc_;
};

class Dnsmasq {
 public:
  // options: dnsmasq options such as "--mx-host=a.test,mx1.a.test,10".
  Dnsmasq(const std::string& address, int port, const std::vector<std::string>& options);
  bool Ok() const { return ok_; }
  // The server as the engine takes it: "address:port".
  std::string Server() const { return address_ + ":" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::string address_;
  int port_;
  bool ok_ = false;
  PeerProcess proc_;
};

class Dante {
 public:
  // credentials "user:password" or empty; resolverNs: DNS server (port 53)
  // for SOCKS4A names, or empty.
  Dante(int port, const std::string& credentials = "", const std::string& resolverNs = "");
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  std::string Log() const { return ReadFileText(dir_ / "work/danted.log"); }

 private:
  TempDir dir_;
  int port_;
  bool ok_ = false;
  PeerProcess proc_;
};

// OpenSSH's dynamic forwarding (tests/peers/ssh_socks.sh): a SOCKS4/4A/5
// proxy on address:port whose sshd resolves the names it is handed from
// `hosts` (name -> IPv4 address) and from nothing else.
class SshSocks {
 public:
  SshSocks(const std::string& address, int port, const std::map<std::string, std::string>& hosts);
  bool Ok() const { return ok_; }
  std::string Address() const { return address_; }
  int Port() const { return port_; }
  // sshd's log: "target NAME port N" for every connection it was asked for.
  std::string ServerLog() const { return ReadFileText(dir_ / "sshd.log"); }

 private:
  TempDir dir_;
  std::string address_;
  int port_;
  bool ok_ = false;
  PeerProcess server_;  // declared first: the proxy stops before its server
  PeerProcess proxy_;
};

}  // namespace kovra::testpeers
