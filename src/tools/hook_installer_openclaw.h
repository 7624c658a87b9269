// The Nimbet plugins of OpenClaw (a package under ~/.nimbet/plugins and its entries in
// openclaw.json) and Hermes (a plugin folder in the Hermes home). Home folder only.
#pragma once
#include "tools/hook_installer.h"

namespace nimbet::tools {

Status install_openclaw_plugin(const InstallerEnv& env);
Status uninstall_openclaw_plugin(const InstallerEnv& env);
Status install_hermes_plugin(const InstallerEnv& env);
Status uninstall_hermes_plugin(const InstallerEnv& env);
// Writes the plugin package's files into `dir` (the configuration is not touched).
Status write_openclaw_plugin_files(const InstallerEnv& env, const fs::path& dir);
// Writes the Hermes plugin's files into `dir`, creating it (the configuration is not touched).
Status write_hermes_plugin_files(const InstallerEnv& env, const fs::path& dir);

}  // namespace nimbet::tools
