#include "tools/hook_installer_cli_configs.h"

namespace nimbet::tools {

// Not built yet: each answers that its installer is not available.
Status install_cursor_hooks(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("cursor")); }
Status uninstall_cursor_hooks(const InstallerEnv&, const InstallTarget&) {
  return fail(installer_not_available("cursor"));
}
Status install_copilot_hooks(const InstallerEnv&, const InstallTarget&) {
  return fail(installer_not_available("copilot"));
}
Status uninstall_copilot_hooks(const InstallerEnv&, const InstallTarget&) {
  return fail(installer_not_available("copilot"));
}
Status install_kiro_agent(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("kiro")); }
Status uninstall_kiro_agent(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("kiro")); }
Status install_kimi_hooks(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("kimi")); }
Status uninstall_kimi_hooks(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("kimi")); }

}  // namespace nimbet::tools
