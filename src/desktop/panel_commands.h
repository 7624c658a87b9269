// The window settings files in the application data folder, the commands that read and write
// them, and the panel window.
//
//   theme.txt            the theme word as the page sent it, no line end
//   pet_position.json    {"x", "y"}: the pet window's top-left corner, logical pixels
//   pet_settings.json    {"bubble_level", "show_source_badge", "single_window_focus", "desktop_pet_hidden"}
//   panel_geometry.json  {"width", "height", "x", "y"}: the panel's inner size and position
//
// Readers never create the folder and never fail (a file they cannot use counts as absent).
// Writers create the folder and replace the file atomically; a value that is not finite writes
// nothing, so the stored file stays usable. The commands never report a file failure.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/lib.h"
#include "core/error.h"
#include "desktop/windows.h"

namespace nimbet::desktop {

struct PetPosition {
  double x = 0, y = 0;
};

struct PetSettings {
  std::string bubble_level = "compact";
  bool show_source_badge = true;
  bool single_window_focus = true;
  bool desktop_pet_hidden = false;
  bool operator==(const PetSettings&) const = default;
};

// The stored theme word, untrimmed; "system" when there is none or it is not UTF-8.
std::string read_theme(const std::filesystem::path& data_dir);
std::optional<PetPosition> load_pet_position(const std::filesystem::path& data_dir);
// The defaults when the file is missing, unreadable or has no `bubble_level`.
PetSettings load_pet_settings(const std::filesystem::path& data_dir);
std::optional<PanelGeometry> load_panel_geometry(const std::filesystem::path& data_dir);

// The writers say why they wrote nothing; the commands drop it. `before_rename` is the last step
// of the atomic write (tests fail it there).
using BeforeRename = std::function<Status()>;
Status save_theme_file(const std::filesystem::path& data_dir, std::string_view mode, const BeforeRename& before_rename = {});
Status save_pet_position_file(const std::filesystem::path& data_dir, const PetPosition& position,
                              const BeforeRename& before_rename = {});
Status save_pet_settings_file(const std::filesystem::path& data_dir, const PetSettings& settings,
                              const BeforeRename& before_rename = {});
Status save_panel_geometry_file(const std::filesystem::path& data_dir, const PanelGeometry& geometry,
                                const BeforeRename& before_rename = {});

// The compact reply of get_pet_settings, keys in file order.
std::string pet_settings_json(const PetSettings& settings);

// Stores `desktop_pet_hidden`, then hides `mini` (its hit rectangles emptied first) or shows
// it, failures ignored, and sends settings:desktop-pet-hidden to every window. For the tray.
void set_desktop_pet_hidden(app::AppHandle& app, bool hidden);

// The named commands (sync): null, or the stored value.
app::Reply save_theme(app::Invocation& call);
app::Reply save_pet_position(app::Invocation& call);
app::Reply get_pet_position(app::Invocation& call);
app::Reply save_pet_settings(app::Invocation& call);
app::Reply get_pet_settings(app::Invocation& call);
app::Reply save_panel_geometry(app::Invocation& call);

// Shows and focuses the panel when it exists (failures ignored); otherwise creates it from
// the stored theme and geometry. The text of a failed build; an error without a WindowHost
// (under --headless there are no windows).
Status open_panel_window(app::AppHandle& app);

// The named command `open_panel` (async): null or the error text.
app::Reply open_panel(app::Invocation& call);

}  // namespace nimbet::desktop
