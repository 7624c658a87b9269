// One attempt to bring an agent session's terminal to the front: raise its window; when the
// window is confirmed in front, also ask an editor extension to show the session's tab; when
// no window can be raised, try the editor's command-line tool on a blocking worker.
//
// TerminalFocus holds what lives for the whole process (the window cache, the last accepted
// request) with the collaborators; the program makes one and registers it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/window_system.h"
#include "tmux/terminal_focus_cli.h"
#include "tmux/windows_window_focus.h"

namespace nimbet::app {
class AppHandle;
class BlockingWorker;
}  // namespace nimbet::app

namespace nimbet::tmux {

struct FocusRequest {
  std::optional<int64_t> terminal_hwnd;
  std::string app;
  std::vector<uint32_t> pids;
  std::optional<std::string> cwd_name;
  std::optional<std::string> cwd;
  std::optional<uint32_t> app_pid;
  std::string focus_key;  // "{source}|{session_id}"
  std::string source;
};

// The window itself was raised and confirmed in front.
struct NativeSingleWindow {
  uint32_t app_pid = 0;  // the raised window's owner
  std::string hint;      // the title hints joined by ", "
  std::string detail;    // the window focus detail
};
// The editor's command-line tool brought its window forward.
struct IdeCli {
  std::string app;
  std::string cwd;
};
using FocusOutcome = std::variant<NativeSingleWindow, IdeCli>;

// "✓ native single-window OK (...) — siblings preserved" / "✓ via IDE CLI (...) — siblings preserved"
std::string focus_outcome_text(const FocusOutcome& outcome);

// The request to an editor extension listening on loopback.
struct FocusTabOptions {
  std::vector<uint16_t> ports{23456, 23457, 23458, 23459, 23460};
  std::chrono::milliseconds connect_limit{300};
  std::chrono::milliseconds write_limit{300};
  // Runs on the sender's thread once every port was tried (tests wait on it).
  std::function<void()> on_done;
};

// The raw HTTP/1.1 POST /focus-tab with {"pids":[..]} for one port.
std::string focus_tab_request(uint16_t port, const std::vector<uint32_t>& pids);
// Trimmed and lower-cased: "code", "vscode", "visual-studio-code", "cursor" or "cursor-agent".
bool is_editor_tab_source(std::string_view source);
// To every port in order, every time: connect and write within the limits, close; no reply is
// read and every failure is dropped. Blocking.
void post_focus_tab(const std::vector<uint32_t>& pids, const FocusTabOptions& options);
// For an editor source and a non-empty pid list: post_focus_tab on a thread of its own, not
// waited for.
void focus_editor_tab(const std::optional<std::string>& source, const std::vector<uint32_t>& pids,
                      const FocusTabOptions& options);

class TerminalFocus {
 public:
  struct Options {
    std::shared_ptr<platform::WindowSystem> windows;  // required
    std::shared_ptr<app::BlockingWorker> worker;      // required
    // The pet window's single-window-focus setting, read for each accepted request; none: true.
    std::function<bool()> single_window_focus;
    Sleeper sleep;              // none: the thread sleeps
    ProgramRunner run_program;  // none: platform::spawn_and_wait
    FocusTabOptions focus_tab;
  };
  explicit TerminalFocus(Options options);

  platform::WindowSystem& windows() const { return *options_.windows; }
  app::BlockingWorker& worker() const { return *options_.worker; }
  FocusWindowCache& window_cache() { return cache_; }
  const Sleeper& sleeper() const { return options_.sleep; }
  const ProgramRunner& program_runner() const { return options_.run_program; }
  const FocusTabOptions& focus_tab() const { return options_.focus_tab; }
  bool single_window_focus() const;

  // A repeated click: the same key accepted at most 399 ms before `now_ms` (the stored pair
  // stays). Otherwise stores (key, now) and answers false.
  bool deduped(const std::string& key, int64_t now_ms);

 private:
  Options options_;
  FocusWindowCache cache_;
  std::mutex last_mu_;
  std::optional<std::pair<std::string, int64_t>> last_request_;
};

inline constexpr int64_t kFocusDedupMs = 399;

// Without a working window, the editor's command-line tool: IdeCli, or the error
// "could not raise a window of {app} ({reason})". Blocking.
Result<FocusOutcome> activate_terminal_app(std::string_view app, const std::optional<std::string>& cwd,
                                           std::string_view reason, const ProgramRunner& run);

// One focus attempt. The window work blocks the calling runtime thread (at most about
// 150 ms of checks); the command-line path runs on the blocking worker and is awaited.
boost::asio::awaitable<Result<FocusOutcome>> focus_terminal_window(TerminalFocus& focus, FocusRequest request);

// The activity entry of an attempt: its outcome text (info) or "focus failed: {}" (error).
void report_focus_result(const app::AppHandle& app, const Result<FocusOutcome>& result);

}  // namespace nimbet::tmux
