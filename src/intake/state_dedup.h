// The duplicate filter of POST /state: an event whose key was accepted less than 3 s
// earlier is answered {"status":"deduped"} and dropped before the engine sees it.
//
// The key is "{session_id}|{event}|{tool_use_id}|{source}". The source belongs in it: two
// tools that report the same session id and event name within 3 s are different events.
// It stands last so that a key starting with "||" (no session and no event name) still
// marks an event that is never filtered.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "state/hook_event.h"

namespace nimbet::intake {

inline constexpr std::chrono::seconds kStateDedupWindow{3};

std::string state_dedup_key(const state::RawHookEvent& event);

// The accepted keys with the instant of their acceptance. A check prunes from the oldest
// end, so it costs the expired entries, not the whole map.
class StateDedup {
 public:
  // Under one hold of the lock: prunes, then accepts the key (recording `now`) unless it
  // was accepted less than 3 s before `now`. A later instant than `now` counts as age 0.
  bool accept(const std::string& key, Clock::Mono now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::Mono> seen_;
  std::deque<std::pair<Clock::Mono, std::string>> order_;  // acceptance order
};

// The filter step of the pipeline: true when the event is a duplicate (after logging
// "[DEDUP] state: skipping duplicate ..." at target "app_lib::state_dedup").
bool state_event_is_duplicate(StateDedup& dedup, const state::RawHookEvent& event, Clock::Mono now);

}  // namespace nimbet::intake
