// The phone link's state, shared by the link manager and every reader of the transport status.
#pragma once
#include <cstdint>
#include <string_view>

namespace nimbet::ble {

enum class BleState : uint8_t { Disconnected = 0, Scanning = 1, Connecting = 2, Handshaking = 3, Connected = 4 };

// "disconnected", "scanning", "connecting", "handshaking", "connected"
constexpr std::string_view ble_state_name(BleState s) {
  switch (s) {
    case BleState::Disconnected:
      return "disconnected";
    case BleState::Scanning:
      return "scanning";
    case BleState::Connecting:
      return "connecting";
    case BleState::Handshaking:
      return "handshaking";
    case BleState::Connected:
      return "connected";
  }
  return "disconnected";
}

// "Disconnected", "Scanning", ... (log lines).
constexpr std::string_view ble_state_debug_name(BleState s) {
  switch (s) {
    case BleState::Disconnected:
      return "Disconnected";
    case BleState::Scanning:
      return "Scanning";
    case BleState::Connecting:
      return "Connecting";
    case BleState::Handshaking:
      return "Handshaking";
    case BleState::Connected:
      return "Connected";
  }
  return "Disconnected";
}

}  // namespace nimbet::ble
