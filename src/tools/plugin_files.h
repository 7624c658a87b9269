// Files the plugin installers own in the agent tools' folders: the shipped plugin sources,
// written whole through a new file renamed over the old one (a running tool may be loading
// the old one at that moment), and removed one by one.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace nimbet::tools {

// A plugin source as shipped in this build, by its path under the plugins folder of the
// source tree ("opencode/nimbet-hook.mjs"); empty for a name that was not shipped.
std::string_view shipped_plugin(std::string_view path);

// Creates `dir` with its parents, then writes `name` in it.
Status write_plugin_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);
// Deletes the file (a link itself, never a folder); a missing one is fine. Error:
// "failed to remove {path}: {reason}".
Status remove_plugin_file(const std::filesystem::path& path);
// The path exists (a dangling link counts).
bool plugin_path_exists(const std::filesystem::path& path);

}  // namespace nimbet::tools
