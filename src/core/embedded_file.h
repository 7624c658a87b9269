// Files built into the program (the web UI, the icons): a path relative to the folder they
// came from, "/" separated, and the bytes. Tables are generated at build time.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace nimbet {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The file of `path` in `files` (exact match), or nothing.
inline std::optional<std::string_view> find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace nimbet

namespace nimbet {

// Generated at build time (cmake/embed_dir.cmake): the pictures of resources/icons
// ("tray.png", "window-32.png"), in nimbet_core; the built web UI (ui/dist), in the GUI
// library only.
std::span<const EmbeddedFile> embedded_icon_files();
std::span<const EmbeddedFile> embedded_ui_files();

}  // namespace nimbet
