/*
 * Sends the hook commands through the command bridge as JSON, against an installer rig with fake
 * folders, WSL facts and host facts. The commands change tool settings under the rig's folders,
 * and the tests compare the reply text as well as the files left behind. The passthrough test also
 * runs the io context on a thread of its own, which it must stop before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/lib.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "program/command_table.h"
#include "tools/installer_rig.h"

using namespace nimbet;
using namespace nimbet::app;
namespace fs = std::filesystem;

namespace {

// The bridge with the rig's fake platform registered, as a test of the UI's calls sees it.
struct Bridge {
  // Declared first and so destroyed last, because the app holds pointers into it.
  test::InstallerRig rig;
  ManualClock clock;
  RecordingEventSink events;
  boost::asio::io_context io;
  AppHandle app{events, clock, rig.root.path() / "data", rig.home / ".nimbet"};
  CommandBridge bridge{app, program::command_table()};

  Bridge() {
    app.set_runtime(io);
    // The rig owns these fakes as plain members, so each shared pointer gets a deleter that does
    // nothing; the default one would try to delete a member.
    app.manage<platform::KnownFolders>(std::shared_ptr<platform::KnownFolders>(&rig.folders, [](auto*) {}));
    app.manage<platform::WslFacts>(std::shared_ptr<platform::WslFacts>(&rig.wsl, [](auto*) {}));
    app.manage<platform::HostFacts>(std::shared_ptr<platform::HostFacts>(&rig.host, [](auto*) {}));
  }
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = call_command(bridge, cmd, args);
    return r ? "ok:" + *r : "err:" + r.error();
  }
};

}  // namespace

TEST(HookCommands, InstallUninstallAndDetectThroughTheBridge) {
  Bridge b;
  // With WSL on, one install covers both sides. The returned folder is where the second settings
  // file is read below.
  const fs::path wsl = b.rig.wsl_on();
  EXPECT_EQ(b.call("install_hook", R"({"tool":"claude"})"), R"J(ok:"Installed hook for claude (native + WSL)")J");
  // Tool names are matched with their case, so claude works and Claude is unknown. A number is
  // refused earlier, while the arguments are read.
  EXPECT_EQ(b.call("install_hook", R"({"tool":"Claude"})"), "err:Unknown tool: Claude");
  EXPECT_EQ(b.call("install_hook", R"({"tool":5})"),
            "err:invalid args `tool` for command `install_hook`: invalid type: integer `5`, expected a string");

  const std::string rows = b.call("detect_tools");
  // rfind with position 0 can match only at the front, so this fixes the first row and its key
  // order without spelling out every tool.
  ASSERT_EQ(rows.rfind("ok:[{\"name\":\"Claude Code\",\"config_path\":\"" + (b.rig.home / ".claude/settings.json").string() +
                           "\",\"installed\":true,\"available\":true},{\"name\":\"Codex\",",
                       0),
            0u)
      << rows;
  // Skips the three characters of "ok:" to leave plain JSON.
  auto list = nlohmann::json::parse(rows.substr(3));
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[16]["name"], "Hermes");

  EXPECT_EQ(b.call("uninstall_hook", R"({"tool":"claude"})"), R"J(ok:"Uninstalled hook for claude (native + WSL)")J");
  // Removing the hook leaves an empty object, not a missing file.
  EXPECT_EQ(test::slurp(wsl / ".claude/settings.json"), "{}");
  // kimi was not installed in this test, yet removing it counts as success.
  EXPECT_EQ(b.call("uninstall_hook", R"({"tool":"kimi"})"), R"J(ok:"Uninstalled hook for kimi (native + WSL)")J");
  EXPECT_TRUE(b.events.events().empty());
}

TEST(HookCommands, PassthroughRulesThroughTheBridge) {
  ::unsetenv("XDG_CONFIG_HOME");  // the tools' own folders under the rig's home
  Bridge b;
  // Made before the thread starts, or run() could find no work and return at once.
  auto guard = boost::asio::make_work_guard(b.io);
  std::thread runtime([&] { b.io.run(); });
  const fs::path kilo = b.rig.home / ".config/kilo/opencode.json";
  EXPECT_EQ(b.call("ensure_opencode_passthrough_rule", R"({"tool":"bash"})"), R"(ok:"wrote")");
  EXPECT_EQ(b.call("ensure_opencode_passthrough_rule", R"({"tool":"bash"})"), R"(ok:"already")");
  EXPECT_EQ(nlohmann::json::parse(test::slurp(b.rig.home / ".config/opencode/opencode.json")),
            nlohmann::json::parse(R"({"$schema":"https://opencode.ai/config.json","permission":{"bash":"ask"}})"));
  test::put(kilo, R"({"permission":{"edit":"allow"}})");
  // An existing choice is kept: edit stays at allow and is not turned into ask. The same file has
  // no rule for task, so that one is written.
  EXPECT_EQ(b.call("ensure_kilo_passthrough_rule", R"({"tool":"edit"})"), R"(ok:"skipped")");
  EXPECT_EQ(b.call("ensure_kilo_passthrough_rule", R"({"tool":"task"})"), R"(ok:"wrote")");
  // This is valid JSON, but an array cannot hold a permission key, so the command refuses it.
  test::put(kilo, "[]");
  EXPECT_EQ(b.call("ensure_kilo_passthrough_rule", R"({"tool":"task"})"), "err:Invalid Kilo opencode.json");
  EXPECT_EQ(b.call("ensure_kilo_passthrough_rule", R"({})"),
            "err:invalid args `tool` for command `ensure_kilo_passthrough_rule`: command ensure_kilo_passthrough_rule "
            "missing required key tool");
  // Without the reset, run() would not return and the join would hang.
  guard.reset();
  runtime.join();
}
