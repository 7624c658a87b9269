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
