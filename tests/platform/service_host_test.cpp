/*
 * Tests ServiceHost, which runs registered Service objects by name, both directly and through a
 * control socket that other processes reach with ServiceCommand. RecordingService appends "start"
 * or "stop" with its name to a shared vector and can be made to fail its start, so a test can
 * check the order of handler calls and which calls reached a handler. The first test covers
 * queries, refused double starts and stops, a failed start and the callback after the last stop.
 * The second sends the same verbs over the socket, then checks that the socket is gone after
 * Close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/service_host.h"

namespace kovra::platform {
namespace {

class RecordingService : public Service {
 public:
  // events is held by reference, so the vector must outlive the service. Both tests declare it
  // before the host for that reason.
  RecordingService(std::string name, std::vector<std::string>& events, bool startOk = true)
      : name_(std::move(name)), events_(events), startOk_(startOk) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return name_ + " display"; }
  bool OnStart() override {
    events_.push_back("start " + name_);
    // The handler records its thread, so the test can show that handlers do not run on the
    // caller's thread.
    threadSeen = std::this_thread::get_id();
    // When startOk_ is false the host reports the start as failed.
    return startOk_;
  }
  bool OnStop() override {
    events_.push_back("stop " + name_);
    return true;
  }
  std::thread::id threadSeen;

 private:
  std::string name_;
  std::vector<std::string>& events_;
  bool startOk_;
};

TEST(ServiceHost, StartStopQueryAndLastStopCallback) {
  std::vector<std::string> events;
  ServiceHost host;
  auto a = std::make_unique<RecordingService>("A", events);
  auto* aPtr = a.get();
  host.Register(std::move(a));
  host.Register(std::make_unique<RecordingService>("B", events));
  host.Register(std::make_unique<RecordingService>("Broken", events, false));
  std::atomic<int> allStopped{0};
  // The callback must not fire when only A stops while B still runs; StopAll makes it fire exactly
  // once.
  host.OnAllStopped([&] { ++allStopped; });

  std::string err;
  EXPECT_EQ(host.Query("A"), ServiceState::Stopped);
  ASSERT_TRUE(host.Start("A", err));
  EXPECT_NE(aPtr->threadSeen, std::this_thread::get_id());  // handlers run on their own thread
  EXPECT_FALSE(host.Start("A", err));
  EXPECT_EQ(err, "An instance of the service is already running.");
  EXPECT_FALSE(host.Start("Broken", err));
  // After a failed start the service is still reported as stopped.
  EXPECT_EQ(host.Query("Broken"), ServiceState::Stopped);
  EXPECT_FALSE(host.Stop("B", err));
  EXPECT_EQ(err, "The service has not been started.");
  EXPECT_FALSE(host.Start("Nope", err));
  ASSERT_TRUE(host.Start("B", err));
  EXPECT_TRUE(host.IsRunning("B"));
  ASSERT_TRUE(host.Stop("A", err));
  EXPECT_EQ(allStopped.load(), 0);
  host.StopAll();
  EXPECT_EQ(allStopped.load(), 1);
  // Broken's start handler was called but it has no stop entry, and B's refused stop did not reach
  // its handler.
  EXPECT_EQ(events, (std::vector<std::string>{"start A", "start Broken", "start B", "stop A", "stop B"}));
}

TEST(ServiceHost, ControlEndpointAnswersOtherProcessesRequests) {
  std::vector<std::string> events;
  ServiceHost host;
  host.Register(std::make_unique<RecordingService>("ServiceX", events));
  char tmpl[] = "/tmp/kovra-host-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/ctl.sock";
  std::string err;
  ASSERT_TRUE(host.Listen(sock, err)) << err;
  // The control socket is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Step {
    const char* verb;
    bool ok;
    const char* text;  // state when ok, error otherwise
  } steps[] = {
      {"QUERY", true, "stopped"},
      {"START", true, "running"},
      {"QUERY", true, "running"},
      {"START", false, "An instance of the service is already running."},
      {"STOP", true, "stopped"},
      {"STOP", false, "The service has not been started."},
      {"BOGUS", false, "unknown request"},
  };
  for (const auto& s : steps) {
    auto r = ServiceCommand(sock, s.verb, "ServiceX");
    EXPECT_EQ(r.ok, s.ok) << s.verb;
    EXPECT_EQ(s.ok ? r.state : r.error, s.text) << s.verb;
  }
  auto unknown = ServiceCommand(sock, "QUERY", "NoSuchService");
  EXPECT_FALSE(unknown.ok);
  host.Close();
  // After Close a request can no longer reach the host.
  EXPECT_FALSE(ServiceCommand(sock, "QUERY", "ServiceX").ok);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::platform
