// Everything the desktop sends to the phone leaves through transmit_envelope: over Bluetooth
// while the link is Connected (chunks under the link's write lock), otherwise through the
// relay, and through the relay as well when a Bluetooth write fails. State payloads are
// stamped with a per-session "seq" and the account's "device_uuid" on the way out. Log target
// "app_lib::ble_manager::ble_send".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/error.h"
#include "wire/envelope.h"

namespace nimbet::phone {

inline constexpr std::string_view kSendLogTarget = "app_lib::ble_manager::ble_send";
inline constexpr std::string_view kNoLinkUp = "no link up (BLE down, relay not connected)";
inline constexpr std::string_view kNotJson = "state payload is not JSON";
// Size of one StateBatch part, measured before compression and sealing.
inline constexpr std::size_t kBatchPartLimit = 3072;

// [type, flags] and the payload, deflated when allowed and shorter (0x01), then sealed when a
// key is given (0x04). With a key, a seal that fails fails the whole envelope with
// "seal envelope: {}": nothing goes out in clear on a paired link.
Result<std::vector<uint8_t>> build_envelope(std::string_view payload, wire::EnvelopeType type, uint8_t flags,
                                            bool deflate_allowed, const std::optional<ble::DataKey>& key);
// The same with the link's data key; logs the wire:tx line when payload logging is on.
Result<std::vector<uint8_t>> build_envelope(ble::BleManager& ble, std::string_view payload, wire::EnvelopeType type,
                                            uint8_t flags, bool deflate_allowed);

// The parsed payload with "seq" (the session's next number, when it has a string
// "session_id") and "device_uuid" (when the account has a non-empty one); none when the text
// is not JSON. A number once given is used up, whatever happens to the send.
std::optional<nlohmann::json> stamp_state_payload(ble::BleManager& ble, std::string_view state_json);

// One payload as a type-1 envelope with the caller's flags and the push class of the payload.
// Text that is not JSON fails with "state payload is not JSON".
boost::asio::awaitable<Status> send_state_frame(ble::BleManager& ble, std::string state_json, uint8_t flags);

// The payloads as type-6 envelopes of consecutive frames, each part at most 3072 bytes of
// encoded StateBatch (a bigger single frame is a part of its own), push class 0. Payloads
// that are not JSON are skipped (and use no number); their positions are the result. The
// first part that fails ends the call with its error.
boost::asio::awaitable<Result<std::vector<std::size_t>>> send_state_batch(ble::BleManager& ble,
                                                                         std::vector<std::string> state_jsons,
                                                                         uint8_t flags);

// One finished envelope: over Bluetooth under the link's write lock, else (or when a write
// fails) through the relay, after the lock is let go. An unsealed envelope never goes over a
// link whose handshake verified the pairing secret: the relay takes it.
boost::asio::awaitable<Status> transmit_envelope(ble::BleManager& ble, std::vector<uint8_t> envelope,
                                                 int32_t push_class);
// The relay leg of transmit_envelope.
boost::asio::awaitable<Status> send_via_relay(ble::BleManager& ble, std::vector<uint8_t> envelope,
                                              int32_t push_class);

}  // namespace nimbet::phone
