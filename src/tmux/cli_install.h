// The reply of cli_install_status: whether the launcher is installed as ~/.local/bin/nimbet,
// tmux can be run, ~/.tmux.conf exists and xclip, which the managed configuration copies
// through, can be run (wsl_integration.h computes it).
#pragma once
#include <nlohmann/json.hpp>

namespace nimbet::tmux {

struct CliInstallStatus {
  bool installed = false;
  bool tmux_available = false;
  bool tmux_conf_exists = false;
  bool xclip_available = false;
};

// {"installed","tmux_available","tmux_conf_exists","xclip_available"}, in this order.
nlohmann::json cli_install_status_json(const CliInstallStatus& s);

}  // namespace nimbet::tmux
