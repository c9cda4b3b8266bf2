// What the control port offers an outsider: where it listens, how many
// connections one address may hold, that this machine's administrator always
// gets in (over TCP from 127.0.0.1 and over the Unix socket), and that an
// account name differing only in case is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/base64.h"
#include "common/control_client.h"
#include "control_harness.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

const std::string kGreeting = "220 Welcome to the Courvane Ruzuveraza SMTP Server";

TEST(ControlBinding, LoopbackOnlyUnlessBindAddressSaysOtherwise) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::pair<std::string, bool>> reachable;  // destination, answers
    bool warned;
  };
  const std::vector<Case> cases = {
      {"default: 127.0.0.1 and ::1 only", "", {{"127.0.0.1", true}, {"127.0.0.66", false}}, false},
      {"one other loopback address", "BindAddress=127.0.0.66\n", {{"127.0.0.66", true}, {"127.0.0.1", false}}, false},
      {"several", "BindAddress=127.0.0.66, 127.0.0.1\n", {{"127.0.0.66", true}, {"127.0.0.1", true}}, false},
      {"every address, with a warning", "BindAddress=0.0.0.0\n", {{"127.0.0.66", true}, {"127.0.0.1", true}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ControlHarness h({.settingsIni = k.settings});  // in [MessageService]
    for (const auto& [destination, answers] : k.reachable) {
      ControlClient c(h.port(), "", destination);
      EXPECT_EQ(c.Connected(), answers) << destination;
      if (answers) {
        EXPECT_EQ(c.Line(), kGreeting);
      }
    }
    std::string log = h.StatusLogWith("Message Server engine listens on ");
    EXPECT_EQ(log.find("Warning: the control port is open to other machines") != std::string::npos, k.warned);
  }
}

TEST(ControlBinding, TheUnixSocketIsPrivateAndServesTheAdministrator) {
  ControlHarness h;
  const std::string path = MessageSocketPath(h.settings().paths.root);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(h.StatusLogWith(path).find("Message Server engine listens on 127.0.0.1:"), std::string::npos);

  ControlLineClient client;
  std::string error;
  ASSERT_TRUE(client.Connect({path, 0, false}, 5000, error)) << error;
  auto login = client.LoginAdministrator(ControlHarness::kAdminPassword, error);
  ASSERT_TRUE(login) << error;
  EXPECT_EQ(login->Line(), "235 Welcome Mailmaster");
  auto name = client.Ask("RQST S", error);
  ASSERT_TRUE(name) << error;
  EXPECT_EQ(name->Line(), "250 KovraSMTP1");
  EXPECT_NE(h.StatusLogWith("[local]Command: [RQST S]").find("[local]Command: [RQST S]"), std::string::npos);

  // A stopped service leaves no socket behind.
  h.StopService();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(ControlCaps, OneAddressCannotLockTheAdministratorOut) {
  ControlHarness h({.settingsIni = "MaxConnections=4\nMaxConnectionsPerAddress=2\n"});  // in [MessageService]
  auto from = [&](const std::string& source) {
    auto c = std::make_unique<ControlClient>(h.port(), source);
    return c;
  };
  // An address gets its two connections; the third is closed at once.
  std::vector<std::unique_ptr<ControlClient>> held;
  for (const char* source : {"127.0.0.66", "127.0.0.66"}) {
    held.push_back(from(source));
    EXPECT_EQ(held.back()->Line(), kGreeting);
  }
  auto third = from("127.0.0.66");
  EXPECT_EQ(third->Line(), "<closed>");
  // Other addresses fill the server; then even a new address is turned away.
  for (const char* source : {"127.0.0.67", "127.0.0.68"}) {
    held.push_back(from(source));
    EXPECT_EQ(held.back()->Line(), kGreeting);
  }
  EXPECT_EQ(from("127.0.0.69")->Line(), "<closed>");

  // The administrator from 127.0.0.1 still gets in, and so does one over the
  // socket; each time the oldest idle outsider makes room.
  auto admin = h.Admin();
  admin->Send("RQST S");
  EXPECT_EQ(admin->Line(), "250 KovraSMTP1");
  EXPECT_EQ(held[0]->Line(), "<closed>");
  ControlLineClient local;
  std::string error;
  ASSERT_TRUE(local.Connect({MessageSocketPath(h.settings().paths.root), 0, false}, 5000, error)) << error;
  EXPECT_EQ(held[1]->Line(), "<closed>");
  EXPECT_NE(h.StatusLogWith("Too many connections from 127.0.0.66").find("MaxConnectionsPerAddress 2"),
            std::string::npos);
  EXPECT_NE(h.StatusLogWith("Closed an idle connection from 127.0.0.66").find("let this machine's administrator in"),
            std::string::npos);
}

TEST(ControlAccounts, ANameDifferingOnlyInCaseIsRefused) {
  ControlHarness h;
  TUsersList bob;
  bob.loginname = "bob";
  bob.password = "pw";
  h.AddUser(bob);
  struct Case {
    std::string login, reply;
  } cases[] = {{"Bob", "251 OK"}, {"BOB", "251 OK"}, {"bob", "251 OK"}, {"carol", "250 OK"}};
  auto admin = h.Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.login);
    admin->Send("ADDU");
    std::vector<std::string> fields = {k.login, "pw", "NONE", "NONE", "NONE", "100", "FALSE", "FALSE", "FALSE",
                                       "FALSE", "FALSE", "NONE", "FALSE", "NONE", "0", "NONE", "NONE", "FALSE",
                                       "1000"};
    for (const std::string& f : fields) {
      EXPECT_EQ(admin->Line(), "334 OK");
      admin->Send(f);
    }
    EXPECT_EQ(admin->Line(), "334 OK");
    EXPECT_EQ(admin->Line(), k.reply);
  }
  EXPECT_NE(h.StatusLogWith("User [Bob] not added").find("an account named [bob] exists"), std::string::npos);
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindUser("carol").has_value(); }));
  EXPECT_EQ(h.db().UserListSnapshot().size(), 2u);
}

}  // namespace
}  // namespace kovra::testing
