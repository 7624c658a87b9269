#include "relay/network_transport.h"

namespace nimbet::relay {

namespace {

template <class J, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

std::string_view relay_state_text(RelayState s) {
  switch (s) {
    case RelayState::Connecting:
      return "connecting";
    case RelayState::Connected:
      return "connected";
    case RelayState::Disconnected:
      break;
  }
  return "disconnected";
}

nlohmann::ordered_json relay_status_json(const RelayStatus& s) {
  using J = nlohmann::ordered_json;
  J j;
  j["state"] = s.state;
  j["endpoint"] = or_null<J>(s.endpoint);
  j["last_error"] = or_null<J>(s.last_error);
  j["last_connected_at"] = or_null<J>(s.last_connected_at);
  j["last_disconnected_at"] = or_null<J>(s.last_disconnected_at);
  j["reconnect_attempts"] = s.reconnect_attempts;
  j["last_redirect"] = or_null<J>(s.last_redirect);
  return j;
}

TransportStatus transport_status(ble::BleState link, const RelayStatus& relay, bool account_bound) {
  const bool ble_up = link == ble::BleState::Connected;
  const bool relay_up = relay.state == "connected";
  const bool relay_connecting = relay.state == "connecting";
  const bool has_error = relay.last_error.has_value();

  TransportStatus t;
  t.ble_state = std::string(ble::ble_state_name(link));
  t.relay_state = relay.state;
  t.active_transport = ble_up && relay_up ? "hybrid" : ble_up ? "ble" : relay_up ? "relay" : "none";
  t.ios_reachable = ble_up || relay_up;
  if (ble_up && relay_up) {
    t.reason = "hybrid_connected";
  } else if (ble_up) {
    t.reason = "ble_connected";
  } else if (relay_up) {
    t.reason = "relay_connected";
  } else if (relay_connecting) {
    t.reason = "relay_connecting";
  } else if (link == ble::BleState::Scanning) {
    t.reason = "ble_scanning";
  } else if (link == ble::BleState::Connecting) {
    t.reason = "ble_connecting";
  } else if (link == ble::BleState::Handshaking) {
    t.reason = "ble_handshaking";
  } else if (has_error) {
    t.reason = "relay_error";
  } else {
    t.reason = "no_ios_link";
  }
  if (!account_bound) {
    t.relay_lifecycle_reason = "account_unbound";
  } else if (relay_up) {
    t.relay_lifecycle_reason = "relay_connected";
  } else if (relay_connecting) {
    t.relay_lifecycle_reason = "relay_connecting";
  } else if (has_error) {
    t.relay_lifecycle_reason = "relay_error";
  } else {
    t.relay_lifecycle_reason = "waiting_retry";
  }
  t.relay_endpoint = relay.endpoint;
  t.relay_last_error = relay.last_error;
  t.relay_last_connected_at = relay.last_connected_at;
  t.relay_last_disconnected_at = relay.last_disconnected_at;
  t.relay_reconnect_attempts = relay.reconnect_attempts;
  t.relay_last_redirect = relay.last_redirect;
  return t;
}

template <class J>
static void write_transport_keys(J& j, const TransportStatus& t) {
  j["ble_state"] = t.ble_state;
  j["relay_state"] = t.relay_state;
  j["active_transport"] = t.active_transport;
  j["ios_reachable"] = t.ios_reachable;
  j["reason"] = t.reason;
  j["relay_endpoint"] = or_null<J>(t.relay_endpoint);
  j["relay_last_error"] = or_null<J>(t.relay_last_error);
  j["relay_last_connected_at"] = or_null<J>(t.relay_last_connected_at);
  j["relay_last_disconnected_at"] = or_null<J>(t.relay_last_disconnected_at);
  j["relay_reconnect_attempts"] = t.relay_reconnect_attempts;
  j["relay_last_redirect"] = or_null<J>(t.relay_last_redirect);
  j["relay_lifecycle_reason"] = t.relay_lifecycle_reason;
}

nlohmann::ordered_json transport_status_json(const TransportStatus& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  write_transport_keys(j, t);
  return j;
}

void put_transport_keys(nlohmann::json& object, const TransportStatus& t) { write_transport_keys(object, t); }

bool NetworkTransport::relay_is_connected() const {
  std::lock_guard lk(mu_);
  return status_.state == "connected";
}

void NetworkTransport::set_status(RelayStatus status) {
  {
    std::lock_guard lk(mu_);
    status_ = std::move(status);
  }
  changes_.notify();
}

std::string NetworkTransport::record_relay_failure(std::string error, int64_t now_ms) {
  {
    std::lock_guard lk(mu_);
    status_.state = "disconnected";
    status_.last_error = error;
    status_.last_disconnected_at = now_ms;
  }
  changes_.notify();
  return error;
}

RelayStatus relay_status_snapshot(const NetworkTransport& transport) {
  std::lock_guard lk(transport.mu_);
  return transport.status_;
}

}  // namespace nimbet::relay
