// The relay's metrics: buckets, failure classes, the accept-to-delivery time
// from the message file, the exposition text and the endpoint on a loop.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "server/metrics/metrics_endpoint.h"
#include "server/metrics/server_metrics.h"

namespace kovra {
namespace {

TEST(Metrics, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  Histogram h({0.1, 1, 10});
  // With bounds 0.1, 1 and 10, the values 0.05, 0.1 and -1 fall at or below 0.1, which gives 3.
  // The value 0.5 brings the count to 4, 10.0 brings it to 5 because bounds are inclusive, and 11
  // is counted only in +Inf, giving 6.
  for (double v : {0.05, 0.1, 0.5, 10.0, 11.0, -1.0}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 4, 5, 6}));  // -1 counts as 0
  EXPECT_EQ(s.count, 6u);
  // The sum is 0.05+0.1+0.5+10+11 = 21.65, so -1 adds nothing to it.
  EXPECT_NEAR(s.sum, 21.65, 1e-6);
}

TEST(Metrics, FailureClassIsTheFirstFailedRecipients) {
  struct Case {
    std::vector<std::string> to;
    FailureReason reason;
  } cases[] = {{{"a@x?1", "b@x?4"}, FailureReason::Refused},
               {{"a@x?2"}, FailureReason::Dns},
               {{"a@x?1", "b@x?3", "c@x?4"}, FailureReason::Connect},
               {{"a@x?5"}, FailureReason::Transfer},
               {{"a@x?1", "b@x?0"}, FailureReason::Other},
               {{}, FailureReason::Other}};
  for (const auto& c : cases) {
    TMailList m;
    m.to = c.to;
    EXPECT_EQ(ClassifyFailure(m), c.reason) << (c.to.empty() ? "" : c.to.back());
  }
}

TEST(Metrics, DeliveryTimeCountsFromTheMessageFileAndAttemptsEnd) {
  ServerMetrics m;
  // The directory name includes the process id, so concurrent test runs do not share files.
  auto dir = std::filesystem::temp_directory_path() / ("kovra-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TMailList mail;
  mail.id = 7;
  mail.filename = (dir / "7.eml").string();
  std::ofstream(mail.filename) << "Subject: x\r\n\r\nbody\r\n";
  // Accepted 30 seconds ago.
  std::filesystem::last_write_time(mail.filename, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));
  m.AttemptStarted(7);
  m.MailDelivered(mail);
  auto latency = m.acceptToDelivery.Read();
  // Latency bucket index 2 is the 15-second bound and index 3 is the 60-second bound, so 30
  // seconds is counted only from index 3 on.
  EXPECT_EQ(latency.cumulative[2], 0u);  // not within 15 s
  EXPECT_EQ(latency.cumulative[3], 1u);  // within 60 s
  EXPECT_EQ(m.attemptDuration.Read().count, 1u);
  // A second result for the same attempt is not timed twice.
  mail.to = {"a@x?4"};
  // A failure for the same id after the delivery is still counted under its reason, Refused here
  // because of ?4, but it adds no second attempt duration.
  m.MailFailed(mail);
  EXPECT_EQ(m.attemptDuration.Read().count, 1u);
  EXPECT_EQ(m.mailsFailed[static_cast<size_t>(FailureReason::Refused)].load(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(Metrics, ExpositionText) {
  ServerMetrics m;
  m.mailsReceived = 3;
  m.mailsFailed[static_cast<size_t>(FailureReason::Dns)] = 2;
  // Index 1 of limitRefusals appears as kind "address" in the output.
  m.limitRefusals[1] = 7;
  MetricGauges g;
  g.queued = 5;
  g.services = {{"ServiceKovraSMTP", true}, {"ServiceKovraDelivery", false}};
  // A name with a quote and a backslash checks that label values are escaped.
  g.pausedDestinations = {"far.test", "odd\"name\\.test"};
  std::string text = RenderOpenMetrics(m, g);
  for (const char* line : {"# TYPE kovra_mails_received counter\n", "kovra_mails_received_total 3\n",
                           "kovra_paused_destinations 2\n", "kovra_destination_paused{destination=\"far.test\"} 1\n",
                           "kovra_destination_paused{destination=\"odd\\\"name\\\\.test\"} 1\n",
                           "kovra_mails_failed_total{reason=\"dns\"} 2\n", "kovra_queue_mails{state=\"queued\"} 5\n",
                           "kovra_service_up{service=\"ServiceKovraDelivery\"} 0\n",
                           "kovra_delivery_attempt_seconds_bucket{le=\"0.05\"} 0\n",
                           "kovra_delivery_latency_seconds_bucket{le=\"+Inf\"} 0\n",
                           "# TYPE kovra_limit_refusals counter\n",
                           "kovra_limit_refusals_total{kind=\"account\"} 0\n",
                           "kovra_limit_refusals_total{kind=\"address\"} 7\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The exposition must end with the # EOF line.
  EXPECT_TRUE(text.ends_with("\n# EOF\n"));
}

// One HTTP request over a fresh connection; the whole answer.
std::string Fetch(int port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string out;
  asio::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  // Reads until the server closes the connection, since the reply's length is not parsed.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Metrics, EndpointAnswersOnTheLoopAndASilentClientHoldsNoOneUp) {
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  int renders = 0;
  // renders counts how often the body is produced. Only the GET and the HEAD of /metrics produce
  // it, which is why the test expects 2 at the end.
  MetricsEndpoint endpoint(loop, [&renders] {
    ++renders;
    return std::string("# EOF\n");
  });
  std::string error;
  ASSERT_TRUE(endpoint.Listen("127.0.0.1", 0, error)) << error;
  int port = endpoint.Port();
  // The loop runs on its own thread while this thread acts as the client.
  std::thread runner([&loop] { loop.run(); });

  // Someone connects and says nothing; scrapes are still answered.
  asio::io_context io;
  // This connection stays open and silent through all the scrapes below.
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});

  std::string ok = Fetch(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\n# EOF\n"));
  EXPECT_TRUE(Fetch(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(Fetch(port, "POST /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
  std::string head = Fetch(port, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // A request line too long for the buffer is dropped, not answered.
  EXPECT_EQ(Fetch(port, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"), "");

  // Shutdown order: stop accepting, release the work guard, stop the loop, then join the thread
  // before renders is read.
  endpoint.Close();
  work.reset();
  loop.stop();
  runner.join();
  EXPECT_EQ(renders, 2);
}

// A connection from `source` (a loopback address of the test's choosing).
int ConnectFrom(const char* source, int port) {
  // Binding to source before connecting makes the server see that loopback address. Any failure
  // closes the socket and returns -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection within `wait`.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll error counts as not closed.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // A readable socket whose peek returns 0 or an error has been closed by the server.
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

TEST(Metrics, ConnectionsThatNeverFinishTheirRequestDoNotStarveScrapes) {
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  MetricsEndpoint endpoint(loop, [] { return std::string("# EOF\n"); });
  std::string error;
  ASSERT_TRUE(endpoint.Listen("127.0.0.1", 0, error)) << error;
  const int port = endpoint.Port();
  std::thread runner([&loop] { loop.run(); });

  // Forty connections from twenty addresses, each sending a request line
  // and never the end of the request.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    std::string source = "127.0.0." + std::to_string(100 + i % 20);
    int fd = ConnectFrom(source.c_str(), port);
    ASSERT_GE(fd, 0);
    // The 23 bytes are the request line and its CRLF, without the blank line that would end the
    // request.
    ASSERT_GT(::send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 0);
    idle.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    if (Fetch(port, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
  }
  // All 30 scrapes must be answered while the 40 unfinished requests are still held open.
  EXPECT_EQ(answered, 30);

  // One address holds a few connections at most: the next is closed at once.
  std::vector<int> one;
  // Four connections from one address are kept open, so the fifth from that address is over its
  // limit.
  for (int i = 0; i < 4; ++i) one.push_back(ConnectFrom("127.0.0.66", port));
  int fifth = ConnectFrom("127.0.0.66", port);
  EXPECT_TRUE(ClosedWithin(fifth, std::chrono::seconds(10)));
  ::close(fifth);
  for (int fd : one) ::close(fd);
  for (int fd : idle) ::close(fd);

  endpoint.Close();
  work.reset();
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace kovra
