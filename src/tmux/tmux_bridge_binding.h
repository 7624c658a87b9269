// The terminal binding step of the /state pipeline: ties an agent session to the tmux
// session the launcher registered (the event's nt_tmux_session) and hands the launcher's
// terminal facts to the session table.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "state/hook_event.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

// Called for events with a session and a non-empty nt_tmux_session. The terminal bridge
// holds no registrations yet, so there is nothing to bind.
boost::asio::awaitable<void> bind_terminal_for_event(TmuxBridge& bridge, state::StateEngine& engine,
                                                     const state::RawHookEvent& event);

}  // namespace nimbet::tmux
