// Terminal focus commands of the web UI: list the sessions whose terminal can be brought
// forward, choose the session a click means, drop repeated clicks, resolve the session's
// terminal at click time, and the helpers that name a session's terminal window (title hints).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/lib.h"
#include "state/state_engine.h"

namespace nimbet::tmux {

// The last non-empty component; "/" and "\" both separate. None for "" or only separators.
std::optional<std::string> path_basename(std::string_view path);
// Appends `hint` unless it is blank or equal, ignoring ASCII case, to one already listed.
void push_title_hint(std::vector<std::string>& hints, std::string_view hint);
// Appends the window-title hints of an agent tool (source trimmed and lower-cased).
void tool_title_hints(std::string_view source, std::vector<std::string>& hints);

// The session id as the commands write it: "default" for a "{source}:default" entry.
std::string session_label(const state::SessionRecord& record);
// "{source}|{session id}"
std::string focus_key(const state::SessionRecord& record);
// A terminal application, or a cwd with a last component.
bool is_focusable(const state::SessionRecord& record);
// The records with a pid that are focusable, as ActiveTerminal objects, in the given order.
nlohmann::ordered_json list_active_terminals(const std::vector<state::SessionRecord>& records);
// The record of a session as list_active_terminals names it: its session id ("default" for
// none) and, when given, its source.
std::vector<state::SessionRecord>::iterator find_session(std::vector<state::SessionRecord>& records,
                                                         const std::optional<std::string>& source,
                                                         std::string_view session_id);
// Constant here: platform "other" and four false values.
nlohmann::ordered_json single_window_focus_status();
// The focusable record with the highest (priority, last_event_at); on a tie the later one.
std::optional<std::size_t> choose_focus_session(const std::vector<state::SessionRecord>& records);

struct FocusTarget {
  std::optional<int64_t> terminal_hwnd;
  std::string app;            // never empty ("the terminal" when nothing is known)
  std::vector<uint32_t> pids;  // the candidates, in order, no repeats
  std::optional<std::string> cwd;
  std::optional<std::string> cwd_name;
  std::optional<uint32_t> app_pid;
};

// The terminal of a record at click time, asking the probe for the terminal application
// when the record does not know it (an info entry names what was found).
FocusTarget resolve_terminal_at_click(const app::AppHandle& app, state::SessionProbe& probe,
                                      const state::SessionRecord& record);
// The "click -> picked session ..." activity entry.
void log_focus_pick(const app::AppHandle& app, const state::SessionRecord& record,
                    const std::optional<std::string>& cwd_name, bool single_window_focus);

// Command bodies. They take the StateEngine and the TerminalFocus from the registry.
// focus_terminal focuses the chosen session, or with `sessionId` (and `source`) that session;
// focus_terminal_by_pid refuses pid 0, which every hook session has.
app::Reply list_active_terminals_command(app::Invocation& call);
app::Reply single_window_focus_status_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> focus_terminal_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> focus_terminal_by_pid_command(app::Invocation& call);

}  // namespace nimbet::tmux
