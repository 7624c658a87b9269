/*
 * Formats nanosecond instants by shifting them to local seconds, splitting those into day and time
 * of day, and turning the day count into a calendar date. Divisions round down, so instants before
 * 1970 work like later ones. Local time first asks the C library for the offset at that very
 * instant, so summer time follows the date being shown.
 */
#include "core/rfc3339.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace nimbet::rfc3339 {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Rounds towards minus infinity where C++ rounds towards zero: -1 ns gives second -1, leaving
// 999,999,999 ns, not a negative fraction.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
  // 719468: era 4, day 135080 of it, year 369, day 306 of that year, which is 1 January.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

}  // namespace

std::string format(int64_t unix_ns, int offset_seconds) {
  const int64_t secs = floor_div(unix_ns, kNsPerSec);
  const int64_t nanos = unix_ns - secs * kNsPerSec;
  const int64_t local_secs = secs + offset_seconds;
  const int64_t days = floor_div(local_secs, 86400);
  const int64_t sod = local_secs - days * 86400;
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  civil_from_days(days, y, mo, d);

  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                        static_cast<long long>(sod / 3600), static_cast<long long>(sod % 3600 / 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // The shortest exact form wins: 500,000,000 ns gives ".500", 1,500 ns gives ".000001500", and a
  // whole second gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The sign is written separately because -1800 / 3600 is 0 and would lose it; this gives
  // "-00:30".
  const int abs_off = std::abs(offset_seconds);
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs_off / 3600, abs_off % 3600 / 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace {

// tzset() stats the zone file under a process-wide lock on every call: the zone is looked
// at again at most once a second, and at once when TZ changes.
void follow_zone_changes() {
  static std::mutex mu;
  static std::optional<std::string> seen_tz;
  static int64_t seen_second = -1;
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const char* tz = std::getenv("TZ");
  std::lock_guard lk(mu);
  // An unset TZ and an empty one count as different.
  const bool same_tz = tz ? (seen_tz && *seen_tz == tz) : !seen_tz;
  if (same_tz && seen_second == now.tv_sec) return;
  ::tzset();
  seen_second = now.tv_sec;
  seen_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
}

}  // namespace

int local_offset_seconds(int64_t unix_ns) {
  const std::time_t secs = static_cast<std::time_t>(floor_div(unix_ns, kNsPerSec));
  std::tm tm{};
  follow_zone_changes();
  // A time the C library cannot convert is shown with offset zero.
  if (::localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string local(int64_t unix_ns) { return format(unix_ns, local_offset_seconds(unix_ns)); }

}  // namespace nimbet::rfc3339
