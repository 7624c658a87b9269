// The window settings files: bytes written, the readers' rules, atomic replacement, and the
// settings commands with the pet window and the event.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/lib.h"
#include "core/files.h"
#include "desktop/panel_commands.h"
#include "desktop/pet_commands.h"
#include "desktop/windows.h"
#include "fakes/app_rig.h"
#include "platform/fake/fake_window_host.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::desktop;
namespace fs = std::filesystem;

namespace {

// Ties the app rig to a command bridge and, unless told otherwise, a fake window host, so a test
// can send a command as text and then look at the files, window calls and events it caused. Those
// effects are read from three separate places, which lets a test prove that one happened without
// another.
struct Rig : test::AppRig {
  std::shared_ptr<platform::FakeWindowHost> windows;
  // Initialised before the constructor body runs, so the window host is registered in the app
  // after the bridge already exists.
  app::CommandBridge bridge{app, program::command_table()};
  explicit Rig(bool with_windows = true) {
    // With false, windows stays null and no host is registered. A headless test must not
    // dereference it.
    if (with_windows) {
      windows = std::make_shared<platform::FakeWindowHost>();
      app.manage<platform::WindowHost>(windows);
    }
  }
  fs::path data() const { return app.data_dir(); }
  // Folds success and failure into one string: a reply comes back as it is, an error behind
  // "error: ". A test that expects "null" therefore also fails on an error, with the error's text
  // in the output.
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = app::call_command(bridge, cmd, args);
    return r ? *r : "error: " + r.error();
  }
  std::string file(std::string_view name) const { return files::read_file(data() / name).value_or("<none>"); }
  // Stores the text directly, past the save functions, so tests can plant content those would not
  // write. Binary mode keeps "\n" as one byte on each platform, and opening the stream drops what
  // the file held before.
  void put(std::string_view name, std::string_view text) const {
    fs::create_directories(data());
    std::ofstream(data() / name, std::ios::binary) << text;
  }
  // Joins window and payload with a bar, so "|true" is an event with an empty window name and the
  // payload true. The list covers the whole life of the rig; nothing here clears it.
  std::vector<std::string> hidden_events() const {
    std::vector<std::string> out;
    for (const auto& e : events.named("settings:desktop-pet-hidden")) out.push_back(e.window + "|" + e.payload);
    return out;
  }
};

// Compares whole files, so indentation, key order, the ".0" on whole numbers and the absent final
// newline are all part of what is fixed here.
TEST(SettingsFiles, CommandsWriteTheseBytes) {
  Rig r;
  const struct {
    const char* cmd;
    const char* args;
    const char* file;
    const char* bytes;
  } cases[] = {
      {"save_panel_geometry", R"({"width":960,"height":600,"x":50,"y":40})", "panel_geometry.json",
       "{\n  \"width\": 960.0,\n  \"height\": 600.0,\n  \"x\": 50.0,\n  \"y\": 40.0\n}"},
      {"save_pet_position", R"({"x":1100.5,"y":-3})", "pet_position.json", "{\n  \"x\": 1100.5,\n  \"y\": -3.0\n}"},
      {"save_pet_position", R"({"x":0.1,"y":1e300})", "pet_position.json", "{\n  \"x\": 0.1,\n  \"y\": 1e+300\n}"},
      {"save_pet_settings", R"({"bubbleLevel":"detailed","showSourceBadge":false})", "pet_settings.json",
       "{\n  \"bubble_level\": \"detailed\",\n  \"show_source_badge\": false,\n  \"single_window_focus\": true,\n"
       "  \"desktop_pet_hidden\": false\n}"},
      {"save_theme", R"({"mode":"dark"})", "theme.txt", "dark"},
  };
  // The cases share one rig and run in order. The second pet position replaces the first, which is
  // why the checks after the loop expect 0.1 and 1e300.
  for (const auto& c : cases) {
    EXPECT_EQ(r.call(c.cmd, c.args), "null") << c.cmd;
    EXPECT_EQ(r.file(c.file), c.bytes) << c.cmd << " " << c.args;
  }
  // What was written reads back the same.
  EXPECT_EQ(load_pet_position(r.data())->y, 1e300);
  // The reply is compact JSON, while the file holds the same values indented over several lines.
  EXPECT_EQ(r.call("get_pet_position"), R"({"x":0.1,"y":1e+300})");
  EXPECT_EQ(load_panel_geometry(r.data())->width, 960.0);
}

// The missing-file checks have to come first, because the first put creates the data folder.
TEST(SettingsFiles, ReadersTakeOnlyWhatTheRulesAllow) {
  Rig r;
  EXPECT_EQ(read_theme(r.data()), "system");
  EXPECT_FALSE(load_pet_position(r.data()));
  EXPECT_EQ(load_pet_settings(r.data()), PetSettings{});
  EXPECT_FALSE(fs::exists(r.data()));  // readers create nothing

  // The theme is returned byte for byte, newline included, and is not checked against known names.
  // A byte 0xff cannot occur in UTF-8, and then the whole text is dropped for "system", not just
  // the bad byte.
  r.put("theme.txt", "dark\n");
  EXPECT_EQ(read_theme(r.data()), "dark\n");
  r.put("theme.txt", "d\xff");
  EXPECT_EQ(read_theme(r.data()), "system");

  const struct {
    const char* text;
    // The pair is x, then y. Keys are matched by name, so {"y":2,"x":1} gives (1, 2), and unknown
    // keys are ignored. A missing, repeated, null or non-number coordinate, or text after the
    // object, refuses the whole file.
    std::optional<std::pair<double, double>> want;
  } positions[] = {
      {R"({"x":1})", std::nullopt},
      {R"({"y":2,"x":1,"more":[]})", std::pair(1.0, 2.0)},
      {"{\n  \"x\": -5.5,\n  \"y\": 2e3\n}\n", std::pair(-5.5, 2000.0)},
      {R"({"x":1,"y":2,"x":3})", std::nullopt},
      {R"({"x":1,"y":"2"})", std::nullopt},
      {R"({"x":null,"y":2})", std::nullopt},
      {R"({"x":1,"y":2} x)", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : positions) {
    r.put("pet_position.json", c.text);
    auto p = load_pet_position(r.data());
    EXPECT_EQ(p ? std::optional(std::pair(p->x, p->y)) : std::nullopt, c.want) << c.text;
  }
  // Four different values in reverse key order: x is 3 only if members are found by name and not
  // by position.
  r.put("panel_geometry.json", R"({"y":4,"x":3,"height":2,"width":1})");
  EXPECT_EQ(load_panel_geometry(r.data())->x, 3.0);
  r.put("panel_geometry.json", R"({"width":1,"height":2,"x":3})");
  EXPECT_FALSE(load_panel_geometry(r.data()));

  // The reader takes all or nothing. bubble_level must be present, and without it even a valid
  // desktop_pet_hidden is lost. Other missing fields take their defaults, but one of the wrong
  // type, null or given twice throws away the whole file, the good bubble_level included. The
  // expected values list bubble level, source badge, single window focus and hidden, in that
  // order.
  const PetSettings defaults;
  const struct {
    const char* text;
    PetSettings want;
  } settings[] = {
      {R"({"bubble_level":"detailed"})", {"detailed", true, true, false}},
      {R"({"show_source_badge":false,"desktop_pet_hidden":true})", defaults},
      {R"({"bubble_level":"x","show_source_badge":"yes","desktop_pet_hidden":true})", defaults},
      {R"({"bubble_level":"loud","desktop_pet_hidden":true})", {"loud", true, true, true}},
      {R"({"single_window_focus":false,"bubble_level":"x","extra":[1]})", {"x", true, false, false}},
      {R"({"bubble_level":"c","single_window_focus":false,"single_window_focus":false})", defaults},
      {R"({"bubble_level":"c","single_window_focus":null})", defaults},
      {R"({"bubble_level":"c","show_source_badge":1})", defaults},
      {R"({"bubble_level":"c","single_window_focus":false} x)", defaults},
      {R"(["c",false,false,true])", defaults},
  };
  for (const auto& c : settings) {
    r.put("pet_settings.json", c.text);
    EXPECT_EQ(load_pet_settings(r.data()), c.want) << c.text;
  }
}

// Each refusal is checked against bytes stored beforehand, since an error result alone would not
// show that the old file survived.
TEST(SettingsFiles, AFailedOrRefusedWriteKeepsTheStoredFile) {
  Rig r;
  ASSERT_TRUE(save_pet_position_file(r.data(), {7, 8}));
  const auto before = r.file("pet_position.json");
  // Failing at the last step of the atomic write: the old file stays whole, no leftovers.
  auto st = save_pet_position_file(r.data(), {9, 10}, [] { return Status(fail("disk full")); });
  EXPECT_FALSE(st);
  EXPECT_EQ(r.file("pet_position.json"), before);
  // Exactly one entry may remain, pet_position.json itself. A temporary file left by the failed
  // write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.data()), fs::directory_iterator()), 1);

  // A value that is not finite writes nothing (null would make the file unreadable).
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    // The bad number sits in the first member here and in the last one below, so checking only one
    // end of the struct would not pass.
    EXPECT_FALSE(save_pet_position_file(r.data(), {bad, 1}));
    EXPECT_FALSE(save_panel_geometry_file(r.data(), {1, 2, 3, bad}));
  }
  EXPECT_EQ(r.file("pet_position.json"), before);
  // No panel geometry was stored before, so a refused save must not create the file either.
  EXPECT_FALSE(fs::exists(r.data() / "panel_geometry.json"));
  // The bridge refuses such a number before any body runs.
  EXPECT_NE(r.call("save_pet_position", R"({"x":1e999,"y":1})").find("number out of range"), std::string::npos);
  EXPECT_EQ(r.file("pet_position.json"), before);
}

// Covers a data folder that cannot exist and one that does not exist yet. In the first case the
// save commands still answer "null", so a caller cannot tell from the reply that nothing was
// stored.
TEST(SettingsFiles, NoDataFolderMeansNullRepliesAndNothingWritten) {
  Rig r;
  // A regular file where the data folder should be.
  fs::create_directories(r.data().parent_path());
  // With a regular file at this path, neither the folder nor anything below it can be created.
  std::ofstream(r.data()) << "in the way";
  for (auto [cmd, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"save_theme", R"({"mode":"dark"})"},
           {"save_pet_position", R"({"x":1,"y":2})"},
           {"save_panel_geometry", R"({"width":1,"height":2,"x":3,"y":4})"},
           {"save_pet_settings", R"({"bubbleLevel":"x","showSourceBadge":true,"desktopPetHidden":true})"}}) {
    EXPECT_EQ(r.call(cmd, args), "null") << cmd;
  }
  // An empty name leaves a trailing separator on the path, which then cannot be opened as a file.
  // The next check reads the same path without it.
  EXPECT_EQ(r.file(""), "<none>");
  EXPECT_EQ(files::read_file(r.data()).value_or(""), "in the way");
  // These are the defaults, not the "x" and true sent above, so the failed save left no trace in
  // memory either.
  EXPECT_EQ(r.call("get_pet_settings"),
            R"({"bubble_level":"compact","show_source_badge":true,"single_window_focus":true,"desktop_pet_hidden":false})");

  // A missing folder is created with its parents by the first write.
  Rig fresh;
  EXPECT_EQ(fresh.call("get_pet_settings"),
            R"({"bubble_level":"compact","show_source_badge":true,"single_window_focus":true,"desktop_pet_hidden":false})");
  EXPECT_EQ(fresh.call("get_pet_position"), "null");
  // Both getters have run by now, and neither created the folder.
  EXPECT_FALSE(fs::exists(fresh.data()));
  EXPECT_EQ(fresh.call("save_theme", R"({"mode":"light"})"), "null");
  EXPECT_EQ(fresh.file("theme.txt"), "light");
}

// The steps build on each other: each save starts from the settings the one before left, and the
// events add up to the list checked near the end.
TEST(PetSettingsCommand, WindowAndEventFollowDesktopPetHidden) {
  Rig r;
  ASSERT_TRUE(r.windows->create(mini_window_spec()));
  ASSERT_TRUE(r.windows->show("mini"));
  // Focus is stored as false because its default is true. Only then can a kept value be told from
  // one reset to the default.
  r.put("pet_settings.json", R"({"bubble_level":"compact","single_window_focus":false})");
  r.windows->clear_calls();

  // No singleWindowFocus: the stored value stays; no desktopPetHidden: no window change, no event.
  EXPECT_EQ(r.call("save_pet_settings", R"({"bubbleLevel":"minimal","showSourceBadge":false,"desktopPetHidden":null})"),
            "null");
  EXPECT_EQ(load_pet_settings(r.data()), (PetSettings{"minimal", false, false, false}));
  EXPECT_TRUE(r.windows->calls().empty());
  EXPECT_TRUE(r.hidden_events().empty());

  // false while already visible: written, shown, sent.
  EXPECT_EQ(r.call("save_pet_settings",
                   R"({"bubbleLevel":"minimal","showSourceBadge":true,"singleWindowFocus":true,"desktopPetHidden":false})"),
            "null");
  EXPECT_EQ(load_pet_settings(r.data()), (PetSettings{"minimal", true, true, false}));
  EXPECT_EQ(r.windows->calls(), std::vector<std::string>{"show mini"});

  // true: the hit rectangles are emptied (flag included) before the window is hidden.
  auto state = pet_window_state(r.app);
  // Gives the list something to lose. Without this the later check for empty rectangles would pass
  // even if hiding never cleared them.
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[0,0,10,10]]})"), "null");
  r.windows->clear_calls();
  r.windows->run_timers();  // none: the hit test is not started here
  EXPECT_EQ(r.call("save_pet_settings", R"({"bubbleLevel":"minimal","showSourceBadge":true,"desktopPetHidden":true})"),
            "null");
  EXPECT_TRUE(state->rects.empty() && state->rects_received);
  // The calls were cleared just before the save, so the match shows one hide and no other window
  // call.
  EXPECT_EQ(r.windows->calls(), std::vector<std::string>{"hide mini"});
  EXPECT_FALSE(r.windows->window("mini")->visible);
  EXPECT_TRUE(load_pet_settings(r.data()).desktop_pet_hidden);

  // The tray: only desktop_pet_hidden changes.
  set_desktop_pet_hidden(r.app, false);
  EXPECT_EQ(load_pet_settings(r.data()), (PetSettings{"minimal", true, true, false}));
  EXPECT_TRUE(r.windows->window("mini")->visible);
  // One event each from the save with false, the save with true and the tray. The save with null
  // added none.
  EXPECT_EQ(r.hidden_events(), (std::vector<std::string>{"|false", "|true", "|false"}));

  // A failed hide is ignored: the file and the event still follow.
  r.windows->fail("hide", "no");
  set_desktop_pet_hidden(r.app, true);
  EXPECT_TRUE(load_pet_settings(r.data()).desktop_pet_hidden);
  EXPECT_EQ(r.hidden_events().back(), "|true");
}

TEST(PetSettingsCommand, HeadlessStillWritesAndSendsAndBadArgumentsWriteNothing) {
  Rig r(false);
  EXPECT_EQ(r.call("save_pet_settings", R"({"bubbleLevel":"x","showSourceBadge":true,"desktopPetHidden":true})"), "null");
  EXPECT_TRUE(load_pet_settings(r.data()).desktop_pet_hidden);
  EXPECT_EQ(r.hidden_events(), std::vector<std::string>{"|true"});

  const auto before = r.file("pet_settings.json");
  // In turn: required bubbleLevel missing, bubbleLevel a number, the badge flag a string, and the
  // optional hidden flag a string. Null was accepted for that last one, but another type is not.
  for (const char* args : {R"({"showSourceBadge":true})", R"({"bubbleLevel":1,"showSourceBadge":true})",
                           R"({"bubbleLevel":"y","showSourceBadge":"yes"})",
                           R"({"bubbleLevel":"y","showSourceBadge":true,"desktopPetHidden":"no"})"}) {
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.call("save_pet_settings", args).rfind("error: invalid args `", 0), 0u) << args;
  }
  EXPECT_EQ(r.file("pet_settings.json"), before);
  // The single event is the one from the valid save at the top; the refused calls sent nothing.
  EXPECT_EQ(r.hidden_events().size(), 1u);
}

}  // namespace
