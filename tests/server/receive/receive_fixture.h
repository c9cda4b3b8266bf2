// A running Receive Service on a private data folder, with a real data
// module whose main loop runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/server_settings.h"
#include "platform/registry.h"
#include "server/receive/receive_service.h"
#include "server/store/database_module.h"
#include "smtp_test_client.h"

namespace kovra::testing {

class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the service with the settings as `adjust` leaves them.
  void Start(const std::function<void(ServerSettings&)>& adjust = {});
  void Stop();
  // Adds an account and waits until the data module holds it.
  void AddUser(const TUsersList& user);
  // Waits until the mail list holds n mails.
  std::vector<TMailList> WaitForMails(size_t n);
  // Waits until the log file holds `text`.
  bool LogHas(const std::string& path, const std::string& text, int timeoutMs = 30000);
  // Files in Mailbox/Mails/ holding something: the stored mails and any
  // being written (the empty ones made ahead for mails to come are not).
  size_t MessageFilesWithText() const;
  // A client that has read the greeting.
  std::unique_ptr<SmtpTestClient> Connected(const std::string& sourceIP = "127.0.0.1");

  std::string dir_;
  int port_ = 0;
  // Tests that do not test the login throttle fail logins more often than a person would.
  LoginThrottleConfig throttle_{.freeFailures = 1000, .maxFailuresPerSecond = 0};
  std::unique_ptr<SettingsHolder> settings_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::unique_ptr<asio::io_context> loop_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loopThread_;
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<DatabaseModule> db_;
  std::unique_ptr<platform::Service> service_;
};

std::string ReadFileText(const std::string& path);

}  // namespace kovra::testing
