/*
 * Finds the user's folders from the environment, the account database and the desktop's
 * user-dirs.dirs file. A folder that cannot be determined comes back as an empty optional, and
 * none is created or checked for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/known_folders.h"

namespace nimbet::platform {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  // A variable set to empty text counts as unset.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}
}  // namespace

std::optional<std::filesystem::path> LinuxKnownFolders::app_data_root() const {
  if (auto x = env_path("XDG_DATA_HOME")) return x;
  if (auto h = env_path("HOME")) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> LinuxKnownFolders::profile() const { return env_path("HOME"); }

std::optional<std::filesystem::path> LinuxKnownFolders::account_home() const {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback size. The entry's strings point
  // into buf, so the path is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// The line XDG_DOCUMENTS_DIR="$HOME/Documents" (or an absolute path) of user-dirs.dirs. A
// value that is the home folder itself means the folder is switched off.
std::optional<std::filesystem::path> LinuxKnownFolders::documents() const {
  const auto home = env_path("HOME");
  std::filesystem::path config;
  if (auto x = env_path("XDG_CONFIG_HOME"); x && x->is_absolute()) {
    config = *x;
  } else if (home) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    const auto end = line.rfind('"');
    // With only the opening quote present, rfind lands on that quote, one before the value's
    // start, and the line is skipped.
    if (end < start + kKey.size()) continue;
    // For XDG_DOCUMENTS_DIR="$HOME/Documents" the key takes 19 characters and the closing quote is
    // at 34, leaving the 15 of $HOME/Documents.
    std::string value = line.substr(start + kKey.size(), end - start - kKey.size());
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      const std::string rest = value.substr(5);
      if (rest.empty() || rest == "/") {
        // Later lines override earlier ones, so this also clears a folder found before.
        found.reset();
        continue;
      }
      if (rest.front() != '/') continue;
      // Joined as text: rest starts with a slash, and the path operator would take it as absolute
      // and drop the home folder.
      found = home->string() + rest;
    } else if (value.starts_with("/")) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace nimbet::platform
