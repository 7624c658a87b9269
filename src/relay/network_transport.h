// The relay road to the phone: the relay status that the web UI shows and the combined
// transport status (Bluetooth link and relay) merged into `state:change` and
// `runtime:status`.
//
// The relay connection itself is not built yet: NetworkTransport holds a fresh status
// ("disconnected", nothing known, 0 attempts) and its change notifier. The status records,
// their writers and transport_status are the real ones.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ble/ble_state.h"
#include "core/change_notifier.h"

namespace nimbet::relay {

enum class RelayState : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };
// "disconnected", "connecting", "connected"
std::string_view relay_state_text(RelayState s);

// A copy of the relay status.
struct RelayStatus {
  std::string state = "disconnected";
  std::optional<std::string> endpoint;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_connected_at;
  std::optional<int64_t> last_disconnected_at;
  uint64_t reconnect_attempts = 0;
  std::optional<std::string> last_redirect;
  bool operator==(const RelayStatus&) const = default;
};
// Keys in declaration order, absent values as null.
nlohmann::ordered_json relay_status_json(const RelayStatus& s);

// Which road to the phone is up.
struct TransportStatus {
  std::string ble_state;
  std::string relay_state;
  std::string active_transport;  // "hybrid", "ble", "relay", "none"
  bool ios_reachable = false;
  std::string reason;
  std::optional<std::string> relay_endpoint;
  std::optional<std::string> relay_last_error;
  std::optional<int64_t> relay_last_connected_at;
  std::optional<int64_t> relay_last_disconnected_at;
  uint64_t relay_reconnect_attempts = 0;
  std::optional<std::string> relay_last_redirect;
  std::string relay_lifecycle_reason;
  bool operator==(const TransportStatus&) const = default;
};

// Pure: the link state after the link test, the relay status and whether the account is
// bound (false when no account manager can be reached).
TransportStatus transport_status(ble::BleState link, const RelayStatus& relay, bool account_bound);

// Its twelve keys in declaration order, absent values as null.
nlohmann::ordered_json transport_status_json(const TransportStatus& t);
// Flattened: writes (or overwrites) the twelve keys into `object`.
void put_transport_keys(nlohmann::json& object, const TransportStatus& t);

class NetworkTransport {
 public:
  NetworkTransport() = default;
  NetworkTransport(const NetworkTransport&) = delete;
  NetworkTransport& operator=(const NetworkTransport&) = delete;

  bool relay_is_connected() const;
  // Replaces the whole status and wakes the subscribers (the relay loop writes through
  // this; tests set states with it).
  void set_status(RelayStatus status);
  // A failed attempt: state disconnected, the error and the time kept; returns the text.
  std::string record_relay_failure(std::string error, int64_t now_ms);

  ChangeNotifier& changes() { return changes_; }

 private:
  friend RelayStatus relay_status_snapshot(const NetworkTransport& transport);
  mutable std::mutex mu_;
  RelayStatus status_;
  ChangeNotifier changes_;
};

// A consistent copy of the status fields; never fails.
RelayStatus relay_status_snapshot(const NetworkTransport& transport);

}  // namespace nimbet::relay
