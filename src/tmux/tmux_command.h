// The one way the desktop program runs tmux: `tmux <args>` found on PATH, started directly
// (no shell, each element one argument), empty standard input, both outputs read, killed
// after the time limit. Each call is its own short-lived process; nothing is retried.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/process_runner.h"

namespace nimbet::tmux {

inline constexpr std::chrono::milliseconds kTmuxTimeout{8000};

// Why a command gave no output. The texts:
//   SpawnFailed  "failed to spawn tmux: {system error}"
//   TimedOut     "tmux {first argument} timed out"
//   Failed       "tmux {first argument} failed: {standard error, lossy UTF-8, trimmed}"
struct TmuxFailure {
  enum class Kind { SpawnFailed, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// Standard output (lossy UTF-8, not trimmed), or the failure with its kind.
boost::asio::awaitable<std::expected<std::string, TmuxFailure>> run_tmux_detailed(
    platform::ProcessRunner& runner, std::vector<std::string> args, std::chrono::milliseconds limit = kTmuxTimeout);

// Standard output, or the failure's text.
boost::asio::awaitable<Result<std::string>> run_tmux(platform::ProcessRunner& runner, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit = kTmuxTimeout);

// The exact target of a session: "=" followed by its name and ":". The colon matters: where
// -t names a window or a pane (list-panes, set-option, capture-pane), tmux reads a bare
// "=name" as a window name and then falls back to a prefix match of session names, so
// "=nt-0000abcd" would find "nt-0000abcd5", or a window called "nt-0000abcd" in another
// session; with the colon "=name" is always an exact session name.
std::string session_target(std::string_view tmux_name);

// The visible contents of a pane: `capture-pane -p -t {target}`; the target is a pane id
// ("%3") or a session target made by session_target.
boost::asio::awaitable<Result<std::string>> capture_pane(platform::ProcessRunner& runner, std::string target);

}  // namespace nimbet::tmux
