/*
 * Runs registered services and answers control requests for them. Start and Stop find the entry
 * under mu_ and hold its opMu for the whole operation. They set the pending state, run the handler
 * on a new thread through RunHandler and record the outcome, with mu_ released while the handler
 * runs. CheckAllStopped fires the all-stopped callback once each time every service is back to
 * Stopped after a start. Listen opens a Unix socket whose accept thread hands each connection to
 * ServeClient, and ServiceCommand is the matching client.
 */
#include "platform/service_host.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::platform {

// The return after the switch covers values outside the enumerators.
const char* ServiceStateText(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::Running: return "running";
    case ServiceState::StopPending: return "stop pending";
  }
  return "stopped";
}

struct ServiceHost::Entry {
  std::unique_ptr<Service> service;
  ServiceState state = ServiceState::Stopped;
  std::mutex opMu;  // one start or stop of this service at a time
};

namespace {

// Also sent to socket clients as the ERR text for an unknown name.
const char* kNoSuchService = "The specified service does not exist as an installed service.";

// Runs a start or stop handler on a thread of its own, as a service's would,
// and turns an exception into a failure text.
bool RunHandler(const std::function<bool()>& handler, std::string& failure) {
  // result stays false when the handler throws, so an exception reads as a failed start or stop
  // with the exception's text as the reason.
  bool result = false;
  auto run = [&] {
    try {
      result = handler();
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  };
  std::thread t;
  try {
    // The handler gets a new thread, but join makes the call wait for it, so Start and Stop stay
    // synchronous.
    t = std::thread(run);
  } catch (const std::system_error&) {
    // No thread to be had: the handler runs here, which only costs it the
    // stack of its own.
    run();
    return result;
  }
  t.join();
  return result;
}

}  // namespace

ServiceHost::ServiceHost() = default;

ServiceHost::~ServiceHost() { Close(); }

// Entries are held by pointer and no member removes them, so pointers from Find stay valid while
// entries_ grows.
void ServiceHost::Register(std::unique_ptr<Service> service) {
  auto e = std::make_unique<Entry>();
  e->service = std::move(service);
  std::lock_guard l(mu_);
  entries_.push_back(std::move(e));
}

// Names match exactly, case included, and the first match wins if two services share a name.
ServiceHost::Entry* ServiceHost::Find(const std::string& name) const {
  for (const auto& e : entries_)
    if (e->service->Name() == name) return e.get();
  return nullptr;
}

std::vector<std::string> ServiceHost::Names() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e->service->Name());
  return out;
}

// mu_ is held only for the search; the entry can be used after the lock is released because
// entries are never removed.
ServiceHost::Entry* ServiceHost::Lookup(const std::string& name, std::string& error) const {
  std::lock_guard l(mu_);
  Entry* e = Find(name);
  if (!e) error = kNoSuchService;
  return e;
}

// An unknown name reads as Stopped.
ServiceState ServiceHost::Query(const std::string& name) const {
  std::lock_guard l(mu_);
  Entry* e = Find(name);
  return e ? e->state : ServiceState::Stopped;
}

bool ServiceHost::Start(const std::string& name, std::string& error) {
  Entry* e = Lookup(name, error);
  if (!e) return false;
  // opMu lets one start or stop of this service run at a time. For example, a second START sent
  // during a first one waits here, then finds Running below and fails.
  std::lock_guard op(e->opMu);
  {
    std::lock_guard l(mu_);
    if (e->state != ServiceState::Stopped) {
      error = "An instance of the service is already running.";
      return false;
    }
    e->state = ServiceState::StartPending;
    // anyStarted_ arms the all-stopped report, and clearing allStoppedReported_ lets it fire again
    // once this run ends.
    anyStarted_ = true;
    allStoppedReported_ = false;
  }
  std::string failure;
  // mu_ is not held while the handler runs, so Query reports StartPending meanwhile and other
  // services can still be started or stopped.
  bool started = RunHandler([e] { return e->service->OnStart(); }, failure);
  {
    std::lock_guard l(mu_);
    e->state = started ? ServiceState::Running : ServiceState::Stopped;
  }
  if (!started) {
    error = failure.empty() ? "The service did not start." : failure;
    // A failed start can leave every service stopped, for example when the only service fails.
    // During StartAll, bulkStart_ holds that report back until the whole run is done.
    CheckAllStopped();
    return false;
  }
  return true;
}

bool ServiceHost::Stop(const std::string& name, std::string& error) {
  Entry* e = Lookup(name, error);
  if (!e) return false;
  std::lock_guard op(e->opMu);
  {
    std::lock_guard l(mu_);
    if (e->state != ServiceState::Running) {
      error = "The service has not been started.";
      return false;
    }
    e->state = ServiceState::StopPending;
  }
  std::string failure;
  bool stopped = RunHandler([e] { return e->service->OnStop(); }, failure);
  {
    std::lock_guard l(mu_);
    // A failed stop leaves the service Running, so it can be stopped again.
    e->state = stopped ? ServiceState::Stopped : ServiceState::Running;
  }
  if (!stopped) {
    error = failure.empty() ? "The service did not stop." : failure;
    return false;
  }
  CheckAllStopped();
  return true;
}

std::vector<std::string> ServiceHost::StartAll(const std::vector<std::string>& only) {
  {
    std::lock_guard l(mu_);
    // bulkStart_ keeps CheckAllStopped quiet during the loop, so an early failure while later
    // services are not yet started is not reported as all stopped. The check after the loop
    // reports if every start failed.
    bulkStart_ = true;
  }
  std::vector<std::string> errors;
  // An empty list means every registered name, in registration order; names that are not
  // registered give a no-such-service error line.
  for (const auto& name : only.empty() ? Names() : only) {
    std::string err;
    if (!Start(name, err)) errors.push_back(name + ": " + err);
  }
  {
    std::lock_guard l(mu_);
    bulkStart_ = false;
  }
  CheckAllStopped();
  return errors;
}

void ServiceHost::StopAll() {
  auto names = Names();
  // Goes in reverse registration order and stops only Running services, so pending ones are
  // skipped and stop errors are dropped.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string err;
    if (Query(*it) == ServiceState::Running) Stop(*it, err);
  }
  CheckAllStopped();
}

void ServiceHost::OnAllStopped(std::function<void()> cb) {
  std::lock_guard l(mu_);
  allStopped_ = std::move(cb);
}

// Copies the callback under mu_ and calls it only after releasing mu_, so the callback can call
// back into the host without deadlock.
void ServiceHost::CheckAllStopped() {
  std::function<void()> cb;
  {
    std::lock_guard l(mu_);
    if (!anyStarted_ || allStoppedReported_ || bulkStart_) return;
    for (const auto& e : entries_)
      if (e->state != ServiceState::Stopped) return;
    allStoppedReported_ = true;
    cb = allStopped_;
  }
  if (cb) cb();
}

bool ServiceHost::Listen(const std::string& socketPath, std::string& error) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating null, hence the >= test.
  if (socketPath.size() >= sizeof addr.sun_path) {
    error = "control socket path too long: " + socketPath;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socketPath.c_str());
  // umask 0177 makes bind create the socket file readable and writable by the owner only, so
  // others cannot connect before the chmod.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  socketPath_ = socketPath;
  // The loop ends when accept fails with any other error, which is how Close stops it after
  // shutting the socket down.
  acceptThread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: pause rather than spin while it lasts.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;  // closed
      }
      try {
        // Each client gets a detached thread, so a slow client or a long START does not hold up
        // accepting others.
        std::thread([this, c] { ServeClient(c); }).detach();
      } catch (const std::system_error&) {
        ::close(c);  // no thread for it: the client sees the connection end
      }
    }
  });
  return true;
}

// Shutting the socket down before closing it makes the blocked accept4 return, so the join below
// can finish; the socket file is removed last.
void ServiceHost::Close() {
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    listenFd_ = -1;
    if (acceptThread_.joinable()) acceptThread_.join();
    ::unlink(socketPath_.c_str());
  }
}

namespace {

// Reads one byte at a time and applies the timeout to each byte, not to the whole line; carriage
// returns are dropped. Returns false on a timeout, on a line longer than 1024 bytes, or on end of
// input before any byte. End of input after some bytes returns the partial line as true.
bool ReadLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    if (c != '\r') line += c;
    if (line.size() > 1024) return false;
  }
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; an error or a
// zero-byte send stops the write silently.
void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::send(fd, l.data() + done, l.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// One request per connection: "QUERY name", "START name" or "STOP name";
// the answer is "OK <state>" or "ERR <text>".
void ServiceHost::ServeClient(int fd) {
  std::string line;
  if (ReadLine(fd, line, 5000)) {
    // Splits at the first space, so "START alpha" gives verb START and name alpha; a line with no
    // space gets an empty name, which fails the lookup.
    auto sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string name = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::string err;
    // The name is checked before the verb, so an unknown service is reported even when the verb is
    // also unknown.
    if (!Lookup(name, err)) {
      WriteLine(fd, "ERR " + err);
    } else if (verb == "QUERY") {
      WriteLine(fd, std::string("OK ") + ServiceStateText(Query(name)));
    } else if (verb == "START" || verb == "STOP") {
      bool ok = verb == "START" ? Start(name, err) : Stop(name, err);
      // The state is queried again after the operation, so a successful START answers "OK
      // running".
      WriteLine(fd, ok ? std::string("OK ") + ServiceStateText(Query(name)) : "ERR " + err);
    } else {
      WriteLine(fd, "ERR unknown request");
    }
  }
  ::close(fd);
}

ServiceQueryResult ServiceCommand(const std::string& socketPath, const std::string& verb,
                                  const std::string& serviceName, int timeoutMs) {
  ServiceQueryResult r;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  // A refused connection or a missing socket file is stored as strerror text, which NoServiceHost
  // compares against.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = std::strerror(errno);
    ::close(fd);
    return r;
  }
  WriteLine(fd, verb + " " + serviceName);
  std::string line;
  if (!ReadLine(fd, line, timeoutMs)) {
    r.error = "no answer from the service host";
  } else if (line.rfind("OK ", 0) == 0) {
    r.ok = true;
    r.state = line.substr(3);
  } else {
    // An answer with neither prefix is kept whole as the error text.
    r.error = line.rfind("ERR ", 0) == 0 ? line.substr(4) : line;
  }
  ::close(fd);
  return r;
}

bool NoServiceHost(const ServiceQueryResult& r, const std::string& socketPath) {
  // A socket file left by a host that has ended refuses connections; this matches the strerror
  // text that ServiceCommand stored for that case.
  return !r.ok && (!std::filesystem::exists(socketPath) || r.error == std::strerror(ECONNREFUSED));
}

}  // namespace kovra::platform
