#include "tools/hook_installer_openclaw.h"

namespace nimbet::tools {

// Not built yet: install and uninstall answer that the installer is not available; nothing
// of ours can be in place, so the refresh has nothing to rewrite.
Status install_openclaw_plugin(const InstallerEnv&) { return fail(installer_not_available("openclaw")); }
Status uninstall_openclaw_plugin(const InstallerEnv&) { return fail(installer_not_available("openclaw")); }
Status install_hermes_plugin(const InstallerEnv&) { return fail(installer_not_available("hermes")); }
Status uninstall_hermes_plugin(const InstallerEnv&) { return fail(installer_not_available("hermes")); }
Status write_openclaw_plugin_files(const InstallerEnv&, const fs::path&) { return {}; }
Status write_hermes_plugin_files(const InstallerEnv&, const fs::path&) { return {}; }

}  // namespace nimbet::tools
