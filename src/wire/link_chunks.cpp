#include "wire/link_chunks.h"

#include <algorithm>
#include <string>

namespace nimbet::wire {

Result<std::vector<std::vector<uint8_t>>> split_chunks(std::span<const uint8_t> envelope, uint16_t max_write) {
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

}  // namespace nimbet::wire

namespace nimbet::wire {

std::optional<std::vector<uint8_t>> reassemble_chunk(ChunkAssembler& a, std::span<const uint8_t> chunk) {
  if (chunk.size() < 2) return std::nullopt;
  const uint8_t index = chunk[0];
  const uint8_t count = chunk[1];
  if (count == 0) return std::nullopt;
  if (index == 0 || count != a.expected) {
    a.slots.assign(count, std::nullopt);
    a.expected = count;
    a.received = 0;
  }
  if (index >= a.expected) return std::nullopt;
  auto& slot = a.slots[index];
  if (slot) return std::nullopt;  // the first copy stays
  slot.emplace(chunk.begin() + 2, chunk.end());
  if (++a.received < a.expected) return std::nullopt;
  std::vector<uint8_t> out;
  for (auto& s : a.slots) out.insert(out.end(), s->begin(), s->end());
  a = ChunkAssembler{};
  return out;
}

}  // namespace nimbet::wire
