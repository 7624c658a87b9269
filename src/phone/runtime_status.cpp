/*
 * Gathers the phone link, relay and account state into one transport status and tells the windows
 * about it, either merged into a caller's payload or beside the session state in a RuntimeStatus.
 * Both routes start at collect_transport_status, which waits on the link test, so the relay,
 * account and engine are read after that wait. One shared writer fills the JSON for both the
 * ordered and the sorted form.
 */
#include "phone/runtime_status.h"

#include <type_traits>

#include "account/account.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "core/json_write.h"
#include "core/log.h"
#include "state/state_engine.h"

namespace nimbet::phone {

namespace {

template <class J>
J text_or_null(const std::optional<std::string>& v) {
  // Both arms are spelled as J because the conditional needs one common type. An empty string
  // stays a string; only an absent value becomes null.
  return v ? J(*v) : J(nullptr);
}

// The order of the assignments is the key order of the ordered form, so moving a line changes that
// output; the sorted form is unaffected.
template <class J>
void write_runtime_status(J& j, const RuntimeStatus& s) {
  j["state"] = s.state;
  j["tool"] = text_or_null<J>(s.tool);
  j["detail"] = text_or_null<J>(s.detail);
  j["source"] = s.source;
  j["path"] = text_or_null<J>(s.path);
  j["cwd"] = text_or_null<J>(s.cwd);
  j["session_id"] = text_or_null<J>(s.session_id);
  // The ordered type is a different class from nlohmann::json, so its transport keys are copied
  // one by one from a separate object and land after the session keys.
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    relay::put_transport_keys(j, s.transport);
  } else {
    const auto transport = relay::transport_status_json(s.transport);
    for (const auto& [k, v] : transport.items()) j[k] = v;
  }
}

}  // namespace

boost::asio::awaitable<std::optional<relay::TransportStatus>> collect_transport_status(const app::AppHandle& app) {
  auto ble = app.try_state<ble::BleManager>();
  auto transport = app.try_state<relay::NetworkTransport>();
  // Tested before the link check, so a missing object costs no wait.
  if (!ble || !transport) co_return std::nullopt;
  const ble::BleState link = co_await ble::check_link_status(*ble);
  const relay::RelayStatus relay_status = relay::relay_status_snapshot(*transport);
  bool bound = false;
  if (auto account = app.try_state<account::AccountManager>()) bound = account::is_account_bound(*account);
  co_return relay::transport_status(link, relay_status, bound);
}

boost::asio::awaitable<nlohmann::json> with_transport_status(const app::AppHandle& app, nlohmann::json payload) {
  if (payload.is_object()) {
    if (auto status = co_await collect_transport_status(app)) relay::put_transport_keys(payload, *status);
  }
  co_return payload;
}

boost::asio::awaitable<void> emit_state_change(const app::AppHandle& app, nlohmann::json payload) {
  payload = co_await with_transport_status(app, std::move(payload));
  // Only the emit is guarded; an exception from gathering the status still reaches the caller.
  try {
    app.events().emit("state:change", payload);
  } catch (...) {
    // A window that cannot take the event changes nothing for the caller.
  }
}

boost::asio::awaitable<Result<RuntimeStatus>> build_runtime_status(const app::AppHandle& app) {
  auto transport = co_await collect_transport_status(app);
  if (!transport) co_return fail("runtime link state is not initialized");
  auto engine = app.try_state<state::StateEngine>();
  if (!engine) co_return fail("state engine is not initialized");
  const state::SessionState global = engine->global_state();
  const auto primary = engine->primary_session();
  RuntimeStatus s;
  // Without a primary session the optional fields stay absent and are written as null. With one,
  // path and cwd both carry the session's cwd.
  if (!primary) {
    s.state = std::string(state::json_name(global));
    s.source = "desktop";
  } else {
    s.state = std::string(state::json_name(primary->state));
    s.tool = primary->tool_name;
    s.source = primary->source;
    s.path = primary->cwd;
    s.cwd = primary->cwd;
    s.session_id = primary->id;
  }
  s.transport = std::move(*transport);
  co_return s;
}

boost::asio::awaitable<void> emit_runtime_status(const app::AppHandle& app) {
  auto log = log::get("app_lib::runtime_status");
  auto status = co_await build_runtime_status(app);
  if (!status) {
    log->warn("build runtime status failed: {}", status.error());
    co_return;
  }
  try {
    app.events().emit("runtime:status", runtime_status_object(*status));
  } catch (const std::exception& e) {
    log->warn("emit runtime:status failed: {}", e.what());
  }
}

nlohmann::ordered_json runtime_status_object(const RuntimeStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  write_runtime_status(j, status);
  return j;
}

std::string runtime_status_json(const RuntimeStatus& status) {
  std::string out;
  out.reserve(128);
  out = json::compact(runtime_status_object(status));
  return out;
}

nlohmann::json runtime_status_value(const RuntimeStatus& status) {
  nlohmann::json j = nlohmann::json::object();
  write_runtime_status(j, status);
  return j;
}

}  // namespace nimbet::phone
