/*
 * Sends host.* commands as the "mini" window and compares the JSON reply, or the error text, with
 * what the fake window host, the recording event sink and the file scope then hold. Host wires
 * these three into one context and turns each outcome into a string. Tests change the fakes
 * directly between calls to set up scale, theme, failures or open folders.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/event_sink.h"
#include "desktop/host_ops.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_window_host.h"

using namespace nimbet;
using namespace nimbet::desktop;
namespace fs = std::filesystem;

namespace {

// ctx refers to the members declared before it, so what a test changes in them takes effect on the
// next call. Keep ctx after them.
struct Host {
  platform::FakeWindowHost windows;
  RecordingEventSink events;
  LocalFileScope files;
  HostContext ctx{windows, events, files};
  Host() {
    platform::WindowSpec mini;
    mini.label = "mini";
    mini.width = 360;
    mini.height = 280;
    mini.x = 100;
    mini.y = 50;
    EXPECT_TRUE(windows.create(mini));
  }
  // The reply's JSON text, or "err:" and the error.
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    // Keeps three outcomes apart: a false return means the command was not one of these, an empty
    // value means that it was accepted but not answered, and anything else is the reply.
    std::optional<std::string> got;
    const bool taken = handle_host_call(ctx, "mini", cmd, args, [&](app::Reply r) {
      EXPECT_FALSE(got.has_value()) << "answered twice";
      got = r ? *r : "err:" + r.error();
    });
    if (!taken) return "not taken";
    return got.value_or("no answer");
  }
};

TEST(HostOps, WindowQueriesAndTheme) {
  Host h;
  h.windows.scale = 2;
  EXPECT_EQ(h.call("host.app_version"), "\"0.1.0\"");
  // Positions and sizes are reported in physical pixels: at scale 2 the logical 100,50 and 360×280
  // double.
  EXPECT_EQ(h.call("host.outer_position"), R"({"x":200,"y":100})");
  EXPECT_EQ(h.call("host.inner_size"), R"({"width":720,"height":560})");
  EXPECT_EQ(h.call("host.scale_factor"), "2.0");
  EXPECT_EQ(h.call("host.theme"), "\"light\"");
  EXPECT_EQ(h.call("host.set_theme", R"({"theme":"dark"})"), "null");
  EXPECT_EQ(h.call("host.theme"), "\"dark\"");
  EXPECT_EQ(h.call("host.set_theme", R"({"theme":"system"})"), "null");
  // After "system" the reply follows the system theme, so changing it in the fake is enough to
  // change the answer.
  h.windows.system_theme = platform::WindowTheme::Dark;
  EXPECT_EQ(h.call("host.theme"), "\"dark\"");
  EXPECT_EQ(h.call("host.set_theme", R"({"theme":"Dark"})"),
            "err:host.set_theme: unknown theme `Dark`, expected light, dark or system");
  EXPECT_EQ(h.call("host.set_theme", "{}"),
            "err:invalid args `theme` for command `host.set_theme`: command host.set_theme missing required key theme");
  EXPECT_EQ(h.call("host.start_dragging"), "null");
  EXPECT_EQ(h.call("host.copy_text", R"({"text":"ls -la ✓"})"), "null");
  EXPECT_EQ(h.windows.clipboard(), std::vector<std::string>{"ls -la ✓"});
  // An error of the window system becomes the reply unchanged.
  h.windows.fail("outer_position", "BadDrawable");
  EXPECT_EQ(h.call("host.outer_position"), "err:BadDrawable");
}

TEST(HostOps, TheSpriteFrameShapesTheCallersWindow) {
  Host h;
  auto sprite = [&] { return h.windows.window("mini")->sprite; };
  EXPECT_EQ(h.call("host.sprite_frame", R"({"sheet":"nimbet-file://x?w=768","box":[132,168,96,104],"frame":17})"),
            "null");
  EXPECT_EQ(sprite(), (platform::DrawnSprite{"nimbet-file://x?w=768", {132, 168, 96, 104}, 17}));
  // Refused in turn: no box, three numbers, a negative width, a fractional coordinate and a
  // negative frame.
  for (const char* bad : {R"({"sheet":"s"})", R"({"sheet":"s","box":[1,2,3]})", R"({"sheet":"s","box":[1,2,-3,4]})",
                          R"({"sheet":"s","box":[1.5,2,3,4]})", R"({"sheet":"s","box":[1,2,3,4],"frame":-1})"}) {
    EXPECT_TRUE(h.call("host.sprite_frame", bad).starts_with("err:")) << bad;
  }
  // A refused call must leave the earlier sprite in place; only a call without a sheet, as below,
  // removes it.
  EXPECT_TRUE(sprite().has_value());
  EXPECT_EQ(h.call("host.sprite_frame", "{}"), "null");
  EXPECT_FALSE(sprite().has_value());
}

TEST(HostOps, EmitReachesEveryWindowOrOne) {
  Host h;
  EXPECT_EQ(h.call("host.emit", R"({"event":"pet:changed","payload":{"z":1,"a":[true]}})"), "null");
  EXPECT_EQ(h.call("host.emit", R"({"event":"settings:bubble-level","payload":"minimal","target":"panel"})"), "null");
  EXPECT_EQ(h.call("host.emit", R"({"event":"pet:changed"})"), "null");
  const auto events = h.events.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].window, "");
  // The payload keeps the caller's key order, z before a, so it must not pass through a JSON
  // object that sorts its keys.
  EXPECT_EQ(events[0].payload, R"({"z":1,"a":[true]})");
  EXPECT_EQ(events[1].window, "panel");
  EXPECT_EQ(events[1].payload, "\"minimal\"");
  // A missing payload is sent as null, while a missing event name is an error.
  EXPECT_EQ(events[2].payload, "null");
  EXPECT_EQ(h.call("host.emit", R"({"payload":1})").substr(0, 22), "err:invalid args `even");
}

TEST(HostOps, EverythingElseIsRefused) {
  Host h;
  // Names must match exactly, down to the trailing space in the last one. Everything that starts
  // with "host." is answered here with a refusal, while other names, including "Host." with a
  // capital, are left to other handlers.
  for (auto name : {"host.set_size", "host.set_position", "host.set_always_on_top", "host.close", "host.", "host.emit "}) {
    EXPECT_EQ(h.call(name), "err:host operation `" + std::string(name) + "` is not allowed") << name;
  }
  EXPECT_EQ(h.call("open_panel"), "not taken");
  EXPECT_EQ(h.call("Host.app_version"), "not taken");
  // The single call comes from the constructor, so none of the refused operations reached the
  // window host.
  EXPECT_EQ(h.windows.calls(), std::vector<std::string>{"create mini"});
}

TEST(HostOps, FileUrlsOnlyForRegisteredFolders) {
  Host h;
  test::TempDir dir;
  const auto pets = dir.path() / "pets";
  fs::create_directories(pets / "dog");
  std::ofstream(pets / "dog" / "sheet 1.webp") << "x";
  std::ofstream(dir.path() / "secret.txt") << "s";
  // The link lies inside the open folder but its target lies outside, so checking the path as
  // written would let it through.
  fs::create_symlink(dir.path() / "secret.txt", pets / "escape.txt");
  h.files.add_folder(pets);
  auto url = [&](const fs::path& p) { return h.call("host.file_url", nlohmann::json{{"path", p.string()}}.dump()); };
  // The temporary folder may itself be reached through a symlink, so the expected URLs start from
  // the resolved path.
  const auto real_pets = fs::canonical(pets).string();
  EXPECT_EQ(url(pets / "dog" / "sheet 1.webp"), "\"nimbet-file://localhost" + real_pets + "/dog/sheet%201.webp\"");
  EXPECT_EQ(url(pets / "dog" / ".." / "dog" / "sheet 1.webp"),
            "\"nimbet-file://localhost" + real_pets + "/dog/sheet%201.webp\"");
  EXPECT_TRUE(url(dir.path() / "secret.txt").starts_with("err:host.file_url: not in a folder open to the pages"));
  EXPECT_TRUE(url(pets / "escape.txt").starts_with("err:host.file_url: not in a folder open to the pages"));
  // secret.txt exists, so this refusal comes from the folder check and not from a missing file.
  EXPECT_TRUE(url(pets / ".." / "secret.txt").starts_with("err:host.file_url: not in a folder open to the pages"));
  EXPECT_TRUE(url(pets).starts_with("err:"));  // the folder itself is no file in it
  EXPECT_TRUE(url("dog/sheet.webp").starts_with("err:host.file_url: not an absolute path"));
}

}  // namespace
