// Where the user's folders are. Linux: XDG data home and $HOME; the fake answers what
// a test sets, including "none".
#pragma once
#include <filesystem>
#include <optional>

namespace nimbet::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The roaming application data folder (the parent of "com.nimbet.desktop").
  virtual std::optional<std::filesystem::path> app_data_root() const = 0;
  // The user's profile (home) folder.
  virtual std::optional<std::filesystem::path> profile() const = 0;
};

// $XDG_DATA_HOME, else $HOME/.local/share; $HOME for the profile. Read at each call so
// tests can point them at temporary folders.
class LinuxKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> app_data_root() const override;
  std::optional<std::filesystem::path> profile() const override;
};

}  // namespace nimbet::platform
