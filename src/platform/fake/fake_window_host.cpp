/*
 * Simulates a window system in memory, so that code driving windows can be checked without a
 * screen. Most operations pass through op(), which logs the call and decides whether it fails, and
 * only then read or change the window's record. One non-recursive mutex guards the records, log,
 * failures, timers and handler. Callbacks (timer ticks, the event handler, the drag completion)
 * are therefore copied or called outside the lock, since they may call back into the host.
 */
#include "platform/fake/fake_window_host.h"

#include <cmath>

namespace nimbet::platform {

// The caller must already hold mu_. The call is logged before any check, so failures appear too:
// set_size on "panel" with 300 and 200 gives "set_size panel 300x200". A scripted failure wins
// over a missing window. For a non-empty label, success means the window exists, which is why
// callers use the result of find() unchecked. "create" is exempt because its window is not there
// yet, and an empty label marks an operation without a window.
Status FakeWindowHost::op(std::string_view name, std::string_view label, std::string_view detail) {
  calls_.push_back(std::string(name) + (label.empty() ? "" : " " + std::string(label)) +
                   (detail.empty() ? "" : " " + std::string(detail)));
  if (auto it = failures_.find(name); it != failures_.end()) return std::unexpected(it->second);
  if (!label.empty() && name != "create" && !windows_.contains(label)) {
    return std::unexpected("no window " + std::string(label));
  }
  return {};
}

Status FakeWindowHost::create(const WindowSpec& spec) {
  std::lock_guard lk(mu_);
  if (auto st = op("create", spec.label); !st) return st;
  // A duplicate label is an error and leaves the existing window untouched, though the attempt is
  // in the log.
  if (windows_.contains(spec.label)) return std::unexpected("window " + spec.label + " exists");
  // A window created visible starts with a focus count of 1, so a later focus() brings it to 2.
  Window w{.spec = spec, .visible = spec.visible, .focused = spec.visible ? 1 : 0};
  w.width = spec.width;
  w.height = spec.height;
  w.chrome = {spec.decorated, spec.resizable, spec.keep_above, spec.skip_taskbar};
  // -1 stands for a position the spec left open.
  w.x = spec.x.value_or(-1);
  w.y = spec.y.value_or(-1);
  w.theme = spec.theme;
  windows_.emplace(spec.label, std::move(w));
  return {};
}

// Bypasses op(), so it is neither logged nor made to fail by fail().
bool FakeWindowHost::exists(std::string_view label) {
  std::lock_guard lk(mu_);
  return windows_.contains(label);
}

Status FakeWindowHost::show(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("show", label); !st) return st;
  windows_.find(label)->second.visible = true;
  return {};
}

Status FakeWindowHost::hide(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("hide", label); !st) return st;
  windows_.find(label)->second.visible = false;
  return {};
}

Status FakeWindowHost::focus(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("focus", label); !st) return st;
  ++windows_.find(label)->second.focused;
  return {};
}

Status FakeWindowHost::set_position(std::string_view label, int x, int y) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_position", label); !st) return st;
  auto& w = windows_.find(label)->second;
  w.x = x;
  w.y = y;
  // Drops the physical override, otherwise the position getters would go on returning the old
  // physical value. The coordinates are not part of the log entry; read them through window().
  w.physical_position.reset();
  return {};
}

Status FakeWindowHost::set_size(std::string_view label, int width, int height) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_size", label, std::to_string(width) + "x" + std::to_string(height)); !st) return st;
  auto& w = windows_.find(label)->second;
  w.width = width;
  w.height = height;
  w.physical_size.reset();
  return {};
}

Status FakeWindowHost::set_chrome(std::string_view label, const WindowChrome& chrome) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_chrome", label); !st) return st;
  windows_.find(label)->second.chrome = chrome;
  return {};
}

Result<bool> FakeWindowHost::visible(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("visible", label); !st) return std::unexpected(st.error());
  return windows_.find(label)->second.visible;
}

Result<PhysicalSize> FakeWindowHost::outer_size(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("outer_size", label); !st) return std::unexpected(st.error());
  const auto& w = windows_.find(label)->second;
  if (w.physical_size) return *w.physical_size;
  // Without a physical override the size is derived at read time, so a changed scale shows at
  // once. A width of 301 at scale 1.5 is 451.5 and rounds to 452, as lround takes halves away from
  // zero.
  return PhysicalSize{static_cast<int>(std::lround(w.width * scale)), static_cast<int>(std::lround(w.height * scale))};
}

// Gives the same answer as outer_position(), as the fake models no window frame. An unset position
// of -1 at scale 1.5 becomes -2.
Result<PhysicalPoint> FakeWindowHost::inner_position(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("inner_position", label); !st) return std::unexpected(st.error());
  const auto& w = windows_.find(label)->second;
  if (w.physical_position) return *w.physical_position;
  return PhysicalPoint{static_cast<int>(std::lround(w.x * scale)), static_cast<int>(std::lround(w.y * scale))};
}

Status FakeWindowHost::set_physical_size(std::string_view label, PhysicalSize size) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_physical_size", label, std::to_string(size.width) + "x" + std::to_string(size.height)); !st) {
    return st;
  }
  // The logical width and height keep their old values; only the getters in physical pixels see
  // this size, and it does not follow scale.
  windows_.find(label)->second.physical_size = size;
  return {};
}

Status FakeWindowHost::set_physical_position(std::string_view label, PhysicalPoint position) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_physical_position", label, std::to_string(position.x) + "," + std::to_string(position.y));
      !st) {
    return st;
  }
  windows_.find(label)->second.physical_position = position;
  return {};
}

Result<PhysicalPoint> FakeWindowHost::cursor_position() {
  std::lock_guard lk(mu_);
  if (auto st = op("cursor_position", ""); !st) return std::unexpected(st.error());
  // Checked after op(), so an error scripted for "cursor_position" is reported even when no cursor
  // is set.
  if (!cursor) return std::unexpected("the cursor is not on this screen");
  return *cursor;
}

Status FakeWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lk(mu_);
  auto st = op("set_ignore_cursor_events", label, ignore ? "true" : "false");
  if (st) windows_.find(label)->second.ignores_cursor = ignore;
  return st;
}

Status FakeWindowHost::set_drawn_rects(std::string_view label, std::vector<LogicalRect> rects) {
  std::lock_guard lk(mu_);
  // Only the number of rectangles is logged, taken before the vector is moved. An empty list is
  // stored as a present, empty value, which differs from the state before the first call.
  auto st = op("set_drawn_rects", label, std::to_string(rects.size()));
  if (st) windows_.find(label)->second.drawn = std::move(rects);
  return st;
}

Status FakeWindowHost::set_drawn_sprite(std::string_view label, std::optional<DrawnSprite> sprite) {
  std::lock_guard lk(mu_);
  // Logs the sheet and frame, or "none" when the sprite is being cleared.
  auto st = op("set_drawn_sprite", label, sprite ? sprite->sheet + " " + std::to_string(sprite->frame) : "none");
  if (st) windows_.find(label)->second.sprite = std::move(sprite);
  return st;
}

// Nothing runs by itself: the tick waits for run_timers(), and `first` is only kept for
// timer_periods().
void FakeWindowHost::every(std::chrono::milliseconds first, std::function<std::chrono::milliseconds()> tick) {
  std::lock_guard lk(mu_);
  timers_.emplace_back(first, std::move(tick));
}

void FakeWindowHost::run_timers() {
  std::vector<std::function<std::chrono::milliseconds()>> ticks;
  {
    std::lock_guard lk(mu_);
    // Copies the ticks so that one may register another timer while they run; the new one has its
    // first turn in the next run_timers().
    for (const auto& [_, fn] : timers_) ticks.push_back(fn);
  }
  // Ticks call back into the host: the lock is not held while they run.
  std::vector<std::chrono::milliseconds> waits;
  for (auto& fn : ticks) waits.push_back(fn());
  std::lock_guard lk(mu_);
  // Timers are only appended, so index i still names the timer that returned waits[i]. If one of
  // two ticks adds a third timer, two waits are written and the third keeps its first wait.
  for (std::size_t i = 0; i < waits.size() && i < timers_.size(); ++i) timers_[i].first = waits[i];
}

std::vector<std::chrono::milliseconds> FakeWindowHost::timer_periods() const {
  std::lock_guard lk(mu_);
  std::vector<std::chrono::milliseconds> out;
  for (const auto& [period, _] : timers_) out.push_back(period);
  return out;
}

void FakeWindowHost::set_event_handler(WindowEventHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

Result<WindowTheme> FakeWindowHost::theme(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("theme", label); !st) return std::unexpected(st.error());
  const auto t = windows_.find(label)->second.theme;
  // System is resolved on each read, so changing system_theme affects every window that follows
  // it, while window() still shows System.
  return t == WindowTheme::System ? system_theme : t;
}

Status FakeWindowHost::set_theme(std::string_view label, WindowTheme theme) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_theme", label); !st) return st;
  windows_.find(label)->second.theme = theme;
  return {};
}

Result<PhysicalPoint> FakeWindowHost::outer_position(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("outer_position", label); !st) return std::unexpected(st.error());
  const auto& w = windows_.find(label)->second;
  if (w.physical_position) return *w.physical_position;
  return PhysicalPoint{static_cast<int>(std::lround(w.x * scale)), static_cast<int>(std::lround(w.y * scale))};
}

Result<PhysicalSize> FakeWindowHost::inner_size(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("inner_size", label); !st) return std::unexpected(st.error());
  const auto& w = windows_.find(label)->second;
  if (w.physical_size) return *w.physical_size;
  return PhysicalSize{static_cast<int>(std::lround(w.width * scale)), static_cast<int>(std::lround(w.height * scale))};
}

Result<double> FakeWindowHost::scale_factor(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto st = op("scale_factor", label); !st) return std::unexpected(st.error());
  return scale;
}

void FakeWindowHost::start_dragging(std::string_view label, std::function<void(Status)> done) {
  Status st;
  {
    std::lock_guard lk(mu_);
    st = op("start_dragging", label);
  }
  // Called exactly once, before start_dragging returns, with the failure if there was one. The
  // lock is already released, so `done` may use the host.
  done(st);
}

Status FakeWindowHost::copy_text(std::string_view text) {
  std::lock_guard lk(mu_);
  if (auto st = op("copy_text", ""); !st) return st;
  // The text goes to clipboard(), not to the log, which only gets "copy_text".
  clipboard_.emplace_back(text);
  return {};
}

void FakeWindowHost::fail(std::string op, std::string error) {
  std::lock_guard lk(mu_);
  // A second failure for the same operation replaces the first message.
  failures_[std::move(op)] = std::move(error);
}

void FakeWindowHost::stop_failing(std::string_view op) {
  std::lock_guard lk(mu_);
  if (auto it = failures_.find(op); it != failures_.end()) failures_.erase(it);
}

bool FakeWindowHost::request_close(std::string_view label) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(mu_);
    // An unknown label returns false, the same as a close that went through, and the handler is
    // not asked.
    if (!windows_.contains(label)) return false;
    handler = handler_;
  }
  const bool prevented = handler && handler(label, WindowEvent::CloseRequested);
  if (!prevented) {
    std::lock_guard lk(mu_);
    // Looked up again because the lock was free while the handler ran, and a nested close may have
    // removed the window already.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  return prevented;
}

void FakeWindowHost::end_page(std::string_view label) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // The state changes before the handler is told, so a handler that inspects the window sees it
    // already reset. An opaque window keeps its state, but its handler call still happens. The
    // sprite is left as it was.
    if (it->second.spec.transparent) {
      it->second.drawn.reset();
      it->second.ignores_cursor = true;
    }
    handler = handler_;
  }
  if (handler) handler(label, WindowEvent::PageEnded);
}

// Returns a snapshot: later operations do not show in it, and changing it does not affect the
// host.
std::optional<FakeWindowHost::Window> FakeWindowHost::window(std::string_view label) const {
  std::lock_guard lk(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> FakeWindowHost::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// Empties the log only; windows, scripted failures, timers and the clipboard stay.
void FakeWindowHost::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::vector<std::string> FakeWindowHost::clipboard() const {
  std::lock_guard lk(mu_);
  return clipboard_;
}

}  // namespace nimbet::platform
