// File helpers. Files the program owns are written whole and atomically.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::files {

namespace fs = std::filesystem;

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`: readers see the old file or the new one, never a part. `before_rename` lets
// tests fail the write at its last step; on any failure the temporary file is removed.
Status write_atomic(const fs::path& path, std::string_view data,
                    const std::function<Status()>& before_rename = {});

struct AtomicWrite {
  // Permission bits of the written file; none keeps those of the file it replaces (0600 for a
  // new file: it may hold what only the user should read). A given or kept mode is set
  // exactly, whatever the umask.
  std::optional<fs::perms> mode;
  // Follow a symbolic link at `path` (and the links it leads to): the link stays and its
  // final target gets the content. Otherwise the link itself is replaced by the file.
  bool follow_links = false;
  std::function<Status()> before_rename;
};

// The same, for files that are not only ours (the user's settings files): their mode and
// their links are kept as `options` says.
Status write_atomic(const fs::path& path, std::string_view data, const AtomicWrite& options);

// Whole file as bytes; the error text carries the system's reason.
Result<std::string> read_file(const fs::path& path);
// The same; the error is the system's reason alone ("Is a directory").
Result<std::string> read_file_reason(const fs::path& path);

// The temporary file of a write_atomic (".<name>.tmp.<pid>.<n>"): the pid of the process that
// wrote it, or none for any other name.
std::optional<uint32_t> atomic_temp_writer(std::string_view file_name);

// Removes the temporary files of write_atomic that a process which no longer runs left behind
// (killed between create and rename), in `folder` and `depth` levels of folders below it (links
// not followed). `running` says whether a pid runs; a live writer's files stay. Returns the
// paths removed.
std::vector<fs::path> remove_abandoned_temp_files(const fs::path& folder, int depth,
                                                  const std::function<bool(uint32_t pid)>& running);

// Makes `root` the user's alone: creates it 0700 when missing (its parents as usual), sets it
// to 0700, and takes the group's and others' permissions from every file and folder below it.
// Links are neither changed nor followed; an entry that cannot be changed is passed over.
Status make_private_tree(const fs::path& root);

// Creates the folder and its parents (fine when it exists).
Status ensure_dir(const fs::path& path);

}  // namespace nimbet::files
