// The web UI's commands that connect the agent tools: detect_tools, install_hook and
// uninstall_hook. Sync bodies of the command bridge.
#pragma once
#include "app/lib.h"
#include "tools/hook_installer.h"

namespace nimbet::program {

// The installers' view of the machine: the platform pieces a test registered (KnownFolders,
// WslFacts, HostFacts), else the Linux ones; the process's environment.
tools::InstallerEnv installer_env(const app::AppHandle& app);

// The 17 status rows, keys in the order name, config_path, installed, available.
app::Reply detect_tools(app::Invocation& call);
// `tool`: one of the 17 ids exactly; the hub's result text as a JSON string.
app::Reply install_hook(app::Invocation& call);
app::Reply uninstall_hook(app::Invocation& call);

}  // namespace nimbet::program
