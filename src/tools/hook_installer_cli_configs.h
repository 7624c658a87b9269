// Hooks of the tools configured through files of their own command-line form: Kimi (hook
// tables in the user's config.toml), Kiro (an agent file of Nimbet's), Cursor (the user's
// hooks.json with flat entries) and Copilot (a hooks file with `bash` entries).
#pragma once
#include <string>
#include <string_view>

#include "tools/hook_installer.h"

namespace nimbet::tools {

Status install_kimi_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_kimi_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_kiro_agent(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_kiro_agent(const InstallerEnv& env, const InstallTarget& target);
Status install_cursor_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_cursor_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_copilot_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_copilot_hooks(const InstallerEnv& env, const InstallTarget& target);

// A command line run through Windows' command interpreter: `cmd /d /s /c "…"`.
std::string cmd_wrap(std::string_view command);

// Kiro's agent file is Nimbet's: a JSON object with Nimbet's description whose hooks run the
// hook program. Any other file of that name is the user's.
bool is_managed_kiro_agent(const fs::path& path);

}  // namespace nimbet::tools
