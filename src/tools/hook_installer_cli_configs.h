// Hooks of the tools configured through files of their own command-line form: Cursor,
// Copilot, Kiro and Kimi.
#pragma once
#include "tools/hook_installer.h"

namespace nimbet::tools {

Status install_cursor_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_cursor_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_copilot_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_copilot_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_kiro_agent(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_kiro_agent(const InstallerEnv& env, const InstallTarget& target);
Status install_kimi_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_kimi_hooks(const InstallerEnv& env, const InstallTarget& target);

}  // namespace nimbet::tools
