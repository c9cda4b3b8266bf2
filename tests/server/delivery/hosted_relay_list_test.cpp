// The hosted relay host list fetched from a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <filesystem>
#include <thread>

#include "common/durable_file.h"
#include "server/delivery/hosted_relay_list.h"

namespace kovra::delivery {
namespace {

// Answers each connection with one fixed HTTP response, then closes it.
class OneShotHttp {
 public:
  // Checks fetching the hosted relay list from an HTTP server on loopback. OneShotHttp binds a
  // free loopback port and, on its own thread, answers every connection with one fixed response.
  // HostedListTest gives each test a scratch folder and a save path. Fetch must return the
  // non-empty lines of the body, trimmed, and save the body as received. It must return nothing on
  // a 404, an empty URL, a non-HTTP scheme or a port with no listener, and a 404 saves no file.
  explicit OneShotHttp(std::string response)
      : response_(std::move(response)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        asio::error_code ec;
        acceptor_.accept(s, ec);
        // stop_ is checked after accept returns, so the destructor's poke connection wakes the
        // blocked accept and ends the loop.
        if (ec || stop_) return;
        asio::streambuf req;
        // The request head is read only to be dropped, so the client has finished sending before
        // the response goes out.
        asio::read_until(s, req, "\r\n\r\n", ec);
        asio::write(s, asio::buffer(response_), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  // stop_ is set before the poke connects, so the thread woken by it sees the flag and returns
  // before join.
  ~OneShotHttp() {
    stop_ = true;
    asio::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  std::string response_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class HostedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs out of each other's folders.
    dir = std::filesystem::temp_directory_path() / ("kovra-hosted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    save = (dir / "amtemp.txt").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string save;
  HostedRelayList list;
};

TEST_F(HostedListTest, FetchSavesTheBodyAndGivesItsLines) {
  // The empty line is dropped and the padded line comes back without its blanks, but the saved
  // file keeps the body exactly.
  const std::string body = "relay1.test:2525\r\n\r\n  127.0.0.7:25 \r\n";
  OneShotHttp http(Http("200 OK", body));
  auto hosts = list.Fetch(http.Url("/relays.txt"), save);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, (std::vector<std::string>{"relay1.test:2525", "127.0.0.7:25"}));
  std::string saved;
  ASSERT_TRUE(ReadWholeFile(save, saved));
  EXPECT_EQ(saved, body);
}

TEST_F(HostedListTest, EveryFailureGivesNothing) {
  OneShotHttp missing(Http("404 Not Found", "no such list"));
  EXPECT_FALSE(list.Fetch(missing.Url("/relays.txt"), save).has_value());
  EXPECT_FALSE(std::filesystem::exists(save));
  EXPECT_FALSE(list.Fetch("", save).has_value());
  EXPECT_FALSE(list.Fetch("file://" + save, save).has_value()) << "only http and https";
  int closedPort;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  EXPECT_FALSE(list.Fetch("http://127.0.0.1:" + std::to_string(closedPort) + "/x", save).has_value());
}

}  // namespace
}  // namespace kovra::delivery
