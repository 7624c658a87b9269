// The launcher's main flow: "nimbet run <tool> [args...]" (the word "run" optional) starts
// the tool in a new tmux session registered with the desktop program, then tells the user
// how to reattach or resume.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace nimbet::launcher {

struct LaunchContext {
  std::vector<std::string> args;  // the command line without the program's own name
  Env env;
  std::vector<std::string> tmux_candidates;
  std::string self_exe;  // this program, run by tmux as the exec step
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Steps 1 to 9 of a run; gives the process's exit code.
int launch_in_tmux(LaunchContext& ctx);

// After tmux returned: the detach notice, or the agent session id with the resume lines.
void report_detach(std::string_view session_name, std::string_view tool, const Env& env, std::FILE* out);

// 8 lowercase hexadecimal digits of 32 random bits.
std::string new_session_name();

// The current directory as text, or "." when it cannot be read.
std::string current_dir_text();

// The argv given to tmux for the session.
std::vector<std::string> tmux_new_session_argv(std::string_view session_name,
                                               const std::vector<std::string>& session_vars,
                                               std::string_view cwd, std::string_view self_exe,
                                               std::string_view env_file, std::string_view command,
                                               const std::vector<std::string>& tool_args);

}  // namespace nimbet::launcher
