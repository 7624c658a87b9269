// Whether the launcher is installed inside WSL, tmux is there and ~/.tmux.conf exists.
//
// The WSL side is not built yet: every answer is false, as when no WSL is found.
#pragma once
#include <nlohmann/json.hpp>

namespace nimbet::tmux {

struct CliInstallStatus {
  bool installed = false;
  bool tmux_available = false;
  bool tmux_conf_exists = false;
};

CliInstallStatus cli_install_status();
// {"installed","tmux_available","tmux_conf_exists"} (keys sorted).
nlohmann::json cli_install_status_json(const CliInstallStatus& s);

}  // namespace nimbet::tmux
