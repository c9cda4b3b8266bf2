// The kovra-server program: command line, start-up sequence and the service
// host that runs the Receive, Delivery and Message services.
#pragma once

#include <string>
#include <vector>

#include "common/service_names.h"

namespace kovra {

struct HostOptions {
  std::string dataDir;       // --data-dir, $KOVRA_DATA_DIR, else the executable's folder
  std::string registryFile;  // --registry, $KOVRA_MACHINE_REGISTRY, else the default machine store
  std::string resolvConf = "/etc/resolv.conf";  // --resolv-conf, $KOVRA_RESOLV_CONF
  std::vector<std::string> only;  // --only NAME (repeatable): start just these services
  bool install = false, uninstall = false, silent = false;
  bool setAdminPassword = false;  // --set-admin-password (password read from stdin)
  bool quiet = false;             // --quiet: status-log lines not copied to standard error
  std::string makeTestCertDir;    // --make-test-cert DIR
  std::string serviceVerb, serviceName;  // --service start|stop|query NAME
  bool dkimKeygen = false;
  std::string dkimDomain, dkimSelector;  // --dkim-keygen DOMAIN SELECTOR
  std::string dkimType;                  // --type rsa|ed25519 (rsa when empty)
  bool help = false;
  std::string error;
};

HostOptions ParseHostOptions(const std::vector<std::string>& args);
int RunServerProgram(const HostOptions& opts);

}  // namespace kovra
