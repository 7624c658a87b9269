/*
 * Joins the program's folder names onto the roots that a KnownFolders gives; the overloads without
 * arguments build a new LinuxKnownFolders on each call, so no path is cached here.
 */
#include "platform/paths.h"

namespace nimbet::paths {

std::filesystem::path app_data_dir(const platform::KnownFolders& folders) {
  if (auto root = folders.app_data_root()) return *root / kAppIdentifier;
  return std::filesystem::path(kAppIdentifier);
}

std::filesystem::path nimbet_home_dir(const platform::KnownFolders& folders) {
  if (auto home = folders.profile()) return *home / ".nimbet";
  return std::filesystem::path(".nimbet");
}

std::filesystem::path app_data_dir() { return app_data_dir(platform::LinuxKnownFolders{}); }
std::filesystem::path nimbet_home_dir() { return nimbet_home_dir(platform::LinuxKnownFolders{}); }

}  // namespace nimbet::paths
