// The two windows of the desktop program and how each is built.
#pragma once
#include <optional>
#include <string_view>

#include "platform/window_host.h"

namespace nimbet::desktop {

inline constexpr std::string_view kMiniLabel = "mini";
inline constexpr std::string_view kPanelLabel = "panel";

// The panel's stored inner size and position (panel_geometry.json), logical pixels.
struct PanelGeometry {
  double width = 0, height = 0, x = 0, y = 0;
};

// The pet window of the configuration: hidden at creation, off every screen until the pet
// window's setup places it.
platform::WindowSpec mini_window_spec();

// A stored coordinate as window pixels: rounded and held to what X11 can carry (0 for a value
// that is not finite).
int to_pixels(double v);

// The panel from the stored theme and geometry: the geometry's four values together, else
// 960 × 600 centred; "light" or "dark" exactly set the theme, anything else follows the system.
platform::WindowSpec panel_window_spec(std::string_view theme, const std::optional<PanelGeometry>& geometry);

}  // namespace nimbet::desktop
