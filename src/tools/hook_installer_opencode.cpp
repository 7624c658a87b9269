#include "tools/hook_installer_opencode.h"

namespace nimbet::tools {

// Not built yet: install and uninstall answer that the installer is not available; nothing
// of ours can be in place, so the refresh has nothing to rewrite.
Status install_opencode_plugin(const InstallerEnv&) { return fail(installer_not_available("opencode")); }
Status uninstall_opencode_plugin(const InstallerEnv&) { return fail(installer_not_available("opencode")); }
Status install_kilo_plugin(const InstallerEnv&) { return fail(installer_not_available("kilo")); }
Status uninstall_kilo_plugin(const InstallerEnv&) { return fail(installer_not_available("kilo")); }
Status refresh_opencode_plugin(const InstallerEnv&, const fs::path&) { return {}; }

}  // namespace nimbet::tools
