/*
 * Runs tmux once per call and turns the outcome into either its output or a failure text.
 * run_tmux_detailed does the work and keeps the kind of failure; run_tmux wraps it and passes on
 * only the text, and capture_pane goes through run_tmux. A caller that must tell a tmux that never
 * answered from one that refused needs the detailed form.
 */
#include "tmux/tmux_command.h"

#include "core/text.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, TmuxFailure>> run_tmux_detailed(platform::ProcessRunner& runner,
                                                                          std::vector<std::string> args,
                                                                          std::chrono::milliseconds limit) {
  // Copied before args is moved into the request, because the failure texts still need it; an
  // empty list gives an empty name, as front() may not be called on it.
  const std::string first = args.empty() ? std::string() : args.front();
  platform::ProcessRequest request{.program = "tmux", .args = std::move(args), .limit = limit};
  platform::ProcessOutcome o = co_await runner.run(std::move(request));
  using Kind = platform::ProcessOutcome::Kind;
  switch (o.kind) {
    case Kind::SpawnFailed:
      co_return std::unexpected(TmuxFailure{TmuxFailure::Kind::SpawnFailed, "failed to spawn tmux: " + o.error});
    case Kind::TimedOut:
      co_return std::unexpected(TmuxFailure{TmuxFailure::Kind::TimedOut, "tmux " + first + " timed out"});
    case Kind::Exited:
      break;
  }
  // Only a process that exited gets this far; without success its standard output is dropped and
  // its standard error becomes the text.
  if (!o.success()) {
    std::string err = text::lossy(o.err);
    co_return std::unexpected(
        TmuxFailure{TmuxFailure::Kind::Failed, "tmux " + first + " failed: " + std::string(text::trim(err))});
  }
  co_return text::lossy(o.out);
}

asio::awaitable<Result<std::string>> run_tmux(platform::ProcessRunner& runner, std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
  auto r = co_await run_tmux_detailed(runner, std::move(args), limit);
  if (!r) co_return fail(std::move(r.error().text));
  co_return std::move(*r);
}

std::string session_target(std::string_view tmux_name) { return "=" + std::string(tmux_name) + ":"; }

asio::awaitable<Result<std::string>> capture_pane(platform::ProcessRunner& runner, std::string target) {
  std::vector<std::string> args{"capture-pane", "-p", "-t", std::move(target)};
  co_return co_await run_tmux(runner, std::move(args));
}

}  // namespace nimbet::tmux
