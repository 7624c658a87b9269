/*
 * Turns a failed or empty executable path lookup into an empty optional, dropping the error text.
 */
#include "platform/host_facts.h"

#include "platform/executable_path.h"

namespace nimbet::platform {

std::optional<std::filesystem::path> LinuxHostFacts::executable_path() const {
  auto exe = LinuxExecutablePath().path();
  if (!exe || exe->empty()) return std::nullopt;
  return *exe;
}

}  // namespace nimbet::platform
