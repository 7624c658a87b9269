#include <cstdlib>

#include "platform/known_folders.h"

namespace nimbet::platform {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}
}  // namespace

std::optional<std::filesystem::path> LinuxKnownFolders::app_data_root() const {
  if (auto x = env_path("XDG_DATA_HOME")) return x;
  if (auto h = env_path("HOME")) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> LinuxKnownFolders::profile() const { return env_path("HOME"); }

}  // namespace nimbet::platform
