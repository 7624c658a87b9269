// Reaching the phone right now: whether it can be reached, and the direct send of one
// state payload line. The phone messaging transports are not built yet: without a link
// sender nothing can be sent and the send fails with "no link up (BLE down, relay not
// connected)". Also the state payloads that replay a session's stored history.
#pragma once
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

}  // namespace nimbet::phone
