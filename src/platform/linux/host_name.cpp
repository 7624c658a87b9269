/*
 * Asks the system for the host name, keeping the buffer's last byte zero so the text stays
 * terminated.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

namespace nimbet::platform {

std::optional<std::string> LinuxHostName::host_name() const {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace nimbet::platform
