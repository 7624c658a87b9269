/*
 * Fills in the specs of the pet window and the panel, passing the panel's stored geometry through
 * to_pixels.
 */
#include "desktop/windows.h"

#include <algorithm>
#include <cmath>

#include "app/app_config.h"

namespace nimbet::desktop {

int to_pixels(double v) {
  // std::clamp would let a NaN through, since comparisons with NaN are false.
  if (!std::isfinite(v)) return 0;
  // Clamping comes before rounding, because lround gives no defined result for a value beyond the
  // range of long. 10.5 gives 11, -10.5 gives -11 and 1e9 gives 32767.
  return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

platform::WindowSpec mini_window_spec() {
  platform::WindowSpec s;
  s.label = kMiniLabel;
  s.page = "index.html#/mini";
  s.title = app::kProductName;
  s.width = 360;
  s.height = 280;
  s.x = -9999;
  s.y = -9999;
  s.visible = false;
  s.decorated = false;
  s.resizable = false;
  s.keep_above = true;
  s.skip_taskbar = true;
  s.transparent = true;
  return s;
}

platform::WindowSpec panel_window_spec(std::string_view theme, const std::optional<PanelGeometry>& geometry) {
  platform::WindowSpec s;
  s.label = kPanelLabel;
  s.page = "index.html#/panel";
  s.title = app::kProductName;
  s.width = 960;
  s.height = 600;
  s.min_width = 720;
  s.min_height = 480;
  if (geometry) {
    s.width = to_pixels(geometry->width);
    s.height = to_pixels(geometry->height);
    s.x = to_pixels(geometry->x);
    s.y = to_pixels(geometry->y);
  }
  if (theme == "light") {
    s.theme = platform::WindowTheme::Light;
  } else if (theme == "dark") {
    s.theme = platform::WindowTheme::Dark;
  }
  return s;
}

}  // namespace nimbet::desktop
