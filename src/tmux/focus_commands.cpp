#include "tmux/focus_commands.h"

#include <algorithm>

#include "core/text.h"

namespace nimbet::tmux {

std::optional<std::string> path_basename(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

void push_title_hint(std::vector<std::string>& hints, std::string_view hint) {
  if (text::is_blank(hint)) return;
  if (std::any_of(hints.begin(), hints.end(), [&](const std::string& h) { return text::equals_ascii_ci(h, hint); }))
    return;
  hints.emplace_back(hint);
}

void tool_title_hints(std::string_view source, std::vector<std::string>& hints) {
  const std::string s = text::ascii_lower(text::trim(source));
  if (s == "claude" || s == "claude-code" || s == "claude code") {
    push_title_hint(hints, "Claude Code");
    push_title_hint(hints, "Claude");
  } else if (s == "codex" || s == "codex-cli" || s == "codex cli") {
    push_title_hint(hints, "codex");
  } else if (s == "opencode") {
    push_title_hint(hints, "opencode");
  } else if (s == "qwen" || s == "qwen-code" || s == "qwen code") {
    push_title_hint(hints, "qwen");
  } else if (s == "codebuddy" || s == "code-buddy" || s == "nimbet") {
    push_title_hint(hints, "CodeBuddy");
    push_title_hint(hints, "Nimbet");
  }
}

}  // namespace nimbet::tmux
