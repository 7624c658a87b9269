#include "platform/host_facts.h"

namespace nimbet::platform {

std::optional<std::filesystem::path> LinuxHostFacts::executable_path() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace nimbet::platform
