// Hooks of CodeBuddy and WorkBuddy: the same JSON settings form and install steps as Claude
// Code's, each with its own event table; WorkBuddy adds two "PreCompact" entries, one for
// each of its matchers "auto" and "manual".
#pragma once
#include "tools/hook_installer_json_hooks.h"

namespace nimbet::tools {

const JsonHooksTool& codebuddy_hooks_tool();
const JsonHooksTool& workbuddy_hooks_tool();

Status install_codebuddy_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_workbuddy_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_workbuddy_hooks(const InstallTarget& target);

}  // namespace nimbet::tools
