// The program's folders: the application data folder and the home folder ~/.nimbet.
#pragma once
#include <filesystem>

#include "platform/known_folders.h"

namespace nimbet::paths {

inline constexpr const char* kAppIdentifier = "com.nimbet.desktop";

// <app data root>/com.nimbet.desktop, or "com.nimbet.desktop" under the working folder
// when there is no application data folder.
std::filesystem::path app_data_dir(const platform::KnownFolders& folders);
// <profile>/.nimbet, or the relative ".nimbet" when there is no profile folder.
std::filesystem::path nimbet_home_dir(const platform::KnownFolders& folders);

// Same, from the real environment.
std::filesystem::path app_data_dir();
std::filesystem::path nimbet_home_dir();

}  // namespace nimbet::paths
