// The command-line install status and the project launcher through `nimbet --headless`, with a
// fake folder picker, terminal and launcher on PATH and the real tmux and bash.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ProjectLaunch, InstallStatusThenATerminalRunsTheLauncherInThePickedFolder) {
  if (!fs::exists("/usr/bin/tmux") && !fs::exists("/bin/tmux")) GTEST_SKIP() << "no tmux";
  Port7337Lock port_lock;
  Folders f;
  TempDir bin, project, record;
  script(bin.path() / "zenity", "echo '" + project.str() + "'\n");
  script(bin.path() / "xclip", "exit 0\n");
  // Records its argv (the install test runs such a script in a terminal for real).
  script(bin.path() / "x-terminal-emulator", "printf '%s\\n' \"$@\" > " + (record.path() / "terminal").string() + "\n");
  Child nimbet(f.options({{"PATH", bin.str() + ":/usr/bin:/bin"}, {"DISPLAY", ":99"}, {"SHELL", "/bin/true"}},
                         {"WAYLAND_DISPLAY", "TMUX", "TMUX_PANE"}));
  ASSERT_TRUE(nimbet.wait_for_err("running (headless)", 30s)) << nimbet.err_so_far();

  nimbet.write_stdin("{\"id\":1,\"cmd\":\"cli_install_status\",\"args\":{}}\n");
  EXPECT_TRUE(
      nimbet.wait_for_line(R"({"id":1,"ok":{"installed":false,"tmux_available":true,"tmux_conf_exists":false,"xclip_available":true}})", 30s))
      << nimbet.out_so_far();

  nimbet.write_stdin("{\"id\":2,\"cmd\":\"launch_tool_for_project\",\"args\":{\"tool\":\"claude-code\"}}\n");
  auto reply = nimbet.wait_for_line("{\"id\":2,", 30s);
  ASSERT_TRUE(reply) << nimbet.out_so_far() << nimbet.err_so_far();
  EXPECT_EQ(nlohmann::json::parse(*reply)["ok"],
            (nlohmann::json{{"project_path", project.str()}, {"tool", "claude"}, {"command", "nimbet run 'claude'"}}))
      << *reply;

  std::string argv;
  for (int i = 0; i < 300 && (argv = slurp(record.path() / "terminal")).empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::string head = "-e\nbash\n-ic\nexec ";
  ASSERT_TRUE(argv.starts_with(head + fs::temp_directory_path().string() + "/nimbet-launch-")) << argv;
  const auto text = slurp(argv.substr(head.size(), argv.size() - head.size() - 1));
  EXPECT_NE(text.find("\ncd '" + project.str() + "' || exit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n'" + std::string(NIMBET_BIN_DIR) + "/nimbet-run' run 'claude'\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("local/bin"), std::string::npos) << text;  // the launcher beside the desktop program only

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait(30s).exit_code, 0);
}
