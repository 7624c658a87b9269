#include "tools/hook_installer.h"

namespace nimbet::tools {

Status refresh_installed_payloads(const InstallTarget&) {
  // No installer exists yet, so no tool has payloads of ours to bring up to date.
  return {};
}

}  // namespace nimbet::tools
