/*
 * Sends a phone the current keyframes and stored history messages. The keyframe paths copy
 * payloads out of the store, set the secondary mark and send single frames; the history paths turn
 * stored messages into state payloads and go through replay_history, which sends them in paced
 * batches. What is needed from the keyframe map is copied out before a send is awaited, so the map
 * may change meanwhile. Failed sends are logged, except in replay_to_phone, which returns its
 * status.
 */
#include "phone/ble_replay.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "ble/ble_lifecycle.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timer_wait.h"
#include "phone/ble_keyframe_store.h"
#include "phone/ble_send.h"
#include "relay/network_transport.h"
#include "state/session_history.h"
#include "wire/envelope.h"
#include "wire/state_payload.h"

namespace nimbet::phone {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kReplayLogTarget); }

constexpr uint64_t kMaxTs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Request timestamps are unsigned while the history takes signed ones. Capping keeps a huge value
// from turning negative: 2^63 becomes 2^63 - 1.
int64_t capped_ts(uint64_t ts) { return static_cast<int64_t>(std::min(ts, kMaxTs)); }

// `secondary` is false only for the primary session.
bool is_secondary(const ble::BleManager& ble, const std::string& session_id) {
  // While no primary session is known, every session counts as secondary.
  const auto primary = ble.primary_session().get();
  return !(primary && *primary == session_id);
}

}  // namespace

asio::awaitable<bool> phone_link_available(ble::BleManager& ble) {
  if (co_await ble::check_link_status(ble) == ble::BleState::Connected) co_return true;
  auto relay = ble.relay_transport();
  co_return relay && relay->relay_is_connected();
}

asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line) {
  Status sent = co_await send_state_frame(ble, line, wire::EnvelopeFlags::kNone);
  // This records no replay time, so a changed state is still due at the next unforced
  // replay_keyframes.
  if (sent) store_keyframe(ble, line);
  co_return sent;
}

asio::awaitable<std::set<std::string>> replay_keyframes(ble::BleManager& ble, bool force) {
  std::set<std::string> taken;
  if (!co_await phone_link_available(ble)) co_return taken;
  // Read once, so all frames of this pass agree on which session is primary.
  const auto primary = ble.primary_session().get();
  const auto now = ble.clock().mono();
  const auto chosen = ble.keyframes().with(
      [&](const std::map<std::string, ble::Keyframe>& store) { return active_sessions_for_replay(store, force, now); });
  if (chosen.empty()) co_return taken;
  // Taken before the first send: a change stored while the sends run stays newer than it.
  const auto replayed_at = ble.clock().mono();
  for (const auto& [session, payload] : chosen) {
    taken.insert(session);
    const bool secondary = !(primary && *primary == session);
    std::string text = wire::state_secondary_flag(payload, secondary);
    uint8_t flags = wire::EnvelopeFlags::kKeyframe;
    if (!force) {
      text = wire::state_transcript_fields(text);
      flags = wire::EnvelopeFlags::kPeriodicKeyframe;
    }
    // A failed frame does not stop the rest, and its session still counts as replayed.
    if (Status sent = co_await send_state_frame(ble, std::move(text), flags); !sent) {
      logger()->warn("keyframe replay failed: {}", sent.error());
    }
  }
  // Looked up again because a store during the sends may have pruned an entry; find() keeps a
  // pruned session from coming back as an empty keyframe. With replayed_at 100 s and a change
  // stored at 103 s, the session is due again next time.
  ble.keyframes().with([&](std::map<std::string, ble::Keyframe>& store) {
    for (const auto& id : taken) {
      if (auto it = store.find(id); it != store.end()) it->second.replayed_at = replayed_at;
    }
  });
  co_return taken;
}

// Both branches carry the message's id and text, under different keys, and its own timestamp
// rather than the time of sending.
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

asio::awaitable<void> replay_history(ble::BleManager& ble, std::string session_id,
                                     std::vector<state::StoredMessage> messages) {
  if (messages.empty()) co_return;
  if (!co_await phone_link_available(ble)) co_return;
  const auto payloads = history_message_payloads(session_id, messages);
  // 23 messages go out as 10, 10 and 3, with two pauses between them and none after the last.
  for (std::size_t from = 0; from < payloads.size(); from += kHistoryBatchSize) {
    // Tested before each batch, since the phone may have gone during the pause or the previous
    // send.
    if (!co_await phone_link_available(ble)) co_return;
    const std::size_t to = std::min(from + kHistoryBatchSize, payloads.size());
    std::vector<std::string> group(payloads.begin() + from, payloads.begin() + to);
    auto sent = co_await send_state_batch(ble, std::move(group), wire::EnvelopeFlags::kHistoryReplay);
    if (!sent) logger()->warn("history replay failed for {}: {}", session_id, sent.error());
    if (to < payloads.size()) co_await wait_on(ble.timer(), kHistoryBatchPause);
  }
}

asio::awaitable<void> replay_session_history(ble::BleManager& ble, std::string session_id, uint64_t after_ts) {
  auto history = ble.history();
  // Without a history store there is nothing to replay.
  if (!history) co_return;
  auto messages = state::session_history_after(*history, session_id, capped_ts(after_ts), kHistoryReplayLimit);
  co_await replay_history(ble, std::move(session_id), std::move(messages));
}

asio::awaitable<void> replay_recent_history(ble::BleManager& ble) {
  if (!co_await phone_link_available(ble)) co_return;
  // The ids are a copy of the map's keys, so they can be moved from, and stores made while a
  // replay waits do not disturb the loop.
  for (auto& id : keyframe_session_ids(ble)) co_await replay_session_history(ble, std::move(id), 0);
}

asio::awaitable<void> handle_history_pull(ble::BleManager& ble, std::string session_id, uint64_t before_ts,
                                          uint32_t limit) {
  std::string id(text::trim(session_id));
  if (id.empty()) co_return;
  // A limit of 0 asks for 1 message, 30 for 30 and 500 for 100.
  const std::size_t effective = limit == 0 ? 1 : std::min<std::size_t>(limit, kHistoryReplayLimit);
  std::vector<state::StoredMessage> messages;
  if (auto history = ble.history()) messages = state::session_history_before(*history, id, capped_ts(before_ts), effective);
  logger()->info("[NT_TRACE][cmd:history_pull] session={} before_ts={} limit={} found={}", id, before_ts, effective,
                 messages.size());
  co_await replay_history(ble, std::move(id), std::move(messages));
}

asio::awaitable<void> handle_resync_request(ble::BleManager& ble, std::string session_id, uint64_t after_ts) {
  std::string id(text::trim(session_id));
  if (id.empty()) co_return;
  // The throttle comes before the link test, so a request let through while no phone can be
  // reached still uses up its window.
  const auto now = ble.clock().mono();
  const bool allowed = ble.history_pull_times().with(
      [&](std::map<std::string, Clock::Mono>& seen) { return resync_throttle_allow(seen, id, now, kResyncWindow); });
  if (!allowed) co_return;
  logger()->info("[NT_TRACE][cmd:resync_request] replaying keyframe + history session={} after_ts={}", id, after_ts);
  // Guards the keyframe alone; the history replay below tests the link for itself.
  if (co_await phone_link_available(ble)) {
    if (auto payload = live_keyframe(ble, id)) {
      // The mark is worked out at sending time, because another session may have become primary
      // since the payload was stored.
      std::string text = wire::state_secondary_flag(*payload, is_secondary(ble, id));
      if (Status sent = co_await send_state_frame(ble, std::move(text), wire::EnvelopeFlags::kKeyframe); !sent) {
        logger()->warn("keyframe replay failed for {}: {}", id, sent.error());
      }
    } else {
      logger()->info("[NT_TRACE][cmd:resync_request] no active keyframe session={}", id);
    }
  }
  co_await replay_session_history(ble, std::move(id), after_ts);
}

bool resync_throttle_allow(std::map<std::string, Clock::Mono>& seen, const std::string& key, Clock::Mono now,
                           std::chrono::nanoseconds window) {
  // A refusal does not renew the stamp. With a 1 s window, requests at 0, 0.6 and 1.1 s are
  // allowed, refused and allowed; renewing it would shut out a phone that asks every 0.6 s.
  if (auto it = seen.find(key); it != seen.end() && now - it->second < window) return false;
  // Keeps the map down to keys let through within the last window, this one included once stored.
  std::erase_if(seen, [&](const auto& entry) { return now - entry.second >= window; });
  seen[key] = now;
  return true;
}

// Takes the shared pointer by value so that the manager outlives the awaits, which use it by
// reference.
asio::awaitable<void> catch_up_phone(std::shared_ptr<ble::BleManager> ble) {
  (void)co_await replay_keyframes(*ble, true);
  co_await replay_recent_history(*ble);
}

}  // namespace nimbet::phone
