// What remote control and the phone payloads ask of a binding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

// binding_slash_profile is declared in tmux_bridge.h, where the payload builders find it.

// A copy of the session's controllable binding, or "session not bound or not controllable".
Result<TmuxBinding> binding_pane_target(const TmuxBridge& bridge, std::string_view ai_session_id);

// The session's first pane id, or nothing (every tmux error reads as nothing).
boost::asio::awaitable<std::optional<std::string>> live_pane_id(TmuxBridge& bridge, std::string tmux_name);

// The first live pane of the session, taken out of copy mode first (one `send-keys -X
// cancel` when it is in a mode); a failed mode query counts as ready. Nothing without a pane.
boost::asio::awaitable<std::optional<std::string>> ensure_pane_ready(TmuxBridge& bridge, std::string tmux_name);

// Prunes, then marks the session's binding uncontrollable (keeping the first time) and
// persists, only when it was controllable.
boost::asio::awaitable<void> mark_uncontrollable(TmuxBridge& bridge, std::string ai_session_id);

}  // namespace nimbet::tmux
