#include "tmux/cli_install.h"

namespace nimbet::tmux {

nlohmann::json cli_install_status_json(const CliInstallStatus& s) {
  // Sorted keys happen to be the reply's order.
  return nlohmann::json{{"installed", s.installed}, {"removable", s.removable}, {"tmux_available", s.tmux_available},
                        {"tmux_conf_exists", s.tmux_conf_exists}, {"xclip_available", s.xclip_available}};
}

}  // namespace nimbet::tmux
