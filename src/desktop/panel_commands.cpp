/*
 * Keeps the theme, the pet window's position and settings, and the panel's geometry as small
 * files, and opens the panel from the stored theme and geometry. Nothing is cached: each load
 * reads its file again and turns a failure into a default or an empty result. Saves share one path
 * that creates the folder and then replaces the file. The commands sit on top: they log a failed
 * write and reply null all the same. Changing the hidden flag goes further, from the file to the
 * window and then to an event.
 */
#include "desktop/panel_commands.h"

#include <cmath>
#include <mutex>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/utf8.h"
#include "desktop/pet_commands.h"

namespace nimbet::desktop {

namespace fs = std::filesystem;
namespace nj = nimbet::json;

namespace {

// These names serve both as paths under the data folder and as labels in warnings and error texts.
constexpr std::string_view kThemeFile = "theme.txt";
constexpr std::string_view kPetPositionFile = "pet_position.json";
constexpr std::string_view kPetSettingsFile = "pet_settings.json";
constexpr std::string_view kPanelGeometryFile = "panel_geometry.json";

auto logger() { return log::get("desktop::settings"); }

nj::FieldSpec flag(std::string_view name) {
  auto f = nj::boolean(name);
  f.null_is_absent = false;  // a null flag makes the file unreadable
  return f;
}

// Both numbers are required, since the loader reads them without a default. The static is built
// once, on first use, and shared after that.
const nj::RecordSpec& position_schema() {
  static const nj::RecordSpec s{"PetPosition", {nj::floating("x", true), nj::floating("y", true)}, false};
  return s;
}

// Only `bubble_level` is required; a flag that is left out gets its default in load_pet_settings.
const nj::RecordSpec& settings_schema() {
  static const nj::RecordSpec s{"PetSettings",
                                {nj::str("bubble_level", true), flag("show_source_badge"), flag("single_window_focus"),
                                 flag("desktop_pet_hidden")},
                                false};
  return s;
}

// All four numbers are required: a file with a size but no position counts as no geometry.
const nj::RecordSpec& geometry_schema() {
  static const nj::RecordSpec s{"PanelGeometry",
                                {nj::floating("width", true), nj::floating("height", true), nj::floating("x", true),
                                 nj::floating("y", true)},
                                false};
  return s;
}

// A missing file and one that does not fit the schema give the same empty result, without a log
// line, so callers need just one fallback.
std::optional<nj::Json> read_json_file(const fs::path& path, const nj::RecordSpec& schema) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto record = nj::read_record(*text, schema);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The folder is made first, so that the first save into a new data folder has a place to write.
Status write_file(const fs::path& data_dir, std::string_view name, std::string_view content,
                  const BeforeRename& before_rename) {
  if (auto st = files::ensure_dir(data_dir); !st) return st;
  return files::write_atomic(data_dir / name, content, before_rename);
}

// Checks the values before touching the disk: with x not a number the result is
// "pet_position.json: x is not a finite number" and the old file stays. The check is needed
// because nlohmann writes such a number as null. Keys keep the order of the list.
Status write_numbers(const fs::path& data_dir, std::string_view name,
                     std::initializer_list<std::pair<const char*, double>> values, const BeforeRename& before_rename) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const auto& [key, v] : values) {
    // null would make the whole file unreadable: keep the stored one instead.
    if (!std::isfinite(v)) return fail(std::string(name) + ": " + key + " is not a finite number");
    record[key] = v;
  }
  return write_file(data_dir, name, nj::pretty(record), before_rename);
}

// Used for both the file and the reply of get_pet_settings, so a field added here appears in both,
// in the same order.
nlohmann::ordered_json settings_record(const PetSettings& s) {
  nlohmann::ordered_json j;
  j["bubble_level"] = s.bubble_level;
  j["show_source_badge"] = s.show_source_badge;
  j["single_window_focus"] = s.single_window_focus;
  j["desktop_pet_hidden"] = s.desktop_pet_hidden;
  return j;
}

// The failure ends here as a warning; callers go on as if the write had worked.
void report(const Status& st, std::string_view what) {
  if (!st) logger()->warn("{} not written: {}", what, st.error());
}

// The stored settings with `desktop_pet_hidden` changed, then the window and the event.
void apply_pet_hidden(app::AppHandle& app, bool hidden) {
  if (auto windows = app.try_state<platform::WindowHost>(); windows && windows->exists(kMiniLabel)) {
    if (hidden) {
      // With an empty list click_through_at answers true everywhere, so a hit test pass that still
      // finds the window visible lets clicks through. Showing the window again does not bring the
      // rectangles back; the page has to send them.
      set_pet_hit_rects(*pet_window_state(app), {});
      (void)windows->hide(kMiniLabel);
    } else {
      (void)windows->show(kMiniLabel);
    }
  }
  // Sent even when there is no window to hide or show, so listeners still learn the new value.
  app.events().emit("settings:desktop-pet-hidden", nlohmann::json(hidden));
}

}  // namespace

// The word is not compared with the known themes: other valid text is returned as it stands.
std::string read_theme(const fs::path& data_dir) {
  auto text = files::read_file(data_dir / kThemeFile);
  if (!text || !utf8::is_valid(*text)) return "system";
  return std::move(*text);
}

// An empty result makes setup_pet_window use its built-in corner.
std::optional<PetPosition> load_pet_position(const fs::path& data_dir) {
  auto j = read_json_file(data_dir / kPetPositionFile, position_schema());
  if (!j) return std::nullopt;
  return PetPosition{(*j)["x"].get<double>(), (*j)["y"].get<double>()};
}

// One missing `bubble_level` discards the whole file, while a missing flag costs only that flag.
PetSettings load_pet_settings(const fs::path& data_dir) {
  auto j = read_json_file(data_dir / kPetSettingsFile, settings_schema());
  if (!j) return {};
  PetSettings s;
  s.bubble_level = (*j)["bubble_level"].get<std::string>();
  // These fallbacks must agree with the initial values in PetSettings. A file holding only
  // `bubble_level` loads as true, true, false.
  s.show_source_badge = j->value("show_source_badge", true);
  s.single_window_focus = j->value("single_window_focus", true);
  s.desktop_pet_hidden = j->value("desktop_pet_hidden", false);
  return s;
}

// The braces rely on field order; swapping two of these doubles would still compile and would mix
// up size and position.
std::optional<PanelGeometry> load_panel_geometry(const fs::path& data_dir) {
  auto j = read_json_file(data_dir / kPanelGeometryFile, geometry_schema());
  if (!j) return std::nullopt;
  return PanelGeometry{(*j)["width"].get<double>(), (*j)["height"].get<double>(), (*j)["x"].get<double>(),
                       (*j)["y"].get<double>()};
}

// Written as bare text with no line end, because read_theme takes the whole file as the word.
Status save_theme_file(const fs::path& data_dir, std::string_view mode, const BeforeRename& before_rename) {
  return write_file(data_dir, kThemeFile, mode, before_rename);
}

Status save_pet_position_file(const fs::path& data_dir, const PetPosition& p, const BeforeRename& before_rename) {
  return write_numbers(data_dir, kPetPositionFile, {{"x", p.x}, {"y", p.y}}, before_rename);
}

// Skips write_numbers: the record holds text and flags, so there is no number to check.
Status save_pet_settings_file(const fs::path& data_dir, const PetSettings& settings,
                              const BeforeRename& before_rename) {
  return write_file(data_dir, kPetSettingsFile, nj::pretty(settings_record(settings)), before_rename);
}

Status save_panel_geometry_file(const fs::path& data_dir, const PanelGeometry& g, const BeforeRename& before_rename) {
  return write_numbers(data_dir, kPanelGeometryFile, {{"width", g.width}, {"height", g.height}, {"x", g.x}, {"y", g.y}},
                       before_rename);
}

// One line for the reply, where the file gets the indented form of the same record.
std::string pet_settings_json(const PetSettings& settings) { return nj::compact(settings_record(settings)); }

// Loads first so that the other three settings survive the rewrite; if the file cannot be used,
// their defaults are written. The window and the event follow even when the write fails.
void set_desktop_pet_hidden(app::AppHandle& app, bool hidden) {
  auto settings = load_pet_settings(app.data_dir());
  settings.desktop_pet_hidden = hidden;
  report(save_pet_settings_file(app.data_dir(), settings), kPetSettingsFile);
  apply_pet_hidden(app, hidden);
}

app::Reply save_theme(app::Invocation& call) {
  report(save_theme_file(call.app.data_dir(), call.args.text("mode")), kThemeFile);
  return app::reply_null();
}

app::Reply save_pet_position(app::Invocation& call) {
  report(save_pet_position_file(call.app.data_dir(), {call.args.number("x"), call.args.number("y")}), kPetPositionFile);
  return app::reply_null();
}

// Null tells the page that no usable position is stored, which differs from a position of 0, 0.
app::Reply get_pet_position(app::Invocation& call) {
  auto p = load_pet_position(call.app.data_dir());
  if (!p) return app::reply_null();
  nlohmann::ordered_json j;
  j["x"] = p->x;
  j["y"] = p->y;
  return app::reply_json(j);
}

// Starts from the stored record because two arguments are optional: leaving out singleWindowFocus
// or desktopPetHidden keeps the stored value.
app::Reply save_pet_settings(app::Invocation& call) {
  auto settings = load_pet_settings(call.app.data_dir());
  settings.bubble_level = call.args.text("bubbleLevel");
  settings.show_source_badge = call.args.boolean("showSourceBadge");
  if (auto focus = call.args.opt_bool("singleWindowFocus")) settings.single_window_focus = *focus;
  // Kept as an optional because it also decides, after the write, whether to act on the window. A
  // value equal to the stored one still hides or shows it and sends the event.
  const auto hidden = call.args.opt_bool("desktopPetHidden");
  if (hidden) settings.desktop_pet_hidden = *hidden;
  report(save_pet_settings_file(call.app.data_dir(), settings), kPetSettingsFile);
  if (hidden) apply_pet_hidden(call.app, *hidden);
  return app::reply_null();
}

// Does not reply null: without a usable file the page gets the defaults.
app::Reply get_pet_settings(app::Invocation& call) { return pet_settings_json(load_pet_settings(call.app.data_dir())); }

app::Reply save_panel_geometry(app::Invocation& call) {
  const PanelGeometry g{call.args.number("width"), call.args.number("height"), call.args.number("x"),
                        call.args.number("y")};
  report(save_panel_geometry_file(call.app.data_dir(), g), kPanelGeometryFile);
  return app::reply_null();
}

Status open_panel_window(app::AppHandle& app) {
  auto windows = app.try_state<platform::WindowHost>();
  if (!windows) return fail("open panel: there are no windows (the program runs headless)");
  // Two opens at once (tray and page) must not race between the check and the build.
  static std::mutex mu;
  // Held until create returns, so a second caller waits, then finds the panel and only shows and
  // focuses it.
  std::lock_guard lk(mu);
  if (windows->exists(kPanelLabel)) {
    (void)windows->show(kPanelLabel);
    (void)windows->focus(kPanelLabel);
    return {};
  }
  // Theme and geometry are read at this moment only; saving them later does not change a panel
  // that is already open.
  return windows->create(panel_window_spec(read_theme(app.data_dir()), load_panel_geometry(app.data_dir())));
}

app::Reply open_panel(app::Invocation& call) {
  if (auto st = open_panel_window(call.app); !st) return fail(st.error());
  return app::reply_null();
}

}  // namespace nimbet::desktop
