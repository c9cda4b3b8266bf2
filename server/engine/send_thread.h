// TSendThread: delivers one recipient group of one mail along the mail's
// routes and reports the group delivered or failed to its task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/delivery_engine.h"
#include "server/engine/message_source.h"
#include "server/engine/oauth_token.h"
#include "server/engine/worker_pool.h"

namespace kovra::engine {

class Destinations;

// The message as it goes on the wire, made by the first send thread of a mail
// and reused by its other groups: every recipient gets the same signature
// text, the same content ids and the same DKIM signature, and the mail is
// signed once.
struct PreparedMessage {
  std::mutex mu;
  bool ready = false;
  MessageSource message;  // the file as it goes out (signed copy, DKIM header)
};

// Everything a send thread gets from its task. The pointed-to lists belong to
// the task, which outlives its send threads and does not change them.
struct SendJob {
  int sendId = 0;
  TToGroup group;  // a copy; the final states come back in GroupOutcome
  TDeliveryEngineProperties props;
  TDeliveryEngineTimings timings;
  const TDeliveryEngineEvents* events = nullptr;
  std::string from, filename, sender;
  int64_t size = 0;
  const std::vector<std::string>* dnsServers = nullptr;
  const std::vector<std::string>* rules = nullptr;
  const std::vector<TSMTPList>* routes = nullptr;
  std::shared_ptr<PreparedMessage> prepared;  // shared by the mail's groups; may be null
  WorkerPool* pool = nullptr;  // where the thread comes from
  Destinations* destinations = nullptr;  // the engine's, shared by every send thread; may be null
  OAuthTokenCache* tokens = nullptr;  // the engine's; null: XOAUTH2 routes cannot get a token
  // The task's log: adds "[mail id][task id]" and passes the line on.
  std::function<void(const std::string&)> log;
};

struct GroupOutcome {
  TToGroup group;  // with the final address states
  bool delivered = false;
  // Not delivered for now: a destination asked for a pause. The addresses
  // not delivered are pending again; none was refused for good.
  bool deferred = false;
  std::vector<std::string> pausedKeys;
  bool mayBeRetried = false;
  std::vector<std::string> log;     // this thread's lines
  std::vector<std::string> failed;  // failed addresses, each once
};

class TSendThread {
 public:
  // onEnd runs on the send thread as its last act: the outcome, or nothing
  // when the thread was stopped.
  using EndFn = std::function<void(int sendId, std::optional<GroupOutcome>)>;
  TSendThread(SendJob job, EndFn onEnd);
  ~TSendThread();  // stops and joins
  TSendThread(const TSendThread&) = delete;
  TSendThread& operator=(const TSendThread&) = delete;

  // False when no thread could be had; the group was not touched then.
  bool Start();
  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Id() const { return job_.sendId; }

 private:
  SendJob job_;
  EndFn onEnd_;
  PooledThread thread_;
};

}  // namespace kovra::engine
