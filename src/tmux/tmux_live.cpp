/*
 * Asks tmux for the panes of a session and reduces the answer to one pane id. lookup_live_pane
 * runs the query and picks the id with first_nonblank_line; live_pane_id keeps the id and drops
 * the reason when there is none.
 */
#include "tmux/tmux_live.h"

#include "core/text.h"
#include "tmux/tmux_command.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

asio::awaitable<PaneLookup> lookup_live_pane(platform::ProcessRunner& runner, std::string tmux_name) {
  std::vector<std::string> args{"list-panes", "-t", session_target(tmux_name), "-F", "#{pane_id}"};
  auto r = co_await run_tmux_detailed(runner, std::move(args));
  PaneLookup out;
  if (!r) {
    const bool unknown = r.error().kind != TmuxFailure::Kind::Failed;
    out.state = unknown ? PaneLookup::State::Unknown : PaneLookup::State::None;
    out.error = std::move(r.error().text);
    co_return out;
  }
  // When tmux succeeds but prints only blank lines, the defaults stand: None with an empty error,
  // unlike None after a tmux error.
  if (auto pane = first_nonblank_line(*r)) {
    out.state = PaneLookup::State::Live;
    out.pane_id = std::move(*pane);
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> live_pane_id(platform::ProcessRunner& runner, std::string tmux_name) {
  PaneLookup p = co_await lookup_live_pane(runner, std::move(tmux_name));
  if (p.state != PaneLookup::State::Live) co_return std::nullopt;
  co_return std::move(p.pane_id);
}

}  // namespace nimbet::tmux
