// Cline: PowerShell hook scripts in Cline's hooks folder.
#include "tools/hook_installer.h"

namespace nimbet::tools {

// Not built yet: install and uninstall answer that the installer is not available, no script
// counts as ours, and the refresh has nothing to rewrite.
Status install_cline_hooks(const InstallerEnv&, const InstallTarget&) { return fail(installer_not_available("cline")); }
Status uninstall_cline_hooks(const InstallerEnv&) { return fail(installer_not_available("cline")); }
Status refresh_cline_hooks(const InstallerEnv&, bool) { return {}; }
bool cline_hooks_installed(const fs::path&) { return false; }
bool is_managed_cline_script(const fs::path&) { return false; }

}  // namespace nimbet::tools
