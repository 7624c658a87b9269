// The Nimbet plugin of OpenCode and Kilo Code: a module in the tool's plugins folder and its
// reference in the tool's opencode.json. Home folder only.
#pragma once
#include "tools/hook_installer.h"

namespace nimbet::tools {

Status install_opencode_plugin(const InstallerEnv& env);
Status uninstall_opencode_plugin(const InstallerEnv& env);
Status install_kilo_plugin(const InstallerEnv& env);
Status uninstall_kilo_plugin(const InstallerEnv& env);
// Rewrites the plugin module in `plugins_dir` where one of Nimbet's is already there.
Status refresh_opencode_plugin(const InstallerEnv& env, const fs::path& plugins_dir);

}  // namespace nimbet::tools
