// Reading one complete envelope from the phone (joined from Bluetooth chunks or carried by a
// relay frame) into a phone message, under one set of rules for both roads. Inbound payloads
// are never inflated.
//
// Once the link is paired (a pairing secret or a cached data key), only the handshake's
// plain JSON kinds (hello_ack, pair, hs_error) and sealed commands are accepted: anything
// else could come from whoever reaches the link or the relay stream.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "ble/ble_manager.h"
#include "wire/wire.h"

namespace nimbet::ble {

enum class InboundRejection : uint8_t {
  TooShort,
  JsonInvalid,
  SealedWithoutKey,
  OpenFailed,
  CommandInvalid,
  Ping,  // the keepalive: ignored, no line
  Unexpected,
  UnsealedWhilePaired,
};

struct Rejected {
  InboundRejection why;
  std::string line;  // the Bluetooth loop's warn line; empty for a ping
};

using InboundMessage = std::expected<wire::BleMessage, Rejected>;

// Pure: `key` is the data key (asked only when a sealed command needs it), `paired` whether
// the link holds a pairing secret or a cached key.
InboundMessage decode_inbound_envelope(std::span<const uint8_t> envelope,
                                       const std::function<std::optional<DataKey>()>& key, bool paired);
// With the link's key (ensure_data_key) and pairing state.
InboundMessage decode_inbound_envelope(const BleManager& ble, std::span<const uint8_t> envelope);

// Whether the link holds a pairing secret or a cached data key; logs nothing.
bool link_is_paired(const BleManager& ble);

// The Bluetooth receive loop's handling of a rejection: its line at warn (none for a ping).
void log_rejection(const Rejected& rejected);

}  // namespace nimbet::ble
