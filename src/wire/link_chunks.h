// The chunk format of the phone link: an envelope goes out as chunks of
// [index u8][count u8] followed by at most max(max_write - 2, 1) data bytes, the unit of one
// write or notification. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace nimbet::wire {

inline constexpr std::size_t kMaxChunks = 255;

// The chunks in index order; an empty envelope gives one chunk [0, 1] with no data. An
// envelope that needs more than 255 chunks cannot be carried (the count is one byte): it is
// refused with "envelope too large: {} bytes".
Result<std::vector<std::vector<uint8_t>>> split_chunks(std::span<const uint8_t> envelope, uint16_t max_write);

// The joining state of one receive loop: at most one partial envelope.
struct ChunkAssembler {
  std::vector<std::optional<std::vector<uint8_t>>> slots;
  uint8_t expected = 0;
  uint8_t received = 0;
};

// Adds one received chunk; the whole envelope when this chunk completes it. Malformed chunks
// (under 2 bytes, count 0, index beyond the count, a slot already filled) are ignored. An
// index-0 chunk or a new count drops the partial envelope and starts over.
std::optional<std::vector<uint8_t>> reassemble_chunk(ChunkAssembler& assembler, std::span<const uint8_t> chunk);

}  // namespace nimbet::wire
