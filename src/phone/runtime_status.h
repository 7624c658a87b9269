// What the windows learn besides the hook events: every `state:change` carries the phone
// transport status, and `runtime:status` tells the primary session (or the global state)
// together with that status, whenever the link or the relay changes.
//
// The shared objects are looked up in the application handle at every call and never
// kept: BleManager and NetworkTransport (without either there is no transport status),
// AccountManager (without it the account counts as not bound) and StateEngine.
#pragma once
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/error.h"
#include "relay/network_transport.h"

namespace nimbet::phone {

// Tests the link (at most 2 s), reads the relay status and the account binding; none when
// the phone link or the network transport is not registered.
boost::asio::awaitable<std::optional<relay::TransportStatus>> collect_transport_status(const app::AppHandle& app);

// Adds the transport keys to an object payload (they win over the caller's keys of the
// same name). A payload that is not an object, or no transport status, comes back as given.
boost::asio::awaitable<nlohmann::json> with_transport_status(const app::AppHandle& app, nlohmann::json payload);

// with_transport_status, then emits `state:change` to every window. A failed emit is dropped.
boost::asio::awaitable<void> emit_state_change(const app::AppHandle& app, nlohmann::json payload);

struct RuntimeStatus {
  std::string state;  // lower-case SessionState name
  std::optional<std::string> tool;
  std::optional<std::string> detail;  // always absent
  std::string source;                 // "desktop" without a primary session
  std::optional<std::string> path;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;  // the session key
  relay::TransportStatus transport;
};

// Fails with "runtime link state is not initialized" when there is no transport status.
boost::asio::awaitable<Result<RuntimeStatus>> build_runtime_status(const app::AppHandle& app);

// Builds and emits `runtime:status`; failures are logged as warnings (target
// "app_lib::runtime_status"), never returned.
boost::asio::awaitable<void> emit_runtime_status(const app::AppHandle& app);

// The direct form: one flat object, nineteen keys in declaration order, absent values null.
nlohmann::ordered_json runtime_status_object(const RuntimeStatus& status);
std::string runtime_status_json(const RuntimeStatus& status);
// The same keys and values in a map sorted by key (inside the diagnostic bundle).
nlohmann::json runtime_status_value(const RuntimeStatus& status);

}  // namespace nimbet::phone
