// The body readers of POST /permission and POST /permission/cancel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "permission/http_permission.h"
#include "permission/http_permission_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Both readers get the same bytes. A refusal must carry a message; a body that is accepted is
  // only required to get through its reader without a crash.
  if (auto request = permission::read_permission_request(body); !request) {
    FUZZ_CHECK(!request.error().empty());
  }
  if (auto cancel = permission::read_cancel_request(body); !cancel) {
    FUZZ_CHECK(!cancel.error().empty());
  }
  return 0;
}
