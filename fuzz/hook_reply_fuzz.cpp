// The hook program's reader of nimbet's HTTP reply bytes and its chunked decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bin/nimbet_hook/http.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::hook;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)interpret_reply(bytes);
  if (auto joined = decode_chunked(bytes)) FUZZ_CHECK(joined->size() <= bytes.size());
  return 0;
}
