// The terminal operations as the phone's command dispatcher takes them.
#pragma once
#include <memory>

#include "core/timer.h"
#include "phone/ios_command_dispatcher.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

// The bridge's operations on `bridge`, their short waits on `timer` (which must outlive
// them), and the classes and toasts of their errors.
phone::TerminalControl phone_terminal_control(std::shared_ptr<TmuxBridge> bridge, Timer& timer);

}  // namespace nimbet::tmux
