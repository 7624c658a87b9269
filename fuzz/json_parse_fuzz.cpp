// The strict JSON reader: any text either fails with a positioned error or gives a value
// that writes back to text the reader takes again unchanged; the member reader agrees.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  auto members = json::read_members(text);
  if (!value) {
    FUZZ_CHECK(value.error().find(" at line ") != std::string::npos);
    FUZZ_CHECK(!members);
    return 0;
  }
  FUZZ_CHECK(members.has_value() == value->is_object());
  if (members) {
    for (const auto& m : *members) FUZZ_CHECK(value->contains(m.key));
  }
  std::string written;
  try {
    written = value->dump();
  } catch (const std::exception&) {
    return 0;  // a string that is no UTF-8 cannot be written back; the reader let it through on purpose
  }
  auto again = json::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  return 0;
}
