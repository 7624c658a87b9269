/*
 * Picks the pid to believe for a window: once the server can answer, its silence means 0 and the
 * client's claim is ignored.
 */
#include "platform/x11/window_owner.h"

namespace nimbet::platform::x11 {

uint32_t window_owner_pid(const ServerClientPid& server, std::optional<uint32_t> claimed_pid,
                          const std::optional<std::string>& client_machine, std::string_view host_name) {
  if (server.available) return server.pid.value_or(0);
  if (!claimed_pid || !client_machine || host_name.empty() || *client_machine != host_name) return 0;
  return *claimed_pid;
}

}  // namespace nimbet::platform::x11
