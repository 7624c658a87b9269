// The chunk format of the phone link: an envelope goes out as chunks of
// [index u8][count u8] followed by at most max(max_write - 2, 1) data bytes, the unit of one
// write or notification. Pure.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace nimbet::wire {

inline constexpr std::size_t kMaxChunks = 255;

// The chunks in index order; an empty envelope gives one chunk [0, 1] with no data. An
// envelope that needs more than 255 chunks cannot be carried (the count is one byte): it is
// refused with "envelope too large: {} bytes".
Result<std::vector<std::vector<uint8_t>>> split_chunks(std::span<const uint8_t> envelope, uint16_t max_write);

}  // namespace nimbet::wire
