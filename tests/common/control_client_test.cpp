// The control client against stand-ins for the server: a peer that stalls,
// one whose reply line never ends, and sockets that are not the server's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/control_client.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr auto kCeiling = 60s;

// A TCP listener on 127.0.0.1 that greets and then runs `talk` on the one
// connection it takes.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> talk) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, talk = std::move(talk)] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::send(fd, "220 Welcome\r\n", 13, MSG_NOSIGNAL);
      talk(fd);
      ::close(fd);
    });
  }
  ~FakeServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ControlClient, AStalledOrEndlessReplyEndsTheWaitWithAnError) {
  struct Case {
    const char* name;
    std::function<void(int fd, std::atomic<bool>& done)> talk;
    const char* error;
  };
  const Case cases[] = {
      {"a server that never answers",
       [](int, std::atomic<bool>& done) {
         while (!done) std::this_thread::sleep_for(10ms);
       },
       "did not answer in time"},
      {"a reply line that never ends",
       [](int fd, std::atomic<bool>& done) {
         std::string chunk(65536, 'x');
         ::send(fd, "250 ", 4, MSG_NOSIGNAL);
         // Far more than any reply; stops when the client hangs up.
         for (int i = 0; i < 4096 && !done; ++i) {
           if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
         }
       },
       "a reply line longer than"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> done{false};
    FakeServer server([&](int fd) { k.talk(fd, done); });
    ControlLineClient client;
    client.SetReadTimeoutMs(500);
    std::string error;
    ASSERT_TRUE(client.Connect({"", server.port(), true}, 5000, error)) << error;
    auto reply = std::async(std::launch::async, [&] { return client.Ask("RQST S", error); });
    ASSERT_EQ(reply.wait_for(kCeiling), std::future_status::ready);
    EXPECT_FALSE(reply.get());
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    EXPECT_FALSE(client.Connected());
    done = true;
  }
}

class SocketFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("kovra-cc-" + std::to_string(::getpid()))).string() + "/";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A listening Unix socket at `path` with `mode`.
  int Listen(const std::string& path, mode_t mode) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  std::string dir_;
};

TEST_F(SocketFolder, OnlyTheServersOwnSocketIsUsed) {
  const std::string path = MessageSocketPath(dir_);
  EXPECT_EQ(path, dir_ + ".kovra-message.sock");
  std::string error;
  ControlLineClient client;

  // No socket: the client says where it looked.
  EXPECT_FALSE(client.Connect({path, 0, false}, 2000, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;

  // A socket others may use could be anyone's stand-in.
  int open = Listen(path, 0666);
  EXPECT_FALSE(client.Connect({path, 0, false}, 2000, error));
  EXPECT_NE(error.find("is not the server's socket"), std::string::npos) << error;
  ::close(open);
  ::unlink(path.c_str());

  // A plain file is not a socket either.
  { std::ofstream(path) << "220 hello\n"; }
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(client.Connect({path, 0, false}, 2000, error));
  EXPECT_NE(error.find("is not the server's socket"), std::string::npos) << error;
  ::unlink(path.c_str());

  // Ours, 0600, served by this user: it greets and answers.
  int ours = Listen(path, 0600);
  std::thread serve([ours] {
    int fd = ::accept4(ours, nullptr, nullptr, SOCK_CLOEXEC);
    ::send(fd, "220 Welcome\r\n", 13, MSG_NOSIGNAL);
    char buf[64];
    ::recv(fd, buf, sizeof buf, 0);
    ::send(fd, "250 KovraSMTP1\r\n", 16, MSG_NOSIGNAL);
    ::close(fd);
  });
  ASSERT_TRUE(client.Connect({path, 0, false}, 2000, error)) << error;
  auto r = client.Ask("RQST S", error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Line(), "250 KovraSMTP1");
  serve.join();
  ::close(ours);
}

TEST_F(SocketFolder, ASocketServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = MessageSocketPath(dir_);
  // The file is this user's and 0600, but the listener became another user
  // before listening: only the peer's credentials tell.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
      ::_exit(1);
    int c = ::accept(fd, nullptr, nullptr);
    ::send(c, "220 Welcome\r\n", 13, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::_exit(n > 0 ? 2 : 0);  // 2: the client sent something
  }
  ASSERT_GT(child, 0);
  auto until = std::chrono::steady_clock::now() + kCeiling;
  struct stat st{};
  while (::lstat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Wait until it listens: a connect succeeds only then.
  ControlLineClient client;
  std::string error;
  bool refused = false;
  while (std::chrono::steady_clock::now() < until) {
    if (client.Connect({path, 0, false}, 2000, error)) break;
    if (error.find("belongs to another user") != std::string::npos) {
      refused = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << error;
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // not a byte reached it
}

}  // namespace
}  // namespace kovra
