// The command-line install status and the project launcher through `nimbet --headless`, with a
// fake terminal and launcher on PATH and the real tmux: headless there is no folder picker.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void script(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << text;
  fs::permissions(p, fs::perms(0755));
}

}  // namespace

TEST(ProjectLaunch, InstallStatusThenHeadlessHasNoFolderPicker) {
  if (!fs::exists("/usr/bin/tmux") && !fs::exists("/bin/tmux")) GTEST_SKIP() << "no tmux";
  Port7337Lock port_lock;
  Folders f;
  TempDir bin, record;
  script(bin.path() / "xclip", "exit 0\n");
  // Records its argv (the install test runs such a script in a terminal for real).
  script(bin.path() / "x-terminal-emulator", "printf '%s\\n' \"$@\" > " + (record.path() / "terminal").string() + "\n");
  Child nimbet(f.options({{"PATH", bin.str() + ":/usr/bin:/bin"}, {"DISPLAY", ":99"}, {"SHELL", "/bin/true"}},
                         {"WAYLAND_DISPLAY", "TMUX", "TMUX_PANE"}));
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)", 30s)) << nimbet.err_so_far();

  nimbet.write_stdin("{\"id\":1,\"cmd\":\"cli_install_status\",\"args\":{}}\n");
  EXPECT_TRUE(
      nimbet.wait_for_line(R"({"id":1,"ok":{"installed":false,"removable":false,"tmux_available":true,"tmux_conf_exists":false,"xclip_available":true}})", 30s))
      << nimbet.out_so_far();

  // The launcher as the script would find it in $HOME/.local/bin.
  script(f.home.path() / ".local/bin/nimbet", "echo \"$*|$(pwd)\" > " + (record.path() / "nimbet").string() + "\n");

  nimbet.write_stdin("{\"id\":2,\"cmd\":\"launch_tool_for_project\",\"args\":{\"tool\":\"claude-code\"}}\n");
  auto reply = nimbet.wait_for_line("{\"id\":2,", 30s);
  ASSERT_TRUE(reply) << nimbet.out_so_far() << nimbet.err_so_far();
  EXPECT_EQ(*reply, R"({"id":2,"error":"无法打开文件夹选择器: a folder picker needs the desktop; nimbet runs with --headless"})");
  EXPECT_FALSE(fs::exists(record.path() / "terminal"));
  EXPECT_FALSE(fs::exists(record.path() / "nimbet"));

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}
