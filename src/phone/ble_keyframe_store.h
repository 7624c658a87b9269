// The keyframe store: the newest complete state payload of every session (the manager's
// `keyframes`), and the primary session (the last stored payload not marked secondary). A
// keyframe is live while its state is not "done" and it was stored less than 300 whole
// seconds ago; a store prunes what is 300 s old or older.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/ble_manager.h"
#include "wire/state_payload.h"

namespace nimbet::phone {

inline constexpr std::chrono::seconds kKeyframeLifetime{300};

// Keeps the payload as its session's keyframe; a payload without a string "session_id" is
// not stored. `changed_at` moves only when the fingerprint changes.
void store_keyframe(ble::BleManager& ble, std::string_view payload);
// The same, with the facts of the payload already read.
void store_keyframe(ble::BleManager& ble, std::string_view payload, wire::KeyframeFacts facts);

bool keyframe_is_live(const ble::Keyframe& keyframe, Clock::Mono now);

// (session id, payload) of the live keyframes to replay, in map order: all of them when
// forced, else those never replayed or changed since their last replay.
std::vector<std::pair<std::string, std::string>> active_sessions_for_replay(
    const std::map<std::string, ble::Keyframe>& keyframes, bool force, Clock::Mono now);

// The session's payload when its keyframe is live.
std::optional<std::string> live_keyframe(const ble::BleManager& ble, std::string_view session_id);
// Every stored session id, live or not.
std::vector<std::string> keyframe_session_ids(const ble::BleManager& ble);

}  // namespace nimbet::phone
