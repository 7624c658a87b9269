// The panel window, and the window settings it is created from.
//
// read_theme, load_panel_geometry and set_desktop_pet_hidden keep their final signatures;
// until the window settings files exist they answer "system", no geometry, and only show or
// hide the pet window.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "app/lib.h"
#include "core/error.h"
#include "desktop/windows.h"

namespace nimbet::desktop {

// The stored theme word, untrimmed; "system" when there is none.
std::string read_theme(const std::filesystem::path& data_dir);
// The stored panel geometry, or nothing.
std::optional<PanelGeometry> load_panel_geometry(const std::filesystem::path& data_dir);

// Shows or hides `mini` (failures ignored) and sends settings:desktop-pet-hidden to every
// window. Runs on the calling thread.
void set_desktop_pet_hidden(app::AppHandle& app, bool hidden);

// Shows and focuses the panel when it exists (failures ignored); otherwise creates it from
// the stored theme and geometry. The text of a failed build; an error without a WindowHost
// (under --headless there are no windows).
Status open_panel_window(app::AppHandle& app);

// The named command `open_panel` (async): null or the error text.
app::Reply open_panel(app::Invocation& call);

}  // namespace nimbet::desktop
