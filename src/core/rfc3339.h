// RFC 3339 timestamps with a numeric offset ("+08:00", "+00:00", never "Z") and the
// fewest of 0, 3, 6 or 9 fraction digits that show the instant exactly.
#pragma once
#include <cstdint>
#include <string>

namespace nimbet::rfc3339 {

// `unix_ns`: nanoseconds since the Unix epoch; `offset_seconds`: east of UTC.
std::string format(int64_t unix_ns, int offset_seconds);

// The zone's offset (from TZ / the system zone) at that instant.
int local_offset_seconds(int64_t unix_ns);

// Local time with the local offset.
std::string local(int64_t unix_ns);

// UTC written with "+00:00".
inline std::string utc(int64_t unix_ns) { return format(unix_ns, 0); }

}  // namespace nimbet::rfc3339
