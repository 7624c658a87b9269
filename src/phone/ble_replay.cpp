#include "phone/ble_replay.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ble/ble_lifecycle.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/time_limit.h"
#include "phone/keyframe_replay.h"
#include "relay/network_transport.h"
#include "state/session_history.h"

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

boost::asio::awaitable<void> replay_recent_history(ble::BleManager& ble) {
  if (!ble.history()) co_return;
  std::vector<std::string> sessions;
  for (const auto& [id, keyframe] : ble.keyframes().get()) sessions.push_back(id);
  auto logger = log::get("app_lib::ble_manager::ble_replay");
  for (const auto& id : sessions) {
    const auto messages = state::session_history_after(*ble.history(), id, 0, kHistoryReplayLimit);
    for (std::size_t from = 0; from < messages.size(); from += kHistoryReplayGroup) {
      if (from > 0) co_await sleep_for(ble.timer(), kHistoryReplayPause);
      if (!co_await phone_link_available(ble)) break;
      const std::size_t count = std::min(kHistoryReplayGroup, messages.size() - from);
      logger->info("history replay session={} messages={}", id, count);
    }
  }
}

boost::asio::awaitable<void> catch_up_phone(std::shared_ptr<ble::BleManager> ble) {
  (void)co_await replay_keyframes(*ble);
  co_await replay_recent_history(*ble);
}

}  // namespace nimbet::phone
