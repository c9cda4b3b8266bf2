/*
 * Runs one group's delivery on a thread borrowed from the job's pool. A stop request triggers the
 * delivery's cancel signal, and the end callback runs only after the delivery object is gone.
 */
#include "server/engine/send_thread.h"

#include <system_error>

#include "server/engine/group_delivery.h"

namespace kovra::engine {

TSendThread::TSendThread(SendJob job, EndFn onEnd) : job_(std::move(job)), onEnd_(std::move(onEnd)) {}

TSendThread::~TSendThread() {
  RequestStop();
  Join();
}

bool TSendThread::Start() try {
  return thread_.Start(*job_.pool, [this](std::stop_token st) {
    std::optional<GroupOutcome> outcome;
    {
      CancelSignal cancel;
      std::stop_callback onStop(st, [&cancel] { cancel.Trigger(); });
      GroupDelivery d(job_, st, cancel);
      outcome = d.Run();
    }
    onEnd_(job_.sendId, std::move(outcome));
  });
} catch (const std::system_error&) {
  return false;
}

}  // namespace kovra::engine
