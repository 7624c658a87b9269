// What remote control and the phone payloads ask of a binding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/timer.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_picker.h"

namespace nimbet::tmux {

// binding_slash_profile is declared in tmux_bridge.h, where the payload builders find it.

// A copy of the session's controllable binding, or "session not bound or not controllable".
Result<TmuxBinding> binding_pane_target(const TmuxBridge& bridge, std::string_view ai_session_id);

// The session's first pane id, or nothing (every tmux error reads as nothing).
boost::asio::awaitable<std::optional<std::string>> live_pane_id(TmuxBridge& bridge, std::string tmux_name);

// The first live pane of the session, taken out of copy mode first (one `send-keys -X
// cancel` when it is in a mode; a failed mode query counts as ready), with tmux's three
// answers: Live (the pane, out of copy mode), None (tmux says there is no such pane) or
// Unknown (tmux could not be asked: not started, timed out).
boost::asio::awaitable<PaneLookup> ensure_pane_ready_lookup(TmuxBridge& bridge, std::string tmux_name);

// The pane to act on for the binding. Only tmux's own answer that the pane is gone marks the
// binding uncontrollable ("tmux session/pane gone"); a tmux that could not be asked fails
// with its error and leaves the binding alone.
boost::asio::awaitable<Result<std::string>> resolve_control_pane(TmuxBridge& bridge, const TmuxBinding& binding);

// ---- the terminal operations of remote control ------------------------------------------
// Each looks the binding up, takes its send lock and resolves the pane first; short waits
// run on `timer`.

// Types the text (CR and LF as blanks) literally, then Enter 200 ms later.
boost::asio::awaitable<Status> send_text(TmuxBridge& bridge, Timer& timer, std::string ai_session_id,
                                         std::string text);

enum class ControlKey : std::size_t { Interrupt = 0, ClearLine = 1 };
// The key's bytes of the binding's tool profile as `send-keys -H`.
boost::asio::awaitable<Status> send_control_keys(TmuxBridge& bridge, std::string ai_session_id, ControlKey key);

// The agent's input line, read without the send lock: up to 5 captures 150 ms apart, the
// first non-empty one wins. None when the binding or its pane cannot be reached.
boost::asio::awaitable<std::optional<std::string>> read_session_input_line(TmuxBridge& bridge, Timer& timer,
                                                                           std::string ai_session_id);

// Types the command and waits (up to 40 captures 100 ms apart) for its menu to settle.
boost::asio::awaitable<Result<std::vector<PickerOption>>> open_picker(TmuxBridge& bridge, Timer& timer,
                                                                      std::string ai_session_id, std::string command);

// Done (no following menu), or the options of the menu that followed.
struct PickerSelection {
  std::optional<std::vector<PickerOption>> next_level;
};
boost::asio::awaitable<Result<PickerSelection>> select_picker_option(TmuxBridge& bridge, Timer& timer,
                                                                     std::string ai_session_id, int32_t index);

// Escape (up to 4 times), then Ctrl-C; succeeds whether or not the menu closed.
boost::asio::awaitable<Status> cancel_picker(TmuxBridge& bridge, Timer& timer, std::string ai_session_id);

// Prunes, then marks the session's binding uncontrollable (keeping the first time) and
// persists, only when it was controllable.
boost::asio::awaitable<void> mark_uncontrollable(TmuxBridge& bridge, std::string ai_session_id);

}  // namespace nimbet::tmux
