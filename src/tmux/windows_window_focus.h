// Finding and raising the one top-level window that shows an agent session's terminal (or
// editor), given its candidate process ids and window-title hints; checking that it came
// forward; remembering it per session. Blocking: runs on the caller's thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/window_system.h"

namespace nimbet::tmux {

struct WindowCandidate {
  std::string title;  // untrimmed
  std::string class_name;
  uint32_t pid = 0;
  bool owned = false;

  bool operator==(const WindowCandidate&) const = default;
};

// Two parallel lists: handles[i] is the window of candidates[i].
struct CandidateList {
  std::vector<int64_t> handles;
  std::vector<WindowCandidate> candidates;
};

struct WindowChoice {
  std::string method;  // "pid + title hint "{}"", "pid match", "title hint "{}""
  std::size_t index = 0;
};

struct WindowFocusResult {
  std::string detail;  // "{method}; hwnd={}; foreground_confirmed={}"
  uint32_t pid = 0;    // the chosen window's owner
  bool confirmed = false;
};

// Focus key -> the window last confirmed in the foreground for it. Lives for the process.
class FocusWindowCache {
 public:
  std::optional<int64_t> get(const std::string& key) const;
  void put(const std::string& key, int64_t window);
  void erase(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> windows_;
};

// Waits between the foreground checks (tests record instead of sleeping).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline constexpr int kForegroundChecks = 6;
inline constexpr std::chrono::milliseconds kForegroundCheckGap{25};

// A listed window with a title that is not blank and a known owner; none otherwise.
std::optional<WindowCandidate> window_info(const platform::WindowSystem& windows, int64_t window);
// The window's index, appending it first when it is new and describable.
std::optional<std::size_t> add_window_candidate(CandidateList& list, const platform::WindowSystem& windows,
                                                int64_t window);
// The class is CASCADIA_HOSTING_WINDOW_CLASS, ignoring ASCII case.
bool is_windows_terminal_class(const WindowCandidate& candidate);
// Trimmed, fully lower-cased, at least 2 bytes; longest first (stable); a hint equal to the
// one before it dropped.
std::vector<std::string> normalize_title_hints(const std::vector<std::string>& hints);
// pid and hint, then pid alone (narrowed to terminal windows or unowned ones), then hint
// alone. Errors: "no matching window", "ambiguous focus target: {notes}".
Result<WindowChoice> select_focus_window(const std::vector<WindowCandidate>& candidates,
                                         const std::vector<uint32_t>& pids, const std::vector<std::string>& hints);
// "{error} for pids=[..] hints=[..] among {n} candidates: {first 12 described}"
std::string focus_error_text(std::string_view error, const std::vector<uint32_t>& pids,
                             const std::vector<std::string>& hints, const std::vector<WindowCandidate>& candidates);
// The first n characters, and "..." when there were more.
std::string truncate_chars(std::string_view text, std::size_t n);

// Chooses the session window, else the key's cached window, else by selection; restores a
// minimised window, raises it and checks (6 times, 25 ms apart) that it became active. A
// confirmed window is cached under a non-empty key. Errors: "listing the X11 windows: {}",
// the focus_error_text of a failed selection, "the window manager did not activate the window
// of pid={} title={}: {}".
Result<WindowFocusResult> focus_process_window(platform::WindowSystem& windows, FocusWindowCache& cache,
                                               const Sleeper& sleep, const std::optional<std::string>& focus_key,
                                               std::optional<int64_t> session_window,
                                               const std::vector<uint32_t>& pids,
                                               const std::vector<std::string>& hints);

}  // namespace nimbet::tmux
