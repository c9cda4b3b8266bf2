/*
 * Starts the test peers declared in peers.h as child processes and reads back what they leave in
 * files. PeerProcess::Start spawns a command under setpriv with stdout and stderr sent to a log
 * file, then polls that file, or a separate ready file, for a marker text; Stop ends the child
 * with SIGTERM and, after about two seconds, SIGKILL. Each peer class builds a command line from a
 * script under SourceDir, keeps its files in its own TempDir and hands them to one or two
 * PeerProcess objects. SmtpSink then parses the sink's .eml and .json pairs and its commands.log.
 */
#include "tests/server/engine/peers.h"
#include "tests/support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so each child inherits this process's environment.
extern char** environ;

namespace kovra::testpeers {
namespace fs = std::filesystem;

// A file that does not exist yet reads as an empty string, which Start's polling relies on before
// the peer has written its log.
std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string SourceDir() {
  // The environment variable overrides the source path compiled in as KOVRA_TEST_SOURCE_DIR.
  if (const char* s = std::getenv("KOVRA_SOURCE_DIR")) return s;
  return KOVRA_TEST_SOURCE_DIR;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kovra-peer-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl then holds the created path; on
  // failure path_ stays empty and the destructor removes nothing.
  path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int FreePort() {
  return kovra::testing::FreeListenPort();
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logFile,
                        const std::string& readyText, const std::string& readyFile,
                        std::chrono::seconds timeout) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in order: the log is opened on fd 1 first, then fd 1 is
  // duplicated onto fd 2 so stderr lands in the same file.
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The peer ends with this process even when a test is killed.
  std::vector<std::string> full = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // posix_spawn takes char* const[]; the strings in full outlive the call.
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // pid_ is reset so a later Stop does nothing.
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Dante watches work/danted.log, since its marker never reaches its stdout log.
  const std::string& watch = readyFile.empty() ? logFile : readyFile;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFileText(watch).find(readyText) != std::string::npos) return true;
    int status = 0;
    // A child that exits before printing the marker is reaped here and Start fails at once instead
    // of waiting out the timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // On timeout pid_ stays set, so Stop or the destructor still ends the child.
  return false;
}

void PeerProcess::Stop() {
  // Stop can be called repeatedly; it returns at once when no child is recorded.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 100 polls of 20 ms give the child about two seconds to exit after SIGTERM before SIGKILL and a
  // blocking wait reap it.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

SmtpSink::SmtpSink(const std::string& host, int port, const std::vector<std::string>& extraArgs)
    : host_(host), port_(port) {
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/peers/smtp_sink.py",
                                   "--host", host, "--port", std::to_string(port), "--out", dir_ / "out"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // dir_ is declared before proc_ in the class, so the folder exists when Start runs and outlives
  // the process.
  ok_ = proc_.Start(argv, dir_ / "sink.log", "READY");
}

std::vector<ReceivedMail> SmtpSink::Messages() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "out", ec))
    if (e.path().extension() == ".eml") names.push_back(e.path().string());
  // Sorting the .eml names makes the order independent of directory listing order.
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMail> out;
  for (const auto& n : names) {
    ReceivedMail m;
    m.data = ReadFileText(n);
    // Each message has a .json of the same stem; dropping four characters removes ".eml".
    std::string json = ReadFileText(n.substr(0, n.size() - 4) + ".json");
    // The sink writes flat JSON; a tiny reader is enough here.
    auto field = [&](const std::string& key) -> std::string {
      // Only string values are read: p skips the opening quote, key, closing quote, colon and
      // space, key.size() + 4 characters, so for "helo" it lands on the value's opening quote;
      // null or numbers give empty, and the value ends at the next quote with no escape handling.
      auto p = json.find("\"" + key + "\": ");
      if (p == std::string::npos) return {};
      p += key.size() + 4;
      if (json[p] != '"') return {};
      auto e = json.find('"', p + 1);
      return json.substr(p + 1, e - p - 1);
    };
    m.mailFrom = field("mail_from");
    m.helo = field("helo");
    m.authLogin = field("auth_login");
    m.tls = field("tls");
    auto r = json.find("\"rcpt_tos\": [");
    if (r != std::string::npos) {
      auto end = json.find(']', r);
      // 13 is the length of "rcpt_tos": [, so list holds just the array body; each pair of quotes
      // in it yields one address.
      std::string list = json.substr(r + 13, end - r - 13);
      size_t p = 0;
      while ((p = list.find('"', p)) != std::string::npos) {
        auto e = list.find('"', p + 1);
        m.rcptTos.push_back(list.substr(p + 1, e - p - 1));
        p = e + 1;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> SmtpSink::Commands() const {
  std::vector<std::string> lines;
  // One string per line; relay_test's Verbs splits each line at its first space into connection id
  // and command.
  std::istringstream in(ReadFileText(dir_ / "out/commands.log"));
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

bool SmtpSink::WaitMessages(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Messages().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline counts a message that arrived during the final sleep.
  return Messages().size() >= n;
}

Dnsmasq::Dnsmasq(const std::string& address, int port, const std::vector<std::string>& options)
    : address_(address), port_(port) {
  std::vector<std::string> argv = {"/bin/sh", SourceDir() + "/tests/peers/dnsmasq.sh", address,
                                   std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  // dnsmasq counts as ready once its log shows "started, version".
  ok_ = proc_.Start(argv, dir_ / "dnsmasq.log", "started, version");
}

Dante::Dante(int port, const std::string& credentials, const std::string& resolverNs) : port_(port) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  // RESOLV_NS is set through env only when a resolver is given, and credentials are appended only
  // when not empty.
  if (!resolverNs.empty()) argv.push_back("RESOLV_NS=" + resolverNs);
  argv.insert(argv.end(), {"/bin/sh", SourceDir() + "/tests/peers/dante.sh", "127.0.0.1", std::to_string(port),
                           dir_ / "work"});
  if (!credentials.empty()) argv.push_back(credentials);
  ok_ = proc_.Start(argv, dir_ / "dante.out", "running", dir_ / "work/danted.log");
}

SshSocks::SshSocks(const std::string& address, int port, const std::map<std::string, std::string>& hosts)
    : address_(address), port_(port) {
  const std::string script = SourceDir() + "/tests/peers/ssh_socks.sh";
  std::vector<std::string> argv = {"/bin/sh", script, "server", address, std::to_string(FreePort()), dir_ / "work"};
  for (const auto& [name, ip] : hosts) argv.push_back(name + "=" + ip);
  // sshd gets its own free port and must be ready before the proxy starts, since && skips the
  // proxy when the server fails; hosts become name=ip arguments.
  ok_ = server_.Start(argv, dir_ / "sshd.log", "Server listening on") &&
        proxy_.Start({"/bin/sh", script, "proxy", address, std::to_string(port), dir_ / "work"}, dir_ / "ssh.log",
                     "Local forwarding listening on");
}

}  // namespace kovra::testpeers
