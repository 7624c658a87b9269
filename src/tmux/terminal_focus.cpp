/*
 * Brings a session's terminal window to the front and describes the outcome. focus_terminal_window
 * first tries the window system on the calling thread; a confirmed window also sends the session's
 * pids to local editor ports from a detached thread. If no window can be raised,
 * activate_terminal_app tries the editor's command-line tool on the worker. TerminalFocus supplies
 * the collaborators and the shared window cache, and remembers the last accepted request so that
 * repeated clicks can be dropped.
 */
#include "tmux/terminal_focus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "app/activity_log.h"
#include "app/blocking_worker.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "platform/spawn_wait.h"
#include "tmux/focus_commands.h"

namespace nimbet::tmux {

namespace {

auto logger() { return log::get("terminal_focus"); }

// Never negative, because poll reads a negative timeout as waiting without limit.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out again on each pass, so signals cannot stretch the wait past
    // the deadline. poll also returns a positive count for an error or hang-up, so true means only
    // that the socket is worth checking.
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Connects within the limit; a non-blocking socket, or -1.
int connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // A non-blocking connect usually reports EINPROGRESS. Becoming writable only shows that the
  // attempt has ended; SO_ERROR tells whether it succeeded or was refused.
  if (errno == EINPROGRESS && wait_writable(fd, std::chrono::steady_clock::now() + limit)) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
  }
  ::close(fd);
  return -1;
}

// One deadline covers the whole text, however many sends it takes. Nothing is reported when it
// gives up, so the peer may have received only a part.
void write_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, deadline)) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

std::string focus_outcome_text(const FocusOutcome& outcome) {
  if (const auto* native = std::get_if<NativeSingleWindow>(&outcome)) {
    return fmt::format("✓ native single-window OK (app_pid={}, hint=\"{}\", {}) — siblings preserved",
                       native->app_pid, native->hint, native->detail);
  }
  const auto& cli = std::get<IdeCli>(outcome);
  return fmt::format("✓ via IDE CLI ({} --reuse-window {}) — siblings preserved", cli.app, cli.cwd);
}

std::string focus_tab_request(uint16_t port, const std::vector<uint32_t>& pids) {
  // Doubled braces are fmt's escape for literal ones. Pids 12 and 34 give {"pids":[12,34]}, 16
  // bytes, and Content-Length takes that number from the finished body.
  const std::string body = fmt::format("{{\"pids\":[{}]}}", fmt::join(pids, ","));
  return fmt::format(
      "POST /focus-tab HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      port, body.size(), body);
}

bool is_editor_tab_source(std::string_view source) {
  const std::string s = text::unicode_lower(text::trim(source));
  return s == "code" || s == "vscode" || s == "visual-studio-code" || s == "cursor" || s == "cursor-agent";
}

void post_focus_tab(const std::vector<uint32_t>& pids, const FocusTabOptions& options) {
  // Ports are tried one after another, so with the default five ports and 300 ms limits the waits
  // can add up to about 3 seconds. A port that does not connect is skipped.
  for (uint16_t port : options.ports) {
    const int fd = connect_loopback(port, options.connect_limit);
    if (fd < 0) continue;
    write_all(fd, focus_tab_request(port, pids), options.write_limit);
    ::close(fd);
  }
  if (options.on_done) options.on_done();
}

void focus_editor_tab(const std::optional<std::string>& source, const std::vector<uint32_t>& pids,
                      const FocusTabOptions& options) {
  if (!source || !is_editor_tab_source(*source) || pids.empty()) return;
  try {
    // The pids and options are copied into the thread, since it is detached and may still run
    // after the caller's objects are gone.
    std::thread([pids, options] { post_focus_tab(pids, options); }).detach();
  } catch (const std::system_error&) {
    // Fire and forget: a thread that cannot start loses only the tab hint.
  }
}

// Fills in the two optional callables once, so sleeper() and program_runner() can be called
// without a check for empty.
TerminalFocus::TerminalFocus(Options options) : options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.run_program) options_.run_program = platform::spawn_and_wait;
}

bool TerminalFocus::single_window_focus() const {
  return options_.single_window_focus ? options_.single_window_focus() : true;
}

bool TerminalFocus::deduped(const std::string& key, int64_t now_ms) {
  // The comparison and the store happen under one lock, so two simultaneous requests with the same
  // key cannot both be accepted.
  std::lock_guard lk(last_mu_);
  // After a request accepted at 1000, the same key is dropped at 1399 and accepted at 1400. A
  // dropped click does not move the stored time, so steady clicking gets through again. Only the
  // last key is kept: A, B, A in quick succession are three accepted requests.
  if (last_request_ && last_request_->first == key && now_ms - last_request_->second <= kFocusDedupMs) return true;
  last_request_.emplace(key, now_ms);
  return false;
}

Result<FocusOutcome> activate_terminal_app(std::string_view app, const std::optional<std::string>& cwd,
                                           std::string_view reason, const ProgramRunner& run) {
  // The command-line tool needs a folder to open, so without cwd this fails at once. The reason
  // for the earlier window failure appears only in the error text.
  if (cwd && focus_via_editor_cli(app, *cwd, run)) return IdeCli{std::string(app), *cwd};
  return fail(fmt::format("could not raise a window of {} ({})", app, reason));
}

// The request is owned by the coroutine, but focus is a reference and must outlive it, including
// the wait for the worker.
boost::asio::awaitable<Result<FocusOutcome>> focus_terminal_window(TerminalFocus& focus, FocusRequest request) {
  std::vector<std::string> hints;
  if (request.cwd_name) push_title_hint(hints, *request.cwd_name);
  tool_title_hints(request.source, hints);
  std::vector<uint32_t> pids = request.pids;
  if (request.app_pid && std::find(pids.begin(), pids.end(), *request.app_pid) == pids.end())
    pids.push_back(*request.app_pid);

  // Nothing is awaited here, so the calling thread is held until the window work returns.
  auto window = focus_process_window(focus.windows(), focus.window_cache(), focus.sleeper(), request.focus_key,
                                     request.terminal_hwnd, pids, hints);
  if (window) {
    logger()->info("[focus_terminal] X11 focus OK pid={} confirmed={} ({})", window->pid, window->confirmed,
                   window->detail);
    // A window that was found but did not become active ends the attempt with an error. The
    // command-line tool is tried only when focusing returned an error.
    if (!window->confirmed)
      co_return fail(fmt::format("the X11 window did not become active ({})", window->detail));
    focus_editor_tab(request.source, pids, focus.focus_tab());
    co_return NativeSingleWindow{window->pid, fmt::format("{}", fmt::join(hints, ", ")), window->detail};
  }

  const std::string reason = "X11 focus failed: " + window.error();
  logger()->info("[focus_terminal] {}", reason);
  std::optional<Result<FocusOutcome>> activated;
  // The references stay valid because the coroutine frame is kept while the worker runs. The
  // optional starts empty, which lets the checks below tell a job that failed to complete from one
  // that left no result.
  auto joined = co_await focus.worker().run([&] {
    activated = activate_terminal_app(request.app, request.cwd, reason, focus.program_runner());
  });
  if (!joined) co_return fail("Task join error: " + joined.error());
  if (!activated) co_return fail(std::string("Task join error: the worker returned nothing"));
  co_return std::move(*activated);
}

void report_focus_result(const app::AppHandle& app, const Result<FocusOutcome>& result) {
  if (result) {
    app::push_log(app, "info", "focus", focus_outcome_text(*result));
  } else {
    app::push_log(app, "error", "focus", "focus failed: " + result.error());
  }
}

}  // namespace nimbet::tmux
