// Start-up work of the terminal bridge, run by the relay task before the relay loop: the
// restore of saved bindings whose agent still runs, the recover scan of launcher sessions
// with no binding, and the idle states that seed the phone's routes after a relay connect.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

inline constexpr std::string_view kLauncherSessionVar = "NT_TMUX_SESSION";

// Restores tmux_sessions.json: each entry whose first pane runs something other than a
// shell becomes a binding; an entry tmux cannot be asked about is kept unverified. Then the
// file is rewritten from the bindings. Returns the number restored.
boost::asio::awaitable<std::size_t> restore_bindings(TmuxBridge& bridge);

// Registers as pending every launcher session ("nt-" and 8 hex digits, started with
// NT_TMUX_SESSION set to its own name) that no controllable binding or pending entry holds.
// Returns the number recovered (0 when tmux could not list its sessions).
boost::asio::awaitable<std::size_t> recover_launcher_sessions(TmuxBridge& bridge);

// The value of `name` in `show-environment` output: the first trimmed line that starts with
// "{name}=" decides; none when there is no such line.
std::optional<std::string> env_line_value(std::string_view output, std::string_view name);

// The idle state of a bound session, for a phone whose route to it must be seeded: a
// compact JSON object, keys ascending, followed by a line feed.
std::string relay_seed_state(const TmuxBinding& binding, int64_t ts_ms);

// The seed states of the controllable bindings not in `replayed`, in binding order: a
// binding with a live pane gives its state, one with no pane is marked uncontrollable, one
// tmux cannot be asked about is left as it is.
boost::asio::awaitable<std::vector<std::string>> collect_relay_seeds(TmuxBridge& bridge,
                                                                     const std::set<std::string>& replayed,
                                                                     int64_t ts_ms);

}  // namespace nimbet::tmux
