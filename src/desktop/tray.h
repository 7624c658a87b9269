// The tray: its menu in English or Simplified Chinese, the icon, and what a click does.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/error.h"
#include "platform/system_locale.h"
#include "platform/tray_host.h"

namespace nimbet::desktop {

enum class TrayLanguage { English, Chinese };

// A variable of the environment: its raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// Cut before the first "." or "@", trimmed, "_" as "-", ASCII letters lower-cased.
std::string normalise_locale(std::string_view value);

// NT_LANG, LANGUAGE, LC_ALL, LC_MESSAGES, LANG in that order (unset, not UTF-8, or
// normalised to "" or "c": passed over), else the system's locale, else "zh"; English
// only for a value of two or more characters that begins with "en".
TrayLanguage tray_language(const EnvLookup& env, const platform::SystemLocale& locale);

// open_panel, show_pet, hide_pet, quit, in that order.
std::vector<platform::TrayMenuItem> tray_items(TrayLanguage language);

// A left release and a left double click open the panel; every other icon event is ignored.
bool icon_opens_panel(const platform::TrayIconEvent& event);

// Decodes the PNG fully (as RGBA): "failed to load tray icon" when it does not.
Status decode_tray_icon(std::string_view png);

// What the menu items do.
struct TrayActions {
  std::function<void()> quit;
  std::function<void(bool hidden)> set_pet_hidden;
  std::function<void()> open_panel;  // starts the task and returns
};
void handle_tray_menu(std::string_view item_id, const TrayActions& actions);
void handle_tray_icon(const platform::TrayIconEvent& event, const TrayActions& actions);

// The real actions: quit flushes the log and ends the process at once with code 0
// (_exit: no thread's teardown runs, nothing is written); the pet items call
// set_desktop_pet_hidden; open_panel runs open_panel_window as a task on the runtime and
// drops its error.
TrayActions tray_actions(app::AppHandle& app);

inline constexpr std::string_view kTrayIconFile = "cn.nimbet.desktop-tray.png";

// Decodes the icon, writes it as kTrayIconFile into `runtime_dir` (AppIndicator takes a
// path), and builds the tray with the menu of `language`.
Status build_tray(platform::TrayHost& host, std::string_view png, const std::filesystem::path& runtime_dir,
                  TrayLanguage language, TrayActions actions);

}  // namespace nimbet::desktop
