// Which pane of a tmux session is alive: `list-panes -t ={name}: -F #{pane_id}`.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/process_runner.h"

namespace nimbet::tmux {

// The answer of the pane query. Unknown means tmux could not be asked (it did not start,
// or did not answer in time): that says nothing about the session, unlike an answer of
// tmux itself ("can't find session", "no server running", no pane listed), which is None.
struct PaneLookup {
  enum class State { Live, None, Unknown };
  State state = State::None;
  std::string pane_id;  // Live
  std::string error;    // None after a tmux error, Unknown: the error text
};

boost::asio::awaitable<PaneLookup> lookup_live_pane(platform::ProcessRunner& runner, std::string tmux_name);

// The session's first pane id, or nothing; every error reads as nothing.
boost::asio::awaitable<std::optional<std::string>> live_pane_id(platform::ProcessRunner& runner,
                                                                std::string tmux_name);

// The first line (LF-separated, CR dropped) that is not empty after trimming, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace nimbet::tmux
