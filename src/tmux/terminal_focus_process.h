// Process-tree questions about an agent process: its chain of parents, the terminal
// application that hosts it, and whether the foreground window belongs to it.
// Every call reads the process table afresh; nothing is cached, no lock is held.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_names.h"
#include "platform/foreground_window.h"
#include "platform/process_table.h"
#include "state/session_probe.h"

namespace nimbet::tmux {

// Matched ignoring ASCII case ("Tabby" is listed twice, as the diagnostic prints it), then the
// Linux terminals.
inline constexpr auto kKnownTerminalApps = [] {
  constexpr std::array<std::string_view, 18> kOthers = {
      "Terminal", "iTerm",  "iTerm2", "Warp",     "WezTerm", "Alacritty",       "kitty",       "Hyper",
      "Tabby",    "Ghostty", "Code",  "Code - Insiders", "Cursor", "Windsurf", "Trae", "Tabby", "WindowsTerminal",
      "wezterm-gui"};
  std::array<std::string_view, kOthers.size() + kLinuxTerminalApps.size()> all{};
  std::size_t i = 0;
  for (auto name : kOthers) all[i++] = name;
  for (auto name : kLinuxTerminalApps) all[i++] = name;
  return all;
}();
inline constexpr std::size_t kMaxPidChain = 8;

std::optional<uint32_t> parent_pid(const platform::ProcessTable& table, uint32_t pid);
// The process name without a trailing ".exe" (case-sensitive); none when unknown or empty.
std::optional<std::string> process_name(const platform::ProcessTable& table, uint32_t pid);
// The pid, then its parents, at most 8; stops at a missing parent, a self-parent or a parent below 2.
std::vector<uint32_t> pid_chain(const platform::ProcessTable& table, uint32_t pid);
// The first known terminal application up the chain (name as the table spells it, and its pid);
// a process whose name is not known is tried by the name of the file it runs (a terminal
// started as x-terminal-emulator is named by its real program).
// None: logs "[focus] terminal resolve FAILED for pid={}: chain {}" at info level.
std::optional<state::TerminalAppMatch> resolve_terminal_app(const platform::ProcessTable& table, uint32_t pid);
// "pid={} tty=None known_terminal_apps=[...] chain=..." for warnings.
std::string terminal_resolve_diagnostic(const platform::ProcessTable& table, uint32_t pid);
// Matched when the foreground window is visible, titled and owned, and its owner is one of the pids
// or its lower-cased title contains a trimmed, lower-cased hint of at least 2 bytes.
state::ForegroundMatch foreground_matches_session(const platform::ForegroundWindow& windows,
                                                  const std::vector<uint32_t>& pids,
                                                  const std::vector<std::string>& hints);

}  // namespace nimbet::tmux
