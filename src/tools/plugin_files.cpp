/*
 * Looks up plugin sources embedded in the program, and writes, deletes or probes single files on
 * disk.
 */
#include "tools/plugin_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/utf8.h"
#include "embedded/tools_plugins.h"

namespace nimbet::tools {

std::string_view shipped_plugin(std::string_view path) {
  return embedded::find(embedded::tools_plugins(), path).value_or(std::string_view());
}

Status write_plugin_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  if (auto st = files::ensure_dir(dir); !st) return st;
  return files::write_atomic(dir / name, bytes);
}

Status remove_plugin_file(const std::filesystem::path& path) {
  // ENOENT counts as success, so removing the same file twice gives no error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("failed to remove " + utf8::lossy(path.string()) + ": " + std::strerror(errno));
}

bool plugin_path_exists(const std::filesystem::path& path) {
  // lstat examines a link itself; stat would follow it and report a dangling one as missing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace nimbet::tools
