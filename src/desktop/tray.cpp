/*
 * Builds the desktop tray and turns its events into calls on the application. tray_language picks
 * the language, and build_tray checks the icon, writes it to disk and gives the host a spec with
 * two callbacks. A menu id or an icon event then goes through handle_tray_menu or handle_tray_icon
 * to one shared TrayActions, which tray_actions can fill with actions bound to an AppHandle.
 */
#include "desktop/tray.h"

#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/app_config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "desktop/panel_commands.h"

namespace nimbet::desktop {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string normalise_locale(std::string_view value) {
  // The cut comes before the trimming, so blanks left in front of a suffix go too. "zh_CN.UTF-8"
  // is cut to "zh_CN" and returned as "zh-cn"; without "." or "@" the whole value is kept.
  value = value.substr(0, value.find_first_of(".@"));
  std::string out(text::trim(value));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return text::ascii_lower(out);
}

TrayLanguage tray_language(const EnvLookup& env, const platform::SystemLocale& locale) {
  std::optional<std::string> decided;
  for (const char* name : {"NT_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v || !utf8::is_valid(*v)) continue;
    auto n = normalise_locale(*v);
    // "C" and "C.UTF-8" both end as "c", which names no language, so the search goes on: LC_ALL=C
    // with LANG=en_US.UTF-8 gives "en-us" and English.
    if (n.empty() || n == "c") continue;
    decided = std::move(n);
    break;
  }
  if (!decided) {
    auto system = locale.default_locale();
    decided = system && !system->empty() ? normalise_locale(*system) : std::string("zh");
  }
  return decided->size() >= 2 && decided->starts_with("en") ? TrayLanguage::English : TrayLanguage::Chinese;
}

std::vector<platform::TrayMenuItem> tray_items(TrayLanguage language) {
  const bool en = language == TrayLanguage::English;
  return {{"open_panel", en ? "Open Nimbet" : "打开 Nimbet"},
          {"show_pet", en ? "Show Desktop Pet" : "显示桌面宠物"},
          {"hide_pet", en ? "Hide Desktop Pet" : "隐藏桌面宠物"},
          {"quit", en ? "Quit" : "退出"}};
}

bool icon_opens_panel(const platform::TrayIconEvent& event) {
  return event.button == platform::MouseButton::Left &&
         (event.kind == platform::IconEventKind::Release || event.kind == platform::IconEventKind::DoubleClick);
}

Status decode_tray_icon(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return fail("failed to load tray icon");
  }
  // The format must be set between the two reads, because PNG_IMAGE_SIZE is computed from it: a 32
  // × 32 icon as RGBA needs 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::unique_ptr<png_byte[]> pixels(new png_byte[PNG_IMAGE_SIZE(image)]);
  // The pixels are thrown away; reading them shows that the image data decodes, not just the
  // header.
  if (!png_image_finish_read(&image, nullptr, pixels.get(), 0, nullptr)) {
    png_image_free(&image);
    return fail("failed to load tray icon");
  }
  return {};
}

void handle_tray_menu(std::string_view item_id, const TrayActions& actions) {
  if (item_id == "quit") {
    actions.quit();
  } else if (item_id == "show_pet") {
    actions.set_pet_hidden(false);
  } else if (item_id == "hide_pet") {
    actions.set_pet_hidden(true);
  } else if (item_id == "open_panel") {
    actions.open_panel();
  }
}

void handle_tray_icon(const platform::TrayIconEvent& event, const TrayActions& actions) {
  if (icon_opens_panel(event)) actions.open_panel();
}

// The actions hold a reference to `app`, so it must outlive them and the tasks that open_panel
// posts.
TrayActions tray_actions(app::AppHandle& app) {
  TrayActions a;
  a.quit = [] {
    // Every module's logger writes to the same sinks: flushing one flushes them all.
    log::get("tray")->flush();
    ::_exit(0);
  };
  a.set_pet_hidden = [&app](bool hidden) { set_desktop_pet_hidden(app, hidden); };
  a.open_panel = [&app] {
    if (auto* io = app.runtime()) {
      boost::asio::post(*io, [&app] { (void)open_panel_window(app); });
    }
  };
  return a;
}

Status build_tray(platform::TrayHost& host, std::string_view png, const std::filesystem::path& runtime_dir,
                  TrayLanguage language, TrayActions actions) {
  // Decoding first keeps a broken PNG from replacing an icon file that is already there.
  if (auto st = decode_tray_icon(png); !st) return st;
  const auto icon = runtime_dir / kTrayIconFile;
  if (auto st = files::write_atomic(icon, png); !st) return fail("tray icon: " + st.error());
  platform::TraySpec spec{std::string(app::kAppIdentifier), std::string(app::kProductName), icon,
                          tray_items(language)};
  // The callbacks can run after this function has returned, so both share ownership of the
  // actions.
  auto shared = std::make_shared<TrayActions>(std::move(actions));
  return host.build(
      spec, [shared](std::string_view id) { handle_tray_menu(id, *shared); },
      [shared](const platform::TrayIconEvent& e) { handle_tray_icon(e, *shared); });
}

}  // namespace nimbet::desktop
