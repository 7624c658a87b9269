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
  // The user's Documents folder, or none when the system names none.
  virtual std::optional<std::filesystem::path> documents() const { return std::nullopt; }
  // The home folder the system's user account names (for when the profile is unknown).
  virtual std::optional<std::filesystem::path> account_home() const { return std::nullopt; }
};

// $XDG_DATA_HOME, else $HOME/.local/share; $HOME for the profile; XDG_DOCUMENTS_DIR of
// user-dirs.dirs ($XDG_CONFIG_HOME, else $HOME/.config) for the documents. Read at each call
// so tests can point them at temporary folders.
class LinuxKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> app_data_root() const override;
  std::optional<std::filesystem::path> profile() const override;
  std::optional<std::filesystem::path> documents() const override;
  // The password entry's home folder.
  std::optional<std::filesystem::path> account_home() const override;
};

}  // namespace nimbet::platform
