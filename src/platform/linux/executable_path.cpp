#include "platform/executable_path.h"

#include <system_error>

namespace nimbet::platform {

Result<std::filesystem::path> LinuxExecutablePath::path() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  // A program replaced or removed while it runs (an upgrade in place) reads as "<path> (deleted)".
  // The name is where the program is installed, and so what autostart and the launcher lookup
  // want; a file whose own name ends so is told apart by still being this program.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = p.native();
  if (text.ends_with(kDeleted)) {
    std::error_code same_ec;
    if (!fs::equivalent(p, "/proc/self/exe", same_ec) || same_ec) {
      return fs::path(text.substr(0, text.size() - kDeleted.size()));
    }
  }
  return p;
}

}  // namespace nimbet::platform
