// The activity-log line reader: an entry it takes writes back to a line that reads as the
// same entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/activity_log.h"
#include "core/json_write.h"
#include "core/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::app;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = parse_log_line(line);
  if (!entry) return 0;
  const std::string written = nimbet::json::compact(log_entry_json(*entry));
  auto again = parse_log_line(written);
  FUZZ_CHECK(again.has_value());
  using nimbet::utf8::lossy;
  FUZZ_CHECK(again->timestamp == lossy(entry->timestamp) && again->level == lossy(entry->level) &&
             again->source == lossy(entry->source) && again->message == lossy(entry->message));
  return 0;
}
