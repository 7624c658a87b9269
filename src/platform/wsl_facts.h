// Facts about the Windows Subsystem for Linux that path handling needs. Agent tools that
// run inside WSL report Linux paths; the desktop side reads them through the distribution's
// file share. On native Linux the files are local, so no distribution is named.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::platform {

class WslFacts {
 public:
  virtual ~WslFacts() = default;
  // The default distribution's name, or none (no WSL, or it gave no name).
  virtual std::optional<std::string> wsl_distro_name() const = 0;
  // The default distribution's home folder as a folder this program can write, or none (no
  // WSL, no distribution, or the lookup failed). The agent tools inside WSL read their
  // settings there.
  virtual std::optional<std::filesystem::path> wsl_home() const { return std::nullopt; }
  // A local path as programs inside WSL see it ("C:\x" -> "/mnt/c/x"), or none when WSL
  // cannot reach it.
  virtual std::optional<std::string> wsl_path(const std::filesystem::path&) const { return std::nullopt; }
};

// Native Linux: transcript and project paths are read as they are, and there is no second
// home to install hooks into.
class LinuxWslFacts final : public WslFacts {
 public:
  std::optional<std::string> wsl_distro_name() const override { return std::nullopt; }
};

// "\\wsl.localhost\<distro><path with every '/' turned into '\'>"; none for a path that is
// empty or does not begin with "/".
inline std::optional<std::string> wsl_unc_path(std::string_view distro, std::string_view linux_path) {
  if (linux_path.empty() || linux_path.front() != '/') return std::nullopt;
  std::string out = "\\\\wsl.localhost\\";
  out += distro;
  for (char c : linux_path) out += c == '/' ? '\\' : c;
  return out;
}

// A Windows path on a drive letter (C:\x or C:/x, also after a leading \\?\) as WSL mounts
// it: /mnt/c/x. UNC, relative and drive-only paths give none.
std::optional<std::string> windows_to_wsl_path(std::string_view windows_path);

}  // namespace nimbet::platform
