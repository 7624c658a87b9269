// The body readers of POST /tmux/register and POST /tmux/lookup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tmux/http_tmux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The second reader runs whatever the first one made of the body; a refusal by either must come
  // with a message that is not empty.
  if (auto reg = tmux::read_tmux_register_request(body); !reg) FUZZ_CHECK(!reg.error().empty());
  if (auto lookup = tmux::read_tmux_lookup_request(body); !lookup) FUZZ_CHECK(!lookup.error().empty());
  return 0;
}
