// The terminal binding step of the /state pipeline: ties an agent session to the tmux
// session the launcher registered (the event's nt_tmux_session) and hands the launcher's
// terminal facts to the session table. The step itself is bind_hook_session (tmux_bridge.h).
#pragma once
#include <boost/asio/awaitable.hpp>

#include "state/hook_event.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

// Runs only for an event with a session id and a present, non-empty nt_tmux_session.
// Never fails: the hook request is answered as usual whatever happens here.
boost::asio::awaitable<void> bind_terminal_for_event(TmuxBridge& bridge, state::StateEngine& engine,
                                                     const state::RawHookEvent& event);

}  // namespace nimbet::tmux
