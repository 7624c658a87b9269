// What the phone sends, read: the envelope decoder shared by Bluetooth and the relay, the
// link's receive loop and the keepalive that finds a silent link dead. Log target
// "app_lib::ble_manager::ble_runtime".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "ble/ble_session.h"
#include "wire/wire.h"

namespace nimbet::ble {

inline constexpr std::string_view kRuntimeLogTarget = "app_lib::ble_manager::ble_runtime";
inline constexpr std::chrono::seconds kKeepaliveTick{5};
inline constexpr std::chrono::seconds kKeepalivePingAfter{10};
inline constexpr std::chrono::seconds kKeepaliveDeadAfter{30};
inline constexpr std::chrono::seconds kPingWriteLimit{5};

// Why an inbound envelope carries no message.
struct Rejection {
  enum class Kind {
    TooShort,         // count: envelope length
    JsonInvalid,      // count: payload length
    SealedWithoutKey,
    OpenFailed,       // count: payload length
    CommandInvalid,
    Ping,
    UnexpectedType,   // count: the type byte
  };
  Kind kind;
  std::size_t count = 0;
  bool operator==(const Rejection&) const = default;
};

using Inbound = std::variant<wire::BleMessage, Rejection>;

// One whole envelope [type][flags][payload]: JSON (type 0), a Command (type 4, sealed when flag
// 0x04 is set, with the link's data key, else plain) or a ping (type 5). The phone sends every
// kind as JSON and Commands sealed or not, paired or not; over Bluetooth, what reaches the
// dispatcher is gated by the handshake instead (ble_receive_loop).
Inbound decode_inbound_envelope(std::span<const uint8_t> envelope, const BleManager& ble);
// The warning the Bluetooth side writes for a rejection; none for a ping.
std::optional<std::string> rejection_line(const Rejection& rejection);

// Reads the peripheral's notifications until the stream ends: stamps last_rx for each,
// joins chunks, decodes envelopes, hands handshake replies to a waiting handshake and the
// rest to the phone command channel once `verified` holds. At the end of the stream the
// link is marked disconnected (its tasks left alone). Meanwhile, a clear of the pairing
// secret drops a verified link (drop_link), whoever cleared it.
boost::asio::awaitable<void> ble_receive_loop(std::shared_ptr<BleManager> ble,
                                              std::shared_ptr<platform::BlePeripheral> peripheral,
                                              std::shared_ptr<LinkVerified> verified);

// Every 5 s while Connected: pings after 10 s of silence, declares the link dead after 30 s
// or when a ping cannot be written within 5 s.
boost::asio::awaitable<void> keepalive_loop(std::shared_ptr<BleManager> ble,
                                            std::shared_ptr<platform::BlePeripheral> peripheral,
                                            platform::BleCharacteristic rx);

// Sends a decoded message on the phone command channel, waiting while it is full; dropped
// when the channel is gone.
boost::asio::awaitable<void> send_to_command_channel(const BleManager& ble, wire::BleMessage message);

// "31.0125s": seconds with the fraction's trailing zeros left out.
std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace nimbet::ble
