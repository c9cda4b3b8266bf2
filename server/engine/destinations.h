// Politeness per destination (a recipient domain on direct delivery, a relay
// host on a relay route): at most so many connections open at once, finished
// conversations kept open for the next mails to the same place (RSET between
// mails), and a pause for the whole destination when it says it is
// overwhelmed (421, or a 4.7.x temporary refusal). Shared by every send
// thread of the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/engine/smtp_client.h"

namespace kovra::engine {

struct DestinationLimits {
  int maxConnections = 10;     // open at once, idle ones included
  int mailsPerConnection = 20; // 1: every mail on a connection of its own
  std::chrono::seconds firstPause{60};
  std::chrono::seconds longestPause{30 * 60};
  std::chrono::milliseconds idleTime{5000};  // an unused open connection is closed after this
};

class Destinations {
 public:
  Destinations();
  ~Destinations();  // every kept connection is closed with QUIT
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  void SetLimits(const DestinationLimits& limits);
  DestinationLimits Limits() const;

  // The right to one connection to a destination. Freed (and a waiting
  // thread let in) when destroyed, unless its conversation was handed back.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept { *this = std::move(o); }
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { Free(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void Free();
    // A kept conversation to go on with (RSET first), or null: connect.
    std::unique_ptr<SmtpClient> reused;
    int mails = 0;  // mails already sent over this connection

   private:
    friend class Destinations;
    Destinations* owner_ = nullptr;
    std::string key_;
  };

  // Waits while the destination has its most connections open; an empty
  // slot when `st` was stopped first. `fit` tells kept conversations apart
  // that cannot serve each other (another relay login).
  Slot Acquire(const std::string& key, const std::string& fit, std::stop_token st);
  // After a mail went out: the conversation is kept for the next mail when it
  // may carry more, else ended with QUIT. The slot goes with it.
  void Return(Slot& slot, const std::string& fit, std::unique_ptr<SmtpClient> client);
  // Ends every kept conversation (the engine stops).
  void CloseIdle();

  // A destination that answered 421 / 4.7.x: no new delivery there until the
  // returned time; each pause without a success in between is twice the last.
  // True when this starts a pause (not one already running).
  bool Pause(const std::string& key, std::chrono::seconds& length, std::chrono::system_clock::time_point& until);
  // A success ends the pause.
  void Success(const std::string& key);
  // The end of the destination's pause, or nothing when it is not paused.
  std::optional<std::chrono::system_clock::time_point> PausedUntil(const std::string& key) const;
  // The destinations paused now, with the end of their pause.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Paused() const;

  // For the benchmark and tests: connections open to `key` now (idle included).
  int OpenConnections(const std::string& key) const;

 private:
  struct Idle {
    std::string fit;
    std::unique_ptr<SmtpClient> client;
    int mails = 0;
    std::chrono::steady_clock::time_point since;
  };
  struct Destination {
    int open = 0;
    std::list<Idle> idle;
  };
  struct PauseState {
    std::chrono::seconds length{0};
    std::chrono::system_clock::time_point until;
  };
  void Release(const std::string& key);  // a slot without a kept conversation
  void Reaper(std::stop_token st);
  // QUIT outside the lock.
  static void Close(std::vector<std::unique_ptr<SmtpClient>>& clients);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  DestinationLimits limits_;
  std::map<std::string, Destination> dests_;
  std::map<std::string, PauseState> pauses_;
  std::jthread reaper_;
};

// The key of a recipient domain, and of a relay host.
std::string DomainKey(const std::string& domain);
std::string RelayKey(const std::string& host, int port);

}  // namespace kovra::engine
