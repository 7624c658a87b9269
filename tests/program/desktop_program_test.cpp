/*
 * Checks the desktop shell against a fake window host, tray, file opener and autostart store. A
 * World joins an app rig, the window host and the command bridge, and tests act either by calling
 * the program's window and setup functions directly or by sending a command name with JSON text
 * through the bridge. They then read back the window state and the calls the fakes recorded. Fakes
 * a command needs are registered on the app before that command is called, and injected failures
 * show which errors are swallowed and which reach the caller.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account/account.h"
#include "app/app_config.h"
#include "app/lib.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "desktop/pet_commands.h"
#include "desktop/windows.h"
#include "fakes/app_rig.h"
#include "fakes/fake_account_service.h"
#include "fakes/manual_timer.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"
#include "pets/zededu_manager.h"
#include "platform/fake/fake_autostart_store.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_tray_host.h"
#include "platform/fake/fake_window_host.h"
#include "program/command_table.h"
#include "program/desktop_setup.h"
#include "program/program.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;
namespace fs = std::filesystem;

namespace {

// The window host sits behind a shared pointer because the app gets a share through manage, while
// the tests go on steering the same object.
struct World : test::AppRig {
  std::shared_ptr<platform::FakeWindowHost> windows = std::make_shared<platform::FakeWindowHost>();
  CommandBridge bridge{app, command_table()};

  World() { app.manage<platform::WindowHost>(windows); }
  // Flattens a command's result into one string, the JSON reply as it is or the error text behind
  // "err:", so that both outcomes can be checked with a plain comparison.
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = call_command(bridge, cmd, args);
    return r ? *r : "err:" + r.error();
  }
};

TEST(WindowEventRule, AClosedPanelIsHiddenAndLivesOn) {
  World world;
  platform::FakeWindowHost& windows = *world.windows;
  // The rule's return value decides the close: request_close gives true below when the close was
  // stopped, and false when the window really goes.
  windows.set_event_handler([&](std::string_view label, platform::WindowEvent e) {
    return on_window_event(world.app, windows, label, e);
  });
  ASSERT_TRUE(windows.create(desktop::mini_window_spec()));
  ASSERT_TRUE(windows.create(desktop::panel_window_spec("system", std::nullopt)));
  EXPECT_TRUE(windows.request_close("panel"));
  ASSERT_TRUE(windows.window("panel").has_value());
  EXPECT_FALSE(windows.window("panel")->visible);

  windows.fail("hide", "BadWindow");  // ignored: the close is still prevented
  EXPECT_TRUE(windows.request_close("panel"));
  EXPECT_TRUE(windows.window("panel").has_value());

  EXPECT_FALSE(windows.request_close("mini"));  // not intercepted
  EXPECT_FALSE(windows.window("mini").has_value());
}

// The pet page's web process ended: until the page comes back the pet shows nothing and
// catches no click where it was, and what the page then sends reaches the window again.
TEST(WindowEventRule, AnEndedPetPageNeitherShowsNorCatchesClicksUntilItIsBack) {
  World world;
  auto& windows = *world.windows;
  windows.set_event_handler([&](std::string_view label, platform::WindowEvent e) {
    return on_window_event(world.app, windows, label, e);
  });
  ASSERT_TRUE(windows.create(desktop::mini_window_spec()));
  ASSERT_TRUE(windows.create(desktop::panel_window_spec("system", std::nullopt)));
  ASSERT_TRUE(windows.set_position("mini", 100, 50));
  ASSERT_TRUE(windows.show("mini"));
  desktop::start_hit_test(world.app);
  // The pet window stands at 100,50, so 105,55 lies just inside its corner and within the reported
  // rectangle 0,0,10,10, while 300,300 lies outside that rectangle.
  const platform::PhysicalPoint on_pet{105, 55}, beside{300, 300};
  // Runs before the page ends and again after it returns, so the same report must have the same
  // effect both times. The rectangles go in first, then the timers run with the cursor on the pet,
  // and only then are the drawn area and the click setting read.
  auto pet_is_back = [&] {
    EXPECT_EQ(world.call("set_pet_hit_rects", R"({"rects":[[0,0,10,10]]})"), "null");
    windows.cursor = on_pet;
    windows.run_timers();
    EXPECT_EQ(windows.window("mini")->drawn, (std::vector<platform::LogicalRect>{{0, 0, 10, 10}}));
    EXPECT_FALSE(windows.window("mini")->ignores_cursor);
  };
  pet_is_back();

  windows.clear_calls();
  windows.end_page("panel");  // nothing to forget
  EXPECT_TRUE(windows.calls().empty());

  windows.end_page("mini");
  // Moving onto the pet, away and back again shows that no cursor move revives the old rectangles.
  for (auto at : {on_pet, beside, on_pet}) {
    windows.cursor = at;
    windows.run_timers();
    EXPECT_FALSE(windows.window("mini")->drawn.has_value());
    EXPECT_TRUE(windows.window("mini")->ignores_cursor) << at.x;
  }
  // The page that comes back sends what the old one sent, and hears where the cursor is.
  world.events.clear();
  pet_is_back();
  // The events were cleared before the page came back, so one left over from the first round
  // cannot satisfy this check. The last one counts, as it holds the latest answer.
  const auto told = world.events.named("window:pointer-inside");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().payload, "true");
}

TEST(SecondInstance, ShowsAndFocusesAnExistingPanelOnly) {
  platform::FakeWindowHost windows;
  ASSERT_TRUE(windows.create(desktop::mini_window_spec()));
  windows.clear_calls();
  on_second_instance(windows);
  EXPECT_TRUE(windows.calls().empty());
  EXPECT_FALSE(windows.window("panel").has_value());

  auto panel = desktop::panel_window_spec("system", std::nullopt);
  // Starts hidden, the state a closed panel is left in, so that showing it is part of what is
  // tested.
  panel.visible = false;
  ASSERT_TRUE(windows.create(panel));
  windows.clear_calls();
  windows.fail("show", "BadWindow");  // each failure ignored, the other still runs
  on_second_instance(windows);
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"show panel", "focus panel"}));
  EXPECT_EQ(windows.window("panel")->focused, 1);
  EXPECT_FALSE(windows.window("mini")->visible);
}

TEST(DesktopSetup, PetWindowTrayAndPageFolders) {
  World w;
  test::ManualTimer timer;
  platform::FakeTrayHost tray;
  desktop::LocalFileScope files;
  test::TempDir runtime;
  DesktopSetup setup(timer, *w.windows, tray, runtime.path(), files);
  ASSERT_TRUE(w.windows->create(desktop::mini_window_spec()));

  // Works on the window created just before: its spec leaves it hidden, and this call places it
  // and shows it.
  setup.setup_pet_window(w.app);
  auto mini = w.windows->window("mini");
  EXPECT_EQ(std::tuple(mini->x, mini->y, mini->visible), std::tuple(1100, 340, true));

  // Fixes the language before the tray is built, since the item text expected below is the English
  // one.
  test::ScopedEnv lang("NT_LANG", "en");
  ASSERT_TRUE(setup.build_tray(w.app));
  ASSERT_TRUE(tray.spec().has_value());
  EXPECT_EQ(tray.spec()->items.front().text, "Open Nimbet");
  EXPECT_TRUE(fs::exists(runtime.path() / "cn.nimbet.desktop-tray.png"));
  tray.click("hide_pet");
  EXPECT_FALSE(w.windows->window("mini")->visible);
  tray.click("open_panel");  // a task on the runtime
  // The panel appears some time after the click. This polls up to 200 times with 5 ms sleeps,
  // about one second, and the expectation after it turns a timeout into a plain failure instead of
  // a hang.
  for (int i = 0; i < 200 && !w.windows->window("panel"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(w.windows->window("panel").has_value());

  // Building each manager adds one folder to the file scope given to the setup. The comparison
  // below is ordered, so the pets folder must be added before the avatar cache.
  auto pets = setup.new_zededu_manager(w.app.data_dir());
  (void)setup.new_account_manager(w.app.data_dir(), w.clock, nullptr);
  const auto folders = files.folders();
  EXPECT_EQ(folders, (std::vector<fs::path>{pets->pets_dir(), w.app.data_dir() / "avatar_cache"}));
}

TEST(DesktopCommands, UpdateCheckAgainstTheAccountServiceFromTheEnvironment) {
  World w;
  test::FakeAccountService service;
  // Takes the fake's address, so the service has to be built first.
  test::ScopedServiceUrl url(service.base_url());
  // A service with only a Windows release answers this build 404: no update, no Windows download.
  service.script("GET", "/app/latest-version?platform=windows_desktop",
                 test::Answer::json(200, R"({"latest_version":"9.0.0","download_url":"https://dl/Nimbet-Setup.exe"})"));
  // The 404 is no error for the caller: the latest version is empty, the site root stands in for
  // the download address and the update flag is false.
  EXPECT_EQ(w.call("check_app_update"),
            std::string(R"({"current_version":"0.1.0","latest_version":"","download_url":")") + std::string(kSiteRootUrl) +
                R"(","release_notes":null,"update_available":false})");
  service.script("GET", "/app/latest-version?platform=linux_desktop",
                 test::Answer::json(200, R"({"latest_version":"0.1.1","download_url":"https://dl"})"));
  // 0.1.1 is newer than the build's own 0.1.0, so the flag turns true and the service's download
  // address is passed on.
  EXPECT_EQ(w.call("check_app_update"),
            R"({"current_version":"0.1.0","latest_version":"0.1.1","download_url":"https://dl","release_notes":null,"update_available":true})");
  // Two checks give two requests, so the first answer is not reused for the second.
  ASSERT_EQ(service.requests().size(), 2u);
  for (const auto& r : service.requests()) EXPECT_EQ(r.target, "/app/latest-version?platform=linux_desktop");
}

TEST(DesktopCommands, WebsiteAutostartAndPanelThroughTheBridge) {
  World w;
  auto opener = std::make_shared<platform::FakeFileOpener>();
  w.app.manage<platform::FileOpener>(opener);
  // The url argument does not choose what is opened: another site, null and a missing key each
  // lead to the site root, as the three recorded entries show.
  EXPECT_EQ(w.call("open_update_website", R"({"url":"https://elsewhere.example/x"})"), "null");
  EXPECT_EQ(w.call("open_update_website", R"({"url":null})"), "null");
  opener->fail_with("No such file or directory");
  EXPECT_EQ(w.call("open_update_website"), "err:No such file or directory");
  EXPECT_EQ(opener->opened(), (std::vector<std::string>(3, std::string(kSiteRootUrl))));

  auto store = std::make_shared<platform::FakeAutostartStore>();
  w.app.manage<platform::AutostartStore>(store);
  // A fixed path keeps the test independent of where its own binary lies.
  w.app.manage<platform::ExecutablePath>(std::make_shared<platform::FakeExecutablePath>(fs::path("/opt/n/nimbet")));
  EXPECT_EQ(w.call("autostart_enabled"), "false");
  EXPECT_EQ(w.call("autostart_set", R"({"enabled":true})"), "null");
  EXPECT_EQ(w.call("autostart_enabled"), "true");
  // A missing key is reported with the names of both the argument and the command.
  EXPECT_EQ(w.call("autostart_set", "{}"),
            "err:invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled");
  // Disabling deletes the stored entry, so a failing delete comes back as the command's error
  // behind its own prefix.
  store->delete_error_ = "Permission denied";
  EXPECT_EQ(w.call("autostart_set", R"({"enabled":false})"), "err:Disable autostart failed: Permission denied");
  EXPECT_EQ(w.call("autostart_enabled"), "true");  // still tells the truth

  // No window exists in this test yet, so the command has to create the panel. The panel is there
  // once the reply has come, so no polling is needed as after the tray click.
  EXPECT_EQ(w.call("open_panel"), "null");
  EXPECT_TRUE(w.windows->window("panel")->visible);
}

}  // namespace
