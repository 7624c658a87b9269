// What `nimbet-run` reported about its process and the terminal it was started in.
// The session table reads the terminal fields; the terminal bridge keeps the whole record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::state {

struct LauncherTerminalMeta {
  std::optional<uint32_t> launcher_pid;
  std::optional<uint32_t> launcher_parent_pid;
  std::optional<std::string> launcher_tty;
  std::optional<std::string> launcher_term_program;
  std::optional<std::string> launcher_bundle_id;
  std::optional<std::string> launcher_terminal_app;
  std::optional<uint32_t> launcher_terminal_pid;
  std::optional<std::vector<uint32_t>> launcher_pid_chain;
  std::optional<int64_t> launcher_terminal_hwnd;

  bool operator==(const LauncherTerminalMeta&) const = default;
};

// True when no field is present (a present but empty pid chain counts as absent).
bool launcher_meta_is_empty(const LauncherTerminalMeta& meta);

}  // namespace nimbet::state
