// The reader of the persisted tmux bindings file: what it takes writes back to a file it
// reads as the same sessions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tmux/tmux_persist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::tmux;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sessions = parse_persisted_sessions(bytes);
  if (!sessions) return 0;
  auto again = parse_persisted_sessions(persisted_sessions_text(*sessions));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *sessions);
  return 0;
}
