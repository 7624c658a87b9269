/*
 * Covers how the panel and mini windows are described, how the panel is opened through a function
 * or a command, and how hiding the pet is announced. The spec tests only compare returned values.
 * The others run against a World, whose fake window host records calls in order, so they can tell
 * creating a window from showing one that exists.
 */
#include <gtest/gtest.h>

#include "app/lib.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "desktop/panel_commands.h"
#include "desktop/windows.h"
#include "fakes/app_rig.h"
#include "platform/fake/fake_window_host.h"

using namespace nimbet;
using namespace nimbet::desktop;
using platform::WindowTheme;

namespace {

struct World : test::AppRig {
  std::shared_ptr<platform::FakeWindowHost> windows = std::make_shared<platform::FakeWindowHost>();
  // Registered under the interface type, which is how the code under test asks for it. The test
  // keeps its own shared pointer to the same fake for inspecting and failing calls.
  World() { app.manage<platform::WindowHost>(windows); }
};

TEST(PanelWindow, SpecFromThemeAndGeometry) {
  const auto plain = panel_window_spec("system", std::nullopt);
  EXPECT_EQ(plain.label, "panel");
  EXPECT_EQ(plain.page, "index.html#/panel");
  EXPECT_EQ(plain.title, "Nimbet");
  EXPECT_EQ(std::pair(plain.width, plain.height), std::pair(960, 600));
  EXPECT_EQ(std::pair(plain.min_width, plain.min_height), std::pair(720, 480));
  EXPECT_FALSE(plain.x.has_value());  // centred
  EXPECT_TRUE(plain.decorated && plain.resizable && plain.visible);
  EXPECT_FALSE(plain.keep_above || plain.skip_taskbar || plain.transparent);

  const auto stored = panel_window_spec("system", PanelGeometry{1000, 700, 50, 40});
  EXPECT_EQ(std::tuple(stored.width, stored.height, *stored.x, *stored.y), std::tuple(1000, 700, 50, 40));
  // Stored geometry is rounded and clamped to the signed 16-bit range before use: 1e300 becomes
  // 32767, -1e300 becomes -32768, NaN becomes 0 and 7.6 becomes 8.
  const auto wild = panel_window_spec("system", PanelGeometry{1e300, -1e300, NAN, 7.6});
  EXPECT_EQ(std::tuple(wild.width, wild.height, *wild.x, *wild.y), std::tuple(32767, -32768, 0, 8));

  // Only the exact words "light" and "dark" choose a theme; a different case, a trailing newline
  // or an empty string falls back to the system theme.
  const std::pair<const char*, WindowTheme> themes[] = {
      {"light", WindowTheme::Light}, {"dark", WindowTheme::Dark},    {"Dark", WindowTheme::System},
      {"dark\n", WindowTheme::System}, {"system", WindowTheme::System}, {"", WindowTheme::System}};
  for (const auto& [word, theme] : themes) EXPECT_EQ(panel_window_spec(word, std::nullopt).theme, theme) << word;
}

TEST(PanelWindow, MiniSpec) {
  const auto mini = mini_window_spec();
  EXPECT_EQ(mini.label, "mini");
  EXPECT_EQ(mini.page, "index.html#/mini");
  EXPECT_EQ(mini.title, "Nimbet");
  // The window starts invisible and far off at -9999,-9999; setup_pet_window gives it its real
  // place later.
  EXPECT_EQ(std::tuple(mini.width, mini.height, *mini.x, *mini.y), std::tuple(360, 280, -9999, -9999));
  EXPECT_FALSE(mini.visible || mini.decorated || mini.resizable);
  EXPECT_TRUE(mini.keep_above && mini.skip_taskbar && mini.transparent);
}

TEST(PanelWindow, CreatedOnceThenShownAndFocused) {
  World w;
  ASSERT_TRUE(open_panel_window(w.app));
  auto panel = w.windows->window("panel");
  ASSERT_TRUE(panel.has_value());
  EXPECT_TRUE(panel->visible);
  EXPECT_EQ(panel->spec.width, 960);

  // Hiding keeps the window in existence, so the next open must find it and show it again instead
  // of creating a second one.
  ASSERT_TRUE(w.windows->hide("panel"));
  w.windows->clear_calls();
  ASSERT_TRUE(open_panel_window(w.app));
  EXPECT_EQ(w.windows->calls(), (std::vector<std::string>{"show panel", "focus panel"}));
  EXPECT_TRUE(w.windows->window("panel")->visible);

  // Failures to show or focus an existing panel are not the caller's.
  w.windows->fail("show", "BadWindow");
  w.windows->fail("focus", "BadMatch");
  // The panel already exists, so open still reports success although both calls fail. Only a
  // failed create is returned, as the next test shows.
  EXPECT_TRUE(open_panel_window(w.app));
}

TEST(PanelWindow, AFailedBuildIsTheReply) {
  World w;
  w.windows->fail("create", "cannot create the web view");
  auto st = open_panel_window(w.app);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "cannot create the web view");

  RecordingEventSink events;
  ManualClock clock{0};
  // This app has no window host registered, and opening the panel must then return an error.
  app::AppHandle headless(events, clock, "/nonexistent", "/nonexistent");
  EXPECT_FALSE(open_panel_window(headless).has_value());
}

TEST(PanelWindow, OpenPanelCommandRunsOnTheRuntime) {
  World w;
  app::CommandBridge bridge(w.app, {{"open_panel", app::Exec::Async, {}, {open_panel, {}}}});
  EXPECT_EQ(app::call_command(bridge, "open_panel", "{}").value_or("err"), "null");
  EXPECT_EQ(app::call_command(bridge, "open_panel", "{}").value_or("err"), "null");
  // Both replies are null, so only the call list shows that the second command reused the window.
  EXPECT_EQ(w.windows->calls(), (std::vector<std::string>{"create panel", "show panel", "focus panel"}));
}

TEST(DesktopPetHidden, ShowsOrHidesMiniAndTellsEveryWindow) {
  World w;
  // The mini spec is invisible, so the first call below has a real change to make.
  ASSERT_TRUE(w.windows->create(mini_window_spec()));
  set_desktop_pet_hidden(w.app, false);
  EXPECT_TRUE(w.windows->window("mini")->visible);
  set_desktop_pet_hidden(w.app, true);
  EXPECT_FALSE(w.windows->window("mini")->visible);
  // The payload is the hidden flag itself, so showing the pet sends "false". An empty window name
  // marks an event for every window.
  const auto sent = w.events.named("settings:desktop-pet-hidden");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "false");
  EXPECT_EQ(sent[1].payload, "true");
  EXPECT_EQ(sent[1].window, "");
}

}  // namespace
