// The whole relay under load: starts the real kovra-server on a fresh data
// folder whose only delivery route is a relay account on a local sink (run by
// this program), submits N messages of a given size over S SMTP sessions the
// way a mail program does (EHLO, MAIL, RCPT, DATA, one message after another)
// and measures from the first submission to the last delivery at the sink.
// Every message carries a number; the sink counts each one, so a lost or a
// twice-delivered mail shows. The server's peak memory is its VmHWM.
//
//   relay_bench --server PATH [--messages N] [--size BYTES] [--sessions S]
//               [--threads T] [--sink-host 127.0.0.2] [--keep] [--set Section.Key=Value]...
//               [--data-root DIR]   (the data folder's parent; default /tmp)
//               [--tls]   (STARTTLS on every submission session and at the sink,
//                          with a test certificate made by kovra-server)
//               [--records R]  (R sent mails already on record in Mails.dat at start)
//               [--connection-per-mail]  (each mail on its own connection)
//               [--prequeue]  (the N messages are queued in the data folder before
//                              the start, so all deliveries begin at once; nothing
//                              is submitted)
//               [--idle SECONDS]  (after the run: the server's CPU while no mail flows)
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_cpu.h"

#include "common/table.h"
#include "common/table_store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  long messages = 20000;
  size_t size = 4096;
  int sessions = 10;
  int threads = 50;
  std::string sinkHost = "127.0.0.2";
  bool keep = false;
  std::vector<std::string> ini;  // extra "Section.Key=Value" settings
  std::string dataRoot = "/tmp";  // where the data folder is made
  std::string dkim;  // rsa or ed25519: sign with a key for the sender's domain; empty: DKIM off
  bool tls = false;
  long records = 0;
  bool connectionPerMail = false;
  bool prequeue = false;
  int idle = 0;
};

// TLS for both ends the benchmark plays: the submitting mail program and the
// sink (which offers STARTTLS once it has a certificate).
SSL_CTX* ClientTls() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}
SSL_CTX* g_sinkTls = nullptr;

// ---- a line-oriented TCP connection ----------------------------------------
class Conn {
 public:
  explicit Conn(int fd = -1) : fd_(fd) {
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool StartTls(SSL_CTX* ctx, bool server) {
    buf_.clear();
    scan_ = 0;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return (server ? SSL_accept(ssl_) : SSL_connect(ssl_)) == 1;
  }
  bool Connect(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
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
  // One line without its CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = buf_.find('\n', scan_);
      if (lf != std::string::npos) {
        line.assign(buf_, 0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, lf + 1);
        scan_ = 0;
        return true;
      }
      scan_ = buf_.size();
      char chunk[16384];
      ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Expect(const char* code) {
    std::string line;
    for (;;) {
      if (!ReadLine(line)) return false;
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.compare(0, 3, code) != 0) {
        std::fprintf(stderr, "unexpected reply: %s\n", line.c_str());
        return false;
      }
      return true;
    }
  }
  bool Command(const std::string& c, const char* code) { return Send(c + "\r\n") && Expect(code); }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t scan_ = 0;
};

// ---- the sink: the relay account the server delivers to --------------------
class Sink {
 public:
  Sink(const std::string& host, long expected) : seen_(static_cast<size_t>(expected), 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int Port() const { return port_; }
  long Delivered() const { return delivered_; }
  long DkimSigned() const { return signed_; }
  Clock::time_point LastDelivery() const {
    std::lock_guard l(mu_);
    return last_;
  }
  // Numbers seen once, numbers seen more than once, numbers never seen.
  void Count(long& once, long& twice, long& missing, long& foreign) const {
    std::lock_guard l(mu_);
    once = twice = missing = 0;
    for (int v : seen_) {
      if (v == 1) ++once;
      else if (v > 1) ++twice;
      else ++missing;
    }
    foreign = foreign_;
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++active_;
      std::thread([this, c] {
        Serve(c);
        --active_;
      }).detach();
    }
  }
  void Serve(int fd) {
    Conn c(fd);
    if (!c.Send("220 sink ready\r\n")) return;
    std::string line;
    while (c.ReadLine(line)) {
      std::string verb = line.substr(0, 4);
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "DATA") {
        c.Send("354 go ahead\r\n");
        long number = -1;
        bool dkim = false;
        while (c.ReadLine(line) && line != ".") {
          if (number < 0 && line.rfind("X-Bench-Number: ", 0) == 0) number = std::atol(line.c_str() + 16);
          if (line.rfind("DKIM-Signature: ", 0) == 0) dkim = true;
        }
        if (dkim) ++signed_;
        Record(number);
        c.Send("250 OK\r\n");
      } else if (verb == "QUIT") {
        c.Send("221 bye\r\n");
        return;
      } else if (verb == "EHLO") {
        c.Send(g_sinkTls ? "250-sink\r\n250-STARTTLS\r\n250 8BITMIME\r\n" : "250-sink\r\n250 8BITMIME\r\n");
      } else if (verb == "STAR" && g_sinkTls) {
        if (!c.Send("220 go ahead\r\n") || !c.StartTls(g_sinkTls, true)) return;
      } else {
        c.Send("250 OK\r\n");
      }
    }
  }
  void Record(long number) {
    std::lock_guard l(mu_);
    if (number >= 0 && number < static_cast<long>(seen_.size())) ++seen_[static_cast<size_t>(number)];
    else ++foreign_;
    ++delivered_;
    last_ = Clock::now();
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::atomic<int> active_{0};  // connections being served
  std::vector<int> seen_;
  long foreign_ = 0;
  std::atomic<long> delivered_{0};
  std::atomic<long> signed_{0};
  Clock::time_point last_{};
};

// ---- the server ---------------------------------------------------------------
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

long StatusKb(pid_t pid, const char* field) {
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

std::string MakeMessage(long number, size_t size) {
  std::string m = "From: load@office.example\r\nTo: sink@far.example\r\nSubject: relay load\r\nX-Bench-Number: " +
                  std::to_string(number) + "\r\n\r\n";
  const std::string line(76, 'x');
  while (m.size() + 78 <= size) m += line + "\r\n";
  if (m.size() + 2 < size) m += std::string(size - m.size() - 2, 'y') + "\r\n";
  return m + ".\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto v = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--server") o.server = v();
    else if (k == "--messages") o.messages = std::atol(v().c_str());
    else if (k == "--size") o.size = static_cast<size_t>(std::atol(v().c_str()));
    else if (k == "--sessions") o.sessions = std::atoi(v().c_str());
    else if (k == "--threads") o.threads = std::atoi(v().c_str());
    else if (k == "--sink-host") o.sinkHost = v();
    else if (k == "--keep") o.keep = true;
    else if (k == "--set") o.ini.push_back(v());
    else if (k == "--data-root") o.dataRoot = v();
    else if (k == "--dkim") o.dkim = v();
    else if (k == "--tls") o.tls = true;
    else if (k == "--records") o.records = std::atol(v().c_str());
    else if (k == "--connection-per-mail") o.connectionPerMail = true;
    else if (k == "--prequeue") o.prequeue = true;
    else if (k == "--idle") o.idle = std::atoi(v().c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.server.empty()) {
    std::fprintf(stderr, "usage: relay_bench --server PATH [--messages N] [--size B] [--sessions S] [--threads T]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  Sink sink(o.sinkHost, o.messages);
  std::string tmpl = o.dataRoot + "/kovra-relay-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl + "/";
  int smtpPort = FreePort(), controlPort = FreePort();
  {
    std::string tlsLines;  // in the one [SMTP] section
    if (o.tls) {
      std::string certs = dir + "certs";
      std::string cmd = "'" + o.server + "' --make-test-cert '" + certs + "' > /dev/null";
      g_sinkTls = SSL_CTX_new(TLS_server_method());
      if (std::system(cmd.c_str()) != 0 ||
          SSL_CTX_use_certificate_chain_file(g_sinkTls, (certs + "/kovra-test.crt").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(g_sinkTls, (certs + "/kovra-test.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "no test certificate\n");
        return 1;
      }
      tlsLines = "TLSCertFile=" + certs + "/kovra-test.crt\r\nTLSKeyFile=" + certs + "/kovra-test.key\r\n";
    }
    std::ofstream ini(dir + "Settings.ini");
    ini << "[SMTP]\r\nSMTPPort=" << smtpPort << "\r\n" << tlsLines << "[MessageService]\r\nMessageServicePort=" << controlPort
        << "\r\n[Sender]\r\nThreads=" << o.threads << "\r\nFallbackDnsServers=127.0.0.1\r\n";
    // The sending limits are checked as in an office, but high enough never to
    // refuse the benchmark's one client address; --set Limits.* replaces them.
    if (std::none_of(o.ini.begin(), o.ini.end(), [](const std::string& kv) { return kv.rfind("Limits.", 0) == 0; }))
      ini << "[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n";
    // One section each: a reader takes a section's keys from its first header only.
    std::map<std::string, std::string> sections;
    for (const std::string& kv : o.ini) {
      size_t dot = kv.find('.');
      sections[kv.substr(0, dot)] += kv.substr(dot + 1) + "\r\n";
    }
    for (const auto& [section, lines] : sections) ini << "[" << section << "]\r\n" << lines;
    std::ofstream(dir + "resolv.conf") << "nameserver 127.0.0.1\n";
    kovra::TableWriter w(kovra::RelayTableSchema());
    w.AddRow(kovra::RelayToRow(kovra::TSMTPList{1, o.sinkHost, sink.Port(), false, "", "", "bench", true}));
    w.SaveToFile(dir + "SMTPs.dat", 0600);
    if (!o.dkim.empty()) {
      // The sender's domain gets a key made by the server's own key generator.
      ini << "[DKIM]\r\nEnabled=1\r\n";
      std::string cmd = "'" + o.server + "' --data-dir '" + dir + "' --dkim-keygen office.example bench --type " +
                        o.dkim + " > '" + dir + "keygen.log' 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "--dkim-keygen failed (see %skeygen.log)\n", dir.c_str());
        return 1;
      }
    }
  }
  if (o.records > 0 || o.prequeue) {
    // What a long-running relay has on record, written as the server writes
    // its table; sent mail dated now, so none of it expires during the run.
    std::filesystem::create_directories(dir + "Mailbox/Mails");
    kovra::TableWriter w(kovra::MailTableSchema());
    time_t now = ::time(nullptr);
    char today[64];
    std::strftime(today, sizeof today, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&now));
    for (long i = 0; i < o.records; ++i) {
      kovra::TMailList m;
      m.id = i;
      m.from = "employee" + std::to_string(i % 300) + "@office.example";
      m.to = {"recipient" + std::to_string(i) + "@partner.example?1"};
      m.to1 = "recipient" + std::to_string(i) + "@partner.example";
      m.subject = "Quarterly figures for the regional office, revision " + std::to_string(i % 97);
      m.date = today;
      m.stat = kovra::msSent;
      m.filename = dir + "Mailbox/Mails/" + std::to_string(100000000 + i) + ".eml";
      m.size = 4096;
      m.priority = 3;
      m.sender = "employee" + std::to_string(i % 300);
      m.senderip = "192.168.10." + std::to_string(i % 250);
      w.AddRow(kovra::MailToRow(m));
    }
    if (o.prequeue) {
      for (long n = 0; n < o.messages; ++n) {
        kovra::TMailList m;
        m.id = o.records + n;
        m.from = "load@office.example";
        m.to = {"sink@far.example?0"};
        m.to1 = "sink@far.example";
        m.subject = "relay load";
        m.date = today;
        m.stat = kovra::msQueued;
        m.filename = dir + "Mailbox/Mails/" + std::to_string(200000000 + n) + ".eml";
        std::string text = MakeMessage(n, o.size);
        text.resize(text.size() - 3);  // the file holds the text without the final dot
        std::ofstream(m.filename, std::ios::binary) << text;
        m.size = static_cast<int64_t>(text.size());
        m.priority = 3;
        m.sender = "load";
        m.senderip = "127.0.0.1";
        w.AddRow(kovra::MailToRow(m));
      }
    }
    w.SaveToFile(dir + "Mailbox/Mails.dat", 0600);
    if (o.records > 0) {
      // The form the server keeps its table in (log mode, an index on id),
      // made here as the first start of this build would: the start timed
      // below is the start of every day after.
      auto c0 = Clock::now();
      kovra::TableStore kept;
      kept.OpenForWriting(dir + "Mailbox/Mails.dat", kovra::MailTableSchema(), "id", false);
      std::printf("table of %ld records taken into the kept form in %.2f s (once, at the first start)\n", o.records,
                  std::chrono::duration<double>(Clock::now() - c0).count());
    }
    // The files are in today's form: no one-time conversion at the start.
    std::ofstream(dir + "Mailbox/MessageForm.txt") << "Message files hold the text as sent, dot-stuffing removed.\r\n";
  }
  const auto launched = Clock::now();
  pid_t server = ::fork();
  if (server == 0) {
    std::string log = dir + "server.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    std::string reg = dir + "registry.ini", resolv = dir + "resolv.conf";
    ::execl(o.server.c_str(), o.server.c_str(), "--data-dir", dir.c_str(), "--registry", reg.c_str(),
            "--resolv-conf", resolv.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Wait for the Receive Service to greet.
  for (int i = 0;; ++i) {
    Conn probe;
    if (probe.Connect("127.0.0.1", smtpPort) && probe.Expect("220")) break;
    if (i > 3000) {
      std::fprintf(stderr, "kovra-server did not start (see %sserver.log)\n", dir.c_str());
      ::kill(server, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double startSeconds = std::chrono::duration<double>(Clock::now() - launched).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the Delivery Service starts too
  long rssStart = StatusKb(server, "VmRSS:");

  std::atomic<long> next{0}, accepted{0}, failed{0}, refused{0};
  const double cpuStart = kovra::bench::CpuSeconds(server);
  auto start = Clock::now();
  std::vector<std::thread> sessions;
  if (o.prequeue) accepted = o.messages;
  for (int s = 0; s < (o.prequeue ? 0 : o.sessions); ++s) {
    sessions.emplace_back([&] {
      if (o.connectionPerMail) {
        for (long n = next++; n < o.messages;) {
          Conn c;
          int step = 0;
          bool ok = ++step && c.Connect("127.0.0.1", smtpPort) && ++step && c.Expect("220") && ++step &&
                    c.Command("EHLO bench", "250") && ++step && c.Command("MAIL FROM:<load@office.example>", "250") &&
                    ++step && c.Command("RCPT TO:<sink@far.example>", "250") && ++step && c.Command("DATA", "354") &&
                    ++step && c.Send(MakeMessage(n, o.size)) && ++step && c.Expect("250");
          // Closed before its greeting (the server at a limit): the mail
          // program tries the same mail again.
          if (!ok && step <= 2 && ++refused <= 10000) continue;
          if (!ok) {
            std::fprintf(stderr, "mail %ld: step %d failed\n", n, step);
            ++failed;
            return;
          }
          ++accepted;
          c.Command("QUIT", "221");
          n = next++;
        }
        return;
      }
      Conn c;
      if (!c.Connect("127.0.0.1", smtpPort) || !c.Expect("220") || !c.Command("EHLO bench", "250") ||
          (o.tls && !(c.Command("STARTTLS", "220") && c.StartTls(ClientTls(), false) &&
                      c.Command("EHLO bench", "250")))) {
        ++failed;
        return;
      }
      for (long n; (n = next++) < o.messages;) {
        bool ok = c.Command("MAIL FROM:<load@office.example>", "250") &&
                  c.Command("RCPT TO:<sink@far.example>", "250") && c.Command("DATA", "354") &&
                  c.Send(MakeMessage(n, o.size)) && c.Expect("250");
        if (!ok) {
          ++failed;
          return;
        }
        ++accepted;
      }
      c.Command("QUIT", "221");
    });
  }
  for (auto& t : sessions) t.join();
  auto submitted = Clock::now();

  // Wait for the deliveries to stop coming (or all of them to arrive).
  long lastCount = -1;
  auto lastChange = Clock::now();
  while (sink.Delivered() < accepted && Clock::now() - lastChange < std::chrono::seconds(180)) {
    if (sink.Delivered() != lastCount) {
      lastCount = sink.Delivered();
      lastChange = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a duplicate would show now
  long peakKb = StatusKb(server, "VmHWM:");
  const double cpu = kovra::bench::CpuSeconds(server) - cpuStart;
  long once, twice, missing, foreign;
  sink.Count(once, twice, missing, foreign);
  double submitSeconds = std::chrono::duration<double>(submitted - start).count();
  double endToEnd = std::chrono::duration<double>(sink.LastDelivery() - start).count();

  std::printf("messages=%ld size=%zu sessions=%d Threads=%d dkim=%s tls=%s\n", o.messages, o.size, o.sessions,
              o.threads, o.dkim.empty() ? "off" : o.dkim.c_str(), o.tls ? "starttls" : "off");
  std::printf("submitted=%ld submit_failures=%ld submit_seconds=%.2f (%.0f mails/s accepted)\n",
              accepted.load(), failed.load(), submitSeconds, accepted / submitSeconds);
  if (refused) std::printf("connections closed before the greeting (tried again): %ld\n", refused.load());
  std::printf("delivered=%ld first_submission_to_last_delivery=%.2f s -> %.0f mails/s end to end\n",
              sink.Delivered(), endToEnd, once / endToEnd);
  std::printf("sink: delivered once=%ld twice_or_more=%ld missing=%ld unnumbered=%ld\n", once, twice, missing,
              foreign);
  if (!o.dkim.empty()) std::printf("sink: dkim_signed=%ld\n", sink.DkimSigned());
  std::printf("kovra-server rss_kb start=%ld peak(VmHWM)=%ld now=%ld\n", rssStart, peakKb,
              StatusKb(server, "VmRSS:"));
  std::printf("records_on_record_at_start=%ld start_to_first_greeting=%.2f s\n", o.records, startSeconds);
  if (o.idle > 0) {
    // Mail stopped: what the server costs while it only keeps the record.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the last saves settle
    const double before = kovra::bench::CpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::seconds(o.idle));
    std::printf("idle cpu=%.3f s in %d s; rss_kb=%ld\n", kovra::bench::CpuSeconds(server) - before, o.idle,
                StatusKb(server, "VmRSS:"));
  }
  std::printf("kovra-server cpu=%.2f s -> %.3f ms per mail (receive and delivery, 2 s idle included)\n", cpu,
              once ? cpu * 1000 / static_cast<double>(once) : 0.0);

  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  if (o.keep) std::printf("data folder kept: %s\n", dir.c_str());
  else std::filesystem::remove_all(dir);
  bool unsigned_ = !o.dkim.empty() && sink.DkimSigned() != sink.Delivered();
  return (failed || twice || missing || foreign || unsigned_) ? 1 : 0;
}
