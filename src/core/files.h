// File helpers. Files the program owns are written whole and atomically.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"

namespace nimbet::files {

namespace fs = std::filesystem;

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`: readers see the old file or the new one, never a part. `before_rename` lets
// tests fail the write at its last step; on any failure the temporary file is removed.
// `mode` is the new file's permission from its creation on (less what the umask removes),
// so a secret written with 0600 is never readable by others, not even half written.
Status write_atomic(const fs::path& path, std::string_view data,
                    const std::function<Status()>& before_rename = {}, mode_t mode = 0644);

// Whole file as bytes; the error text carries the system's reason.
Result<std::string> read_file(const fs::path& path);

// Creates the folder and its parents (fine when it exists).
Status ensure_dir(const fs::path& path);

}  // namespace nimbet::files
