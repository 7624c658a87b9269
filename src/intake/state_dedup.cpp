/*
 * Drops hook events that repeat a recently accepted one. The map answers whether a key was seen,
 * while the deque keeps the acceptance order for pruning; both change under one lock.
 */
#include "intake/state_dedup.h"

#include "core/log.h"

namespace nimbet::intake {

namespace {

Clock::Mono::duration age_of(Clock::Mono at, Clock::Mono now) {
  return at > now ? Clock::Mono::duration::zero() : now - at;
}

}  // namespace

std::string state_dedup_key(const state::RawHookEvent& event) {
  std::string key = event.session_id.value_or("");
  key += '|';
  key += event.event;
  key += '|';
  key += event.tool_use_id.value_or("");
  key += '|';
  key += event.source;
  return key;
}

bool StateDedup::accept(const std::string& key, Clock::Mono now) {
  std::lock_guard lk(mu_);
  while (!order_.empty() && age_of(order_.front().first, now) >= kStateDedupWindow) {
    auto it = seen_.find(order_.front().second);
    // A key can be accepted again while its old deque entry waits behind a newer front. With A at
    // 10.2 s before B at 10.1 s, B is accepted again at 13.15 s; when the 10.1 entry is popped,
    // the times differ and the new map entry stays.
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  auto it = seen_.find(key);
  // An entry left behind a slightly newer one at the front is judged by its own age.
  if (it != seen_.end() && age_of(it->second, now) < kStateDedupWindow) return false;
  seen_.insert_or_assign(key, now);
  order_.emplace_back(now, key);
  return true;
}

std::size_t StateDedup::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool state_event_is_duplicate(StateDedup& dedup, const state::RawHookEvent& event, Clock::Mono now) {
  const std::string key = state_dedup_key(event);
  if (key.starts_with("||")) return false;
  if (dedup.accept(key, now)) return false;
  log::get("app_lib::state_dedup")
      ->info("[DEDUP] state: skipping duplicate event={} source={} key={}", event.event, event.source, key);
  return true;
}

}  // namespace nimbet::intake
