// The session-history line reader: a line it takes writes back to a line that reads as the
// same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "state/session_history_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::state;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = parse_history_line(line);
  if (!message) return 0;
  const std::string written = history_line(*message);
  FUZZ_CHECK(written.find('\n') == std::string::npos);
  auto again = parse_history_line(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  return 0;
}
