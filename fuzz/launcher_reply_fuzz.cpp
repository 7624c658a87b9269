// The launcher's reader of nimbet's HTTP reply bytes and of the lookup reply's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_client.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::launcher;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto body = read_reply(bytes)) {
    FUZZ_CHECK(body->size() <= bytes.size());
    (void)find_ai_session_id(*body);
  }
  (void)find_ai_session_id(bytes);
  return 0;
}
