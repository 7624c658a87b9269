// Pi Agent: the Nimbet extension folder with its marker file.
#include "tools/hook_installer.h"

namespace nimbet::tools {

// Not built yet: install and uninstall answer that the installer is not available, no marker
// counts as ours, and the refresh has nothing to rewrite.
Status install_pi_extension(const InstallerEnv&, const fs::path&) { return fail(installer_not_available("pi")); }
Status uninstall_pi_extension(const InstallerEnv&) { return fail(installer_not_available("pi")); }
Status refresh_pi_extension(const InstallerEnv&, const fs::path&) { return {}; }
bool is_managed_pi_marker(const fs::path&) { return false; }

}  // namespace nimbet::tools
