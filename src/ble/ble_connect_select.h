// Choosing the phone among the peripherals the adapter sees: the cached ones first, then those
// its events name, each tried through the connect flow, until one connects or 30 s pass.
// Log target "app_lib::ble_manager::ble_connect_select".
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"

namespace nimbet::ble {

inline constexpr std::string_view kSelectLogTarget = "app_lib::ble_manager::ble_connect_select";
inline constexpr std::chrono::seconds kSelectionDeadline{30};
inline constexpr int kAttemptsPerCandidate = 3;

// With saved addresses: the address is one of them (exact text). Without: the UART service
// is advertised, or the name looks like the phone app's. Absent properties: false.
boost::asio::awaitable<Result<bool>> candidate_matches(platform::BlePeripheral& peripheral,
                                                       const std::optional<std::vector<std::string>>& saved);
// `name="…" address=… has_nus=… likely_name=…`, "props=none" or `props_error="…"`.
boost::asio::awaitable<std::string> describe_candidate(platform::BlePeripheral& peripheral);

// Success once a candidate is Connected through run_connect_flow; else Disconnected and why.
boost::asio::awaitable<Status> connect_select(std::shared_ptr<BleManager> ble,
                                              std::shared_ptr<platform::BleAdapter> adapter,
                                              std::optional<std::vector<std::string>> saved);

}  // namespace nimbet::ble
