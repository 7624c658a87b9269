/*
 * Finds the window that belongs to a terminal session and brings it to the front.
 * focus_process_window gathers the usable windows, takes the session's own window or the cached
 * one when it still qualifies, and otherwise lets select_focus_window decide by process ids and
 * title hints. Handles and candidates are parallel vectors, so one index names a window in both.
 * The cache is the only state kept between calls; it is guarded by its mutex and filled only after
 * a focus has been confirmed.
 */
#include "tmux/windows_window_focus.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode_case.h"

namespace nimbet::tmux {

// Returns a copy, so nothing refers to the map once the lock is released. The window may have
// closed since it was stored; callers must check that it is still listed.
std::optional<int64_t> FocusWindowCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void FocusWindowCache::put(const std::string& key, int64_t window) {
  std::lock_guard lk(mu_);
  windows_.insert_or_assign(key, window);
}

void FocusWindowCache::erase(const std::string& key) {
  std::lock_guard lk(mu_);
  windows_.erase(key);
}

// Gives none for a window that cannot serve as a target: not listed, without details, with an
// empty or blank title, or with owner pid 0.
std::optional<WindowCandidate> window_info(const platform::WindowSystem& windows, int64_t window) {
  if (!windows.is_listed(window)) return std::nullopt;
  auto d = windows.details(window);
  if (!d || d->title.empty() || d->owner_pid == 0 || text::is_blank(d->title)) return std::nullopt;
  return WindowCandidate{std::move(d->title), std::move(d->class_name), d->owner_pid, d->owned};
}

// Returns the existing index when the handle is already in the list, so one window does not stand
// there twice. A new one is pushed to both vectors together, which keeps their indexes equal.
std::optional<std::size_t> add_window_candidate(CandidateList& list, const platform::WindowSystem& windows,
                                                int64_t window) {
  auto it = std::find(list.handles.begin(), list.handles.end(), window);
  if (it != list.handles.end()) return static_cast<std::size_t>(it - list.handles.begin());
  auto info = window_info(windows, window);
  if (!info) return std::nullopt;
  list.handles.push_back(window);
  list.candidates.push_back(std::move(*info));
  return list.handles.size() - 1;
}

bool is_windows_terminal_class(const WindowCandidate& candidate) {
  return text::equals_ascii_ci(candidate.class_name, "CASCADIA_HOSTING_WINDOW_CLASS");
}

// " Vim ", "x" and "My Project" become "my project" and "vim". Longer hints come first because
// select_focus_window tries them in order and the longer text is the more specific. The minimum of
// 2 is in bytes, so a single non-ASCII character passes.
std::vector<std::string> normalize_title_hints(const std::vector<std::string>& hints) {
  std::vector<std::string> out;
  for (const auto& h : hints) {
    std::string n = text::unicode_lower(text::trim(h));
    if (n.size() >= 2) out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Tries pid with title hint, then pid alone, then title hint alone. A step decides only when
// exactly one window matches; several matches leave a note for the error text and the search goes
// on. The index in the result refers to `candidates`.
Result<WindowChoice> select_focus_window(const std::vector<WindowCandidate>& candidates,
                                         const std::vector<uint32_t>& pids, const std::vector<std::string>& hints) {
  const auto normalized = normalize_title_hints(hints);
  std::vector<std::string> titles;
  titles.reserve(candidates.size());
  for (const auto& c : candidates) titles.push_back(text::unicode_lower(c.title));
  auto pid_listed = [&](const WindowCandidate& c) { return std::find(pids.begin(), pids.end(), c.pid) != pids.end(); };
  auto matching = [&](auto&& keep) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (keep(i)) idx.push_back(i);
    return idx;
  };
  std::vector<std::string> notes;

  for (const auto& hint : normalized) {
    auto idx = matching([&](std::size_t i) { return pid_listed(candidates[i]) && titles[i].find(hint) != std::string::npos; });
    if (idx.size() == 1) return WindowChoice{fmt::format("pid + title hint \"{}\"", hint), idx[0]};
    if (idx.size() > 1) notes.push_back(fmt::format("pid + title hint \"{}\" matched {} windows", hint, idx.size()));
  }

  auto by_pid = matching([&](std::size_t i) { return pid_listed(candidates[i]); });
  if (by_pid.size() == 1) return WindowChoice{"pid match", by_pid[0]};
  if (by_pid.size() > 1) {
    auto narrow = [&](auto&& keep) {
      std::vector<std::size_t> kept;
      std::copy_if(by_pid.begin(), by_pid.end(), std::back_inserter(kept), keep);
      return kept;
    };
    auto terminals = narrow([&](std::size_t i) { return is_windows_terminal_class(candidates[i]); });
    auto unowned = narrow([&](std::size_t i) { return !candidates[i].owned; });
    // Terminal windows come first, then windows without an owner, then all windows of the pids.
    // With two unowned windows, one owned dialog and no terminal, two stay usable, so the pid does
    // not decide.
    const auto& usable = !terminals.empty() ? terminals : !unowned.empty() ? unowned : by_pid;
    if (usable.size() == 1) return WindowChoice{"pid match", usable[0]};
    notes.push_back(fmt::format("pid matched {} usable windows", usable.size()));
  }

  // This step ignores the pids, so it can choose a window of a process that is not listed.
  for (const auto& hint : normalized) {
    auto idx = matching([&](std::size_t i) { return titles[i].find(hint) != std::string::npos; });
    if (idx.size() == 1) return WindowChoice{fmt::format("title hint \"{}\"", hint), idx[0]};
    if (idx.size() > 1) notes.push_back(fmt::format("title hint \"{}\" matched {} windows", hint, idx.size()));
  }

  // No notes means that nothing matched at any step; otherwise the notes say which steps matched
  // too many.
  if (notes.empty()) return fail("no matching window");
  return fail(fmt::format("ambiguous focus target: {}", fmt::join(notes, "; ")));
}

// The dots come on top of the limit, so a shortened text has n + 3 characters.
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (text::char_count(text) <= n) return std::string(text);
  return text::take_chars(text, n) + "...";
}

std::string focus_error_text(std::string_view error, const std::vector<uint32_t>& pids,
                             const std::vector<std::string>& hints, const std::vector<WindowCandidate>& candidates) {
  std::vector<std::string> quoted;
  for (const auto& h : hints) quoted.push_back(text::debug_quoted(h));
  std::vector<std::string> described;
  // Describes at most 12 windows to bound the message; the count printed beside them is still the
  // full number.
  for (std::size_t i = 0; i < candidates.size() && i < 12; ++i) {
    const auto& c = candidates[i];
    described.push_back(
        fmt::format("pid={} class={} owned={} title={}", c.pid, c.class_name, c.owned, truncate_chars(c.title, 80)));
  }
  return fmt::format("{} for pids=[{}] hints=[{}] among {} candidates: {}", error, fmt::join(pids, ", "),
                     fmt::join(quoted, ", "), candidates.size(), fmt::join(described, "; "));
}

Result<WindowFocusResult> focus_process_window(platform::WindowSystem& windows, FocusWindowCache& cache,
                                               const Sleeper& sleep, const std::optional<std::string>& focus_key,
                                               std::optional<int64_t> session_window,
                                               const std::vector<uint32_t>& pids,
                                               const std::vector<std::string>& hints) {
  auto listed = windows.list_windows();
  if (!listed) return fail("listing the X11 windows: " + listed.error());
  CandidateList list;
  for (int64_t w : *listed) {
    if (auto info = window_info(windows, w)) {
      list.handles.push_back(w);
      list.candidates.push_back(std::move(*info));
    }
  }
  auto select = [&]() -> Result<WindowChoice> {
    auto chosen = select_focus_window(list.candidates, pids, hints);
    if (!chosen) return fail(focus_error_text(chosen.error(), pids, hints, list.candidates));
    return chosen;
  };

  // A placeholder: each branch below assigns the real choice.
  Result<WindowChoice> choice = fail("");
  std::optional<int64_t> cached;
  // The session's window goes ahead of the cache. If it is listed but does not qualify, selection
  // runs at once and the cache is not asked; if it is not listed, the cache gets its turn.
  if (session_window && *session_window > 0 && windows.is_listed(*session_window)) {
    if (auto i = add_window_candidate(list, windows, *session_window)) {
      choice = WindowChoice{"session-hwnd", *i};
    } else {
      choice = select();
    }
  } else if (focus_key && (cached = cache.get(*focus_key)) && *cached > 0 && windows.is_listed(*cached)) {
    if (auto i = add_window_candidate(list, windows, *cached)) {
      choice = WindowChoice{"cached-window", *i};
    } else {
      // Listed but no longer a candidate (its title went blank, say): forget it.
      cache.erase(*focus_key);
      choice = select();
    }
  } else {
    // No console windows here: a failed selection is the answer.
    choice = select();
  }
  if (!choice) return fail(choice.error());

  const int64_t h = list.handles[choice->index];
  const WindowCandidate& chosen = list.candidates[choice->index];
  if (windows.is_minimized(h)) windows.restore(h);
  // A refused activation ends the call before the cache is written, so an earlier entry for the
  // key stays.
  if (auto raised = windows.activate(h); !raised) {
    return fail(fmt::format("the window manager did not activate the window of pid={} title={}: {}", chosen.pid,
                            truncate_chars(chosen.title, 120), raised.error()));
  }
  bool confirmed = false;
  // The window may become active only some time after the request, so it is checked repeatedly
  // with a pause after each miss. Running out of checks is not an error: the result then reports
  // confirmed as false.
  for (int check = 0; check < kForegroundChecks; ++check) {
    if (windows.active_window() == h) {
      confirmed = true;
      break;
    }
    sleep(kForegroundCheckGap);
  }
  // Only a window seen in front is remembered, so later calls do not go straight to one that never
  // got there.
  if (confirmed && focus_key && !focus_key->empty()) cache.put(*focus_key, h);
  return WindowFocusResult{fmt::format("{}; hwnd={}; foreground_confirmed={}", choice->method, h, confirmed),
                           chosen.pid, confirmed};
}

}  // namespace nimbet::tmux
