/*
 * Cuts an envelope into numbered chunks that each fit one write, and joins received chunks back
 * together. The receiving state lives in the caller's ChunkAssembler, which fills up chunk by
 * chunk and is reset once the envelope is whole.
 */
#include "wire/link_chunks.h"

#include <algorithm>
#include <string>

namespace nimbet::wire {

Result<std::vector<std::vector<uint8_t>>> split_chunks(std::span<const uint8_t> envelope, uint16_t max_write) {
  // With max_write 23 a chunk carries 21 data bytes, so 50 bytes need (50 + 20) / 21 = 3 chunks,
  // of 21, 21 and 8.
  const std::size_t size = max_write > 3 ? max_write - 2u : 1u;
  const std::size_t pieces = envelope.empty() ? 1 : (envelope.size() + size - 1) / size;
  if (pieces > kMaxChunks) return fail("envelope too large: " + std::to_string(envelope.size()) + " bytes");
  std::vector<std::vector<uint8_t>> out;
  out.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = std::min(i * size, envelope.size());
    const std::size_t len = std::min(size, envelope.size() - from);
    std::vector<uint8_t> chunk;
    chunk.reserve(2 + len);
    chunk.push_back(static_cast<uint8_t>(i));
    chunk.push_back(static_cast<uint8_t>(pieces));
    chunk.insert(chunk.end(), envelope.begin() + from, envelope.begin() + from + len);
    out.push_back(std::move(chunk));
  }
  return out;
}

std::optional<std::vector<uint8_t>> reassemble_chunk(ChunkAssembler& a, std::span<const uint8_t> chunk) {
  if (chunk.size() < 2 || chunk[1] == 0) return std::nullopt;
  const uint8_t index = chunk[0];
  const uint8_t count = chunk[1];
  // From here on slots has exactly count entries, which the index check below relies on. Chunk 0
  // has to come first, since it clears whatever was held.
  if (index == 0 || count != a.count) {
    a.count = count;
    a.filled = 0;
    a.slots.assign(count, std::nullopt);
  }
  if (index >= count || a.slots[index]) return std::nullopt;
  a.slots[index].emplace(chunk.begin() + 2, chunk.end());
  if (++a.filled < count) return std::nullopt;
  std::vector<uint8_t> envelope;
  for (auto& slot : a.slots) envelope.insert(envelope.end(), slot->begin(), slot->end());
  a = ChunkAssembler{};
  return envelope;
}

}  // namespace nimbet::wire
