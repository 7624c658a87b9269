// The envelope of the phone link: [type u8][flags u8] followed by the payload (possibly raw
// DEFLATE, then possibly sealed). Pure parts: the type and flag values and the compression
// step (the phone's Command becomes a message through wire.h's command_to_message).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/wire.h"

namespace nimbet::wire {

enum class EnvelopeType : uint8_t {
  Json = 0,
  StateFrame = 1,
  ControlResult = 2,
  PickerOptions = 3,
  Command = 4,
  Ping = 5,
  StateBatch = 6,
  ActivePet = 7,
};

namespace EnvelopeFlags {
inline constexpr uint8_t kNone = 0x00;
inline constexpr uint8_t kDeflated = 0x01;
inline constexpr uint8_t kKeyframe = 0x02;
inline constexpr uint8_t kEncrypted = 0x04;
inline constexpr uint8_t kHistory = 0x08;
inline constexpr uint8_t kPeriodicSync = 0x10;
// What the callers pass: live pushes and replies, forced keyframes and resync answers,
// history batches, keyframes of the periodic sync.
inline constexpr uint8_t kHistoryReplay = kKeyframe | kHistory;         // 0x0A
inline constexpr uint8_t kPeriodicKeyframe = kKeyframe | kPeriodicSync;  // 0x12
}  // namespace EnvelopeFlags

// Payloads of 128 bytes or less are never compressed.
inline constexpr std::size_t kDeflateThreshold = 128;

// Raw DEFLATE (no zlib header or trailer) at level 9; none when zlib fails.
std::optional<std::string> raw_deflate(std::string_view data);
// The inverse; none for data that is not a complete raw DEFLATE stream.
std::optional<std::string> raw_inflate(std::string_view data);

// The compression step of an envelope: the deflated payload when compression is allowed, the
// payload is longer than 128 bytes and the result is strictly shorter; else none.
std::optional<std::string> deflate_if_smaller(std::string_view payload, bool deflate_allowed);

}  // namespace nimbet::wire
