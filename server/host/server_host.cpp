/*
 * Parses the kovra-server command line and runs one of its modes: a service command, setting the
 * administrator password, DKIM key generation, a test certificate, install or uninstall, or the
 * server itself. The server mode loads settings, locks the data folder and builds the shared
 * `ServerContext`. It registers the Receive, Delivery and Message services with a `ServiceHost`
 * and turns an asio loop on the main thread. Services start on a dispatcher thread and stop on a
 * stopper thread while the loop keeps running posted work. Once the loop is stopped, teardown
 * closes the host, the sending limits and the database in that order.
 */
#include "server/host/server_host.h"

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/dkim_table.h"
#include "common/routines.h"
#include "common/server_settings.h"
#include "common/status_log.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/system.h"
#include "server/control/message_service.h"
#include "server/delivery/delivery_service.h"
#include "server/delivery/failure_notice.h"
#include "server/engine/dkim_signer.h"
#include "server/host/service_install.h"
#include "server/metrics/metrics_endpoint.h"
#include "server/receive/receive_service.h"
#include "server/store/database_module.h"
#include "server/tls/tls.h"

namespace kovra {
namespace {

// Printed for `--help`, and after the error text when parsing fails; the DKIM line comes from
// `kDkimKeygenUsage`.
const std::string kUsage =
    std::string(
        "Usage: kovra-server [--data-dir DIR] [--registry FILE] [--resolv-conf FILE] [--only SERVICE]... [--quiet]\n"
        "       kovra-server --service start|stop|query SERVICE [--data-dir DIR]\n"
        "       kovra-server --set-admin-password [--data-dir DIR]   (password read from standard input)\n"
        "       ") +
    kDkimKeygenUsage +
    "\n"
    "       kovra-server --make-test-cert DIR   (a self-signed certificate and key for STARTTLS)\n"
    "       kovra-server /INSTALL | /UNINSTALL [/SILENT]\n"
    "Services: ServiceKovraSMTP, ServiceKovraDelivery, ServiceKovraControlMessage\n";

// An environment variable that is set but empty counts as unset, so `def` is returned for both.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// Picks `--data-dir`, else `$KOVRA_DATA_DIR`, else the executable's folder, then makes it absolute
// and normalized and always ends it with '/', so callers append file names directly. For example,
// "data" run from /srv gives "/srv/data/". If `absolute` fails, the path is kept as given.
std::string ResolveDataDir(const HostOptions& o) {
  std::string d = o.dataDir.empty() ? EnvOr("KOVRA_DATA_DIR", platform::ExecutableFolder()) : o.dataDir;
  std::error_code ec;
  auto abs = std::filesystem::absolute(d, ec);
  std::string root = ec ? d : abs.lexically_normal().string();
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

// The socket lives inside the data folder, so each data folder has its own control endpoint.
std::string ControlSocketPath(const std::string& root) { return root + ".kovra-control.sock"; }

// Reads the running binary's path from /proc/self/exe; if that fails, only the bare program name
// is returned.
std::string SelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("kovra-server") : p.string();
}

// Starts a detached host process for one service, as the service manager
// would when asked to start a service of a program that is not running.
bool LaunchHostFor(const HostOptions& o, const std::string& root, const std::string& service) {
  // Double fork: the first child starts a new session, forks again and exits, so the grandchild
  // has no controlling terminal and is not a child of this process.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // All three standard streams point to /dev/null, so the detached host keeps none of the
    // caller's terminal descriptors.
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    // Its standard error is /dev/null: no status lines to copy there.
    std::vector<std::string> args = {SelfExe(), "--data-dir", root, "--only", service, "--quiet"};
    // The launched host gets the same registry file and resolver file as this command, so both see
    // the same configuration.
    if (!o.registryFile.empty()) args.insert(args.end(), {"--registry", o.registryFile});
    args.insert(args.end(), {"--resolv-conf", o.resolvConf});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Reaps only the intermediate child, which exits at once. True means the fork worked, not that
  // the host started; the caller checks that over the socket.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

// Sends the verb to a host on this data folder's control socket. If that fails and no socket file
// exists, QUERY and STOP are answered here. Any other verb launches a host for just that service,
// then polls QUERY every 50 ms for up to 20 s until it reports running. The last reply decides the
// output and the exit code.
int RunServiceCommand(const HostOptions& o) {
  std::string root = ResolveDataDir(o);
  std::string sock = ControlSocketPath(root);
  std::string verb = ToUpper(o.serviceVerb);
  auto r = platform::ServiceCommand(sock, verb, o.serviceName);
  // When the socket file exists but the command failed, no host is launched and the error is
  // printed.
  if (!r.ok && !std::filesystem::exists(sock)) {
    // No host process runs on this data folder.
    if (verb == "QUERY") {
      std::cout << o.serviceName << ": stopped\n";
      return 0;
    }
    if (verb == "STOP") {
      std::cout << o.serviceName << ": The service has not been started.\n";
      return 1;
    }
    if (!LaunchHostFor(o, root, o.serviceName)) {
      std::cout << o.serviceName << ": could not start the service host\n";
      return 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      r = platform::ServiceCommand(sock, "QUERY", o.serviceName);
      if (r.ok && r.state == "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (r.ok) {
    std::cout << o.serviceName << ": " << r.state << "\n";
    return 0;
  }
  std::cout << o.serviceName << ": " << r.error << "\n";
  return 1;
}

// On a terminal, echo is switched off for the read and restored after it. The prompt goes to
// standard error, so standard output carries only the result line.
std::string ReadPasswordFromStdin() {
  bool tty = ::isatty(0);
  termios old{};
  if (tty) {
    std::cerr << "New administrator password: " << std::flush;
    ::tcgetattr(0, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string pw;
  std::getline(std::cin, pw);
  if (tty) {
    ::tcsetattr(0, TCSANOW, &old);
    std::cerr << "\n";
  }
  // Drops a trailing carriage return left by input with CRLF line ends.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

// Settings.ini is read only for `AdminPassPhrase`, which is passed to `EncryptText` with the
// password. The result is stored as AdminPassword under the product key.
int RunSetAdminPassword(const HostOptions& o) {
  std::string root = ResolveDataDir(o);
  EnsureFolder(root);
  ServerSettings s;
  ReadSettingsIni(root + "Settings.ini", s);
  std::string pw = ReadPasswordFromStdin();
  // Uses `--registry` (or `$KOVRA_MACHINE_REGISTRY`) when given, else the default machine store
  // derived from the data folder.
  platform::RegistryStore reg(o.registryFile.empty() ? platform::RegistryStore::DefaultMachinePath(root)
                                                     : o.registryFile);
  if (!reg.WriteString(platform::kProductKey, "AdminPassword", EncryptText(pw, s.AdminPassPhrase))) {
    std::cerr << "kovra-server: cannot write the administrator password to " << reg.Path() << "\n";
    return 1;
  }
  std::cout << "Administrator password set.\n";
  return 0;
}

int RunDkimKeygen(const HostOptions& o) {
  std::string root = ResolveDataDir(o);
  EnsureFolder(root);
  // Any type other than ed25519, including the empty default, yields RSA; the parser has already
  // rejected values other than rsa and ed25519.
  auto type = o.dkimType == "ed25519" ? engine::DkimKeyType::Ed25519 : engine::DkimKeyType::Rsa;
  engine::DkimKeygenResult r = engine::GenerateDkimKey(root, o.dkimDomain, o.dkimSelector, type);
  if (!r.error.empty()) {
    std::cerr << "kovra-server: " << r.error << "\n";
    return 1;
  }
  std::cout << "Key written to " << root << "DKIM/" << r.keyFile << "; dkim.txt now signs "
            << ToLower(o.dkimDomain) << " with it.\n"
            << "Publish this TXT record at " << r.recordName << ":\n"
            << r.record << "\n"
            << "In a zone file:\n"
            << r.recordName << ". IN TXT (";
  // Each piece from `SplitTxtRecord` is written quoted inside the parentheses, in zone-file form.
  for (const auto& part : engine::SplitTxtRecord(r.record)) std::cout << " \"" << part << "\"";
  std::cout << " )\n"
            << "Then set [DKIM] Enabled=1 in Settings.ini and reload the settings (LDST) or restart.\n";
  return 0;
}

// What an administrator looking at the console or the journal wants first:
// which data folder, and which ports answer.
std::string StartLine(const ServerSettings& s, const platform::ServiceHost& host, const std::string& metrics) {
  // Lists running services in a fixed order (SMTP, control, delivery), then the metrics address.
  // For example, with SMTP on 25, delivery running and no metrics, the result is "SMTP port 25,
  // delivering".
  std::string ports;
  auto add = [&](const char* service, const std::string& what) {
    if (host.Query(service) != platform::ServiceState::Running) return;
    ports += (ports.empty() ? "" : ", ") + what;
  };
  add(kServiceKovraSMTPName, "SMTP port " + std::to_string(s.SMTPPort));
  add(kServiceKovraControlMessageName, "control port " + std::to_string(s.MessageServicePort));
  // Delivery has no listening port, so only the word is added.
  if (host.Query(kServiceKovraDeliveryName) == platform::ServiceState::Running)
    ports += std::string(ports.empty() ? "" : ", ") + "delivering";
  if (!metrics.empty()) ports += (ports.empty() ? "" : ", ") + metrics;
  return "kovra-server " + s.versionText + ": data folder " + s.paths.root + "; " +
         (ports.empty() ? std::string("no service running") : ports);
}

// Writes a self-signed certificate and key into the given folder for the local computer name, then
// prints the Settings.ini lines that point to them.
int RunMakeTestCert(const HostOptions& o) {
  std::string cert, key, error;
  if (!tls::MakeTestCertificate(o.makeTestCertDir, GetLocalComputerName(), cert, key, error)) {
    std::cerr << "kovra-server: " << error << "\n";
    return 1;
  }
  std::cout << "Self-signed test certificate written. In Settings.ini, section [SMTP]:\n"
            << "TLSCertFile=" << cert << "\nTLSKeyFile=" << key << "\n";
  return 0;
}

}  // namespace

// Environment values are read first, so flags override them. Arguments are scanned left to right:
// a repeated flag keeps its last value, and each new error replaces the previous one, so only the
// last error is reported.
HostOptions ParseHostOptions(const std::vector<std::string>& args) {
  HostOptions o;
  o.resolvConf = EnvOr("KOVRA_RESOLV_CONF", o.resolvConf);
  o.registryFile = EnvOr("KOVRA_MACHINE_REGISTRY", "");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument as the value. At the end of the list it records an error and
    // leaves the field unchanged.
    auto value = [&](std::string& field) {
      if (i + 1 >= args.size()) {
        o.error = a + " needs a value";
        return;
      }
      field = args[++i];
    };
    if (a == "--data-dir") {
      value(o.dataDir);
    } else if (a == "--registry") {
      value(o.registryFile);
    } else if (a == "--resolv-conf") {
      value(o.resolvConf);
    } else if (a == "--only") {
      // A missing name still pushes an empty entry, but the recorded error ends the run before
      // `only` is used.
      std::string n;
      value(n);
      o.only.push_back(n);
    } else if (a == "--service") {
      // Takes two values; if the verb is the last argument, both calls record the same error.
      value(o.serviceVerb);
      value(o.serviceName);
    } else if (a == "--dkim-keygen") {
      o.dkimKeygen = true;
      value(o.dkimDomain);
      value(o.dkimSelector);
    } else if (a == "--type") {
      value(o.dkimType);
      // Checked only while no error is recorded, so a missing-value error is not replaced.
      if (o.error.empty() && o.dkimType != "rsa" && o.dkimType != "ed25519")
        o.error = "--type must be rsa or ed25519";
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--set-admin-password") {
      o.setAdminPassword = true;
    } else if (a == "--make-test-cert") {
      value(o.makeTestCertDir);
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      std::string sw = ToUpper(a.substr(1));
      if (sw == "INSTALL") o.install = true;
      else if (sw == "UNINSTALL") o.uninstall = true;
      else if (sw == "SILENT") o.silent = true;
      else o.error = "unknown option " + a;
    } else {
      o.error = "unknown argument " + a;
    }
  }
  return o;
}

// Help and parse errors end the run first. Then each one-shot mode is tried in turn, so
// `--service` wins over `--set-admin-password` given together. The server starts only when none of
// them is set.
int RunServerProgram(const HostOptions& o) {
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!o.error.empty()) {
    std::cerr << "kovra-server: " << o.error << "\n" << kUsage;
    return 2;
  }
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!o.serviceVerb.empty()) return RunServiceCommand(o);
  if (o.setAdminPassword) return RunSetAdminPassword(o);
  if (o.dkimKeygen) return RunDkimKeygen(o);
  if (!o.makeTestCertDir.empty()) return RunMakeTestCert(o);

  platform::RaiseDescriptorLimit();
  platform::LimitMemoryArenas();
  std::string root = ResolveDataDir(o);
  SettingsEnvironment env{root, o.resolvConf, o.registryFile};
  // Folders are created before the lock file can be taken inside them.
  ServerSettings first = LoadServerSettings(env);
  std::string registryPath =
      o.registryFile.empty() ? platform::RegistryStore::DefaultMachinePath(first.paths.root) : o.registryFile;

  // Install and uninstall run before the folder lock is taken, so they work while a server holds
  // the folder. They use the same registry path the server would use.
  if (o.install || o.uninstall) {
    platform::RegistryStore registry(registryPath);
    InstallResult r = o.install ? InstallServices(registry, SelfExe(), first.paths.root)
                                : UninstallServices(registry);
    if (!o.silent) std::cout << r.message << "\n";
    return r.ok ? 0 : 1;
  }

  // Only one server process may hold a data folder; the lock is held until this function returns.
  platform::FolderLock lock(first.paths.root);
  if (!lock.Locked()) {
    std::cerr << "kovra-server: the data folder " << first.paths.root
              << " is in use by another kovra-server process\n";
    return 1;
  }

  SettingsHolder settings(env);
  settings.Set(std::move(first));
  asio::io_context loop;
  // The work guard keeps `loop.run` from returning while no work is queued, so only `loop.stop`
  // ends it.
  auto guard = asio::make_work_guard(loop);
  platform::RegistryStore registry(registryPath);
  // `db` and `services` start null and are filled in below, before any service is made from `ctx`.
  ServerContext ctx{settings, registry, loop, nullptr, nullptr, {}, {}};
  ctx.loginThrottle.Configure({.maxFailuresPerSecond = settings.Get()->MaxFailedLoginsPerSecond});
  platform::ServiceHost host;
  ctx.services = &host;
  auto db = std::make_unique<DatabaseModule>(ctx);
  ctx.db = db.get();
  // In the foreground the status log goes to the console too (and from a
  // systemd unit into the journal).
  if (!o.quiet)
    db->SetStatusLogEcho([](const std::string& line) {
      std::string out = line + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
    });

  // The settings' `writeProblems` are logged here, now that the database's status log exists.
  for (const std::string& problem : settings.Get()->writeProblems) db->AddStatusLog(problem);

  // Counts against the sending limits go on from where the last run left them.
  ctx.sendingLimits.Open(settings.Get()->paths.limitsDat);
  ctx.sendingLimits.StartSaving(std::chrono::seconds(1));
  // Queues a notice to the administrator; if that fails, a Receive status line records the subject
  // that was lost.
  ctx.sendAlarm = [&ctx](const std::string& subject, const std::string& body) {
    if (!delivery::QueueAdminNotice(ctx, subject, body))
      ctx.db->AddStatusLog(StatusLine(ServiceTag::Receive, "The mail \"" + subject +
                                                                "\" could not be queued: MailMasterAddress holds no address, or the disk refused it."));
  };

  auto receive = MakeReceiveService(ctx);
  auto delivery = MakeDeliveryService(ctx);
  // The Message Service reports the other two services' state and figures.
  // The host owns the services once registered; these stay valid while it lives.
  auto* receivePtr = receive.get();
  auto* deliveryPtr = delivery.get();
  MessageServiceOptions messageOptions;
  messageOptions.status.receive = [receivePtr] { return QueryReceiveStatus(*receivePtr); };
  messageOptions.status.delivery = [deliveryPtr] { return QueryDeliveryStatus(*deliveryPtr); };
  host.Register(std::move(receive));
  host.Register(std::move(delivery));
  host.Register(MakeMessageService(ctx, std::move(messageOptions)));

  // Scrapes are answered on this loop, each from the counters and the
  // services' state of that moment.
  MetricsEndpoint metrics(loop, [&ctx, &host, receivePtr, deliveryPtr] {
    MetricGauges g;
    const MailCounters& c = ctx.db->Counters();
    g.queued = c.QueuedCount;
    g.sent = c.SentCount;
    g.failed = c.FailedCount;
    // Sending and paused figures come only from a running delivery service; otherwise they keep
    // the gauge defaults.
    if (auto d = QueryDeliveryStatus(*deliveryPtr); d && d->running) {
      g.sending = d->inSending;
      g.pausedDestinations = d->pausedDestinations;
    }
    if (auto r = QueryReceiveStatus(*receivePtr); r && r->running) g.smtpConnections = r->connections;
    g.threads = ProcessThreadCount();
    for (const auto& name : host.Names()) g.services.emplace_back(name, host.IsRunning(name));
    return RenderOpenMetrics(ctx.metrics, g);
  });
  // Stays empty when `MetricsPort` is 0 or less or listening fails, and `StartLine` then leaves
  // metrics out.
  std::string metricsWhere;
  if (int port = settings.Get()->MetricsPort; port > 0) {
    std::string address = settings.Get()->MetricsAddress, error;
    if (metrics.Listen(address, port, error)) {
      metricsWhere = "metrics http://" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                     ":" + std::to_string(port) + "/metrics";
    } else {
      std::string line = "The metrics endpoint cannot listen on " + address + ":" + std::to_string(port) + ": " + error;
      std::cerr << "kovra-server: " << line << "\n";
      db->AddStatusLog(line);
    }
  }
  // However the services come to stop, once all have stopped the loop is stopped through a posted
  // handler.
  host.OnAllStopped([&loop] { asio::post(loop, [&loop] { loop.stop(); }); });

  std::string err;
  // A failed control endpoint is reported but does not stop the services from starting.
  if (!host.Listen(ControlSocketPath(settings.Get()->paths.root), err))
    std::cerr << "kovra-server: control endpoint unavailable: " << err << "\n";

  std::thread stopper;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  asio::steady_timer stopRetry(loop);
  // Stopping may need the main loop (status lines, queue changes), so it
  // runs on a thread of its own while the loop keeps turning.
  std::function<void()> startStopper = [&] {
    try {
      stopper = std::thread([&] {
        host.StopAll();
        asio::post(loop, [&loop] { loop.stop(); });
      });
    } catch (const std::system_error&) {
      // No thread to be had just now (a task limit): the stop is not lost.
      stopRetry.expires_after(std::chrono::milliseconds(100));
      stopRetry.async_wait([&](const asio::error_code& e) {
        if (!e) startStopper();
      });
    }
  };
  // Armed once and not re-armed after it fires.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) startStopper();
  });

  // Services start off the main thread while the loop already turns. The start line is printed
  // afterwards. If every service is Stopped (none started, or all failed), the loop is stopped so
  // the program exits.
  std::thread dispatcher([&] {
    for (const auto& e : host.StartAll(o.only)) std::cerr << "kovra-server: " << e << "\n";
    bool any = false;
    for (const auto& name : host.Names()) any = any || host.Query(name) != platform::ServiceState::Stopped;
    std::cout << StartLine(*settings.Get(), host, metricsWhere) << std::endl;
    if (!any) asio::post(loop, [&loop] { loop.stop(); });
  });

  // Returns after a posted stop from the stopper, from `OnAllStopped`, or from the dispatcher when
  // nothing is running.
  loop.run();
  // Both helper threads are joined before anything they use is torn down.
  dispatcher.join();
  if (stopper.joinable()) stopper.join();
  signals.cancel();
  stopRetry.cancel();
  host.Close();
  // Anything still running (a stop raced the end of the loop) is stopped now.
  host.StopAll();
  // Clears the loop's stopped state after the final `StopAll`.
  loop.restart();
  // The sending limits are closed and the database shut down before the module is freed. `ctx.db`
  // is set to null in between.
  ctx.sendingLimits.Close();
  db->Shutdown();
  ctx.db = nullptr;
  db.reset();
  return 0;
}

}  // namespace kovra
