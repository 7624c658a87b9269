// Reaching the phone right now: whether it can be reached, and the direct send of one
// state payload line. The phone messaging transports are not built yet: without a link
// sender nothing can be sent and the send fails with "no link up (BLE down, relay not
// connected)". Also the state payloads that replay a session's stored history.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"
#include "state/session_history_disk.h"

namespace nimbet::phone {

// True when the phone can be reached now: the link passes its test, or the relay is
// connected. Never fails.
boost::asio::awaitable<bool> phone_link_available(ble::BleManager& ble);

// Sends one line (a compact JSON state payload and a line feed) over the transport in use.
// No retry.
boost::asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line);

// One stored history message as a state payload of `session_id` (never the message's own):
// compact JSON, keys in byte order, state "working". A message whose role is exactly "user"
// starts a turn with the user's words; any other is an assistant transcript message.
std::string history_message_payload(std::string_view session_id, const state::StoredMessage& message);
// The payloads of the messages, in order.
std::vector<std::string> history_message_payloads(std::string_view session_id,
                                                  const std::vector<state::StoredMessage>& messages);

inline constexpr std::size_t kHistoryReplayLimit = 100;
inline constexpr std::size_t kHistoryReplayGroup = 10;
inline constexpr std::chrono::seconds kHistoryReplayPause{1};

// The recent history of every session that has a keyframe, after a (re)connect: the newest
// 100 stored messages of each, in groups of 10, phone_link_available asked before each group
// and a 1 s pause on the link's Timer between groups. The sending itself comes with the phone
// messaging: until then each group is only logged ("history replay session={} messages={}").
boost::asio::awaitable<void> replay_recent_history(ble::BleManager& ble);

// What a connect runs once the link is up: the forced keyframe replay, then the recent
// history.
boost::asio::awaitable<void> catch_up_phone(std::shared_ptr<ble::BleManager> ble);

}  // namespace nimbet::phone
