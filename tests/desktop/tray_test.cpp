/*
 * Covers the tray from its pure parts up to a built tray: language choice, the menu list, which
 * icon events open the panel, then build_tray itself. The build tests pass the embedded icon, a
 * temporary runtime folder and the callbacks of a Recorded object to build_tray. The fake host
 * keeps the resulting spec and replays clicks, and Recorded shows which callbacks ran and in what
 * order.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/embedded_file.h"
#include "core/files.h"
#include "desktop/tray.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_tray_host.h"

using namespace nimbet;
using namespace nimbet::desktop;
using platform::IconEventKind;
using platform::MouseButton;

namespace {

// Moves the map into the returned closure, so the lookup does not depend on the caller's map. An
// absent name gives nullopt, while a blank value comes back as text, which lets a case tell
// "unset" from "set to a space".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// A value of "C", blank or broken UTF-8 is passed over: NT_LANG=C with LANG=en_US.UTF-8 gives
// English although the system says zh-CN. A usable but unknown value ends the search with Chinese:
// NT_LANG=e wins over the system's en-US.
TEST(TrayLanguage, EnvironmentThenSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> system;
    TrayLanguage language;
  } cases[] = {
      {{{"NT_LANG", "en"}}, "zh-CN", TrayLanguage::English},
      {{{"NT_LANG", "C"}, {"LANG", "en_US.UTF-8"}}, "zh-CN", TrayLanguage::English},
      {{{"LANGUAGE", " "}, {"LC_ALL", "zh_CN@pinyin"}, {"LANG", "en_US.UTF-8"}}, "en-US", TrayLanguage::Chinese},
      {{{"LANG", "en_US.\xff"}}, "en_GB", TrayLanguage::English},
      {{{"LANG", "\xff"}}, "zh-CN", TrayLanguage::Chinese},
      {{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, std::nullopt, TrayLanguage::English},
      {{{"NT_LANG", "e"}}, "en-US", TrayLanguage::Chinese},
      {{}, "fr-FR", TrayLanguage::Chinese},
      {{}, "e", TrayLanguage::Chinese},
      {{}, "", TrayLanguage::Chinese},
      {{}, std::nullopt, TrayLanguage::Chinese},
      {{}, "en_US.UTF-8", TrayLanguage::English},
  };
  for (const auto& c : cases) {
    const platform::FakeSystemLocale locale(c.system);
    EXPECT_EQ(tray_language(env_of(c.env), locale), c.language) << c.system.value_or("(fails)");
  }
  // Normalising trims, cuts the charset and the modifier, lower-cases and turns the underscore
  // into a hyphen.
  EXPECT_EQ(normalise_locale(" en_US.UTF-8@euro"), "en-us");
  EXPECT_EQ(normalise_locale("C"), "c");
}

TEST(TrayMenu, ItemsInOrderInBothLanguages) {
  // Joining id and text lets one vector comparison pin the order, the ids and the wording
  // together.
  auto texts = [](TrayLanguage l) {
    std::vector<std::string> out;
    for (const auto& i : tray_items(l)) out.push_back(i.id + "=" + i.text);
    return out;
  };
  EXPECT_EQ(texts(TrayLanguage::English),
            (std::vector<std::string>{"open_panel=Open Nimbet", "show_pet=Show Desktop Pet",
                                      "hide_pet=Hide Desktop Pet", "quit=Quit"}));
  EXPECT_EQ(texts(TrayLanguage::Chinese), (std::vector<std::string>{"open_panel=打开 Nimbet", "show_pet=显示桌面宠物",
                                                                    "hide_pet=隐藏桌面宠物", "quit=退出"}));
}

// Of the 18 pairs of kind and button just two are true. A left click brings a press and a release,
// so accepting both would open the panel twice.
TEST(TrayIcon, OnlyALeftReleaseOrDoubleClickOpensThePanel) {
  for (auto kind : {IconEventKind::Press, IconEventKind::Release, IconEventKind::DoubleClick, IconEventKind::Enter,
                    IconEventKind::Move, IconEventKind::Leave}) {
    for (auto button : {MouseButton::Left, MouseButton::Middle, MouseButton::Right}) {
      const bool expected = button == MouseButton::Left &&
                            (kind == IconEventKind::Release || kind == IconEventKind::DoubleClick);
      EXPECT_EQ(icon_opens_panel({kind, button}), expected);
    }
  }
}

// The callbacks capture this, so a Recorded must stay in place and alive while the host can still
// call them. The flag passed to the second callback means hidden: true is logged as "hide".
struct Recorded {
  std::vector<std::string> calls;
  TrayActions actions() {
    return {[this] { calls.push_back("quit"); }, [this](bool h) { calls.push_back(h ? "hide" : "show"); },
            [this] { calls.push_back("open"); }};
  }
};

TEST(Tray, BuildsFromTheBuiltInIconAndDispatchesClicks) {
  test::TempDir runtime;
  platform::FakeTrayHost host;
  Recorded rec;
  const auto icon = find_embedded(embedded_icon_files(), "tray.png");
  ASSERT_TRUE(icon.has_value());
  ASSERT_TRUE(build_tray(host, *icon, runtime.path(), TrayLanguage::English, rec.actions()));
  const auto spec = host.spec();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->title, "Nimbet");
  EXPECT_EQ(spec->icon_png, runtime.path() / kTrayIconFile);
  // The spec carries a path and not the bytes, so the build has to have written the icon into the
  // runtime folder unchanged.
  EXPECT_EQ(*files::read_file(spec->icon_png), *icon);
  ASSERT_EQ(spec->items.size(), 4u);

  // Five clicks leave four entries, because the unknown id reaches no callback. The left double
  // click then adds the last "open" and the right release adds nothing.
  for (auto id : {"open_panel", "show_pet", "hide_pet", "nonsense", "quit"}) host.click(id);
  host.icon_event({IconEventKind::DoubleClick, MouseButton::Left});
  host.icon_event({IconEventKind::Release, MouseButton::Right});
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"open", "show", "hide", "quit", "open"}));
}

TEST(Tray, AnIconThatDoesNotDecodeStopsTheBuild) {
  test::TempDir runtime;
  platform::FakeTrayHost host;
  Recorded rec;
  const auto icon = *find_embedded(embedded_icon_files(), "tray.png");
  // The half icon still begins like a real PNG, so looking at its signature alone would accept it.
  for (std::string bad : {std::string("not a png"), std::string(), std::string(icon.substr(0, icon.size() / 2))}) {
    auto st = build_tray(host, bad, runtime.path(), TrayLanguage::English, rec.actions());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "failed to load tray icon");
  }
  // The failed builds must stop before the host receives a spec.
  EXPECT_FALSE(host.spec().has_value());
  // The whole icon decodes, so the half above failed because it was cut short.
  EXPECT_TRUE(decode_tray_icon(icon));
}

}  // namespace
