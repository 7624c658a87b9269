// File helpers. Files the program owns are written whole and atomically.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::files {

namespace fs = std::filesystem;

// Permission bits of a file the program writes.
struct Mode {
  unsigned bits;
};
inline constexpr Mode kShared{0644};
// Files that hold secrets (tokens, keys): readable by the user alone.
inline constexpr Mode kPrivate{0600};

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`: readers see the old file or the new one, never a part. The new file gets
// `mode` (0644 unless given) as narrowed by the umask. `before_rename` lets tests fail the write at its last
// step; on any failure the temporary file is removed.
Status write_atomic(const fs::path& path, std::string_view data,
                    const std::function<Status()>& before_rename = {});
Status write_atomic(const fs::path& path, std::string_view data, Mode mode,
                    const std::function<Status()>& before_rename = {});

// Whole file as bytes; the error text carries the system's reason.
Result<std::string> read_file(const fs::path& path);

// Creates the folder and its parents (fine when it exists).
Status ensure_dir(const fs::path& path);

}  // namespace nimbet::files
