// The reply of cli_install_status: whether `nimbet run` works in a terminal (installed), whether
// Uninstall has something to remove (a launcher copy at ~/.local/bin/nimbet), whether tmux can
// be run, ~/.tmux.conf exists and xclip, which the managed configuration copies through, can
// be run (wsl_integration.h computes it).
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbet::tmux {

struct CliInstallStatus {
  bool installed = false;
  bool removable = false;
  bool tmux_available = false;
  bool tmux_conf_exists = false;
  bool xclip_available = false;
};

// {"installed","removable","tmux_available","tmux_conf_exists","xclip_available"}, in this order.
nlohmann::json cli_install_status_json(const CliInstallStatus& s);

// ~/.local/bin/nimbet is also where a per-user install puts the desktop program itself, so
// what sits there is told by its content, never by its name. A launcher copy carries its usage
// line and not the application identifier; every desktop program carries the identifier, and
// one that hands `nimbet run` over to the launcher beside it carries kHandOverMark too (the
// first words of its error when that launcher cannot be run).
inline constexpr std::string_view kLauncherMark = "用法: nimbet run <tool> [args...]";
inline constexpr std::string_view kHandOverMark = "nimbet: `run` goes to the launcher beside this program";

enum class CliTarget {
  Absent,
  Launcher,        // a copy (a regular file) is ours to replace or remove; a link never
  DesktopWithRun,  // answers `nimbet run` itself: never touched
  Desktop,         // an older desktop program without `run`: never touched
  Other,           // the user's own file or folder, or a broken link: never touched
};

}  // namespace nimbet::tmux
