#include "desktop/panel_commands.h"

#include <mutex>

namespace nimbet::desktop {

std::string read_theme(const std::filesystem::path&) { return "system"; }

std::optional<PanelGeometry> load_panel_geometry(const std::filesystem::path&) { return std::nullopt; }

void set_desktop_pet_hidden(app::AppHandle& app, bool hidden) {
  if (auto windows = app.try_state<platform::WindowHost>(); windows && windows->exists(kMiniLabel)) {
    (void)(hidden ? windows->hide(kMiniLabel) : windows->show(kMiniLabel));
  }
  app.events().emit("settings:desktop-pet-hidden", nlohmann::json(hidden));
}

Status open_panel_window(app::AppHandle& app) {
  auto windows = app.try_state<platform::WindowHost>();
  if (!windows) return fail("open panel: there are no windows (the program runs headless)");
  // Two opens at once (tray and page) must not race between the check and the build.
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (windows->exists(kPanelLabel)) {
    (void)windows->show(kPanelLabel);
    (void)windows->focus(kPanelLabel);
    return {};
  }
  return windows->create(panel_window_spec(read_theme(app.data_dir()), load_panel_geometry(app.data_dir())));
}

app::Reply open_panel(app::Invocation& call) {
  if (auto st = open_panel_window(call.app); !st) return fail(st.error());
  return app::reply_null();
}

}  // namespace nimbet::desktop
