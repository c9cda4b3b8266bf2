// Load generator for the Receive Service: submits N messages of a given size
// over S parallel SMTP sessions and reports accepted messages per second, the
// per-message latency (MAIL sent to the final 250) and the server's memory.
//
//   receive_load --port P --messages N --size BYTES --sessions S [--server-pid PID]
//                [--starttls 1] [--connection-per-message 1] [--helo NAME]
//                [--from ADDR] [--to ADDR] [--numbered 1] [--quickack 1|2]
// With --starttls every session encrypts with STARTTLS before it sends (a full
// handshake each time: no session is resumed, as separate launches of a mail
// program do not); with --connection-per-message each message has a session
// of its own, as an office mail program opens one per send. With --numbered
// the recipient of message k (1..N) is <k><to>, so that a counting sink can
// tell lost and duplicated messages apart. With --quickack 1 the client
// acknowledges at once what comes right after the TLS handshake (the
// server's session ticket, which a server that leaves Nagle's algorithm on
// waits to see acknowledged before it sends its reply to EHLO); with
// --quickack 2 it acknowledges everything at once. With --server-pid the
// server's CPU time per message is printed too. Exits 1 when any message
// failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 2525;
  long messages = 10000;
  size_t size = 4096;
  int sessions = 10;
  int serverPid = 0;
  bool starttls = false;
  bool connectionPerMessage = false;
  bool numbered = false;
  int quickAck = 0;  // 1: after the TLS handshake, 2: always
  std::string helo = "bench";
  std::string from = "load@bench.example";
  std::string to = "sink@far.example";
};

// The client's TLS settings, shared by every session.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // A record in one read instead of two: the generator shares the cores with the servers it measures.
    SSL_CTX_set_read_ahead(c, 1);
    return c;
  }();
  return ctx;
}

class Session {
 public:
  explicit Session(int quickAck = 0) : quickAck_(quickAck) {}
  bool Open(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connect to port %d: %s\n", port, std::strerror(errno));
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Expect("220");
  }
  ~Session() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // STARTTLS, the handshake, and the greeting again inside TLS.
  bool StartTls(const std::string& helo) {
    if (!Command("STARTTLS", "220")) return false;
    buf_.clear();
    ssl_ = SSL_new(ClientContext());
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      std::fprintf(stderr, "TLS handshake failed: ");
      ERR_print_errors_fp(stderr);
      std::fprintf(stderr, "\n");
      return false;
    }
    quickAckNow_ = quickAck_ == 1;
    const bool ok = Command("EHLO " + helo, "250");
    quickAckNow_ = false;
    return ok;
  }
  // What was negotiated, for the report: "TLSv1.3 TLS_AES_256_GCM_SHA384 key=EC-256 group=x25519".
  std::string TlsSummary() const {
    if (!ssl_) return "plain";
    std::string out = std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
    if (X509* cert = SSL_get0_peer_certificate(ssl_)) {
      if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        const int id = EVP_PKEY_get_base_id(key);
        out += std::string(" key=") + (id == EVP_PKEY_EC ? "EC" : id == EVP_PKEY_RSA ? "RSA" : OBJ_nid2sn(id)) + "-" +
               std::to_string(EVP_PKEY_get_bits(key));
      }
    }
    const int group = SSL_get_negotiated_group(ssl_);
    if (group != 0) out += std::string(" group=") + SSL_group_to_name(ssl_, group);
    return out;
  }
  bool Command(const std::string& line, const char* code) {
    return Send(line + "\r\n") && Expect(code);
  }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                       : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one whole reply and checks its code.
  bool Expect(const char* code) {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf == std::string::npos) {
        char chunk[4096];
        // The kernel turns delayed acknowledgements back on by itself; ask again before each wait.
        if (quickAck_ == 2 || quickAckNow_) setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &kOne, sizeof kOne);
        ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
          std::fprintf(stderr, "connection closed while waiting for %s\n", code);
          return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.compare(0, 3, code) != 0) {
        std::fprintf(stderr, "unexpected reply: %s\n", line.c_str());
        return false;
      }
      return true;
    }
  }

 private:
  static constexpr int kOne = 1;
  int quickAck_;
  bool quickAckNow_ = false;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string MakeMessage(size_t size) {
  std::string m = "From: load@bench.example\r\nTo: sink@far.example\r\nSubject: load test\r\n\r\n";
  const std::string line(76, 'x');
  while (m.size() + 78 <= size) m += line + "\r\n";
  if (m.size() + 2 < size) m += std::string(size - m.size() - 2, 'y') + "\r\n";
  return m + ".\r\n";
}

long RssKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v);
    else if (k == "--messages") o.messages = std::atol(v);
    else if (k == "--size") o.size = static_cast<size_t>(std::atol(v));
    else if (k == "--sessions") o.sessions = std::atoi(v);
    else if (k == "--server-pid") o.serverPid = std::atoi(v);
    else if (k == "--starttls") o.starttls = std::atoi(v) != 0;
    else if (k == "--connection-per-message") o.connectionPerMessage = std::atoi(v) != 0;
    else if (k == "--numbered") o.numbered = std::atoi(v) != 0;
    else if (k == "--quickack") o.quickAck = std::atoi(v);
    else if (k == "--helo") o.helo = v;
    else if (k == "--from") o.from = v;
    else if (k == "--to") o.to = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s has no value\n", argv[argc - 1]);
    return 2;
  }
  const std::string message = MakeMessage(o.size);
  const std::string ehlo = "EHLO " + o.helo, mailFrom = "MAIL FROM:<" + o.from + ">";
  std::mutex tlsMu;
  std::string tlsSummary;
  std::atomic<long> next{0}, accepted{0}, failed{0};
  std::mutex latMu;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(o.messages));

  // Memory samples of the server: at start, then the peak and the resident
  // size at each tenth of the run.
  std::atomic<bool> done{false};
  std::vector<long> rssAtTenth(11, -1);
  long rssStart = o.serverPid ? RssKb(o.serverPid, "VmRSS:") : -1;
  std::thread sampler([&] {
    while (o.serverPid && !done) {
      long tenth = accepted * 10 / std::max(1L, o.messages);
      if (tenth <= 10 && rssAtTenth[tenth] < 0) rssAtTenth[tenth] = RssKb(o.serverPid, "VmRSS:");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const double cpuStart = o.serverPid ? kovra::bench::CpuSeconds(o.serverPid) : 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < o.sessions; ++s) {
    threads.emplace_back([&] {
      auto session = std::make_unique<Session>(o.quickAck);
      auto open = [&](Session& c) {
        if (!(c.Open(o.port) && c.Command(ehlo, "250") && (!o.starttls || c.StartTls(o.helo)))) return false;
        std::lock_guard l(tlsMu);
        if (tlsSummary.empty()) tlsSummary = c.TlsSummary();
        return true;
      };
      if (!o.connectionPerMessage && !open(*session)) {
        ++failed;
        return;
      }
      std::vector<double> mine;
      for (long number; (number = ++next) <= o.messages;) {
        auto t0 = Clock::now();
        if (o.connectionPerMessage) {
          session = std::make_unique<Session>(o.quickAck);
          if (!open(*session)) {
            ++failed;
            return;
          }
        }
        Session& c = *session;
        const std::string rcpt = "RCPT TO:<" + (o.numbered ? std::to_string(number) : std::string()) + o.to + ">";
        bool ok = c.Command(mailFrom, "250") && c.Command(rcpt, "250") && c.Command("DATA", "354") &&
                  c.Send(message) && c.Expect("250");
        if (!ok) {
          ++failed;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++accepted;
        if (o.connectionPerMessage && !c.Command("QUIT", "221")) {
          ++failed;
          return;
        }
      }
      if (!o.connectionPerMessage) session->Command("QUIT", "221");
      std::lock_guard l(latMu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = o.serverPid ? kovra::bench::CpuSeconds(o.serverPid) - cpuStart : 0;
  done = true;
  sampler.join();
  if (o.serverPid) rssAtTenth[10] = RssKb(o.serverPid, "VmRSS:");

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  std::printf("messages=%ld size=%zu sessions=%d accepted=%ld failed=%ld seconds=%.2f\n", o.messages,
              o.size, o.sessions, accepted.load(), failed.load(), seconds);
  if (o.starttls) std::printf("tls=%s\n", tlsSummary.c_str());
  std::printf("rate=%.0f msgs/s latency_ms p50=%.2f p99=%.2f\n", accepted / seconds, pct(0.50),
              pct(0.99));
  if (o.serverPid && accepted > 0) {
    std::printf("server_cpu_ms_per_msg=%.3f (%.2f s in all)\n", cpu * 1000 / static_cast<double>(accepted), cpu);
  }
  if (o.serverPid) {
    std::printf("server_rss_kb start=%ld peak(VmHWM)=%ld now=%ld\n", rssStart,
                RssKb(o.serverPid, "VmHWM:"), RssKb(o.serverPid, "VmRSS:"));
    std::printf("server_rss_kb by tenth:");
    for (long v : rssAtTenth) std::printf(" %ld", v);
    std::printf("\n");
  }
  return failed ? 1 : 0;
}
