/*
 * Supplies a bind_terminal_for_event that completes at once without touching its arguments.
 */
#include "tmux/tmux_bridge_binding.h"

namespace nimbet::tmux {

boost::asio::awaitable<void> bind_terminal_for_event(TmuxBridge&, state::StateEngine&, const state::RawHookEvent&) {
  co_return;
}

}  // namespace nimbet::tmux
