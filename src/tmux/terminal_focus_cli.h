// Bringing an editor window forward through the editor's own command-line tool
// ("code --reuse-window <folder>"), when the window itself could not be raised. Blocking:
// waits for the tool, without a time limit, so it runs on a blocking worker.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::tmux {

// Starts a program with its arguments and waits: the exit code, or why it could not start.
using ProgramRunner = std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)>;

// The tools to try for a terminal application, in order; none for an app without one.
std::vector<std::string> editor_cli_programs(std::string_view app);
// Whether `cwd` may go to an editor's command line: an absolute path ("/" first) naming an
// existing folder. Anything else (an option such as "-n", a relative or missing path) is refused.
bool editor_cli_cwd_allowed(std::string_view cwd);
// Tries each tool with "--reuse-window" and `cwd` until one exits 0; false when none does, when
// the app has no tool, or when the cwd is refused (nothing is started then).
bool focus_via_editor_cli(std::string_view app, std::string_view cwd, const ProgramRunner& run);

}  // namespace nimbet::tmux
