// A file shipped inside the program as generated C++ data (cmake: nimbet_embed_files).
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace nimbet::embedded {

struct File {
  std::string_view path;   // relative to the folder it was embedded from, "/" separated
  std::string_view bytes;  // the file's bytes, unchanged
};

// The bytes of `path` among `files`; none when it is not there.
inline std::optional<std::string_view> find(std::span<const File> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace nimbet::embedded
