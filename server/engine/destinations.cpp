/*
 * Counts and reuses SMTP connections per destination key under one mutex, and tracks a back-off
 * pause per key. Acquire waits until a key has fewer than maxConnections open or a kept
 * conversation. It then hands out a Slot that holds one counted place. Return either parks the
 * client in the idle list, where the entry keeps that place, or ends it with QUIT; otherwise the
 * Slot frees the place when destroyed. A reaper thread closes idle conversations older than
 * idleTime, and QUIT is sent after the lock is released.
 */
#include "server/engine/destinations.h"

#include <algorithm>

#include "common/routines.h"
#include "server/engine/smtp_client.h"

namespace kovra::engine {

// Keys are lower case, so "Example.COM" gives "example.com" and ("MX.Example.com", 587) gives
// "mx.example.com:587"; a domain key has no port.
std::string DomainKey(const std::string& domain) { return ToLower(domain); }
std::string RelayKey(const std::string& host, int port) { return ToLower(host) + ":" + std::to_string(port); }

// Frees the place this slot already held before taking the other's; the source is left without an
// owner, so its destructor releases nothing.
Destinations::Slot& Destinations::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Free();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
    reused = std::move(o.reused);
    mails = std::exchange(o.mails, 0);
  }
  return *this;
}

// A reused conversation still held here was taken from the idle list without raising open, so
// releasing the place through owner_ balances the count either way.
void Destinations::Slot::Free() {
  if (reused) {
    // Taken but not used: it is not known to be in good order any more.
    reused->Drop();
    reused.reset();
  }
  if (owner_) std::exchange(owner_, nullptr)->Release(key_);
  mails = 0;
}

// reaper_ is declared last, so the mutex, condition variable and maps exist before the thread
// runs.
Destinations::Destinations() : reaper_([this](std::stop_token st) { Reaper(st); }) {}

// The reaper is stopped and joined before CloseIdle, so the two never close the same idle list at
// once.
Destinations::~Destinations() {
  reaper_.request_stop();
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  CloseIdle();
}

void Destinations::SetLimits(const DestinationLimits& limits) {
  {
    std::lock_guard l(mu_);
    limits_ = limits;
    // Clamped to 1, because a limit of 0 would leave Acquire waiting forever on a key with no idle
    // conversation.
    limits_.maxConnections = std::max(1, limits_.maxConnections);
    limits_.mailsPerConnection = std::max(1, limits_.mailsPerConnection);
  }
  cv_.notify_all();
}

DestinationLimits Destinations::Limits() const {
  std::lock_guard l(mu_);
  return limits_;
}

Destinations::Slot Destinations::Acquire(const std::string& key, const std::string& fit, std::stop_token st) {
  std::vector<std::unique_ptr<SmtpClient>> evicted;
  Slot slot;
  {
    std::unique_lock l(mu_);
    // Looked up afresh after every wait: an entry nobody uses is erased.
    auto ready = [&] {
      // Using operator[] creates the entry; Release and the reaper erase it again once nothing is
      // open or idle.
      const Destination& d = dests_[key];
      // A kept conversation that cannot serve us gives up its place.
      return d.open < limits_.maxConnections || !d.idle.empty();
    };
    // A stop returns an empty slot that holds no place.
    if (!cv_.wait(l, st, ready)) return slot;
    Destination& d = dests_[key];
    auto it = std::find_if(d.idle.begin(), d.idle.end(), [&](const Idle& i) { return i.fit == fit; });
    if (it != d.idle.end()) {
      // The idle entry's counted place passes to the slot, so open is not raised.
      slot.reused = std::move(it->client);
      slot.mails = it->mails;
      d.idle.erase(it);
    } else if (d.open >= limits_.maxConnections) {
      // Example: limit 2, open 2, one idle conversation of another fit. That one is closed and its
      // place goes to the new slot, leaving open at 2.
      evicted.push_back(std::move(d.idle.front().client));
      d.idle.pop_front();
    } else {
      ++d.open;
    }
    slot.owner_ = this;
    slot.key_ = key;
  }
  Close(evicted);
  return slot;
}

void Destinations::Return(Slot& slot, const std::string& fit, std::unique_ptr<SmtpClient> client) {
  if (!slot) {
    if (client) client->Quit();
    return;
  }
  std::vector<std::unique_ptr<SmtpClient>> done;
  {
    std::lock_guard l(mu_);
    // Conversations are not kept once the reaper is told to stop, which happens in the destructor.
    const bool keep = client && client->Connected() && slot.mails < limits_.mailsPerConnection &&
                      !reaper_.get_stop_token().stop_requested();
    if (keep) {
      client->Adopt(nullptr, nullptr, nullptr);
      dests_[slot.key_].idle.push_back({fit, std::move(client), slot.mails, std::chrono::steady_clock::now()});
      // The idle entry now counts the place, so Free below must not release it.
      slot.owner_ = nullptr;  // the kept conversation holds the place now
    } else if (client) {
      done.push_back(std::move(client));
    }
  }
  Close(done);
  slot.Free();
  cv_.notify_all();
}

void Destinations::Release(const std::string& key) {
  {
    std::lock_guard l(mu_);
    auto it = dests_.find(key);
    if (it != dests_.end()) {
      // Clamped at 0 so an extra release cannot make the count negative.
      it->second.open = std::max(0, it->second.open - 1);
      if (it->second.open == 0 && it->second.idle.empty()) dests_.erase(it);
    }
  }
  cv_.notify_all();
}

void Destinations::CloseIdle() {
  std::vector<std::unique_ptr<SmtpClient>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [key, d] : dests_) {
      for (auto& i : d.idle) all.push_back(std::move(i.client));
      // Idle entries were counted in open; places held by live slots stay counted.
      d.open -= static_cast<int>(d.idle.size());
      d.idle.clear();
    }
    std::erase_if(dests_, [](const auto& kv) { return kv.second.open <= 0 && kv.second.idle.empty(); });
  }
  Close(all);
  cv_.notify_all();
}

void Destinations::Reaper(std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    // The predicate is always false, so only the 200 ms timeout or a stop ends the wait; with
    // idleTime 5000 ms, a conversation closes 5 to 5.2 s after its return.
    cv_.wait_for(l, st, std::chrono::milliseconds(200), [] { return false; });
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<SmtpClient>> old;
    for (auto& [key, d] : dests_) {
      for (auto it = d.idle.begin(); it != d.idle.end();) {
        if (now - it->since < limits_.idleTime) {
          ++it;
          continue;
        }
        old.push_back(std::move(it->client));
        it = d.idle.erase(it);
        --d.open;
      }
    }
    std::erase_if(dests_, [](const auto& kv) { return kv.second.open <= 0 && kv.second.idle.empty(); });
    if (old.empty()) continue;
    // The lock is dropped for QUIT so other threads are not held up, and waiters are notified
    // because places were freed.
    l.unlock();
    Close(old);
    cv_.notify_all();
    l.lock();
  }
}

void Destinations::Close(std::vector<std::unique_ptr<SmtpClient>>& clients) {
  for (auto& c : clients)
    if (c) c->Quit();
  clients.clear();
}

bool Destinations::Pause(const std::string& key, std::chrono::seconds& length,
                         std::chrono::system_clock::time_point& until) {
  std::lock_guard l(mu_);
  PauseState& p = pauses_[key];
  const auto now = std::chrono::system_clock::now();
  // The default until lies in the past, so the first refusal starts a pause. Example with
  // firstPause 60 s: 60 s, then 120 s after it ends without a success, then 240 s, up to
  // longestPause (1800 s). A refusal during a running pause changes nothing and returns false.
  const bool starts = now >= p.until;  // refusals of a running pause make no new one
  if (p.length.count() == 0) {
    p.length = limits_.firstPause;
  } else if (starts) {
    // Paused before and no success since: twice as long.
    p.length = std::min(p.length * 2, limits_.longestPause);
  }
  if (starts) p.until = now + p.length;
  length = p.length;
  until = p.until;
  return starts;
}

void Destinations::Success(const std::string& key) {
  std::lock_guard l(mu_);
  // Erasing drops the length, so the next pause starts again at firstPause.
  pauses_.erase(key);
}

std::optional<std::chrono::system_clock::time_point> Destinations::PausedUntil(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = pauses_.find(key);
  // An ended pause stays in the map so its length can double next time, but it reports nothing.
  if (it == pauses_.end() || std::chrono::system_clock::now() >= it->second.until) return std::nullopt;
  return it->second.until;
}

std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Destinations::Paused() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& [key, p] : pauses_)
    if (now < p.until) out.emplace_back(key, p.until);
  return out;
}

int Destinations::OpenConnections(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = dests_.find(key);
  return it == dests_.end() ? 0 : it->second.open;
}

}  // namespace kovra::engine
