// The command bodies of the WSL integration and the project launcher. They find the
// WslIntegration the setup registered; launch_tool_for_project waits for the desktop's folder
// picker holding no thread, and runs its program steps on the blocking workers.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/lib.h"

namespace nimbet::tmux {

app::Reply cli_install_status_command(app::Invocation& call);
app::Reply install_cli_to_path_command(app::Invocation& call);
app::Reply uninstall_cli_from_path_command(app::Invocation& call);
app::Reply apply_tmux_config_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> launch_tool_for_project_command(app::Invocation& call);

}  // namespace nimbet::tmux
