/*
 * Keeps the newest state payload of each session and picks those still worth sending. Entries are
 * pruned during a store and at no other time here, so an expired one can linger in the map; the
 * readers that return payloads therefore test state and age themselves. The clock is read before
 * the map is entered, and payloads are handed out as copies.
 */
#include "phone/ble_keyframe_store.h"

#include "wire/state_payload.h"

namespace nimbet::phone {

namespace {

bool older_than_lifetime(Clock::Mono stamp, Clock::Mono now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - stamp) >= kKeyframeLifetime;
}

}  // namespace

void store_keyframe(ble::BleManager& ble, std::string_view payload) {
  store_keyframe(ble, payload, wire::keyframe_facts(payload));
}

void store_keyframe(ble::BleManager& ble, std::string_view payload, wire::KeyframeFacts facts) {
  // Leaves before the primary session is touched.
  if (!facts.session_id) return;
  auto& session = facts.session_id;
  std::string state = facts.state.value_or("");
  if (!facts.secondary) ble.primary_session().set(*session);
  const uint64_t fingerprint = facts.fingerprint;
  const auto now = ble.clock().mono();
  ble.keyframes().with([&](std::map<std::string, ble::Keyframe>& store) {
    // An existing entry is updated in place so that its replayed_at and changed_at survive;
    // replacing it would make an unchanged state look due for replay.
    auto [it, fresh] = store.try_emplace(*session);
    ble::Keyframe& k = it->second;
    k.state = std::move(state);
    k.payload = std::string(payload);
    k.updated_at = now;
    // `fresh` covers a new entry whose initial fingerprint happens to equal the payload's. The
    // same fingerprint stored at 10 s and 50 s leaves changed_at at 10 and updated_at at 50: the
    // keyframe stays live without being due again.
    if (fresh || k.fingerprint != fingerprint) {
      k.fingerprint = fingerprint;
      k.changed_at = now;
    }
    std::erase_if(store, [&](const auto& entry) { return older_than_lifetime(entry.second.updated_at, now); });
  });
}

bool keyframe_is_live(const ble::Keyframe& keyframe, Clock::Mono now) {
  return keyframe.state != "done" && !older_than_lifetime(keyframe.updated_at, now);
}

std::vector<std::pair<std::string, std::string>> active_sessions_for_replay(
    const std::map<std::string, ble::Keyframe>& keyframes, bool force, Clock::Mono now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [session, k] : keyframes) {
    if (!keyframe_is_live(k, now)) continue;
    // Replayed at 20 s and changed at 10 s is skipped; changed at 25 s is taken.
    if (force || !k.replayed_at || *k.replayed_at < k.changed_at) out.emplace_back(session, k.payload);
  }
  return out;
}

std::optional<std::string> live_keyframe(const ble::BleManager& ble, std::string_view session_id) {
  const auto now = ble.clock().mono();
  return ble.keyframes().with([&](const std::map<std::string, ble::Keyframe>& store) -> std::optional<std::string> {
    auto it = store.find(std::string(session_id));
    if (it == store.end() || !keyframe_is_live(it->second, now)) return std::nullopt;
    return it->second.payload;
  });
}

std::vector<std::string> keyframe_session_ids(const ble::BleManager& ble) {
  return ble.keyframes().with([](const std::map<std::string, ble::Keyframe>& store) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : store) ids.push_back(id);
    return ids;
  });
}

}  // namespace nimbet::phone
