// Two short memories of decisions that went through the approval queue, consulted before a
// request reaches the in-flight deduplication and the queue:
// - pass-through replay: a request whose tool call was answered "passthrough" in the last
//   120 s is answered "allow" at once, once (the agent tool asks its user itself and then
//   repeats the call);
// - Reasonix replay: a "reasonix" request equal in source, session, tool and input to one
//   decided in the last 5 s gets the same behavior, as often as it comes in that time.
//
// Keys are compact JSON arrays of their parts, so no two different requests share one. A
// request with an empty tool_use_id has no pass-through key: it is never recorded or
// replayed. Log lines go to "app_lib::permission_replay". The maps are never written to disk.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "permission/http_permission.h"
#include "state/state_engine.h"

namespace nimbet::permission {

inline constexpr std::string_view kReplayLogTarget = "app_lib::permission_replay";
inline constexpr std::chrono::seconds kPassthroughReplayTtl{120};
inline constexpr std::chrono::seconds kReasonixReplayTtl{5};

// ["<session_id>","<tool_use_id>"]; none for an empty tool_use_id. Also the in-flight key.
std::optional<std::string> passthrough_replay_key(const PermissionRequest& request);
// [<source>,<session_id>,<tool_name>,<tool_input with sorted keys, or null>]
std::string reasonix_request_key(const PermissionRequest& request);

// key -> instant recorded. Entries 120 s old or older are pruned by every lookup.
class PassthroughReplays {
 public:
  // Prunes, then removes and reports the entry under `key`.
  bool take(const std::string& key, Clock::Mono now);
  void record(std::string key, Clock::Mono now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::Mono> entries_;
};

// key -> (behavior, instant recorded). Entries 5 s old or older are pruned by every lookup;
// a hit neither removes nor renews its entry.
class ReasonixReplays {
 public:
  std::optional<std::string> find(const std::string& key, Clock::Mono now);
  void record(std::string key, std::string behavior, Clock::Mono now);
  std::size_t size() const;

 private:
  struct Entry {
    std::string behavior;
    Clock::Mono at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A hit answers "allow" after telling the windows that the session works (`state:change`)
// and, only when the Bluetooth link is Connected, the phone that the replay was accepted.
// A miss (also: no key) returns none and the pipeline goes on. The tool configurations are
// reached through `app` (a ToolConfigStore); the clock is `app.clock()`.
boost::asio::awaitable<std::optional<HookResponse>> take_passthrough_replay(const app::AppHandle& app,
                                                                            const state::StateEngine& engine,
                                                                            ble::BleManager& ble,
                                                                            PassthroughReplays& replays,
                                                                            const PermissionRequest& request);

// The stored behavior of an equal request decided in the last 5 s, or none.
std::optional<HookResponse> find_reasonix_decision(ReasonixReplays& replays, const Clock& clock,
                                                   std::string_view source, const std::string& key);

// Records the request's pass-through key (nothing without one), replacing an equal key.
void record_passthrough_replay(PassthroughReplays& replays, const Clock& clock, const PermissionRequest& request);
void record_reasonix_decision(ReasonixReplays& replays, const Clock& clock, std::string key, std::string behavior);

// What a queued request leaves behind once decided: a "reasonix" decision of any behavior
// under its Reasonix key, and a "passthrough" of any source but "pi" and "hermes" under its
// pass-through key. Requests answered any other way record nothing.
void record_decision_for_replay(PassthroughReplays& passthrough, ReasonixReplays& reasonix, const Clock& clock,
                                const PermissionRequest& request, std::string_view behavior);

}  // namespace nimbet::permission
