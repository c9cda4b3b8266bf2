/*
 * Sends one DNS query at a time to one given server with c-ares. Each query builds its own Channel
 * that ignores the machine's configuration. Query drives the channel with poll until the answer
 * callback marks the result done, the cancel descriptor fires (StoppedError) or a deadline passes
 * (DnsError). QueryMx and QueryA parse the answer into records; an answer with no data gives an
 * empty list.
 */
#include "server/engine/dns_resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <poll.h>

#include <mutex>

namespace kovra::engine {
namespace {

struct QueryResult {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

// The answer buffer belongs to c-ares and lasts only for the callback, so it is copied.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* r = static_cast<QueryResult*>(arg);
  r->done = true;
  r->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) r->answer.assign(abuf, abuf + alen);
}

void LibraryInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One channel per query, bound to exactly one server.
class Channel {
 public:
  Channel(const std::string& server, std::chrono::milliseconds timeout) {
    LibraryInitOnce();
    ares_options opts{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SERVERS |
               ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    // Names are queried exactly as given, with no search domains or host aliases.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.timeout = static_cast<int>(timeout.count());
    // One try per query; moving on to another server is the caller's choice.
    opts.tries = 1;
    opts.servers = nullptr;
    opts.nservers = 0;
    opts.domains = nullptr;
    opts.ndomains = 0;
    // DNS only, never the hosts file.
    opts.lookups = const_cast<char*>("b");
    // Never the machine's resolver configuration.
    opts.resolvconf_path = const_cast<char*>("/dev/null");
    int rc = ares_init_options(&ch_, &opts, mask);
    if (rc != ARES_SUCCESS) throw DnsError(ares_strerror(rc));
    rc = ares_set_servers_ports_csv(ch_, server.c_str());
    // The destructor does not run when the constructor throws, so the channel is destroyed here.
    if (rc != ARES_SUCCESS) {
      ares_destroy(ch_);
      throw DnsError(std::string("Bad DNS server address: ") + server);
    }
  }
  ~Channel() { ares_destroy(ch_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel Get() { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

}  // namespace

std::vector<unsigned char> DnsResolver::Query(const std::string& server, const std::string& name,
                                              int type) {
  Channel ch(server, timeout_);
  QueryResult result;
  ares_query(ch.Get(), name.c_str(), ns_c_in, type, OnAnswer, &result);
  // This adds a grace period beyond c-ares' own timeout: a 5000 ms timeout gives up after 5.5 s.
  auto deadline = std::chrono::steady_clock::now() + timeout_ + std::chrono::milliseconds(500);
  while (!result.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch.Get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    size_t nsock = fds.size();
    // The cancel descriptor goes last, so fds.back() is it and nsock counts only c-ares' sockets.
    if (cancel_) fds.push_back({cancel_->Fd(), POLLIN, 0});
    timeval maxtv{0, 200000}, tv{};
    // Each wait lasts at most 200 ms, so the deadline and cancel are checked often: a next c-ares
    // timeout of 1.5 s still waits only 200 ms.
    timeval* t = ares_timeout(ch.Get(), &maxtv, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    int r = ::poll(fds.data(), fds.size(), ms);
    if (cancel_ && r > 0 && (fds.back().revents & POLLIN)) throw StoppedError();
    bool any = false;
    for (size_t i = 0; i < nsock; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      // Error and hang-up are passed as readable so c-ares sees the closed socket.
      ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(ch.Get(), rd, wr);
    }
    // With no socket event, c-ares processes its timeouts.
    if (!any) ares_process_fd(ch.Get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (!result.done && std::chrono::steady_clock::now() > deadline) {
      ares_cancel(ch.Get());
      // Thrown only when cancelling did not complete the query through the callback.
      if (!result.done) throw DnsError(ares_strerror(ARES_ETIMEOUT));
    }
  }
  // An answer without records of the type asked is not an error.
  if (result.status == ARES_ENODATA) return {};
  // Any other status becomes a DnsError with c-ares' text.
  if (result.status != ARES_SUCCESS) throw DnsError(ares_strerror(result.status));
  return result.answer;
}

std::vector<MxRecord> DnsResolver::QueryMx(const std::string& server, const std::string& domain) {
  auto answer = Query(server, domain, ns_t_mx);
  if (answer.empty()) return {};
  ares_mx_reply* mx = nullptr;
  int rc = ares_parse_mx_reply(answer.data(), static_cast<int>(answer.size()), &mx);
  if (rc == ARES_ENODATA) return {};
  if (rc != ARES_SUCCESS) throw DnsError(ares_strerror(rc));
  std::vector<MxRecord> out;
  // priority becomes preference; hosts are copied before the list is freed.
  for (ares_mx_reply* p = mx; p; p = p->next) out.push_back({p->priority, p->host});
  ares_free_data(mx);
  return out;
}

std::vector<std::string> DnsResolver::QueryA(const std::string& server, const std::string& name) {
  auto answer = Query(server, name, ns_t_a);
  if (answer.empty()) return {};
  ares_addrttl addrs[32];
  // n goes in as the room and comes back as the number of addresses parsed, at most 32.
  int n = 32;
  int rc = ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), nullptr, addrs, &n);
  if (rc == ARES_ENODATA) return {};
  if (rc != ARES_SUCCESS) throw DnsError(ares_strerror(rc));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addrs[i].ipaddr, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace kovra::engine
