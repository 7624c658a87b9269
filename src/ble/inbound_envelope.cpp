/*
 * Turns one raw envelope into a phone message or a typed rejection that carries its log line. Byte
 * 0 picks the payload's format, byte 1 holds the flags and the rest is the payload. The overload
 * taking a BleManager supplies the key lookup and the paired state to the other one, so the
 * acceptance rules live in one function. Decoding only builds the line; writing it is a separate
 * step, log_rejection.
 */
#include "ble/inbound_envelope.h"

#include <string_view>

#include <fmt/format.h>

#include "ble/ble_crypto.h"
#include "ble/pairing.h"
#include "core/log.h"
#include "wire/envelope.h"

namespace nimbet::ble {

namespace {

Rejected reject(InboundRejection why, std::string line) { return Rejected{why, std::move(line)}; }

// The view borrows the bytes without copying, so their buffer must outlive it.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool handshake_kind(const wire::BleMessage& m) {
  return std::holds_alternative<wire::HelloAck>(m) || std::holds_alternative<wire::Pair>(m) ||
         std::holds_alternative<wire::HsError>(m);
}

Rejected unsealed(uint8_t type) {
  return reject(InboundRejection::UnsealedWhilePaired,
                fmt::format("[NT_TRACE][wire:rx] unsealed command refused msg_type={}", type));
}

}  // namespace

InboundMessage decode_inbound_envelope(std::span<const uint8_t> envelope,
                                       const std::function<std::optional<DataKey>()>& key, bool paired) {
  // Only the two header bytes are required. An empty payload passes, so a bare two-byte ping still
  // reaches its own case below.
  if (envelope.size() < 2) {
    return std::unexpected(
        reject(InboundRejection::TooShort, fmt::format("[NT_TRACE][wire:rx] bad envelope bytes={}", envelope.size())));
  }
  const uint8_t type = envelope[0];
  const uint8_t flags = envelope[1];
  const auto payload = envelope.subspan(2);
  switch (static_cast<wire::EnvelopeType>(type)) {
    case wire::EnvelopeType::Json: {
      auto message = wire::parse_ble_message(as_text(payload));
      if (!message) {
        return std::unexpected(reject(InboundRejection::JsonInvalid,
                                      fmt::format("[NT_TRACE][wire:rx] JSON decode failed bytes={}", payload.size())));
      }
      // The kind is known only after parsing, so the paired check comes second here; a plain
      // command is refused before its payload is decoded.
      if (paired && !handshake_kind(*message)) return std::unexpected(unsealed(type));
      return std::move(*message);
    }
    case wire::EnvelopeType::Command: {
      // Lives outside the if because the text view passed to command_to_message points into it.
      std::optional<Bytes> opened;
      if (flags & wire::EnvelopeFlags::kEncrypted) {
        const auto k = key();
        if (!k) {
          return std::unexpected(reject(InboundRejection::SealedWithoutKey,
                                        "[NT_TRACE][wire:rx] command encrypted but no data key (paired?)"));
        }
        opened = open_sealed(*k, payload);
        if (!opened) {
          return std::unexpected(reject(InboundRejection::OpenFailed,
                                        fmt::format("[NT_TRACE][wire:rx] command decrypt failed bytes={}",
                                                    payload.size())));
        }
      } else if (paired) {
        return std::unexpected(unsealed(type));
      }
      auto message = wire::command_to_message(opened ? as_text(*opened) : as_text(payload));
      if (!message) {
        return std::unexpected(
            reject(InboundRejection::CommandInvalid, "[NT_TRACE][wire:rx] command protobuf decode failed"));
      }
      return std::move(*message);
    }
    case wire::EnvelopeType::Ping:
      // The empty line is what makes log_rejection stay silent.
      return std::unexpected(reject(InboundRejection::Ping, ""));
    default:
      return std::unexpected(reject(InboundRejection::Unexpected,
                                    fmt::format("[NT_TRACE][wire:rx] unexpected inbound msg_type={}", type)));
  }
}

// Looks at the cached key and the secret directly: PairingStore::data_key() would derive a key, or
// warn when there is no secret.
bool link_is_paired(const BleManager& ble) {
  return ble.data_key().get().has_value() || (ble.pairing() && ble.pairing()->pairing_secret().has_value());
}

InboundMessage decode_inbound_envelope(const BleManager& ble, std::span<const uint8_t> envelope) {
  return decode_inbound_envelope(
      envelope, [&ble] { return ensure_data_key(ble); }, link_is_paired(ble));
}

void log_rejection(const Rejected& rejected) {
  if (rejected.line.empty()) return;
  // The line is passed as an argument, so braces inside it are not read as format fields.
  log::get("app_lib::ble_manager::ble_runtime")->warn("{}", rejected.line);
}

}  // namespace nimbet::ble
