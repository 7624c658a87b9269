// Where the launcher finds tmux and the agent tool.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace nimbet::launcher {

// Fixed places where tmux is usually installed, tried before asking "tmux -V".
const std::vector<std::string>& default_tmux_candidates();

// tmux counts as available when one of `candidates` exists (any kind of entry), else when
// "tmux -V" through PATH starts and exits 0.
bool tmux_available(const std::vector<std::string>& candidates, const Env& env);

// A path on a Windows drive as WSL mounts it: "/mnt/<letter>/..." (backslashes read as "/").
bool is_windows_drive_path(std::string_view path);

// The command to run for `tool`, or nothing when it is not found. Inside WSL the tool
// "codex" gives the full path of the first regular file named codex on PATH that is not on
// a Windows drive; every other tool is given back as typed once found as a regular file
// (directly when it holds a slash, else through PATH).
std::optional<std::string> resolve_tool_path(const std::string& tool, const Env& env, bool wsl);

}  // namespace nimbet::launcher
