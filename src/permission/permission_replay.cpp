#include "permission/permission_replay.h"

#include "core/json_write.h"
#include "core/log.h"
#include "permission/permission_dedup.h"
#include "permission/permission_snapshot.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "state/runtime_status.h"

namespace nimbet::permission {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return log::get(kReplayLogTarget); }

// Whole seconds from `at` to `now` reached `ttl` (an instant in the future has age 0).
bool aged_out(Clock::Mono at, Clock::Mono now, std::chrono::seconds ttl) {
  if (now <= at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= ttl;
}

}  // namespace

std::optional<std::string> passthrough_replay_key(const PermissionRequest& request) { return inflight_key(request); }

std::string reasonix_request_key(const PermissionRequest& request) {
  // nlohmann::json keeps object members sorted, so equal inputs give equal texts whatever
  // order their members arrived in.
  Json input = request.tool_input ? *request.tool_input : Json(nullptr);
  return json::compact(Json::array({request.source, request.session_id, request.tool_name, std::move(input)}));
}

// ---- PassthroughReplays ------------------------------------------------------------------

bool PassthroughReplays::take(const std::string& key, Clock::Mono now) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& e) { return aged_out(e.second, now, kPassthroughReplayTtl); });
  return entries_.erase(key) > 0;
}

void PassthroughReplays::record(std::string key, Clock::Mono now) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(std::move(key), now);
}

std::size_t PassthroughReplays::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- ReasonixReplays ---------------------------------------------------------------------

std::optional<std::string> ReasonixReplays::find(const std::string& key, Clock::Mono now) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& e) { return aged_out(e.second.at, now, kReasonixReplayTtl); });
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.behavior;
}

void ReasonixReplays::record(std::string key, std::string behavior, Clock::Mono now) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(behavior), now});
}

std::size_t ReasonixReplays::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- The pipeline's steps ----------------------------------------------------------------

boost::asio::awaitable<std::optional<HookResponse>> take_passthrough_replay(const app::AppHandle& app,
                                                                            const state::StateEngine& engine,
                                                                            ble::BleManager& ble,
                                                                            PassthroughReplays& replays,
                                                                            const PermissionRequest& request) {
  const auto key = passthrough_replay_key(request);
  if (!key) co_return std::nullopt;
  if (!replays.take(*key, app.clock().mono())) co_return std::nullopt;

  logger()->info("[CHAIN] post_permission: passthrough replay short-circuit key={}", *key);
  const auto cwd = state::resolve_session_cwd(engine, request.source, request.session_id, request.cwd);
  co_await state::emit_state_change(app, state_change_payload("working", request.tool_name, "", request.source, cwd));

  const std::string badge = source_badge(app, request.source);
  const Json payload = replay_snapshot_payload(request, badge, cwd, app.clock());
  state::trace_device_event("permission_replay_accepted", payload);

  // Only the Bluetooth link gets the replay; through the relay alone nothing is sent.
  if (co_await ble::check_link_status(ble) == ble::BleState::Connected) {
    const Status sent = co_await phone::replay_to_phone(ble, state_payload_line(payload));
    if (!sent) logger()->warn("BLE send passthrough replay state failed: {}", sent.error());
  }
  co_return hook_response("allow");
}

std::optional<HookResponse> find_reasonix_decision(ReasonixReplays& replays, const Clock& clock,
                                                   std::string_view source, const std::string& key) {
  auto behavior = replays.find(key, clock.mono());
  if (!behavior) return std::nullopt;
  logger()->info("[DEDUP] permission: replay short-circuit source={} key={} behavior={}", source, key, *behavior);
  return hook_response_from(std::move(*behavior));
}

void record_passthrough_replay(PassthroughReplays& replays, const Clock& clock, const PermissionRequest& request) {
  if (auto key = passthrough_replay_key(request)) replays.record(std::move(*key), clock.mono());
}

void record_reasonix_decision(ReasonixReplays& replays, const Clock& clock, std::string key, std::string behavior) {
  replays.record(std::move(key), std::move(behavior), clock.mono());
}

void record_decision_for_replay(PassthroughReplays& passthrough, ReasonixReplays& reasonix, const Clock& clock,
                                const PermissionRequest& request, std::string_view behavior) {
  if (request.source == "reasonix")
    record_reasonix_decision(reasonix, clock, reasonix_request_key(request), std::string(behavior));
  if (behavior == "passthrough" && request.source != "pi" && request.source != "hermes")
    record_passthrough_replay(passthrough, clock, request);
}

}  // namespace nimbet::permission
