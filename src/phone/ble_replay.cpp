#include "phone/ble_replay.h"

#include <nlohmann/json.hpp>

#include "ble/ble_lifecycle.h"
#include "core/json_write.h"
#include "relay/network_transport.h"

namespace nimbet::phone {

boost::asio::awaitable<bool> phone_link_available(ble::BleManager& ble) {
  if (co_await ble::check_link_status(ble) == ble::BleState::Connected) co_return true;
  auto relay = ble.relay_transport();
  co_return relay && relay->relay_is_connected();
}

boost::asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line) {
  if (ble.state() == ble::BleState::Connected) {
    if (auto send = ble.link_sender()) co_return send(line);
  }
  co_return fail("no link up (BLE down, relay not connected)");
}

std::string history_message_payload(std::string_view session_id, const state::StoredMessage& message) {
  nlohmann::json p = {{"session_id", session_id}, {"state", "working"}, {"ts", message.ts}};
  if (message.role == "user") {
    p["turn_start"] = true;
    p["last_user_message"] = message.text;
    p["last_user_message_id"] = message.id;
  } else {
    p["transcript_message_text"] = message.text;
    p["transcript_message_role"] = "assistant";
    p["transcript_message_id"] = message.id;
  }
  return json::compact(p);
}

std::vector<std::string> history_message_payloads(std::string_view session_id,
                                                  const std::vector<state::StoredMessage>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(history_message_payload(session_id, m));
  return out;
}

}  // namespace nimbet::phone
