// launch_tool_for_project: the user picks a project folder and a new terminal starts the agent
// tool there through `nimbet run`, so the session registers and the phone can drive it.
//
// Steps: the tool table, a home and tmux (checked before any picker), the desktop's folder
// picker, the folder as a path the launcher's shell can enter, a launch script in a private
// folder under the temporary folder, and a terminal that runs it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/blocking_worker.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/terminal_launcher.h"
#include "tmux/folder_picker.h"
#include "tmux/wsl_integration.h"

namespace nimbet::tmux {

struct ToolCommand {
  std::string id;  // canonical tool id
  std::string program;
  std::vector<std::string> args;
  std::string shown;  // the name in the picker's title
};

// The tool command of a name (through canonical_tool_id), or none.
std::optional<ToolCommand> tool_command(std::string_view name);

// 'text' with every ' written as '"'"'.
std::string shell_single_quote(std::string_view text);
std::vector<std::string> quote_command_words(const ToolCommand& tool);
// Enters `folder` and runs `launcher` (an absolute path) with "run" and the tool's words.
std::string wsl_launch_script(std::string_view folder, const ToolCommand& tool, const std::filesystem::path& launcher);

// The picked folder as the launcher's shell sees it: a path beginning with "/" as it is, a drive
// path in its /mnt form, a \\wsl.localhost\ or \\wsl$\ path of `distro` as its Linux path.
Result<std::string> wsl_folder_path(std::string_view picked, const std::optional<std::string>& distro);

// Makes a private folder "nimbet-launch-XXXXXX" (0700) in `temp_dir` and creates the script
// there as "nimbet-launch-{pid}-{ms}.sh" (0700, new file, no link followed). Its path.
Result<std::filesystem::path> write_wsl_launch_script(const std::string& script, const std::filesystem::path& temp_dir,
                                                      int64_t pid, int64_t ms);
// Opens a terminal that runs "exec {script}".
Status spawn_wsl_terminal(platform::TerminalLauncher& terminal, const std::filesystem::path& script);

struct ProjectLaunchResult {
  std::string project_path;
  std::string tool;
  std::string command;
};
// null, or {"project_path","tool","command"} in this order.
std::string project_launch_result_json(const std::optional<ProjectLaunchResult>& result);

struct LaunchDeps {
  WslIntegration& wsl;
  FolderPicker* picker;  // none without the desktop (--headless)
  platform::TerminalLauncher& terminal;
  app::BlockingWorker& worker;  // runs the steps that wait on programs and files
  std::filesystem::path temp_dir;
  int64_t pid = 0;
  const Clock& clock;
};

// The title of the folder picker for `tool`.
std::string folder_picker_title(const ToolCommand& tool);

// The result, nothing when the picker was cancelled, or the error text. No thread waits for
// the picker; the steps that run programs go to `deps.worker`.
boost::asio::awaitable<Result<std::optional<ProjectLaunchResult>>> launch_tool_for_project(const LaunchDeps& deps,
                                                                                           std::string tool);

}  // namespace nimbet::tmux
