// Which process owns an X window. A window's _NET_WM_PID is the client's own claim: a window
// forwarded from another host, or one from a sandbox with its own pid namespace, may carry the
// number of an unrelated local process. The X server knows better for its local clients.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::platform::x11 {

// The server's answer for the window's client (X-Resource QueryClientIds).
struct ServerClientPid {
  bool available = false;       // the server offers X-Resource 1.2
  std::optional<uint32_t> pid;  // the client's pid; none for a client that is not local
};

// The server's pid when it offers X-Resource; otherwise the claimed _NET_WM_PID, and only when
// WM_CLIENT_MACHINE equals this machine's host name. 0 when no pid can be trusted.
uint32_t window_owner_pid(const ServerClientPid& server, std::optional<uint32_t> claimed_pid,
                          const std::optional<std::string>& client_machine, std::string_view host_name);

}  // namespace nimbet::platform::x11
