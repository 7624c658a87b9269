/*
 * Lifts the soft limit on open files to the hard limit with one getrlimit and setrlimit pair,
 * passing failures back as text.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nimbet::platform {

Result<uint64_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  const auto as_u64 = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); };
  // Nothing to raise, so setrlimit is not called; 4096 and 4096 return 4096.
  if (lim.rlim_cur == lim.rlim_max) return as_u64(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("setrlimit: ") + std::strerror(errno));
  return as_u64(lim.rlim_cur);
}

}  // namespace nimbet::platform
