/*
 * Checks the text made from nanosecond Unix timestamps. One test passes the UTC offset in seconds
 * explicitly, the other lets it come from the process time zone. Most cases start from kT0, so the
 * expected strings differ only by offset and fraction.
 */
#include "fakes/scoped_tz.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/rfc3339.h"

using namespace nimbet;

namespace {

constexpr int64_t kSec = 1'000'000'000;
// 2026-03-01T06:05:09Z
constexpr int64_t kT0 = 1772345109LL * kSec;

using nimbet::test::ScopedTz;

}  // namespace

// The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 120'500'000 ns gives
// .120500. The -1 case needs rounding down to second -1 with 999'999'999 ns left over.
TEST(Rfc3339, FractionDigitsAndOffsets) {
  struct Case {
    int64_t ns;
    int offset;
    const char* want;
  } cases[] = {
      {kT0 + 120'000'000, 8 * 3600, "2026-03-01T14:05:09.120+08:00"},
      {kT0, 8 * 3600, "2026-03-01T14:05:09+08:00"},
      {kT0 + 120'500'000, 0, "2026-03-01T06:05:09.120500+00:00"},
      {kT0 + 1, 0, "2026-03-01T06:05:09.000000001+00:00"},
      {kT0 + 123'456'789, 0, "2026-03-01T06:05:09.123456789+00:00"},
      {kT0 + 5'000, -5 * 3600, "2026-03-01T01:05:09.000005-05:00"},
      {kT0, 5 * 3600 + 1800, "2026-03-01T11:35:09+05:30"},
      {kT0 - 7 * 3600 * kSec, -(3 * 3600 + 1800), "2026-02-28T19:35:09-03:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {951782400LL * kSec, 0, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339::format(c.ns, c.offset), c.want) << c.want;
}

TEST(Rfc3339, LocalUsesTheZoneOffsetNeverZ) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"XST-8", "2026-03-01T14:05:09.120+08:00"},
      {"EST5", "2026-03-01T01:05:09.120-05:00"},
      {"UTC0", "2026-03-01T06:05:09.120+00:00"},
  };
  // POSIX zone strings count hours west of UTC, so XST-8 must print as +08:00 and EST5 as -05:00.
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(rfc3339::local(kT0 + 120'000'000), c.want) << c.tz;
  }
}

