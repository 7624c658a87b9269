// Bringing a phone up to date: whether one can be reached, single states that bypass the
// push queue, the replay of the keyframes after a (re)connect and on the periodic sync, and
// the replay of a session's history (catch-up, the phone's history_pull and
// resync_request). Nothing here answers the phone with an error. Log target
// "app_lib::ble_manager::ble_replay".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"
#include "state/session_history_disk.h"

namespace nimbet::phone {

inline constexpr std::string_view kReplayLogTarget = "app_lib::ble_manager::ble_replay";
inline constexpr std::size_t kHistoryBatchSize = 10;
inline constexpr std::chrono::seconds kHistoryBatchPause{1};
inline constexpr std::size_t kHistoryReplayLimit = 100;
inline constexpr std::chrono::seconds kResyncWindow{1};

// True when the phone can be reached now: the link passes its test, or the relay is
// connected. Never fails.
boost::asio::awaitable<bool> phone_link_available(ble::BleManager& ble);

// One live state (flags 0); stored as its session's keyframe only once it was sent.
boost::asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line);

// Sends the live keyframes (forced: all of them, flags 0x02; else only those never replayed
// or changed since, with the transcript members nulled, flags 0x12), each marked secondary
// unless it is the primary session's. Every session taken counts as replayed at the instant
// before the first send, failed sends included. The ids taken; none while no phone can be
// reached.
boost::asio::awaitable<std::set<std::string>> replay_keyframes(ble::BleManager& ble, bool force);

// One stored history message as a state payload of `session_id` (never the message's own):
// compact JSON, keys in byte order, state "working". A message whose role is exactly "user"
// starts a turn with the user's words; any other is an assistant transcript message.
std::string history_message_payload(std::string_view session_id, const state::StoredMessage& message);
// The payloads of the messages, in order.
std::vector<std::string> history_message_payloads(std::string_view session_id,
                                                  const std::vector<state::StoredMessage>& messages);

// The messages as history batches of 10 (flags 0x0A), 1 s apart; a failed batch is logged
// and the next still sent; a phone no longer reachable ends it.
boost::asio::awaitable<void> replay_history(ble::BleManager& ble, std::string session_id,
                                            std::vector<state::StoredMessage> messages);
// The (at most 100) messages after `after_ts` (0: the newest).
boost::asio::awaitable<void> replay_session_history(ble::BleManager& ble, std::string session_id, uint64_t after_ts);
// The newest 100 messages of every keyframed session.
boost::asio::awaitable<void> replay_recent_history(ble::BleManager& ble);

// The phone's history_pull: up to `limit` (1 to 100) messages before `before_ts`.
boost::asio::awaitable<void> handle_history_pull(ble::BleManager& ble, std::string session_id, uint64_t before_ts,
                                                 uint32_t limit);
// The phone's resync_request: at most one per session and second; the live keyframe
// (flags 0x02) and the history after `after_ts`.
boost::asio::awaitable<void> handle_resync_request(ble::BleManager& ble, std::string session_id, uint64_t after_ts);

// False (nothing changed) while `key` was let through less than `window` ago; else entries at
// least `window` old are dropped, `key` is stored with `now` and the answer is true.
bool resync_throttle_allow(std::map<std::string, Clock::Mono>& seen, const std::string& key, Clock::Mono now,
                           std::chrono::nanoseconds window);

// What a connect runs once the link is up: the forced keyframe replay, then the recent
// history.
boost::asio::awaitable<void> catch_up_phone(std::shared_ptr<ble::BleManager> ble);

}  // namespace nimbet::phone
