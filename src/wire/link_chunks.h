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

// The reassembly state of one link's incoming chunks; starts empty.
struct ChunkAssembler {
  uint8_t count = 0;  // chunks of the envelope being assembled; 0 while nothing is
  std::size_t filled = 0;
  std::vector<std::optional<std::vector<uint8_t>>> slots;
};

// Adds one received chunk; the whole envelope once its last missing chunk arrives (the
// assembler is then empty again). A chunk under 2 bytes or with count 0 is ignored; index 0,
// or a count other than the one being assembled, drops what was collected and starts over;
// an index at or past the count, or a slot already filled, is ignored.
std::optional<std::vector<uint8_t>> reassemble_chunk(ChunkAssembler& assembler, std::span<const uint8_t> chunk);

}  // namespace nimbet::wire
