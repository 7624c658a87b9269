/*
 * Runs the pet window: places it at start, grows and restores it around a menu, and lets clicks
 * through wherever the page has nothing to click. The page sends its rectangles with a command,
 * which stores them for the hit test and derives the window's shape from them. A repeating timer
 * compares the cursor with the stored rectangles, switches click-through and tells the page when
 * the pointer enters or leaves. Commands and timer share one PetWindowState held by the app, with
 * separate locks for rectangles, shape and saved geometry. A restore has an effect only after an
 * expand has saved the geometry.
 */
#include "desktop/pet_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "core/json_reader.h"
#include "desktop/panel_commands.h"
#include "desktop/windows.h"

namespace nimbet::desktop {

namespace {

// Applied at each start: the window's position is stored between runs, its size is not.
constexpr int kStartWidth = 360, kStartHeight = 280;
// The corner used when load_pet_position finds no usable file.
constexpr int kDefaultX = 1100, kDefaultY = 340;
// The hit test polls the cursor often while it is over the window or near it, and rarely while
// it is far away, so an idle desktop wakes the program little.
constexpr auto kHitTestPeriod = std::chrono::milliseconds(50);
constexpr auto kHitTestFarPeriod = std::chrono::milliseconds(200);
constexpr double kNearMargin = 200;  // logical pixels around the window
// X11 carries window sides and coordinates as 16-bit values.
constexpr int64_t kMaxSide = 32767;

std::string mini_missing() { return "mini window not found"; }

// Null means either no window system or no `mini` window. The pointer keeps the host alive, not
// the window, so later calls can still fail and need their own checks.
std::shared_ptr<platform::WindowHost> mini_host(app::AppHandle& app) {
  auto windows = app.try_state<platform::WindowHost>();
  if (!windows || !windows->exists(kMiniLabel)) return nullptr;
  return windows;
}

// Turns logical extra pixels into physical ones: 101 at scale 1.5 is 151.5 and becomes 152.
uint32_t scaled_extra(uint32_t extra, double scale) {
  const double v = std::round(static_cast<double>(extra) * scale);  // half away from zero
  // Written as a negation so that NaN also ends here; converting it to an unsigned integer would
  // be undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// If the size is refused the position is left alone, so the window does not move without having
// grown. The casts fit: grown sizes are capped at kMaxSide and saved ones came from ints.
Status apply_geometry(platform::WindowHost& windows, const PetGeometry& g) {
  if (auto st = windows.set_physical_size(kMiniLabel, {static_cast<int>(g.width), static_cast<int>(g.height)}); !st) {
    return st;
  }
  return windows.set_physical_position(kMiniLabel, {g.x, g.y});
}

}  // namespace

std::shared_ptr<PetWindowState> pet_window_state(app::AppHandle& app) {
  if (auto s = app.try_state<PetWindowState>()) return s;
  app.manage(std::make_shared<PetWindowState>());  // a racing caller's object wins as well
  // Looks the object up again instead of returning the new one, so that callers racing here end up
  // sharing the same state and locks.
  return app.try_state<PetWindowState>();
}

// An empty list also counts as received: clicks then pass through everywhere, whereas before the
// first list the hit test leaves the window alone.
void set_pet_hit_rects(PetWindowState& state, std::vector<HitRect> rects) {
  state.rects_received.store(true);
  std::lock_guard lk(state.rects_mu);
  state.rects = std::move(rects);
}

// Puts the state back to what it is before a page has reported anything. The locks are taken one
// after the other, never nested.
void forget_pet_page(PetWindowState& state) {
  state.rects_received.store(false);
  {
    std::lock_guard lk(state.rects_mu);
    state.rects.clear();
  }
  {
    std::lock_guard lk(state.shape_mu);
    // Forgetting the last shape makes the next update_pet_shape send its list even if it equals
    // the old one.
    state.drawn.reset();
  }
  // This is the value the next pass compares with, so a cursor over a rectangle then counts as a
  // change and switches the window.
  state.click_through.store(true);
  // Empty differs from both true and false, so the next pass that gets this far tells the page
  // where the pointer is.
  state.pointer_inside.reset();
}

namespace {

// Returns the list with each number as a double. One bad rectangle refuses the whole list, and the
// error gives its index, counted from 0.
std::expected<nlohmann::json, std::string> read_rects(std::string_view text, bool with_radius) {
  // This is the project's own parser, which returns an error instead of throwing.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected("expected an array of hit rectangles");
  const std::string expected = with_radius ? "expected an array of four or five numbers" : "expected an array of four numbers";
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& r = (*v)[i];
    if (!r.is_array() || !(r.size() == 4 || (with_radius && r.size() == 5))) {
      return std::unexpected("rectangle " + std::to_string(i) + ": " + expected);
    }
    nlohmann::json rect = nlohmann::json::array();
    for (const auto& n : r) {
      if (!n.is_number()) return std::unexpected("rectangle " + std::to_string(i) + ": " + expected);
      rect.push_back(n.get<double>());
    }
    if (r.size() == 5 && !(rect[4].get<double>() >= 0)) {
      return std::unexpected("rectangle " + std::to_string(i) + ": the radius must not be negative");
    }
    out.push_back(std::move(rect));
  }
  return out;
}

// Appends the rows of a rounded box's corners and its middle.
void rounded_rows(const platform::LogicalRect& r, int radius, std::vector<platform::LogicalRect>& out) {
  // Limits the radius to half the shorter side, so the top and bottom corner rows cannot overlap:
  // a 10 x 5 box with radius 8 gets radius 2.
  radius = std::min({radius, r.width / 2, r.height / 2});
  if (radius <= 0) {
    out.push_back(r);
    return;
  }
  // How far in row `i` of the top corner starts: its first pixel whose centre is inside.
  auto inset = [radius](int i) {
    // Measures at the centre of the row. With radius 4, row 0 has dy 3.5 and edge about 2.06, so
    // the inset is 2; the rows below it get 1, 0 and 0.
    const double dy = radius - (i + 0.5);
    const double edge = radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy));
    return std::max(0, static_cast<int>(std::ceil(edge - 0.5)));
  };
  // The mirrored rows are found from the bottom edge upwards, so they are collected apart and
  // appended in reverse; the output then runs from top to bottom.
  std::vector<platform::LogicalRect> bottom;
  for (int i = 0; i < radius;) {
    // Neighbouring rows with equal insets become one rectangle, which keeps the list short: radius
    // 4 gives bands of 1, 1 and 2 rows.
    const int in = inset(i);
    int rows = 1;
    while (i + rows < radius && inset(i + rows) == in) ++rows;
    out.push_back({r.x + in, r.y + i, r.width - 2 * in, rows});
    bottom.push_back({r.x + in, r.y + r.height - i - rows, r.width - 2 * in, rows});
    i += rows;
  }
  // When the two corner bands fill the height exactly there is no middle, and a rectangle of
  // height 0 must not be added.
  if (r.height > 2 * radius) out.push_back({r.x, r.y + radius, r.width, r.height - 2 * radius});
  out.insert(out.end(), bottom.rbegin(), bottom.rend());
}

}  // namespace

// Click areas have square corners, so a fifth number is refused here.
std::expected<nlohmann::json, std::string> read_hit_rects(std::string_view text) { return read_rects(text, false); }

std::expected<nlohmann::json, std::string> read_drawn_areas(std::string_view text) { return read_rects(text, true); }

// Grows each area outwards to whole pixels so that no partly covered pixel is cut off: x 10.4 with
// width 5.2 covers 10 to 16, a width of 6.
std::vector<platform::LogicalRect> drawn_rects(const std::vector<DrawnArea>& areas) {
  std::vector<platform::LogicalRect> out;
  for (const auto& [r, radius] : areas) {
    // Skips empty and negative sizes, and NaN too, since it fails every comparison.
    if (!(r.width > 0) || !(r.height > 0)) continue;
    const double left = std::floor(r.x), top = std::floor(r.y);
    const double right = std::ceil(r.x + r.width), bottom = std::ceil(r.y + r.height);
    // Tests the computed edges because two finite inputs can still add up to infinity.
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) continue;
    // Bounds the value to -32768 to 32767 before the cast, which would be undefined for a double
    // outside int's range.
    auto clamp = [](double v) { return static_cast<int>(std::clamp(v, -double(kMaxSide) - 1, double(kMaxSide))); };
    const platform::LogicalRect box{clamp(left), clamp(top), clamp(right - left), clamp(bottom - top)};
    // A radius that is not finite gives square corners; others are rounded, so 6.5 becomes 7.
    rounded_rows(box, std::isfinite(radius) ? static_cast<int>(std::clamp(std::round(radius), 0.0, double(kMaxSide))) : 0,
                 out);
  }
  return out;
}

// The lock is held across the window call, so two updates cannot leave a record that differs from
// the shape sent last.
void update_pet_shape(PetWindowState& state, platform::WindowHost& windows, std::vector<platform::LogicalRect> drawn) {
  std::lock_guard lk(state.shape_mu);
  if (state.drawn == drawn) return;
  // The list is recorded only on success; after a failure the same list is sent again at the next
  // update.
  if (windows.set_drawn_rects(kMiniLabel, drawn)) state.drawn = std::move(drawn);
}

// All four edges belong to the rectangle: one at 0, 0 with sides of 10 takes a click at 10, 10. An
// empty list lets every click through.
bool click_through_at(const std::vector<HitRect>& rects, double lx, double ly) {
  for (const auto& r : rects) {
    if (r.x <= lx && lx <= r.x + r.width && r.y <= ly && ly <= r.y + r.height) return false;
  }
  return true;
}

// Makes one check and returns the wait until the next. A failed read ends the pass early with the
// short period and leaves the rest for the next try; a missing or hidden window gets the long one.
std::chrono::milliseconds hit_test_pass(PetWindowState& state, platform::WindowHost& windows,
                                        const std::function<void(bool)>& tell_inside) {
  if (!state.rects_received.load()) return kHitTestPeriod;
  if (!windows.exists(kMiniLabel)) return kHitTestFarPeriod;
  auto visible = windows.visible(kMiniLabel);
  if (!visible) return kHitTestPeriod;
  if (!*visible) return kHitTestFarPeriod;
  auto cursor = windows.cursor_position();
  if (!cursor) return kHitTestPeriod;
  auto inner = windows.inner_position(kMiniLabel);
  if (!inner) return kHitTestPeriod;
  auto scale = windows.scale_factor(kMiniLabel);
  if (!scale) return kHitTestPeriod;
  // The window's origin is subtracted in physical pixels before scaling: cursor 1300, origin 1000
  // and scale 2 give 150.
  const double lx = (static_cast<double>(cursor->x) - inner->x) / *scale;
  const double ly = (static_cast<double>(cursor->y) - inner->y) / *scale;
  bool through;
  {
    // Held only for the comparison, so a page sending new rectangles does not wait for window
    // calls.
    std::lock_guard lk(state.rects_mu);
    through = click_through_at(state.rects, lx, ly);
  }
  // A failed switch is tried again only at the next change.
  if (state.click_through.exchange(through) != through) (void)windows.set_ignore_cursor_events(kMiniLabel, through);

  // Read after the click-through switch, so a failure here does not hold that back.
  auto size = windows.inner_size(kMiniLabel);
  if (!size) return kHitTestPeriod;
  const double width = size->width / *scale, height = size->height / *scale;
  // Unlike the click test, the right and bottom edges are outside: in a window 360 wide, 359.5 is
  // inside and 360 is not.
  const bool inside = lx >= 0 && ly >= 0 && lx < width && ly < height;
  if (state.pointer_inside != inside) {
    state.pointer_inside = inside;
    tell_inside(inside);
  }
  // For a width of 360 the near zone runs from -200 up to 560, so 500 keeps the short period and
  // 600 gets the long one.
  const bool near = lx >= -kNearMargin && ly >= -kNearMargin && lx < width + kNearMargin && ly < height + kNearMargin;
  return near ? kHitTestPeriod : kHitTestFarPeriod;
}

// Does nothing without a window system. The timer holds the event sink by plain pointer, so the
// app must outlive it.
void start_hit_test(app::AppHandle& app) {
  auto windows = app.try_state<platform::WindowHost>();
  if (!windows) return;
  // The host runs the timer while it lives; it must not hold itself. The page's hover probe
  // rests while the cursor is off the window.
  windows->every(kHitTestPeriod, [state = pet_window_state(app), host = windows.get(), events = &app.events()] {
    return hit_test_pass(*state, *host,
                         [events](bool inside) { events->emit_to(kMiniLabel, "window:pointer-inside", inside); });
  });
}

// Grows the window upwards and to the right, keeping the bottom edge in place. A 360 x 280 window
// at y 500 with 120 extra height at scale 1.5 gains 180: height 460, y 320, bottom still 780.
Result<PetGeometry> enlarged_geometry(const PetGeometry& base, uint32_t extra_width, uint32_t extra_height,
                                      double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  const uint64_t dw = scaled_extra(extra_width, scale);
  const uint64_t dh = scaled_extra(extra_height, scale);
  // The sums are made in 64 bits, where two 32-bit values cannot wrap round to a small size that
  // would pass the limit below.
  const uint64_t width = std::min<uint64_t>(base.width + dw, std::numeric_limits<uint32_t>::max());
  const uint64_t height = std::min<uint64_t>(base.height + dh, std::numeric_limits<uint32_t>::max());
  const int64_t y = std::max<int64_t>(static_cast<int64_t>(base.y) - static_cast<int64_t>(dh),
                                      std::numeric_limits<int32_t>::min());
  // Too large a size is refused, not trimmed: 32700 plus 100 fails and the window stays as it was.
  if (width > kMaxSide || height > kMaxSide) {
    return fail("the pet window would be " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, more than the window system allows");
  }
  return PetGeometry{static_cast<uint32_t>(width), static_cast<uint32_t>(height), base.x, static_cast<int32_t>(y)};
}

// Size and position are set before the window is shown, so it does not appear in one place and
// then jump. A refused setting does not stop the others.
void setup_pet_window(app::AppHandle& app) {
  auto windows = mini_host(app);
  if (!windows) return;
  (void)windows->set_chrome(kMiniLabel, {.decorated = false, .resizable = false, .keep_above = true, .skip_taskbar = true});
  (void)windows->set_size(kMiniLabel, kStartWidth, kStartHeight);
  if (auto p = load_pet_position(app.data_dir())) {
    (void)windows->set_position(kMiniLabel, to_pixels(p->x), to_pixels(p->y));
  } else {
    (void)windows->set_position(kMiniLabel, kDefaultX, kDefaultY);
  }
  // A pet hidden in the last run stays hidden, though it is already sized and placed for when it
  // is shown.
  if (!load_pet_settings(app.data_dir()).desktop_pet_hidden) (void)windows->show(kMiniLabel);
}

app::Reply pet_expand_for_menu(app::Invocation& call) {
  auto windows = mini_host(call.app);
  if (!windows) return fail(mini_missing());
  auto size = windows->outer_size(kMiniLabel);
  if (!size) return fail(size.error());
  auto position = windows->outer_position(kMiniLabel);
  if (!position) return fail(position.error());
  const double scale = windows->scale_factor(kMiniLabel).value_or(1.0);
  auto state = pet_window_state(call.app);
  PetGeometry base;
  {
    // Only the first expand saves the geometry; later ones grow from that same base. At scale 1,
    // extra heights of 100 and then 150 on 280 end at 430, not 530.
    std::lock_guard lk(state->geometry_mu);
    if (!state->saved) {
      // A negative side would turn into a huge unsigned number, so it is stored as 0.
      state->saved = PetGeometry{static_cast<uint32_t>(std::max(size->width, 0)),
                                 static_cast<uint32_t>(std::max(size->height, 0)), position->x, position->y};
    }
    base = *state->saved;
  }
  auto grown = enlarged_geometry(base, call.args.u32("extraWidth"), call.args.u32("extraHeight"), scale);
  if (!grown) return fail(grown.error());
  if (auto st = apply_geometry(*windows, *grown); !st) return fail(st.error());
  return app::reply_null();
}

app::Reply pet_restore_size(app::Invocation& call) {
  auto windows = mini_host(call.app);
  if (!windows) return fail(mini_missing());
  auto state = pet_window_state(call.app);
  std::optional<PetGeometry> saved;
  {
    std::lock_guard lk(state->geometry_mu);
    // Takes and clears the geometry in one step, so of two restores only one applies it; the other
    // replies null. It stays cleared even if the window refuses the change.
    saved = std::exchange(state->saved, std::nullopt);
  }
  if (saved) {
    if (auto st = apply_geometry(*windows, *saved); !st) return fail(st.error());
  }
  return app::reply_null();
}

// Reads four numbers from each entry without checking, relying on the form that read_hit_rects
// enforces.
app::Reply set_pet_hit_rects_command(app::Invocation& call) {
  std::vector<HitRect> rects;
  for (const auto& r : call.args.structured("rects")) {
    rects.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()});
  }
  // The areas that take clicks are drawn, unless the page says which are.
  std::vector<DrawnArea> areas;
  if (call.args.given("drawn")) {
    for (const auto& r : call.args.structured("drawn")) {
      // The fifth number is optional in a drawn area; without it the corners are square.
      areas.push_back({{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()},
                       r.size() > 4 ? r[4].get<double>() : 0.0});
    }
  } else {
    for (const auto& r : rects) areas.push_back({r});
  }
  auto drawn = drawn_rects(areas);
  auto state = pet_window_state(call.app);
  // The rectangles are stored even when the `mini` window does not exist, while the shape can be
  // sent only to a window that does.
  set_pet_hit_rects(*state, std::move(rects));
  if (auto windows = mini_host(call.app)) update_pet_shape(*state, *windows, std::move(drawn));
  return app::reply_null();
}

// Gives the position in the pet window's logical pixels: 1500 at scale 1.5 is 1000. Without that
// window or a usable scale, the physical position is returned unchanged.
app::Reply get_global_mouse_position(app::Invocation& call) {
  auto windows = call.app.try_state<platform::WindowHost>();
  if (!windows) return fail("cannot read the cursor position: there is no display");
  auto cursor = windows->cursor_position();
  if (!cursor) return fail(cursor.error());
  double scale = 1.0;
  if (windows->exists(kMiniLabel)) {
    if (auto s = windows->scale_factor(kMiniLabel); s && *s > 0) scale = *s;
  }
  nlohmann::ordered_json j;
  j["x"] = cursor->x / scale;
  j["y"] = cursor->y / scale;
  return app::reply_json(j);
}

app::Reply pet_relinquish_focus(app::Invocation&) { return app::reply_null(); }

}  // namespace nimbet::desktop
