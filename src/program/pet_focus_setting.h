// The pet window's `single_window_focus` setting, which the terminal focus commands read and
// log for each accepted request. Read from pet_settings.json in the application data folder
// with that file's rules: a missing or unreadable file gives the defaults (true).
#pragma once
#include <filesystem>
#include <string_view>

namespace nimbet::program {

inline constexpr std::string_view kPetSettingsFileName = "pet_settings.json";

// `single_window_focus` of the file's text: true unless the text is a readable settings
// record (a `bubble_level` text, the boolean keys of the right type, no key twice) that says false.
bool single_window_focus_of(std::string_view pet_settings_text);
// The same for the file in `data_dir`.
bool read_single_window_focus(const std::filesystem::path& data_dir);

}  // namespace nimbet::program
