// The environment of the agent's tmux session.
//
// A tmux server that already runs gives a new session its own global environment, taken
// when the server started. So the launcher hands its whole environment to the session
// through a private file (mode 0600 in a fresh 0700 folder) and its own exec step, never on
// a command line where `ps` would show API keys to every local user. Only the session's
// own variables go to tmux with "-e".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "env.h"

namespace nimbet::launcher {

// First argument that turns the launcher into the exec step: FLAG FILE -- COMMAND [ARGS...]
inline constexpr std::string_view kExecEnvFlag = "--nt-exec-env";

// True when WSL_DISTRO_NAME or WSL_INTEROP is present, whatever the value.
bool is_wsl(const Env& env);

// The new WSLENV: the current entries without empty ones and without NT_TMUX_SESSION,
// then "NT_TMUX_SESSION/w".
std::string export_wslenv(const std::optional<std::string>& current);

// "C:\..." or "c:/...": an ASCII letter, ":", then a slash or backslash.
bool is_windows_like_path(std::string_view value);

// For codex inside WSL: sets CODEX_HOME to "$HOME/.codex" when it is absent, not text or
// Windows-like. Gives true when it set the variable.
bool codex_home(Env& env);

// Sets NT_TMUX_SESSION and, inside WSL, WSLENV (and CODEX_HOME for the tool "codex").
// Gives the NAME=VALUE texts the session must get with "-e": exactly the variables set here.
std::vector<std::string> prepare_session_env(Env& env, std::string_view session_name,
                                             std::string_view tool, bool wsl);

// Variables tmux sets for every pane; the exec step leaves them as tmux set them.
bool is_pane_variable(std::string_view name);

// Writes `env` minus TMUX and TMUX_PANE to "<base>/nimbet-run-XXXXXX/env", the base being
// XDG_RUNTIME_DIR of `env` when set and usable, else the temporary folder. Gives the path.
Result<std::string> write_env_file(const Env& env);

// Removes a file written by write_env_file and its folder (quietly when already gone).
void remove_env_file(const std::string& path);

// Reads a file written by write_env_file: its NAME=VALUE entries.
Result<std::vector<std::string>> read_env_file(const std::string& path);

// The exec step, run by tmux inside the new pane: argv is the launcher's own. Reads and
// deletes the file, sets its variables over the pane's environment and execs the command
// through PATH. Returns only on failure, with the exit code to use.
int run_exec_step(int argc, char** argv);

}  // namespace nimbet::launcher
