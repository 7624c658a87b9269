#include "platform/executable_path.h"

namespace nimbet::platform {

Result<std::filesystem::path> LinuxExecutablePath::path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

}  // namespace nimbet::platform
