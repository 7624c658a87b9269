/*
 * Keeps the decisions that may answer a repeated request, stamped with the monotonic clock. Each
 * lookup prunes its map and searches it under one hold of the mutex, so an expired entry never
 * matches and no lock is held across a co_await. A hit ends differently in the two maps: the
 * pass-through entry is erased, the Reasonix entry stays until it ages out.
 * record_decision_for_replay fills both maps through the key functions here, so a lookup must
 * build its key the same way to find anything.
 */
#include "permission/permission_replay.h"

#include "ble/ble_lifecycle.h"
#include "core/json_write.h"
#include "core/log.h"
#include "permission/permission_dedup.h"
#include "permission/permission_snapshot.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "phone/runtime_status.h"

namespace nimbet::permission {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return log::get(kReplayLogTarget); }

// Whole seconds from `at` to `now` reached `ttl` (an instant in the future has age 0).
bool aged_out(Clock::Mono at, Clock::Mono now, std::chrono::seconds ttl) {
  // Callers read the clock before they take the map's lock, so another thread may have stored a
  // slightly later instant by the time the entry is examined.
  if (now <= at) return false;
  // The cast drops the fraction: with a ttl of 5 s an age of 4.999 s counts as 4 and the entry
  // stays, while at 5.000 s it goes.
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= ttl;
}

bool take_passthrough_entry(GuardedMap<Clock::Mono>& replays, const std::string& key, Clock::Mono now) {
  std::lock_guard lk(replays.mu);
  // Recording does not prune, so expired entries stay in the map until a later lookup passes here.
  std::erase_if(replays.map, [&](const auto& e) { return aged_out(e.second, now, kPassthroughReplayTtl); });
  // Erasing is both the test and the taking. Of two equal requests arriving together, one gets a
  // count of 1 and the other 0, so a single decision cannot be replayed twice.
  return replays.map.erase(key) > 0;
}

std::optional<std::string> find_reasonix_entry(GuardedMap<RecentDecision>& replays, const std::string& key,
                                                Clock::Mono now) {
  std::lock_guard lk(replays.mu);
  std::erase_if(replays.map, [&](const auto& e) { return aged_out(e.second.at, now, kReasonixReplayTtl); });
  auto it = replays.map.find(key);
  if (it == replays.map.end()) return std::nullopt;
  // The text is copied out while the lock is held; a reference into the map could dangle once
  // another thread prunes or replaces the entry.
  return it->second.behavior;
}

}  // namespace

std::optional<std::string> passthrough_replay_key(const PermissionRequest& request) { return inflight_key(request); }

std::string reasonix_request_key(const PermissionRequest& request) {
  // nlohmann::json keeps object members sorted, so equal inputs give equal texts whatever
  // order their members arrived in.
  Json input = request.tool_input ? *request.tool_input : Json(nullptr);
  // Inputs {"b":2,"a":1} and {"a":1,"b":2} both end the key with {"a":1,"b":2}. A request without
  // tool_input has null in that place.
  return json::compact(Json::array({request.source, request.session_id, request.tool_name, std::move(input)}));
}

boost::asio::awaitable<std::optional<HookResponse>> take_passthrough_replay(PermissionState& state,
                                                                            const PermissionRequest& request) {
  const auto key = passthrough_replay_key(request);
  if (!key) co_return std::nullopt;
  // The entry is taken before the first suspension, so a second repeat that comes in while the
  // windows and the phone are being told already misses.
  if (!take_passthrough_entry(*state.passthrough_replay, *key, state.clock().mono())) co_return std::nullopt;

  logger()->info("[CHAIN] post_permission: passthrough replay short-circuit key={}", *key);
  const auto cwd = state::resolve_session_cwd(*state.engine, request.source, request.session_id, request.cwd);
  co_await phone::emit_state_change(state.app,
                                    state_change_payload("working", request.tool_name, "", request.source, cwd));

  const std::string badge = state.abbreviation(request.source);
  const Json payload = replay_snapshot_payload(request, badge, cwd, state.clock());
  state::trace_device_event("permission_replay_accepted", payload);

  // Only the Bluetooth link gets the replay; through the relay alone nothing is sent.
  if (co_await ble::check_link_status(*state.ble) == ble::BleState::Connected) {
    const Status sent = co_await phone::replay_to_phone(*state.ble, state_payload_line(payload));
    if (!sent) logger()->warn("BLE send passthrough replay state failed: {}", sent.error());
  }
  // The answer does not depend on the phone: a link that is down or a failed send still ends in
  // "allow".
  co_return hook_response("allow");
}

std::optional<HookResponse> find_reasonix_decision(PermissionState& state, std::string_view source,
                                                   const std::string& key) {
  auto behavior = find_reasonix_entry(*state.reasonix_replay, key, state.clock().mono());
  if (!behavior) return std::nullopt;
  // Logged before the return moves the text out of `behavior`.
  logger()->info("[DEDUP] permission: replay short-circuit source={} key={} behavior={}", source, key, *behavior);
  return hook_response_from(std::move(*behavior));
}

void record_passthrough_replay(PermissionState& state, const PermissionRequest& request) {
  auto key = passthrough_replay_key(request);
  if (!key) return;
  const auto now = state.clock().mono();
  std::lock_guard lk(state.passthrough_replay->mu);
  // A repeated key restarts its time: recorded at 0 s and again at 100 s, it can be replayed until
  // just before 220 s.
  state.passthrough_replay->map.insert_or_assign(std::move(*key), now);
}

void record_reasonix_decision(PermissionState& state, std::string key, std::string behavior) {
  const auto now = state.clock().mono();
  std::lock_guard lk(state.reasonix_replay->mu);
  state.reasonix_replay->map.insert_or_assign(std::move(key), RecentDecision{std::move(behavior), now});
}

void record_decision_for_replay(PermissionState& state, const PermissionRequest& request, std::string_view behavior) {
  // The two conditions are independent: a "reasonix" request decided "passthrough" leaves an entry
  // in both maps, provided it has a tool_use_id.
  if (request.source == "reasonix") record_reasonix_decision(state, reasonix_request_key(request), std::string(behavior));
  if (behavior == "passthrough" && request.source != "pi" && request.source != "hermes")
    record_passthrough_replay(state, request);
}

}  // namespace nimbet::permission
