// Terminal focus: the helpers that name a session's terminal window (title hints).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::tmux {

// The last non-empty component; "/" and "\" both separate. None for "" or only separators.
std::optional<std::string> path_basename(std::string_view path);
// Appends `hint` unless it is blank or equal, ignoring ASCII case, to one already listed.
void push_title_hint(std::vector<std::string>& hints, std::string_view hint);
// Appends the window-title hints of an agent tool (source trimmed and lower-cased).
void tool_title_hints(std::string_view source, std::vector<std::string>& hints);

}  // namespace nimbet::tmux
