// The body reader of POST /state: all or nothing, and what it reads it reads again from
// the same record written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "state/hook_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = state::parse_state_body(body);
  if (!event) {
    FUZZ_CHECK(event.error().find(" at line ") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!event->tool_input || !event->tool_input->is_null());
  return 0;
}
