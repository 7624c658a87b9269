// Starting other programs: tmux, ps and curl.exe. No shell is involved; a program name
// without "/" is looked up through the PATH of the given environment.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "env.h"

namespace nimbet::launcher {

struct Captured {
  int exit_code = -1;  // 128 + signal number when the program was killed
  std::string out;
  std::string err;
  std::optional<std::string> io_error;  // feeding the input or reading the outputs failed
};

// Full path of `name` through PATH of `env` (a name with "/" is taken as is); the error is
// the system's text (as for ENOENT).
Result<std::string> find_program(std::string_view name, const Env& env);

// Runs `argv` to its end, standard input fed from `input` (closed at once when absent),
// standard output and error captured. The error is the system's text of a failed start
// (or of a failed wait).
Result<Captured> run_captured(const std::vector<std::string>& argv, const Env& env,
                              std::optional<std::string_view> input = std::nullopt);

// Runs `argv` on the launcher's own standard streams and waits for it; gives its exit code.
Result<int> run_attached(const std::vector<std::string>& argv, const Env& env);

}  // namespace nimbet::launcher
