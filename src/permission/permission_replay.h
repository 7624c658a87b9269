// Two short memories of decisions that went through the approval queue, consulted before a
// request reaches the in-flight deduplication and the queue. Both live in PermissionState:
// - pass-through replay (`passthrough_replay`): a request whose tool call was answered
//   "passthrough" in the last 120 s is answered "allow" at once, once (the agent tool asked
//   its user itself and repeats the call);
// - Reasonix replay (`reasonix_replay`): a "reasonix" request equal in source, session,
//   tool and input to one decided in the last 5 s gets the same behavior, as often as it
//   comes in that time.
//
// Keys are compact JSON arrays of their parts, so no two different requests share one. A
// request with an empty tool_use_id has no pass-through key: it is never recorded or
// replayed. Each map is locked only for its prune and lookup or its insert. Log lines go to
// "app_lib::permission_replay". Nothing is written to disk.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "permission/permission_state.h"
#include "permission/http_permission.h"

namespace nimbet::permission {

inline constexpr std::string_view kReplayLogTarget = "app_lib::permission_replay";
inline constexpr std::chrono::seconds kPassthroughReplayTtl{120};
inline constexpr std::chrono::seconds kReasonixReplayTtl{5};

// ["<session_id>","<tool_use_id>"]; none for an empty tool_use_id. The in-flight key.
std::optional<std::string> passthrough_replay_key(const PermissionRequest& request);
// [<source>,<session_id>,<tool_name>,<tool_input with sorted keys, or null>]
std::string reasonix_request_key(const PermissionRequest& request);

// Prunes entries 120 s old or older, then takes the request's entry. A hit answers "allow"
// after telling the windows that the session works (`state:change`) and, only when the
// Bluetooth link is Connected, the phone that the replay was accepted. A miss (also: no key)
// returns none and the pipeline goes on. `request` must outlive the call.
boost::asio::awaitable<std::optional<HookResponse>> take_passthrough_replay(PermissionState& state,
                                                                            const PermissionRequest& request);

// Prunes entries 5 s old or older; the stored behavior under `key`, or none. A hit neither
// removes nor renews its entry. `source` names the request in the log line.
std::optional<HookResponse> find_reasonix_decision(PermissionState& state, std::string_view source,
                                                   const std::string& key);

// Records the request's pass-through key now (nothing without one), replacing an equal key.
void record_passthrough_replay(PermissionState& state, const PermissionRequest& request);
void record_reasonix_decision(PermissionState& state, std::string key, std::string behavior);

// What a queued request leaves behind once decided: a "reasonix" decision of any behavior
// under its Reasonix key, and a "passthrough" of any source but "pi" and "hermes" under its
// pass-through key. Requests answered any other way record nothing.
void record_decision_for_replay(PermissionState& state, const PermissionRequest& request, std::string_view behavior);

}  // namespace nimbet::permission
