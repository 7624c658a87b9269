// The reader of the tool configuration file (and of one tool's record as a command
// argument): what it takes writes back, in both file forms, to text it reads as the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tools/tool_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto one = read_tool_advanced_config(text); !one) FUZZ_CHECK(!one.error().empty());
  auto all = read_all_tool_configs(text);
  if (!all) return 0;
  for (const std::string& written : {tool_configs_json(*all), tool_configs_pretty(*all)}) {
    auto again = read_all_tool_configs(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *all);
  }
  return 0;
}
